// The POSIX file work the store needs, and nothing of .reg or trees: scoped
// descriptors and flocks, whole reads and writes, folders made and synced,
// symbolic links followed, the owner and mode a made file takes, and how a
// failed system call becomes a registry status and this thread's write
// failure.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "registry/registry.h"

namespace vdz::registry::portable {

// What a stat() says of a file, enough to tell whether it changed.
struct FileState {
  bool exists = false;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  std::uint64_t mtimeNs = 0;
  bool operator==(const FileState& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && mtimeNs == o.mtimeNs;
  }
  bool operator!=(const FileState& o) const { return !(*this == o); }
};

FileState stateOf(const struct stat& st);
// False only for errors other than "not there" (*out then says it is absent).
bool statPath(const std::string& path, FileState* out, int* error);

// CLOCK_MONOTONIC_COARSE in nanoseconds: a vDSO read, no system call.
std::int64_t coarseNowNs();
// That clock's tick, at most 50 ms.
std::int64_t coarseResolutionNs();

std::string dirOf(const std::string& path);
// The last name of a path.
std::string baseOf(const std::string& path);
// Creates the missing folders of dir, each 0700; shared: 0755, readable by
// all. Each is made with mkdirat in the folder above, opened as it was
// checked, and opened itself O_NOFOLLOW: a folder found made meanwhile is
// taken only when it is a folder, no link, and the maker's (root doing a
// user's file work makes them as that user, see ActAs). Nothing is ever
// chowned by its path.
bool makeDirs(const std::string& dir, bool shared = false);
// Where a path leads through symbolic links, dangling ones included (the
// path itself when it is no link).
std::string linkTarget(const std::string& path);

bool writeAll(int fd, const char* data, std::size_t size, std::uint64_t offset);
// Starts writing [offset, offset + size) to the disk, without waiting: a
// file written piece by piece and synced at its end then waits on less.
// Nothing where the system cannot.
void startWriteback(int fd, std::uint64_t offset, std::size_t size);
// Reads [offset, offset + size) or less if the file shrank meanwhile.
bool readRange(int fd, std::uint64_t offset, std::size_t size, std::uint8_t* out, std::size_t* got);
// A whole file's bytes (at most kMaxFileSize); false with *error set when it
// cannot be read.
bool readWholeFile(const std::string& path, std::string* bytes, int* error);
inline constexpr std::uint64_t kMaxFileSize = 4ull << 30;  // per-key offsets are 32-bit

// Who a file the store makes should belong to: the store file's owner when
// it exists, else whoever does the store's file work (root doing a user's
// store does it as the user, see ActAs); shared: its maker, and readable by
// all; and its mode.
struct Ownership {
  uid_t uid;
  gid_t gid;
  mode_t mode;
};
class Folder;
// file: a name in folder, looked at without following a link.
Ownership ownershipFor(const Folder& folder, const std::string& file, bool shared = false);
// Gives a file the store just made the owner and mode it should have. False
// (errno set) when this process cannot: it would take the store over.
bool adopt(int fd, const Ownership& want);

// Who a store's file work is done as: root does a user's store as that user.
struct Identity {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;  // the user's supplementary groups
};
// For root: the owner of the deepest file, link or folder on path (and on
// target, where path's links lead) that is not root's, so that a store in a
// user's folders is worked on with the user's rights alone; root when all
// are root's. Others: themselves.
Identity storeIdentity(const std::string& path, const std::string& target);

// This thread's file-system identity (setfsuid/setfsgid, and its groups)
// set to who for the length of a scope: the kernel then checks every step of
// every path, link and folder with that user's rights, so nothing the user
// swaps in can lead root's file work anywhere the user could not go. Nothing
// unless root acts as another user; ok() is false when the switch failed (do
// nothing then).
class ActAs {
 public:
  explicit ActAs(const Identity& who);
  ~ActAs();
  ActAs(const ActAs&) = delete;
  ActAs& operator=(const ActAs&) = delete;
  bool ok() const { return ok_; }

 private:
  bool switched_ = false;
  bool ok_ = true;
  std::vector<gid_t> savedGroups_;
};

// Why a privileged process must not use path as a store, or empty: the file
// (and where its links lead) and every folder above it must be root's, and
// no folder writable by others but a sticky one (like /tmp) above the
// store's own.
std::string rootTrustProblem(const std::string& path);

// A store's folder, opened once for a file operation and checked through
// its descriptor; the store's files are all opened, made, renamed and
// removed relative to it, so that a folder swapped for a link (or another
// folder) after the check is never where they land.
class Folder {
 public:
  Folder() = default;
  ~Folder() { close(); }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  // Opens dir O_DIRECTORY|O_NOFOLLOW. A folder that is a link is followed
  // only when the link and the folder it leads to are this process's file
  // identity's or root's; a folder every user may write (and not sticky)
  // is refused. False with errno set, and problem() saying why when the
  // folder was refused.
  bool open(const std::string& dir);
  void close();
  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& problem() const { return problem_; }
  // openat(name) with O_NOFOLLOW|O_CLOEXEC|O_NONBLOCK; -1 with the folder's
  // own error when it is not open.
  int openFile(const std::string& name, int flags, mode_t mode = 0) const;
  bool unlink(const std::string& name) const;
  bool rename(const std::string& from, const std::string& to) const;
  bool sync() const;

 private:
  int fd_ = -1;
  int error_ = EBADF;
  std::string problem_;
};

// An open descriptor, closed at the end of the scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// flock(operation) for the length of a scope; nothing for a descriptor < 0.
class FileLock {
 public:
  FileLock(int fd, int operation);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

// kAccessDenied for errors of rights, kWriteFault for the rest.
Status statusOfErrno(int error);
// Records "path: the system's reason" as this thread's write failure and
// returns the status of the error.
Status failWrite(const std::string& path, int error);
// This thread's write failure (services.h's lastWriteFailure), set and cleared.
void setWriteFailure(std::string reason);
void clearWriteFailure();
const std::string& writeFailure();

}  // namespace vdz::registry::portable
