// Who may use and write a store's file: whether this process may write it
// (writable), and the trust root places in a path before it uses or writes
// it (refusal, rootProblem).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "registry/portable/layout.h"
#include "registry/portable/store_file.h"

namespace vdz::registry::portable {

// Tells why not as this thread's write failure.
bool Store::writable() {
  std::string path;
  Identity who{};
  {
    std::lock_guard<std::mutex> io(ioMutex_);
    path = path_;
    const std::string refused = refusal();
    if (!refused.empty()) {
      setWriteFailure(path_ + ": " + refused);
      return false;
    }
    who = identity();
  }
  // Denied the machine's store is Windows' plain "Access is denied" (no
  // failure of the file to tell); for the user's own store the reason helps,
  // with where the path came from.
  const auto denied = [this, &path](const std::string& why) {
    if (!shared_) {
      const std::string hint = storePathHint(path);
      setWriteFailure(path + ": " + why + (hint.empty() ? "" : "; " + hint));
    }
  };
  if (path.empty()) {
    setWriteFailure(storePathHint(path));
    return false;
  }
  // With the rights of whoever does the store's file work (AT_EACCESS: the
  // file-system identity, not the real one).
  const ActAs as(who);
  const auto access = [](const std::string& file, int mode) {
    return ::faccessat(AT_FDCWD, file.c_str(), mode, AT_EACCESS);
  };
  if (!as.ok()) {
    denied(std::strerror(EACCES));
    return false;
  }
  {
    std::lock_guard<std::mutex> io(ioMutex_);
    const bool refused = !openFolder(who.uid);
    folder_.close();
    if (refused) {
      setWriteFailure(folderProblem_);
      return false;
    }
  }
  if (access(path, W_OK) == 0) {
    return true;
  }
  if (errno != ENOENT) {
    denied(std::strerror(errno));
    return false;
  }
  // Not there yet: the nearest existing folder must let us create it.
  std::string missing = path;
  for (std::string probe = dirOf(path);; probe = dirOf(probe)) {
    if (access(probe, F_OK) == 0) {
      if (access(probe, W_OK | X_OK) == 0) {
        return true;
      }
      const std::string reason = std::strerror(errno);
      denied(missing == path ? "cannot be made in " + probe + ": " + reason
                             : "cannot be made: " + missing + " does not exist, and " + probe +
                                   " may not be changed (" + reason + ")");
      return false;
    }
    missing = probe;
    if (probe == "/" || probe == ".") {
      denied("cannot be made: no folder on its path exists");
      return false;
    }
  }
}

// Root uses the machine's store only where no other user can steer its file
// work: a folder (and its parents) of root's that nobody else may write, and
// a file, lock file and page that are root's; anything else is refused with
// the reason, before any of them is opened. Missing ones are made by root.
std::string Store::rootProblem() {
  std::string problem = portable::rootTrustProblem(path_);
  if (problem.empty() && target_ != path_) {
    problem = portable::rootTrustProblem(target_);
  }
  for (const std::string& file : {lockPath_, target_ + ".page"}) {
    struct stat st {};
    if (!problem.empty() || ::lstat(file.c_str(), &st) != 0) {
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      problem = file + ": not a regular file";
    } else if (st.st_uid != 0) {
      problem = file + ": owned by uid " + std::to_string(st.st_uid);
    }
  }
  return problem;
}

Status Store::trustedByRoot() {
  const std::string problem = rootProblem();
  if (problem.empty()) {
    return kSuccess;
  }
  setWriteFailure(problem + "; root does not write the machine's registry there");
  return kAccessDenied;
}

// Root uses a store the environment named only while the file, where its
// links lead and every folder above are root's alone (a sudo -E or su
// without - keeps the caller's environment); why not, or empty.
std::string Store::refusal() const {
  if (variable_.empty() || ::geteuid() != 0) {
    return std::string();
  }
  const std::string problem = portable::rootTrustProblem(path_);
  if (problem.empty()) {
    return problem;
  }
  return problem + "; a process run as root uses the store " + variable_ + " names only when it is root's: unset " +
         variable_ + ", or run as the store's owner";
}

// Before a load opens anything: a store this process must not use is an
// error of every call, told with the reason (as the write failure too).
bool Store::refusedBeforeUse() {
  std::string why = refusal();
  if (why.empty() && shared_ && ::geteuid() == 0 && !path_.empty()) {
    why = rootProblem();
    if (!why.empty()) {
      why += "; root does not use the machine's registry there";
    }
  }
  if (why.empty()) {
    return false;
  }
  lock_.detach();
  setError(kAccessDenied, ParseError{path_, 0, 0, why});
  setWriteFailure(path_ + ": " + why);
  file_ = FileState{};
  loaded_.store(false, std::memory_order_release);  // looked at again on the next call
  return true;
}

}  // namespace vdz::registry::portable
