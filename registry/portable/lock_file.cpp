// The lock file and the shared page (see lock_file.h).
//
// The page is a System V shared memory segment whose id the lock file
// records, made by the store's owner and marked for removal at once, so the
// kernel frees it when the last process using the store exits (a mapped file
// would fault every reader once someone truncated it). Where none can be
// shared (another user's store, no System V IPC, a machine store no writer
// has written since boot) a process keeps a page of its own and sees
// others' writes by a stat of the store file on each call.
#include "registry/portable/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "registry/portable/posix.h"

namespace vdz::registry::portable {
namespace {

constexpr std::size_t kPageSize = 4096;

static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "shared counters need lock-free atomics");
static_assert(sizeof(SharedPage) <= kPageSize, "the shared page fits in one page");

// What the lock file holds: the System V segment that carries the shared
// page, and the token written in the page's owner field.
struct SegmentRecord {
  char magic[8];
  std::int64_t id;
  std::uint64_t token;
};
constexpr char kRecordMagic[8] = {'V', 'D', 'Z', 'S', 'H', 'M', '1', '\n'};
constexpr std::uint64_t kPageMagic = 0x31454741505a4456ull;  // "VDZPAGE1"

bool readRecord(int fd, SegmentRecord* record) {
  return ::pread(fd, record, sizeof *record, 0) == static_cast<ssize_t>(sizeof *record) &&
         std::memcmp(record->magic, kRecordMagic, sizeof kRecordMagic) == 0;
}

bool writeRecord(int fd, std::int64_t id, std::uint64_t token) {
  SegmentRecord record{};
  std::memcpy(record.magic, kRecordMagic, sizeof kRecordMagic);
  record.id = id;
  record.token = token;
  return ::pwrite(fd, &record, sizeof record, 0) == static_cast<ssize_t>(sizeof record);
}

// Segments this process has attached, by id and mode. Pages are never
// detached (see LockFile::detach), so each re-attach to the same segment (a
// store switched back to, a reload after fork) reuses its first attachment
// instead of adding a mapping each time. An id held attached cannot be
// reused by the kernel for another segment.
struct Attachment {
  int id;
  bool writable;
  void* address;
};
std::mutex& attachmentsMutex() {
  static auto* made = new std::mutex();  // never destroyed: used until exit
  return *made;
}
std::vector<Attachment>& attachments() {
  static auto* made = new std::vector<Attachment>();
  return *made;
}

// The segment's address in this process: an attachment made before, or a
// new one (fresh set); null when it cannot be attached.
void* attachOnce(int id, bool writable, bool* fresh) {
  {
    std::lock_guard<std::mutex> hold(attachmentsMutex());
    for (const Attachment& a : attachments()) {
      if (a.id == id && a.writable == writable) {
        *fresh = false;
        return a.address;
      }
    }
  }
  void* address = ::shmat(id, nullptr, writable ? 0 : SHM_RDONLY);
  if (address == reinterpret_cast<void*>(-1)) {
    return nullptr;
  }
  *fresh = true;
  return address;
}

void remember(int id, bool writable, void* address) {
  std::lock_guard<std::mutex> hold(attachmentsMutex());
  attachments().push_back(Attachment{id, writable, address});
}

// The segment the lock file names, when it is the store owner's alone (made
// by them, or by root for them) and carries the recorded token; null
// otherwise.
SharedPage* attachRecorded(int fd, const struct stat& lock, bool writable, SegmentRecord* record) {
  if (!readRecord(fd, record) || record->id < 0 || record->id > INT32_MAX) {
    return nullptr;
  }
  const int id = static_cast<int>(record->id);
  struct shmid_ds info {};
  if (::shmctl(id, IPC_STAT, &info) != 0 || info.shm_perm.uid != lock.st_uid ||
      (info.shm_perm.cuid != lock.st_uid && info.shm_perm.cuid != 0) || (info.shm_perm.mode & 0022) != 0 ||
      info.shm_segsz < kPageSize) {
    return nullptr;
  }
  bool fresh = false;
  void* address = attachOnce(id, writable, &fresh);
  if (address == nullptr) {
    return nullptr;
  }
  auto* page = static_cast<SharedPage*>(address);
  if (page->owner.load() != record->token) {
    if (fresh) {
      ::shmdt(address);
    }
    return nullptr;
  }
  if (fresh) {
    remember(id, writable, address);
  }
  return page;
}

// Root making the segment of a user's store hands it to them.
bool giveToOwner(int id, const struct stat& lock) {
  struct shmid_ds info {};
  if (::shmctl(id, IPC_STAT, &info) != 0) {
    return false;
  }
  info.shm_perm.uid = lock.st_uid;
  info.shm_perm.gid = lock.st_gid;
  return ::shmctl(id, IPC_SET, &info) == 0;
}

// A shared store's segment stays after its processes exit (createSegment).
// Before making one, this process's own that no process uses and whose
// lock file is gone, or names another segment now, are removed: a machine
// keeps one per shared store that exists, however many came and went.
void reapOrphans() {
  std::FILE* list = std::fopen("/proc/sysvipc/shm", "re");
  if (list == nullptr) {
    return;
  }
  char line[512];
  bool header = true;
  while (std::fgets(line, sizeof line, list) != nullptr) {
    if (header) {
      header = false;
      continue;
    }
    long long key = 0;
    int id = -1;
    unsigned perms = 0;
    unsigned long long size = 0;
    long long cpid = 0;
    long long lpid = 0;
    unsigned long long attached = 0;
    unsigned long long uid = 0;
    unsigned long long gid = 0;
    unsigned long long cuid = 0;
    if (std::sscanf(line, "%lld %d %o %llu %lld %lld %llu %llu %llu %llu", &key, &id, &perms, &size, &cpid, &lpid,
                    &attached, &uid, &gid, &cuid) != 10 ||
        key != IPC_PRIVATE || size != kPageSize || attached != 0 || uid != ::geteuid() || cuid != ::geteuid()) {
      continue;
    }
    void* address = ::shmat(id, nullptr, SHM_RDONLY);
    if (address == reinterpret_cast<void*>(-1)) {
      continue;
    }
    const auto* page = static_cast<const SharedPage*>(address);
    const bool ours = page->magic == kPageMagic;
    const std::string lockPath(page->lockPath, ::strnlen(page->lockPath, sizeof page->lockPath));
    const std::uint64_t token = page->owner.load();
    ::shmdt(address);
    if (!ours) {
      continue;
    }
    Fd fd(::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    SegmentRecord record{};
    if (fd.get() < 0 || !readRecord(fd.get(), &record) || record.id != id || record.token != token) {
      ::shmctl(id, IPC_RMID, nullptr);
    }
  }
  std::fclose(list);
}

// A new segment for the lock file, made only by the store's owner, or by
// root and given to the owner. It is marked for removal at once: Linux still attaches it by id while anyone is
// attached, and the kernel frees it when the last process using the store
// exits, however it exits. Nothing outlives the store's users (but a shared
// store's segment, below).
SharedPage* createSegment(int fd, const struct stat& lock, bool shared, const std::string& lockPath,
                          SegmentRecord* record) {
  if (::geteuid() != lock.st_uid && ::geteuid() != 0) {
    return nullptr;
  }
  if (shared) {
    reapOrphans();  // so that each shared store keeps one segment at most
  }
  // A shared store's is readable by all, as its file is; writable by its owner alone.
  const int id = ::shmget(IPC_PRIVATE, kPageSize, IPC_CREAT | IPC_EXCL | (shared ? 0644 : 0600));
  if (id < 0) {
    return nullptr;
  }
  if (::geteuid() != lock.st_uid && !giveToOwner(id, lock)) {
    ::shmctl(id, IPC_RMID, nullptr);
    return nullptr;
  }
  void* address = ::shmat(id, nullptr, 0);
  // A shared store's stays, one per store until the machine restarts: its
  // readers may not make one, and must find the counter between writers'
  // short lives (an installer's `reg add`, then the application's reads).
  if (!shared) {
    ::shmctl(id, IPC_RMID, nullptr);
  }
  if (address == reinterpret_cast<void*>(-1)) {
    return nullptr;
  }
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const std::uint64_t token =
      ((static_cast<std::uint64_t>(now.tv_nsec) << 32) ^ static_cast<std::uint64_t>(now.tv_sec) ^
       (static_cast<std::uint64_t>(::getpid()) << 16) ^ static_cast<std::uint64_t>(id)) | 1;
  auto* page = static_cast<SharedPage*>(address);  // a new segment is all zeros
  page->magic = kPageMagic;
  std::strncpy(page->lockPath, lockPath.c_str(), sizeof page->lockPath - 1);
  page->owner.store(token);
  if (!writeRecord(fd, id, token)) {
    ::shmdt(address);
    return nullptr;
  }
  remember(id, true, address);
  record->id = id;
  record->token = token;
  return page;
}

std::string pageNameOf(const std::string& target) { return baseOf(target) + ".page"; }

// A shared store's lock file is its writers' alone; its readers learn the
// segment from "<store>.page", readable by all, written only by writers (as
// the lock file's owner) and never followed through a link. A copy that
// already says the same is left alone.
void publishRecord(const Folder& folder, const std::string& pageName, const SegmentRecord& record,
                   const struct stat& lock) {
  SegmentRecord current{};
  Fd fd(folder.openFile(pageName, O_RDWR | O_CREAT, 0644));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return;
  }
  if (st.st_uid != lock.st_uid || (st.st_mode & 07777) != 0644) {
    if (::fchown(fd.get(), lock.st_uid, lock.st_gid) != 0 || ::fchmod(fd.get(), 0644) != 0) {
      return;
    }
  }
  if (readRecord(fd.get(), &current) && current.id == record.id && current.token == record.token) {
    return;
  }
  if (writeRecord(fd.get(), record.id, record.token)) {
    ::fdatasync(fd.get());
  }
}

// A lock file found in place is used only when it is a regular file of the
// store's owner; one of ours wider than it should be (made before lock
// files were kept to the writers) is narrowed.
bool trustedLock(int fd, const std::string& lockPath, const Ownership& want, bool forWriting) {
  struct stat st {};
  std::string problem;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    problem = "not a regular file";
  } else if (st.st_uid != want.uid) {
    problem = "owned by uid " + std::to_string(st.st_uid) + ", not by the store's owner (uid " +
              std::to_string(want.uid) + "); remove it";
  } else if ((st.st_mode & 07777 & ~want.mode) != 0 && ::fchmod(fd, want.mode) != 0) {
    problem = std::string("readable by others and cannot be narrowed: ") + std::strerror(errno);
  }
  if (problem.empty()) {
    return true;
  }
  if (forWriting) {
    setWriteFailure(lockPath + ": " + problem);
  }
  errno = EPERM;
  return false;
}

}  // namespace

bool LockFile::attach(const Folder& folder, const std::string& lockPath, const std::string& target,
                      bool forWriting, bool shared) {
  bool writable = true;
  const std::string lockName = baseOf(lockPath);
  int fd = folder.openFile(lockName, O_RDWR | O_CREAT | O_EXCL, 0600);
  const int openError = errno;  // ownershipFor's stat of a missing store would overwrite it
  Ownership lockOwner = ownershipFor(folder, baseOf(target), shared);
  // Only those who may write the store may lock it (its owner, and its group
  // when that may write it), so that no reader can hold its writers or its
  // owner's reads up.
  lockOwner.mode = 0600 | ((lockOwner.mode & 0020) != 0 ? 0060 : 0);
  if (fd >= 0 && !adopt(fd, lockOwner)) {
    const int e = errno;
    ::close(fd);
    folder.unlink(lockName);
    errno = e;
    fd = -1;
  } else if (fd < 0) {
    errno = openError;
    if (openError == EEXIST) {
      fd = folder.openFile(lockName, O_RDWR);
    }
  }
  // A reader that may not use the lock file (another user's store, or a
  // lock file not the owner's) keeps a page of its own, and no lock: writes
  // are then seen by a stat on each call.
  const auto ownPage = [this] {
    detach();
    page_.store(new SharedPage{}, std::memory_order_release);
    segmentId_ = -1;
    ownPageOnly_ = true;
    return true;
  };
  if (fd >= 0 && !trustedLock(fd, lockPath, lockOwner, forWriting)) {
    ::close(fd);
    return forWriting ? false : ownPage();
  }
  if (fd < 0 && forWriting) {
    failWrite(lockPath, errno);
  }
  if (fd < 0 && !forWriting && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    writable = false;
    if (shared) {
      fd = folder.openFile(lockName, O_RDONLY);
      if (fd < 0) {
        fd = folder.openFile(pageNameOf(target), O_RDONLY);
      }
    } else {
      return ownPage();  // another user's store: its lock file is theirs alone
    }
  }
  if (fd < 0) {
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  // Never a mapping of a file: someone truncating it would fault every reader.
  SegmentRecord record{};
  record.id = -1;
  SharedPage* page = nullptr;
  {
    // A reader who may not write takes no lock, so it cannot hold writers up.
    FileLock choosing(writable ? fd : -1, LOCK_EX);
    page = attachRecorded(fd, st, writable, &record);
    if (page == nullptr && writable) {
      page = createSegment(fd, st, shared, lockPath, &record);
    }
    if (page != nullptr && writable && shared) {
      publishRecord(folder, pageNameOf(target), record, st);
    }
  }
  if (page == nullptr) {
    // No segment to share (another user's store, no System V IPC): a page of
    // our own; others' writes are then seen by a stat on each call.
    page = new SharedPage{};
    record.id = -1;
  }
  detach();
  fd_ = fd;
  writable_ = writable;
  segmentId_ = record.id;
  pageName_ = shared ? pageNameOf(target) : std::string();
  segmentToken_ = record.token;
  page_.store(page, std::memory_order_release);
  return true;
}

void LockFile::detach() {
  // The page stays attached: a reader may still be reading it without a lock.
  // One page per re-attach (fork, store switch) is a fair price.
  page_.store(nullptr);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  writable_ = false;
  ownPageOnly_ = false;
}

void LockFile::reclaimRecord(const Folder& folder) {
  SegmentRecord record{};
  if (segmentId_ >= 0 && !readRecord(fd_, &record)) {
    writeRecord(fd_, segmentId_, segmentToken_);
  }
  struct stat st {};
  if (segmentId_ >= 0 && !pageName_.empty() && ::fstat(fd_, &st) == 0) {
    record = SegmentRecord{};
    record.id = segmentId_;
    record.token = segmentToken_;
    publishRecord(folder, pageName_, record, st);
  }
}

bool LockFile::shareAgain() {
  struct stat st {};
  SegmentRecord record{};
  if (segmentId_ >= 0 || fd_ < 0 || ::fstat(fd_, &st) != 0) {
    return segmentId_ >= 0;
  }
  SharedPage* page = attachRecorded(fd_, st, writable_, &record);
  if (page == nullptr) {
    return false;
  }
  segmentId_ = record.id;
  segmentToken_ = record.token;
  page_.store(page, std::memory_order_release);  // our own stays: a reader may be reading it
  return true;
}

int segmentIdOf(const std::string& lockPath) {
  const int fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  SegmentRecord record{};
  const bool found = fd >= 0 && readRecord(fd, &record);
  if (fd >= 0) {
    ::close(fd);
  }
  return found ? static_cast<int>(record.id) : -1;
}

}  // namespace vdz::registry::portable
