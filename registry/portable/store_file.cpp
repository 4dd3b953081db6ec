// How the store keeps its file.
//
// Format: regedit's .reg text in the form the file was found in (header,
// UTF-8 with or without BOM or UTF-16LE, CRLF or LF); a new file is UTF-8
// under "REGEDIT4" (every hex(n) value is then its exact bytes). A write
// appends one block, in that form,
//     \n;@append\n[key]\n"name"=value\n;@commit\n
// and fdatasyncs it before returning. A block without its ";@commit" at the
// end of the file was torn by a killed writer: readers ignore it and the next
// writer cuts it off (under the lock) before appending. Once the appended
// part outgrows the compacted part the file is rewritten whole, in its form,
// with the comments a person wrote, mode, owner and group: temp file beside
// the symlinked path's target, fsync, rename, fsync of the folder. A blank
// file, or one read as Windows-1252, is rewritten that way (as UTF-8) before
// the first append.
//
// Processes share a sidecar "<store>.lock": writers hold flock(LOCK_EX) from
// catching up with the file to the end of their write; readers that reload
// hold LOCK_SH. A page shared by all carries a generation counter writers
// bump after each write, so readers notice changes with a memory read. It is
// a System V shared memory segment whose id the lock file records, made by
// the store's owner and marked for removal at once, so the kernel frees it
// when the last process using the store exits (a mapped file would fault
// every reader once someone truncated it). Where none can be shared (another
// user's store, no System V IPC) a process keeps a page of its own and sees
// others' writes by the stat. Hand edits are caught by a stat() at most once
// a second, timed with
// the vDSO's coarse clock. A grown file as the last writer recorded it is
// read only from where this process stopped; anything else is reloaded whole.
//
// A file that does not parse is never written: every open gives
// kBadDatabase until it is fixed.
#include "registry/portable/store_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <shared_mutex>
#include <thread>

#include "registry/portable/reg_format.h"
#include "registry/portable/text.h"

namespace vdz::registry::portable {
namespace {

constexpr std::int64_t kStatIntervalNs = 1000000000;
constexpr std::uint64_t kMaxTail = 64 * 1024;       // bigger tails reload whole
constexpr std::uint64_t kMaxFileSize = 4ull << 30;  // per-key offsets are 32-bit
constexpr std::size_t kPageSize = 4096;
constexpr std::size_t kLiveImportMerges = 4096;     // bigger imports reload whole

static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "shared counters need lock-free atomics");
static_assert(sizeof(SharedPage) <= kPageSize, "the shared page fits in one page");

std::int64_t coarseNowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

FileState stateOf(const struct stat& st) {
  FileState s;
  s.exists = true;
  s.dev = static_cast<std::uint64_t>(st.st_dev);
  s.ino = static_cast<std::uint64_t>(st.st_ino);
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.mtimeNs = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
              static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  return s;
}

// False only for errors other than "not there".
bool statPath(const std::string& path, FileState* out, int* error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *out = FileState{};
    *error = errno;
    return errno == ENOENT || errno == ENOTDIR;
  }
  *out = stateOf(st);
  return true;
}

std::string dirOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Creates the missing folders of dir, each 0700 (and, made by root inside a
// user's folder, that user's).
bool makeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode);
  }
  if (errno != ENOENT) {
    return false;
  }
  const std::string parent = dirOf(dir);
  if (parent != dir && !makeDirs(parent)) {
    return false;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    return errno == EEXIST;
  }
  // Root making a folder in a user's folder gives it to that user.
  if (::geteuid() == 0 && ::stat(parent.c_str(), &st) == 0 && st.st_uid != 0 &&
      ::chown(dir.c_str(), st.st_uid, st.st_gid) != 0) {
    return false;
  }
  return true;
}

bool writeAll(int fd, const char* data, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool syncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

Status statusOfErrno(int error) {
  return (error == EACCES || error == EPERM || error == EROFS) ? kAccessDenied : kWriteFault;
}

// This thread's last write failure (store.h's lastWriteFailure).
thread_local std::string tWriteFailure;

Status failWrite(const std::string& path, int error) {
  tWriteFailure = path + ": " + std::strerror(error);
  return statusOfErrno(error);
}

// Where the store path leads: through symbolic links, dangling ones
// included, to the file that is read and rewritten (the path itself when it
// is no link). Writes go there, so a link stays a link.
std::string linkTarget(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    char target[4096];
    const ssize_t n = ::readlink(current.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) == sizeof target) {
      return current;
    }
    std::string next(target, static_cast<std::size_t>(n));
    if (next[0] != '/') {
      next = dirOf(current) + "/" + next;
    }
    current = std::move(next);
  }
  return current;
}

// Who a file the store makes should belong to: the store file's owner when
// it exists, else the owner of its folder; and its mode.
struct Ownership {
  uid_t uid;
  gid_t gid;
  mode_t mode;
};

Ownership ownershipFor(const std::string& file, const std::string& dir) {
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    return {st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
  }
  if (::stat(dir.c_str(), &st) == 0 && ::geteuid() == 0) {
    return {st.st_uid, st.st_gid, 0600};  // root making a user's store gives it to them
  }
  return {::geteuid(), ::getegid(), 0600};
}

// Gives a file the store just made the owner and mode it should have. False
// (errno set) when this process cannot: it would take the store over.
bool adopt(int fd, const Ownership& want) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return false;
  }
  if ((st.st_uid != want.uid || st.st_gid != want.gid) && ::fchown(fd, want.uid, want.gid) != 0) {
    if (st.st_uid != want.uid) {
      return false;
    }
    // Our own file in a group we are not in: the group is all that differs.
  }
  return ::fchmod(fd, want.mode) == 0;
}

class FileLock {
 public:
  FileLock(int fd, int operation) : fd_(fd) {
    if (fd_ >= 0) {
      while (::flock(fd_, operation) != 0 && errno == EINTR) {
      }
    }
  }
  ~FileLock() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
    }
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads [offset, offset + size) or less if the file shrank meanwhile.
bool readRange(int fd, std::uint64_t offset, std::size_t size, std::uint8_t* out, std::size_t* got) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    if (n == 0) {
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  *got = done;
  return true;
}

class BuilderSink : public ParseSink {
 public:
  explicit BuilderSink(std::size_t budgetBytes)
      : budget_(budgetBytes), builder_(std::make_unique<TreeBuilder>(budgetBytes)) {}
  bool key(int root, const std::vector<std::string_view>& names, bool remove) override {
    path_ = rootName(root);
    for (std::string_view name : names) {
      path_.push_back('\\');
      path_.append(name);
    }
    if (pendingForKey_ && !remove && pending_ != "\n") {
      trivia_->before.emplace(triviaKey(path_), std::move(pending_));  // the first spelling's wins
    }
    pending_.clear();
    pendingForKey_ = false;
    return builder_->key(root, names, remove);
  }
  bool value(std::string_view name, std::uint32_t type, const std::uint8_t* data, std::size_t size,
             bool remove) override {
    if (!pending_.empty()) {
      trivia_->before.emplace(triviaKey(path_, name), std::move(pending_));
      pending_.clear();
    }
    return builder_->value(name, type, data, size, remove);
  }
  bool restart() override {
    builder_ = std::make_unique<TreeBuilder>(budget_);
    trivia_ = std::make_unique<Trivia>();
    pending_.clear();
    pendingForKey_ = false;
    return true;
  }
  bool acceptsBlank() const override { return true; }  // the store's empty registry
  bool wantsTrivia() const override { return true; }
  void trivia(std::string_view lines, bool beforeKey) override {
    pending_.assign(lines);
    pendingForKey_ = beforeKey;
  }
  void trailingTrivia(std::string_view lines) override { trivia_->trailing.assign(lines); }
  std::unique_ptr<Tree> finish() { return builder_->finish(); }
  std::unique_ptr<Trivia> takeTrivia() { return std::move(trivia_); }

 private:
  std::size_t budget_;
  std::unique_ptr<TreeBuilder> builder_;
  std::unique_ptr<Trivia> trivia_ = std::make_unique<Trivia>();
  std::string path_;  // of the last key line
  std::string pending_;
  bool pendingForKey_ = false;
};

// Applies merges to a live (sorted) tree.
class LiveSink : public ParseSink {
 public:
  explicit LiveSink(Tree* tree) : tree_(tree) {}
  bool key(int root, const std::vector<std::string_view>& names, bool remove) override {
    current_ = nullptr;
    if (remove) {
      Node* node = tree_->findKey(tree_->root(root), names);
      if (node != nullptr) {
        tree_->deleteKey(node);
      }
      return true;
    }
    current_ = tree_->ensureKey(tree_->root(root), names);
    return true;
  }
  bool value(std::string_view name, std::uint32_t type, const std::uint8_t* data, std::size_t size,
             bool remove) override {
    if (current_ == nullptr) {
      return true;
    }
    if (remove) {
      if (current_->values) {
        current_->values->erase(name);
      }
      return true;
    }
    if (!current_->values) {
      current_->values = std::make_unique<ValueTable>();
    }
    return size <= 0xFFFFFFFFu &&
           current_->values->set(name, type, data, static_cast<std::uint32_t>(size));
  }
  std::string failure() const override { return "a key's values would pass 4 GiB"; }
  bool restart() override { return false; }

 private:
  Tree* tree_;
  Node* current_ = nullptr;
};

// Whether .reg text can hold a value name as it is: valid modified UTF-8
// without an unpaired surrogate or a NUL.
bool writableName(std::string_view name) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(name.data());
  if (validUtf8Prefix(p, name.size()) == name.size()) {
    return !hasFourByteSequence(name);  // modified UTF-8 has none
  }
  std::string utf8;
  return modifiedToUtf8(name, &utf8) && utf8.find('\0') == std::string::npos;
}

std::string defaultStorePath() {
  const char* explicitPath = std::getenv("VUREDEDOVUZUZIV_REGISTRY");
  if (explicitPath != nullptr && *explicitPath != '\0') {
    return explicitPath;
  }
  std::string base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') {  // relative values are to be ignored
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
      return std::string();
    }
    base = std::string(home) + "/.local/share";
  }
  return base + "/VureDedovuzuZiv/registry.reg";
}

}  // namespace

std::size_t RwLock::mySlot() {
  static std::atomic<std::size_t> threads{0};
  thread_local std::size_t slot = threads.fetch_add(1, std::memory_order_relaxed) % kSlots;
  return slot;
}

// seq_cst throughout: a reader's count and a writer's flag are a Dekker pair
// (each stores, then loads the other's), so one always sees the other.
void RwLock::lock_shared() {
  Slot& mine = slots_[mySlot()];
  for (;;) {
    mine.readers.fetch_add(1);
    if (!writing_.load()) {
      return;
    }
    mine.readers.fetch_sub(1);
    std::lock_guard<std::mutex> wait(writers_);  // blocks until the writer is done
  }
}

void RwLock::unlock_shared() { slots_[mySlot()].readers.fetch_sub(1); }

void RwLock::lock() {
  writers_.lock();
  writing_.store(true);
  for (Slot& slot : slots_) {
    // Readers hold it for a lookup or a copy: spin a little, then sleep.
    for (unsigned spins = 0; slot.readers.load() != 0; ++spins) {
      if (spins < 100) {
        std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    }
  }
}

void RwLock::unlock() {
  writing_.store(false);
  writers_.unlock();
}

bool readWholeFile(const std::string& path, std::string* bytes, int* error) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    *error = errno;
    return false;
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileSize) {
    *error = EFBIG;
    return false;
  }
  bytes->resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  if (!readRange(fd.get(), 0, bytes->size(), reinterpret_cast<std::uint8_t*>(bytes->data()), &got)) {
    *error = errno;
    return false;
  }
  bytes->resize(got);
  return true;
}

Store& store() {
  // Never destroyed: handles may be used until the process is gone.
  static Store* instance = [] {
    auto* s = new Store();
    pthread_atfork(nullptr, nullptr, [] { store().markForked(); });
    return s;
  }();
  return *instance;
}

Store::Store() : tree_(std::make_unique<Tree>()) {
  resetLocked(defaultStorePath());
}

void Store::resetLocked(const std::string& path) {
  detachLockFile();
  path_ = path;
  target_ = linkTarget(path);
  lockPath_ = target_ + ".lock";
  dir_ = dirOf(target_);
  file_ = FileState{};
  forgetFile();
  loadedLineage_ = 0;
  errorStatus_ = 0;
  error_.reset();
  loaded_.store(false);
  seenGeneration_.store(~0ull);
  nextStatNs_.store(0);
  const char* grow = std::getenv("VUREDEDOVUZUZIV_TEST_GROW_AFTER_SIZE_QUERY");
  setGrowName(grow != nullptr ? std::optional<std::string>(grow) : std::nullopt);
}

void Store::useStore(const std::string& path) {
  std::lock_guard<std::mutex> io(ioMutex_);
  std::unique_ptr<Tree> old;
  {
    std::unique_lock<RwLock> lock(treeLock);
    if (rebindHandles) {
      rebindHandles(nullptr);
    }
    old = std::move(tree_);
    tree_ = std::make_unique<Tree>();
    resetLocked(path.empty() ? defaultStorePath() : path);
  }
}

std::string Store::path() {
  std::lock_guard<std::mutex> io(ioMutex_);
  return path_;
}

// ---------------------------------------------------------------------------
// Lock file

namespace {

// What the lock file holds: the System V segment that carries the shared
// page, and the token written in the page's owner field.
struct SegmentRecord {
  char magic[8];
  std::int64_t id;
  std::uint64_t token;
};
constexpr char kRecordMagic[8] = {'V', 'D', 'Z', 'S', 'H', 'M', '1', '\n'};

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
      (info.shm_perm.cuid != lock.st_uid && info.shm_perm.cuid != 0) || (info.shm_perm.mode & 0077) != 0 ||
      info.shm_segsz < kPageSize) {
    return nullptr;
  }
  void* address = ::shmat(id, nullptr, writable ? 0 : SHM_RDONLY);
  if (address == reinterpret_cast<void*>(-1)) {
    return nullptr;
  }
  auto* page = static_cast<SharedPage*>(address);
  if (page->owner.load() != record->token) {
    ::shmdt(address);
    return nullptr;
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

// A new segment for the lock file, made only by the store's owner, or by
// root and given to the owner. It is marked for removal at once: Linux still attaches it by id while anyone is
// attached, and the kernel frees it when the last process using the store
// exits, however it exits. Nothing outlives the store's users.
SharedPage* createSegment(int fd, const struct stat& lock, SegmentRecord* record) {
  if (::geteuid() != lock.st_uid && ::geteuid() != 0) {
    return nullptr;
  }
  const int id = ::shmget(IPC_PRIVATE, kPageSize, IPC_CREAT | IPC_EXCL | 0600);
  if (id < 0) {
    return nullptr;
  }
  if (::geteuid() != lock.st_uid && !giveToOwner(id, lock)) {
    ::shmctl(id, IPC_RMID, nullptr);
    return nullptr;
  }
  void* address = ::shmat(id, nullptr, 0);
  ::shmctl(id, IPC_RMID, nullptr);
  if (address == reinterpret_cast<void*>(-1)) {
    return nullptr;
  }
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const std::uint64_t token =
      ((static_cast<std::uint64_t>(now.tv_nsec) << 32) ^ static_cast<std::uint64_t>(now.tv_sec) ^
       (static_cast<std::uint64_t>(::getpid()) << 16) ^ static_cast<std::uint64_t>(id)) | 1;
  auto* page = static_cast<SharedPage*>(address);  // a new segment is all zeros
  page->owner.store(token);
  if (!writeRecord(fd, id, token)) {
    ::shmdt(address);
    return nullptr;
  }
  record->id = id;
  record->token = token;
  return page;
}

}  // namespace

bool Store::attachLockFile(bool forWriting) {
  if (forked_.exchange(false)) {
    detachLockFile();  // the parent's open file: its flock would be shared with ours
  }
  if (lockFd_ >= 0 && (lockWritable_ || !forWriting)) {
    return true;
  }
  if (path_.empty()) {
    return false;
  }
  if (forWriting && !makeDirs(dir_)) {
    failWrite(dir_, errno);
    return false;
  }
  bool writable = true;
  int fd = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  const int openError = errno;  // ownershipFor's stat of a missing store would overwrite it
  Ownership lockOwner = ownershipFor(target_, dir_);
  lockOwner.mode = (lockOwner.mode & 0666) | 0600;  // those who may read the store may lock it
  if (fd >= 0 && !adopt(fd, lockOwner)) {
    const int e = errno;
    ::close(fd);
    ::unlink(lockPath_.c_str());
    errno = e;
    fd = -1;
  } else if (fd < 0) {
    errno = openError;
    if (openError == EEXIST) {
      fd = ::open(lockPath_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    }
  }
  if (fd < 0 && forWriting) {
    failWrite(lockPath_, errno);
  }
  if (fd < 0 && !forWriting && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    writable = false;
    fd = ::open(lockPath_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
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
    FileLock choosing(fd, LOCK_EX);
    page = attachRecorded(fd, st, writable, &record);
    if (page == nullptr && writable) {
      page = createSegment(fd, st, &record);
    }
  }
  if (page == nullptr) {
    // No segment to share (another user's store, no System V IPC): a page of
    // our own; others' writes are then seen by the once-a-second stat.
    page = new SharedPage{};
    record.id = -1;
  }
  detachLockFile();
  lockFd_ = fd;
  lockWritable_ = writable;
  segmentId_ = record.id;
  segmentToken_ = record.token;
  shared_.store(page, std::memory_order_release);
  seenGeneration_.store(~0ull);  // look at the file once through the new page
  return true;
}

void Store::detachLockFile() {
  // The page stays attached: a reader may still be reading it without a lock.
  // One page per re-attach (fork, store switch) is a fair price.
  shared_.store(nullptr);
  if (lockFd_ >= 0) {
    ::close(lockFd_);
    lockFd_ = -1;
  }
  lockWritable_ = false;
}

// ---------------------------------------------------------------------------
// Keeping up with the file

bool Store::stale() const {
  if (!loaded_.load(std::memory_order_acquire) || forked_.load(std::memory_order_relaxed)) {
    return true;
  }
  const SharedPage* page = shared_.load(std::memory_order_acquire);
  if (page == nullptr) {
    return true;  // no lock file yet: look for it on every open
  }
  if (page->generation.load(std::memory_order_acquire) !=
      seenGeneration_.load(std::memory_order_relaxed)) {
    return true;
  }
  return coarseNowNs() >= nextStatNs_.load(std::memory_order_relaxed);
}

void Store::refreshIfStale() {
  if (stale()) {
    refresh();
  }
}

void Store::refresh() {
  std::lock_guard<std::mutex> io(ioMutex_);
  if (!stale()) {
    return;
  }
  attachLockFile(false);
  const SharedPage* page = shared_.load(std::memory_order_relaxed);
  const bool moved = page != nullptr && page->generation.load() != seenGeneration_.load();
  if (loaded_.load() && !moved) {
    // Only the clock says look: one stat(), and the lock only if it changed.
    const std::int64_t now = coarseNowNs();
    if (now < nextStatNs_.load()) {
      return;
    }
    FileState st;
    int statError = 0;
    if (statPath(path_, &st, &statError) && st == file_) {
      nextStatNs_.store(now + kStatIntervalNs);
      return;
    }
  }
  FileLock lock(lockFd_, LOCK_SH);
  refreshLocked(false);
}

void Store::refreshLocked(bool writer) {
  SharedPage* page = shared_.load(std::memory_order_relaxed);
  SegmentRecord record{};
  if (writer && segmentId_ >= 0 && !readRecord(lockFd_, &record)) {
    writeRecord(lockFd_, segmentId_, segmentToken_);  // the lock file was emptied: name ours again
  }
  const std::uint64_t generation = page != nullptr ? page->generation.load() : 0;
  nextStatNs_.store(coarseNowNs() + kStatIntervalNs);
  FileState st;
  int statError = 0;
  if (path_.empty()) {
    setError(kBadDatabase, ParseError{"", 0, 0, "no store file: set VUREDEDOVUZUZIV_REGISTRY or HOME"});
    loaded_.store(true, std::memory_order_release);
    return;
  }
  if (!statPath(path_, &st, &statError)) {
    setError(statusOfErrno(statError) == kAccessDenied ? kAccessDenied : kBadDatabase,
             ParseError{path_, 0, 0, std::string("cannot read the file: ") + std::strerror(statError)});
    file_ = FileState{};
    seenGeneration_.store(generation);
    loaded_.store(true, std::memory_order_release);
    return;
  }
  if (loaded_.load() && st == file_) {
    seenGeneration_.store(generation);
    return;
  }
  const bool byWriter = page != nullptr && st.exists && page->dev == st.dev && page->ino == st.ino &&
                        page->size == st.size && page->mtimeNs == st.mtimeNs;
  bool done = false;
  if (!st.exists) {
    installTree(std::make_unique<Tree>());
    file_ = st;
    forgetFile();
    done = true;
  } else if (loaded_.load() && errorStatus_ == 0 && appendable_ && byWriter && st.dev == file_.dev &&
             st.ino == file_.ino && st.size > committedEnd_ && st.size - committedEnd_ <= kMaxTail &&
             page->lineage.load() == loadedLineage_) {
    done = loadTail(st);
  }
  if (!done) {
    loadWhole();
    if (writer && page != nullptr && !byWriter) {
      page->lineage.fetch_add(1);  // changed behind the writers' backs: no tail reads across it
    }
  }
  loadedLineage_ = page != nullptr ? page->lineage.load() : 0;
  seenGeneration_.store(generation);
  loaded_.store(true, std::memory_order_release);
}

void Store::forgetFile() {
  committedEnd_ = compactedSize_ = 0;
  appendable_ = false;
  form_ = FileForm{};
  trivia_.reset();
}

void Store::setError(Status status, ParseError error) {
  std::unique_lock<RwLock> lock(treeLock);
  errorStatus_ = status;
  error_ = std::move(error);
}

void Store::loadWhole() {
  Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    const int e = errno;
    if (e == ENOENT) {
      installTree(std::make_unique<Tree>());
      file_ = FileState{};
      forgetFile();
      return;
    }
    setError(statusOfErrno(e) == kAccessDenied ? kAccessDenied : kBadDatabase,
             ParseError{path_, 0, 0, std::string("cannot read the file: ") + std::strerror(e)});
    file_ = FileState{};
    return;
  }
  const FileState state = stateOf(st);
  if (!S_ISREG(st.st_mode)) {
    setError(kBadDatabase, ParseError{path_, 0, 0,
                                      S_ISDIR(st.st_mode) ? "a folder where the store file should be"
                                                          : "not a regular file"});
    file_ = state;
    return;
  }
  if (state.size > kMaxFileSize) {
    setError(kBadDatabase, ParseError{path_, 0, 0, "file larger than 4 GiB"});
    file_ = state;
    return;
  }
  BuilderSink sink(16 * static_cast<std::size_t>(state.size) + (16u << 20));
  int readError = 0;
  // Read, not mapped: a hand edit truncating the file under a mapping would
  // fault.
  const ParseOutcome outcome = parseRegFile(fd.get(), path_, &sink, &readError, loadChunkBytes_);
  file_ = state;
  if (outcome.error) {
    setError(kBadDatabase, *outcome.error);
    return;
  }
  installTree(sink.finish());
  trivia_ = sink.takeTrivia();
  committedEnd_ = outcome.committedEnd;
  compactedSize_ = outcome.size;
  appendable_ = outcome.appendable;
  form_ = outcome.form;
#if defined(__GLIBC__)
  malloc_trim(0);  // give back what the load used on the way
#endif
}

bool Store::loadTail(const FileState& st) {
  Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat now {};
  if (fd.get() < 0 || ::fstat(fd.get(), &now) != 0 || stateOf(now) != st) {
    return false;
  }
  const std::size_t size = static_cast<std::size_t>(st.size - committedEnd_);
  std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[size]);
  std::size_t got = 0;
  if (!readRange(fd.get(), committedEnd_, size, bytes.get(), &got) || got != size) {
    return false;
  }
  std::unique_lock<RwLock> lock(treeLock);
  LiveSink sink(tree_.get());
  const ParseOutcome outcome = parseTail(bytes.get(), size, path_, &sink, form_);
  if (outcome.error) {
    return false;  // a whole reload tells where
  }
  committedEnd_ += outcome.committedEnd;
  file_ = st;
  return true;
}

void Store::installTree(std::unique_ptr<Tree> fresh) {
  std::unique_ptr<Tree> old;
  {
    std::unique_lock<RwLock> lock(treeLock);
    if (rebindHandles) {
      Tree* next = fresh.get();
      const std::function<Node*(Node*)> map = [next](Node* node) -> Node* {
        if (node == nullptr || node->deleted) {
          return nullptr;
        }
        const Node* root = node;
        while (root->parent != nullptr) {
          root = root->parent;
        }
        const std::vector<std::string> names = Tree::namesOf(node);
        const std::vector<std::string_view> views(names.begin(), names.end());
        return next->findKey(next->root(root->root), views);
      };
      rebindHandles(&map);
    }
    old = std::move(tree_);
    tree_ = std::move(fresh);
    errorStatus_ = 0;
    error_.reset();
  }
  {
    std::lock_guard<std::mutex> seam(seamMutex_);
    grown_.clear();
  }
  // The old tree is freed here, outside the lock.
}

// ---------------------------------------------------------------------------
// Writing

// Tells why not as this thread's write failure.
bool Store::writable() {
  std::string probe;
  {
    std::lock_guard<std::mutex> io(ioMutex_);
    probe = path_;
  }
  if (probe.empty()) {
    return false;
  }
  if (::access(probe.c_str(), W_OK) == 0) {
    return true;
  }
  if (errno != ENOENT) {
    failWrite(probe, errno);
    return false;
  }
  // Not there yet: the nearest existing folder must let us create it.
  for (probe = dirOf(probe);; probe = dirOf(probe)) {
    if (::access(probe.c_str(), F_OK) == 0) {
      if (::access(probe.c_str(), W_OK | X_OK) == 0) {
        return true;
      }
      failWrite(probe, errno);
      return false;
    }
    if (probe == "/" || probe == ".") {
      failWrite(probe, errno);
      return false;
    }
  }
}

Status Store::beginWrite() {
  tWriteFailure.clear();
  if (path_.empty()) {
    tWriteFailure = "no store file: set VUREDEDOVUZUZIV_REGISTRY or HOME";
    return kBadDatabase;
  }
  if (!attachLockFile(true)) {
    return statusOfErrno(errno);
  }
  return kSuccess;
}

Status Store::unusable() {
  if (errorStatus_ != 0 && error_) {
    tWriteFailure = error_->toString();
  }
  return errorStatus_;
}

void Store::recordWrite(bool replaced) {
  SharedPage* page = shared_.load(std::memory_order_relaxed);
  if (page == nullptr) {
    return;
  }
  page->dev = file_.dev;
  page->ino = file_.ino;
  page->size = file_.size;
  page->mtimeNs = file_.mtimeNs;
  if (replaced) {
    loadedLineage_ = page->lineage.fetch_add(1) + 1;
  }
  seenGeneration_.store(page->generation.fetch_add(1, std::memory_order_acq_rel) + 1);
}

Status Store::compactLocked() {
  if (!makeDirs(dir_)) {
    return failWrite(dir_, errno);
  }
  // The file keeps its owner, group and mode; made anew, it is the folder's
  // owner's (see ownershipFor).
  const Ownership owner = ownershipFor(target_, dir_);
  const std::string temp = target_ + ".tmp";
  ::unlink(temp.c_str());  // a killed compaction's leftover
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) {
    return failWrite(temp, errno);
  }
  if (!adopt(fd.get(), owner)) {
    const int e = errno;
    ::unlink(temp.c_str());
    tWriteFailure = target_ + ": owned by uid " + std::to_string(owner.uid) +
                    "; rewriting it here would change its owner (" + std::strerror(e) + ")";
    return kAccessDenied;
  }
  // The file keeps its form; one read as Windows-1252 becomes UTF-8.
  if (!appendable_) {
    form_.utf16 = form_.bom = false;
  }
  std::uint64_t offset = 0;
  bool ok = true;
  std::string encoded = form_.utf16 ? "\xFF\xFE" : (form_.bom ? "\xEF\xBB\xBF" : "");
  ok = writeAll(fd.get(), encoded.data(), encoded.size(), 0);
  offset = encoded.size();
  const auto flush = [&](std::string* text) {
    encodeForm(*text, form_, &encoded);
    ok = ok && writeAll(fd.get(), encoded.data(), encoded.size(), offset);
    offset += encoded.size();
    text->clear();
    return ok;
  };
  static const Trivia kNothingWritten;
  const Trivia& trivia = trivia_ ? *trivia_ : kNothingWritten;
  std::string text = form_.v5 ? "Windows Registry Editor Version 5.00\n" : "REGEDIT4\n";
  // Only holders of ioMutex change the tree, so it can be read unlocked here.
  for (int i = 0; i < kRootCount && ok; ++i) {
    ok = appendSubtree(&text, tree_->top(i), flush, &trivia, form_.v5);
  }
  text.append(trivia.trailing);
  struct stat st {};
  if (!ok || !flush(&text) || ::fsync(fd.get()) != 0 || ::fstat(fd.get(), &st) != 0 ||
      ::rename(temp.c_str(), target_.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return failWrite(target_, e);
  }
  syncDir(dir_);
  file_ = stateOf(st);
  committedEnd_ = compactedSize_ = file_.size;
  appendable_ = true;
  recordWrite(true);
  return kSuccess;
}

// block: lines as UTF-8 with LF, text values as the file's header means them.
Status Store::appendBlock(const std::string& lines) {
  if (!file_.exists || !appendable_) {
    const Status s = compactLocked();
    if (s != kSuccess) {
      return s;
    }
  }
  std::string block;
  encodeForm(lines, form_, &block);
  Fd fd(::open(path_.c_str(), O_WRONLY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    return failWrite(target_, errno);
  }
  const FileState before = stateOf(st);
  if (before.ino != file_.ino || before.dev != file_.dev || before.size < committedEnd_) {
    tWriteFailure = target_ + ": replaced while being written; try again";
    return kWriteFault;  // replaced by hand since we caught up a moment ago
  }
  if (before.size > committedEnd_ && ::ftruncate(fd.get(), static_cast<off_t>(committedEnd_)) != 0) {
    return failWrite(target_, errno);  // a torn block left by a killed writer
  }
  if (!writeAll(fd.get(), block.data(), block.size(), committedEnd_) || ::fdatasync(fd.get()) != 0) {
    const int e = errno;
    if (::ftruncate(fd.get(), static_cast<off_t>(committedEnd_)) == 0) {
      ::fdatasync(fd.get());
    }
    file_ = FileState{};  // unknown now: look again next time
    file_.exists = true;
    failWrite(target_, e);
    return e == ENOSPC || e == EDQUOT ? kWriteFault : statusOfErrno(e);
  }
  if (::fstat(fd.get(), &st) != 0) {
    return failWrite(target_, errno);
  }
  file_ = stateOf(st);
  committedEnd_ = file_.size;
  recordWrite(false);
  return kSuccess;
}

void Store::maybeCompact() {
  const std::uint64_t appended = committedEnd_ > compactedSize_ ? committedEnd_ - compactedSize_ : 0;
  if (appended > compactedSize_ && appended > compactionThreshold_) {
    compactLocked();  // the write itself is safe already; a failed rewrite waits for the next
  }
}

Status Store::setValue(const std::function<Status(Node**)>& target, std::string_view name,
                       std::uint32_t type, const std::uint8_t* data, std::uint32_t size) {
  if (!writableName(name)) {
    return kInvalidParameter;
  }
  std::lock_guard<std::mutex> io(ioMutex_);
  Status s = beginWrite();
  if (s != kSuccess) {
    return s;
  }
  FileLock lock(lockFd_, LOCK_EX);
  refreshLocked(true);
  if (errorStatus_ != 0) {
    return unusable();
  }
  Node* node = nullptr;
  {
    std::shared_lock<RwLock> read(treeLock);
    s = target(&node);
  }
  if (s != kSuccess) {
    return s;
  }
  const std::uint64_t used = node->values ? node->values->bytesUsed() : 0;
  if (used + 10 + name.size() + size > 0xFFFFFFFFull) {
    return kOutOfMemory;
  }
  std::string block = "\n";
  block += kAppendMarker;
  block += '\n';
  appendKeyLine(&block, Tree::pathOf(node), false);
  appendValueLine(&block, name, type, data, size, form_.v5);
  block += kCommitMarker;
  block += '\n';
  s = appendBlock(block);
  if (s != kSuccess) {
    return s;
  }
  {
    std::unique_lock<RwLock> write(treeLock);
    if (!node->values) {
      node->values = std::make_unique<ValueTable>();
    }
    node->values->set(name, type, data, size);
  }
  {
    std::lock_guard<std::mutex> seam(seamMutex_);
    for (auto it = grown_.begin(); it != grown_.end();) {
      it = (it->first.first == node && equalFolded(it->first.second, name)) ? grown_.erase(it) : std::next(it);
    }
  }
  maybeCompact();
  return kSuccess;
}

// An import's block says hex(n) as REGEDIT4 means it; a 5.00 file needs
// text values as UTF-16.
std::string Store::inVersion5(const std::string& block) {
  std::string lines = "\n";
  lines += kAppendMarker;
  lines += '\n';
  CanonicalWriterSink sink(&lines, true);
  parseReg(reinterpret_cast<const std::uint8_t*>(block.data()), block.size(), path_, &sink, true);
  lines += kCommitMarker;
  lines += '\n';
  return lines;
}

Status Store::importBlock(const std::string& block, std::size_t merges) {
  std::lock_guard<std::mutex> io(ioMutex_);
  Status s = beginWrite();
  if (s != kSuccess) {
    return s;
  }
  FileLock lock(lockFd_, LOCK_EX);
  refreshLocked(true);
  if (errorStatus_ != 0) {
    return unusable();
  }
  if (form_.v5) {
    s = appendBlock(inVersion5(block));
  } else {
    s = appendBlock(block);
  }
  if (s != kSuccess) {
    return s;
  }
  bool applied = false;
  if (merges <= kLiveImportMerges) {
    std::unique_lock<RwLock> write(treeLock);
    LiveSink sink(tree_.get());
    applied = !parseReg(reinterpret_cast<const std::uint8_t*>(block.data()), block.size(), path_, &sink, true)
                   .error;
  }
  if (!applied) {
    loadWhole();
    if (errorStatus_ != 0) {
      return errorStatus_;
    }
  }
  maybeCompact();
  return kSuccess;
}

Status Store::edit(const std::function<Status(std::string* lines)>& compose,
                   const std::function<Status()>& done) {
  std::lock_guard<std::mutex> io(ioMutex_);
  Status s = beginWrite();
  if (s != kSuccess) {
    return s;
  }
  FileLock lock(lockFd_, LOCK_EX);
  refreshLocked(true);
  if (errorStatus_ != 0) {
    return unusable();
  }
  std::string block = "\n";
  block += kAppendMarker;
  block += '\n';
  const std::size_t header = block.size();
  {
    std::shared_lock<RwLock> read(treeLock);
    s = compose(&block);
  }
  if (s != kSuccess) {
    return s;
  }
  const bool changed = block.size() != header;
  if (changed) {
    block += kCommitMarker;
    block += '\n';
    s = appendBlock(block);
    if (s != kSuccess) {
      return s;
    }
    std::unique_lock<RwLock> write(treeLock);
    LiveSink sink(tree_.get());
    parseReg(reinterpret_cast<const std::uint8_t*>(block.data()), block.size(), path_, &sink, true);
  }
  {
    std::shared_lock<RwLock> read(treeLock);
    s = done();
  }
  if (changed) {
    maybeCompact();
  }
  return s;
}

// ---------------------------------------------------------------------------
// Test seam

void Store::setGrowName(std::optional<std::string> name) {
  std::lock_guard<std::mutex> seam(seamMutex_);
  growName_ = name ? *name : std::string();
  grown_.clear();
  growActive_.store(name.has_value());
}

std::uint32_t Store::grownBy(const Node* node, std::string_view name) {
  std::lock_guard<std::mutex> seam(seamMutex_);
  if (!equalFolded(name, growName_)) {
    return 0;
  }
  std::string folded(name);
  for (char& c : folded) {
    c = static_cast<char>(foldByte(static_cast<unsigned char>(c)));
  }
  const auto it = grown_.find({node, folded});
  return it == grown_.end() ? 0 : it->second;
}

void Store::grow(const Node* node, std::string_view name) {
  std::lock_guard<std::mutex> seam(seamMutex_);
  if (!equalFolded(name, growName_)) {
    return;
  }
  std::string folded(name);
  for (char& c : folded) {
    c = static_cast<char>(foldByte(static_cast<unsigned char>(c)));
  }
  ++grown_[{node, folded}];
}

std::string lastWriteFailure() { return tWriteFailure; }

void clearWriteFailure() { tWriteFailure.clear(); }

namespace testing {

int sharedSegmentKey(const std::string& lockPath) {
  const int fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
  SegmentRecord record{};
  const bool found = fd >= 0 && readRecord(fd, &record);
  if (fd >= 0) {
    ::close(fd);
  }
  return found ? static_cast<int>(record.id) : -1;
}

}  // namespace testing
}  // namespace vdz::registry::portable
