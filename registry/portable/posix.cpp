// The POSIX file work the store needs (see posix.h).
#include "registry/portable/posix.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <grp.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

namespace vdz::registry::portable {
namespace {

// This thread's last write failure (services.h's lastWriteFailure).
thread_local std::string tWriteFailure;

// Who this thread's file work is done as: its file-system uid.
uid_t fileUid() {
  // An invalid uid changes nothing and setfsuid returns the one in force, so -1 reads it. A root
  // process must ask this way because ActAs moves the file-system uid and leaves the effective uid
  // at 0.
  return ::geteuid() == 0 ? static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) : ::geteuid();
}

// Joins the working directory in front and resolves neither dots nor links. An empty path stays
// empty, and a failing getcwd gives the path back as it came.
std::string absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') {
    return path;
  }
  char cwd[4096];
  return ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) + "/" + path : path;
}

// The deepest file, link or folder on path not root's.
bool deepestNotRoot(const std::string& path, struct stat* out) {
  // Uses lstat, so a link counts by its own owner, and names that do not exist are passed over.
  // For /home/u/x/reg with only /home/u there, owned by uid 1000, the first two lookups fail and
  // the third answers 1000.
  for (std::string p = absolute(path); !p.empty(); p = dirOf(p)) {
    if (::lstat(p.c_str(), out) == 0 && out->st_uid != 0) {
      return true;
    }
    if (dirOf(p) == p) {
      break;
    }
  }
  return false;
}

// Why the folders from dir up are no place for root's files, or empty.
std::string folderChainProblem(const std::string& dir) {
  for (std::string d = dir;; d = dirOf(d)) {
    struct stat st {};
    if (::stat(d.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        return d + ": not a folder";
      }
      // The sticky bit excuses a writable folder higher up, where others cannot rename or remove
      // what is not theirs, but not dir itself, where they could still create files. So /tmp with
      // mode 1777 passes as a parent and is refused as dir.
      if (st.st_uid != 0 || ((st.st_mode & 0022) != 0 && ((st.st_mode & S_ISVTX) == 0 || d == dir))) {
        return d + ": a folder another user may change (uid " + std::to_string(st.st_uid) + ")";
      }
    }
    if (dirOf(d) == d) {
      return std::string();
    }
  }
}

}  // namespace

std::int64_t coarseNowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  // Moves in steps of the clock's tick, so two readings within one tick are equal. It counts from
  // no calendar date and compares only with other readings of the same clock.
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::int64_t coarseResolutionNs() {
  static const std::int64_t resolution = [] {
    timespec ts{};
    if (clock_getres(CLOCK_MONOTONIC_COARSE, &ts) != 0 || ts.tv_sec != 0) {
      return std::int64_t{10000000};  // a 100 Hz tick, the coarsest usual
    }
    // Held to 50 ms at most: a reported 4000000 ns stays as it is, while 200000000 becomes
    // 50000000.
    return std::min<std::int64_t>(ts.tv_nsec, 50000000);
  }();
  return resolution;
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

// A missing file is an answer, not a failure: true, with a default FileState and the errno in
// error. Other errors, such as a folder that may not be searched, return false. On success error
// is left untouched.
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

// "/a/b" gives "/a", "/a" gives "/", and "a" gives ".". Both "/" and "." give themselves, which is
// how the loops that climb a path know they are at its end.
std::string dirOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A folder already there is accepted whoever owns it; the owner check below covers just the
// folders that were missing at the start. With shared, those made here are opened to other users
// for reading.
bool makeDirs(const std::string& dir, bool shared) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return false;
    }
    return true;
  }
  if (errno != ENOENT) {
    return false;
  }
  // The deepest folder that is there is where the walk down starts; every
  // folder below is made in the one above through its descriptor.
  std::vector<std::string> missing;
  // Climbs until something exists, collecting names from the deepest up. For /a/b/c with only /a
  // there, missing becomes c, b and existing /a, so the walk down takes the list in reverse.
  std::string existing = dir;
  while (true) {
    missing.push_back(baseOf(existing));
    const std::string up = dirOf(existing);
    if (up == existing) {
      errno = ENOENT;
      return false;
    }
    existing = up;
    if (::stat(existing.c_str(), &st) == 0) {
      break;
    }
    if (errno != ENOENT) {
      return false;
    }
  }
  auto above = std::make_unique<Fd>(::open(existing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (above->get() < 0) {
    return false;
  }
  // Empty for the root, so that adding "/" and a name gives "/a" and not "//a". The text is for
  // messages alone; the work goes through descriptors.
  std::string made = existing == "/" ? std::string() : existing;
  for (auto name = missing.rbegin(); name != missing.rend(); ++name) {
    made += "/" + *name;
    const bool fresh = ::mkdirat(above->get(), name->c_str(), 0700) == 0;
    // EEXIST is let through because another process may have made the folder since the stat above.
    // The owner check below decides whether it is used.
    if (!fresh && errno != EEXIST) {
      return false;
    }
    // Checked through a descriptor of the folder itself: whoever made it in
    // the meantime, or swapped a link in after our mkdirat, is told apart here.
    auto next = std::make_unique<Fd>(
        ::openat(above->get(), name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (next->get() < 0 || ::fstat(next->get(), &st) != 0) {
      return false;
    }
    if (st.st_uid != fileUid()) {
      setWriteFailure(made + ": a folder of uid " + std::to_string(st.st_uid) +
                      " appeared while this process was making it; not used");
      errno = EPERM;
      return false;
    }
    // A folder that someone else made first keeps its mode.
    if (fresh && shared && ::fchmod(next->get(), 0755) != 0) {  // whatever the umask
      return false;
    }
    // Replacing the pointer destroys the Fd of the folder above and closes it, so a deep path
    // holds no more than two descriptors at once.
    above = std::move(next);
  }
  return true;
}

// Keeps a descriptor, not the path: later opens, renames and unlinks act on the folder checked
// here even if its name comes to point elsewhere. On failure error_ holds the errno, and problem_
// a reason when the folder was refused by a rule.
bool Folder::open(const std::string& dir) {
  close();
  problem_.clear();
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;
  int fd = ::open(dir.c_str(), kFlags | O_NOFOLLOW);
  bool followed = false;
  if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) {  // a link, with O_DIRECTORY: ENOTDIR
    // A folder kept elsewhere through a link (dotfiles) is the user's own
    // choice: followed when the link is theirs (or root's), never another's.
    const int e = errno;
    // The errno of the open is put aside first, since lstat may overwrite it, and given back when
    // dir turns out not to be a link.
    struct stat link {};
    if (::lstat(dir.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
      error_ = errno = e;
      return false;
    }
    if (link.st_uid != fileUid() && link.st_uid != 0) {
      problem_ = dir + ": a link of uid " + std::to_string(link.st_uid) + ", not followed";
      error_ = errno = EACCES;
      return false;
    }
    // Opened again without O_NOFOLLOW. The link could change between lstat and this open, so the
    // owner of the folder really reached is checked below, through fstat on the descriptor.
    fd = ::open(dir.c_str(), kFlags);
    followed = true;
  }
  if (fd < 0) {
    error_ = errno;
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error_ = errno;
    ::close(fd);
    errno = error_;
    return false;
  }
  // Mode 0777 is refused and 1777 is not, as the sticky bit keeps users from replacing each
  // other's files. Write permission for the group alone is not looked at here.
  if ((st.st_mode & 0002) != 0 && (st.st_mode & S_ISVTX) == 0) {
    problem_ = dir + ": a folder every user may change; move the registry file to a folder of your own";
  } else if (followed && st.st_uid != fileUid() && st.st_uid != 0) {
    problem_ = dir + ": a link to a folder of uid " + std::to_string(st.st_uid) + ", not followed";
  }
  if (!problem_.empty()) {
    ::close(fd);
    error_ = errno = EACCES;
    return false;
  }
  fd_ = fd;
  error_ = 0;
  return true;
}

void Folder::close() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = -1;
  // What openFile and rename report on a folder that was closed; a failed open puts its own errno
  // here instead.
  error_ = EBADF;
}

int Folder::openFile(const std::string& name, int flags, mode_t mode) const {
  if (fd_ < 0) {
    errno = error_;
    return -1;
  }
  // O_NOFOLLOW makes a link under this name fail with ELOOP, and O_NONBLOCK keeps the open from
  // waiting on a FIFO. The umask still cuts the mode given for a new file.
  return ::openat(fd_, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
}

bool Folder::unlink(const std::string& name) const { return fd_ >= 0 && ::unlinkat(fd_, name.c_str(), 0) == 0; }

bool Folder::rename(const std::string& from, const std::string& to) const {
  if (fd_ < 0) {
    errno = error_;
    return false;
  }
  // Both names are in the one folder, so an existing file named to is replaced in a single step:
  // others see the old file or the new one.
  return ::renameat(fd_, from.c_str(), fd_, to.c_str()) == 0;
}

// Syncs the folder's entries, which a rename or a new file needs to outlast a crash; syncing the
// file alone covers its contents.
bool Folder::sync() const { return fd_ >= 0 && ::fsync(fd_) == 0; }

Identity storeIdentity(const std::string& path, const std::string& target) {
  if (::geteuid() != 0) {
    return {::geteuid(), ::getegid(), {}};
  }
  struct stat st {};
  // The target is asked before the path, and the search stops at the first hit, so st then holds
  // the file or folder whose owner is taken. When both belong to root all the way up, the identity
  // stays root's, and ActAs does nothing with it.
  if (!deepestNotRoot(target, &st) && !deepestNotRoot(path, &st)) {
    return {0, 0, {}};
  }
  // The user's own group and groups, not whatever group the file found has
  // (a user without an entry gets the overflow group alone). Looked up once
  // per user: the JVM's calls would read /etc/group each time.
  static std::mutex* mutex = new std::mutex;  // never destroyed: used until exit
  static auto* known = new std::vector<Identity>;
  // Held through the lookup too, so two threads asking for the same user do not both search the
  // databases. A user's groups, once stored, stay as they were until the process ends.
  std::lock_guard<std::mutex> hold(*mutex);
  for (const Identity& seen : *known) {
    if (seen.uid == st.st_uid) {
      return seen;
    }
  }
  Identity who{st.st_uid, 65534, {}};
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(st.st_uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    who.gid = found->pw_gid;
    int count = 32;
    who.groups.resize(static_cast<std::size_t>(count));
    // With too little room the call fails and sets count to the number needed: for 40 groups, the
    // list grows from 32 to 40 and is read again. When it fits, count is the number found, and the
    // resize below drops the unused rest.
    if (::getgrouplist(found->pw_name, found->pw_gid, who.groups.data(), &count) < 0 && count > 32) {
      who.groups.resize(static_cast<std::size_t>(count));
      ::getgrouplist(found->pw_name, found->pw_gid, who.groups.data(), &count);
    }
    who.groups.resize(static_cast<std::size_t>(std::max(count, 0)));
  } else {
    who.groups.push_back(who.gid);
  }
  known->push_back(who);
  return who;
}

namespace {

// This thread's groups alone: the system call, not glibc's setgroups, which
// changes every thread of the process.
bool setThreadGroups(const std::vector<gid_t>& groups) {
  return ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
}

}  // namespace

ActAs::ActAs(const Identity& who) {
  // Only a root process switches, and only to another user; otherwise the thread goes on as it is.
  if (::geteuid() != 0 || who.uid == 0) {
    return;
  }
  const int count = ::getgroups(0, nullptr);
  savedGroups_.resize(static_cast<std::size_t>(std::max(count, 0)));
  // The groups go first, and a failure here leaves switched_ false: nothing has changed, so the
  // destructor has nothing to put back.
  if (count < 0 || ::getgroups(count, savedGroups_.data()) != count || !setThreadGroups(who.groups)) {
    ok_ = false;
    return;
  }
  ::setfsgid(who.gid);
  ::setfsuid(who.uid);
  // Set before the result is checked, so that the destructor also undoes a switch that took only
  // in part.
  switched_ = true;
  // Each call returns the identity before it: an invalid one changes nothing.
  ok_ = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == who.uid &&
        static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) == who.gid;
}

// These identities belong to the thread, so the object must be destroyed on the thread that made
// it.
ActAs::~ActAs() {
  if (switched_) {
    ::setfsuid(0);
    ::setfsgid(0);
    setThreadGroups(savedGroups_);
  }
}

std::string rootTrustProblem(const std::string& path) {
  std::string current = absolute(path);
  for (int hops = 0; hops < 40; ++hops) {
    // Checks the folders as the path spells them, then, below, those realpath gives. If /etc/x
    // links to /srv/u/conf, the spelled chain sees that folder and /etc, but only the real one
    // sees /srv/u.
    const std::string chain = folderChainProblem(dirOf(current));
    if (!chain.empty()) {
      return chain;
    }
    char real[PATH_MAX];
    if (::realpath(dirOf(current).c_str(), real) != nullptr) {
      const std::string resolved = folderChainProblem(real);
      if (!resolved.empty()) {
        return resolved;
      }
    }
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      return std::string();  // made by root when written
    }
    if (st.st_uid != 0) {
      return current + ": owned by uid " + std::to_string(st.st_uid);
    }
    if (!S_ISLNK(st.st_mode)) {
      return std::string();  // root's own: what it is, the load tells
    }
    char target[4096];
    const ssize_t n = ::readlink(current.c_str(), target, sizeof target);
    // readlink cuts a long target without saying so, so a full buffer counts as unreadable.
    if (n <= 0 || static_cast<std::size_t>(n) == sizeof target) {
      return current + ": a link that cannot be read";
    }
    std::string next(target, static_cast<std::size_t>(n));
    // A relative target starts from the link's own folder: /etc/reg pointing to ../srv/reg goes on
    // as /etc/../srv/reg, whose folders are checked on the next round.
    current = next[0] == '/' ? next : dirOf(current) + "/" + next;
  }
  return path + ": too many links";
}

// One pwrite may take fewer bytes than asked, so the loop moves on by what was written. The
// descriptor's own position is neither used nor moved.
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

// Starts the range on its way to disk without waiting for it, and ignores the result. It makes
// nothing durable; that still takes an fsync.
void startWriteback(int fd, std::uint64_t offset, std::size_t size) {
#if defined(SYNC_FILE_RANGE_WRITE)
  ::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(size), SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
  (void)offset;
  (void)size;
#endif
}

Status statusOfErrno(int error) {
  return (error == EACCES || error == EPERM || error == EROFS) ? kAccessDenied : kWriteFault;
}

// Takes the error as an argument because building the message may change errno. The text stays for
// this thread until the next failure or clearWriteFailure replaces it.
Status failWrite(const std::string& path, int error) {
  tWriteFailure = path + ": " + std::strerror(error);
  return statusOfErrno(error);
}

void setWriteFailure(std::string reason) { tWriteFailure = std::move(reason); }

void clearWriteFailure() { tWriteFailure.clear(); }

const std::string& writeFailure() { return tWriteFailure; }

// Writes go to the link's target, so a link stays a link.
std::string linkTarget(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    char target[4096];
    const ssize_t n = ::readlink(current.c_str(), target, sizeof target);
    // readlink fails on anything but a link, which ends the walk: the result is the first name
    // that is not one, or the missing name a dangling link points to.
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

Ownership ownershipFor(const Folder& folder, const std::string& file, bool shared) {
  struct stat st {};
  // A regular file already there passes on its owner, group and all its mode bits, so replacing it
  // keeps them. A link is not followed and counts as no file.
  if (folder.isOpen() && ::fstatat(folder.fd(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(st.st_mode)) {
    return {st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
  }
  if (shared) {
    return {::geteuid(), ::getegid(), 0644};
  }
  return {fileUid(), ::geteuid() == 0 ? static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) : ::getegid(),
          0600};
}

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
  // The mode comes after the owner, because a change of owner may clear the set-uid and set-gid
  // bits.
  return ::fchmod(fd, want.mode) == 0;
}

Fd::~Fd() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

// A negative descriptor locks nothing. The descriptor is borrowed, not closed here, and must stay
// open until the destructor has unlocked it.
FileLock::FileLock(int fd, int operation) : fd_(fd) {
  if (fd_ >= 0) {
    while (::flock(fd_, operation) != 0 && errno == EINTR) {
    }
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
  }
}

// The end of the file is no failure: 100 bytes asked at offset 950 of a 1000-byte file return true
// with got at 50. Callers that need the full size compare got; on false it is not set.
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

bool readWholeFile(const std::string& path, std::string* bytes, int* error) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    *error = errno;
    return false;
  }
  // Checked before the resize, so an oversized file costs no memory.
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
  // Cuts the buffer to what was read, should the file have shrunk since fstat; bytes added since
  // then are not read.
  bytes->resize(got);
  return true;
}

}  // namespace vdz::registry::portable
