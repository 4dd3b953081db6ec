// Where the registry's files are (see layout.h).
#include "registry/portable/layout.h"

#include <pwd.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "registry/portable/posix.h"

namespace vdz::registry::portable {
namespace {

const char* nonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// A store path the environment names. A set-id process takes none: its
// environment is its caller's. (Root takes one only while it is root's
// alone: Store checks it before each use.)
const char* storeVariable(const char* name) {
  return ::getauxval(AT_SECURE) != 0 ? nullptr : nonEmptyEnv(name);
}

// One file for every root when the environment names the user's store
// alone, and the process may use it: the machine's keys never come from a
// file root may not use.
bool oneStoreByEnvironment() {
  const char* named = storeVariable("VUREDEDOVUZUZIV_REGISTRY");
  return named != nullptr && storeVariable("VUREDEDOVUZUZIV_MACHINE_REGISTRY") == nullptr &&
         (::geteuid() != 0 || rootTrustProblem(named).empty());
}

std::atomic<bool> oneFile{oneStoreByEnvironment()};

}  // namespace

bool oneStore() { return oneFile.load(std::memory_order_relaxed); }

void setOneStore(bool one) { oneFile.store(one || oneStoreByEnvironment()); }

namespace {

// The account's home folder when HOME names none (a service, su without -l).
std::string accountHome() {
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::string();
  }
  return found->pw_dir;
}

}  // namespace

std::string userStorePath(std::string* variable) {
  if (const char* named = storeVariable("VUREDEDOVUZUZIV_REGISTRY")) {
    *variable = "VUREDEDOVUZUZIV_REGISTRY";
    return named;
  }
  std::string base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') {  // relative values are to be ignored
    base = xdg;
  } else {
    const char* home = nonEmptyEnv("HOME");
    base = home != nullptr ? std::string(home) : accountHome();
    if (base.empty()) {
      return std::string();
    }
    base += "/.local/share";
  }
  return base + "/VureDedovuzuZiv/registry.reg";
}

std::string machineStorePath(std::string* variable) {
  if (const char* named = storeVariable("VUREDEDOVUZUZIV_MACHINE_REGISTRY")) {
    *variable = "VUREDEDOVUZUZIV_MACHINE_REGISTRY";
    return named;
  }
  return "/var/lib/VureDedovuzuZiv/machine.reg";
}

std::string storePathHint(const std::string& path) {
  if (path.empty()) {
    return "no home folder to keep the registry in: set XDG_DATA_HOME or VUREDEDOVUZUZIV_REGISTRY";
  }
  std::string variable;
  if (path == machineStorePath(&variable) && !oneStore()) {
    return !variable.empty() ? "the path comes from " + variable
                             : "set VUREDEDOVUZUZIV_MACHINE_REGISTRY to use another file";
  }
  variable.clear();
  if (path != userStorePath(&variable)) {
    return std::string();  // a file a tool or test named
  }
  if (!variable.empty()) {
    return "the path comes from " + variable;
  }
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* from = xdg != nullptr && xdg[0] == '/' ? "XDG_DATA_HOME"
                     : nonEmptyEnv("HOME") != nullptr ? "HOME"
                                                      : "the account's home folder (HOME is not set)";
  return std::string("the folder comes from ") + from +
         ": set XDG_DATA_HOME or VUREDEDOVUZUZIV_REGISTRY to use another";
}

const std::string& userHiveName() {
  static const std::string name = "S-1-22-1-" + std::to_string(::geteuid());
  return name;
}

}  // namespace vdz::registry::portable
