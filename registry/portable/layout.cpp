// Which store serves which root (see layout.h).
#include "registry/portable/layout.h"

#include <pthread.h>
#include <pwd.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <shared_mutex>

#include "registry/portable/handles.h"
#include "registry/portable/key_path.h"
#include "registry/portable/text.h"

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

// The first name of a subkey path below HKEY_USERS (leading backslashes
// are not skipped there: the caller trims first).
bool namesUserHive(std::string_view path) { return equalFolded(cutName(&path), userHiveName()); }

constexpr int kClassesRoot = 0;

// Whether the user's classes hold this path below HKEY_CLASSES_ROOT: then it
// shows over the machine's, as Windows merges the two.
bool userClassesHold(std::string_view path) {
  while (!path.empty() && path.front() == '\\') {
    path.remove_prefix(1);  // below HKEY_CLASSES_ROOT leading ones are ignored
  }
  if (path.empty()) {
    return false;  // the root itself is the machine's, listing its classes
  }
  Store& user = userStore();
  user.refreshIfStale();
  std::shared_lock<RwLock> lock(user.treeLock);
  Node* node = user.errorStatus() == 0 ? userClassesKey(user) : nullptr;
  std::string_view name;
  while (node != nullptr && nextName(&path, &name)) {
    node = node->findChild(name);
  }
  return node != nullptr;
}

}  // namespace

Node* userClassesKey(Store& user) {
  Node* software = user.tree()->top(kUserRoot)->findChild("Software");
  return software != nullptr ? software->findChild("Classes") : nullptr;
}

bool classesPathOf(const Store& s, const Node* node, std::string* path) {
  const Node* classes = &s == &userStore() ? userClassesKey(userStore()) : s.tree()->root(kClassesRoot);
  std::vector<const Node*> below;
  for (; node != nullptr && node != classes; node = node->parent) {
    below.push_back(node);
  }
  if (node == nullptr) {
    return false;
  }
  path->clear();
  for (auto it = below.rbegin(); it != below.rend(); ++it) {
    appendName(path, (*it)->name);
  }
  return true;
}

void fromClassesRoot(Key* key, const char** subKey, std::string* path) {
  if (oneStore() || *subKey == nullptr || **subKey == '\0' || **subKey == '\\' ||
      rootIndexOfValue(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(*key))) >= 0) {
    return;  // a leading backslash below a handle stays the error it is
  }
  const std::uint8_t rights = handleRights(*key);
  if ((rights & kThroughClasses) == 0) {
    return;
  }
  Store& s = (rights & kInMachineStore) != 0 ? machineStore() : userStore();
  s.refreshIfStale();
  std::shared_lock<RwLock> lock(s.treeLock);
  Node* node = nullptr;
  std::uint8_t unused = 0;
  if (s.errorStatus() != 0 || findHandle(*key, &node, &unused) != kSuccess || !classesPathOf(s, node, path)) {
    return;  // the call tells what is wrong with the handle
  }
  appendName(path, *subKey);
  *key = rootKey(static_cast<std::int32_t>(registry::kClassesRoot));
  *subKey = path->c_str();
}

std::uint8_t viewBits(Key parent) {
  const int root = rootIndexOfValue(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(parent)));
  if (oneStore() || root > 0) {
    return 0;
  }
  return root == kClassesRoot ? kThroughClasses : static_cast<std::uint8_t>(handleRights(parent) & kThroughClasses);
}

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

// Both made on first use and never destroyed: handles may be used until the
// process is gone.
Store& userStore() {
  static Store* instance = [] {
    auto* s = new Store(&userStorePath, false);
    pthread_atfork(nullptr, nullptr, [] { userStore().markForked(); });
    return s;
  }();
  return *instance;
}

Store& machineStore() {
  static Store* instance = [] {
    auto* s = new Store(&machineStorePath, true);
    pthread_atfork(nullptr, nullptr, [] { machineStore().markForked(); });
    return s;
  }();
  return *instance;
}

Store& store() { return userStore(); }

bool oneStore() { return oneFile.load(std::memory_order_relaxed); }

void useOneFile(const std::string& path) {
  if (path.empty()) {
    oneFile.store(oneStoreByEnvironment());
    machineStore().useStore(std::string());
  } else {
    oneFile.store(true);
  }
  userStore().useStore(path);
}

const std::string& userHiveName() {
  static const std::string name = "S-1-22-1-" + std::to_string(::geteuid());
  return name;
}

namespace {

// storeFor, with the path text asked for only where the root needs it.
template <class Path>
Store& storeOf(Key key, const Path& subKey) {
  if (oneStore()) {
    return userStore();
  }
  const int root = rootIndexOfValue(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(key)));
  if (root < 0) {
    return (handleRights(key) & kInMachineStore) != 0 ? machineStore() : userStore();
  }
  if (root == kUserRoot || (root == kUsersRoot && namesUserHive(subKey())) ||
      (root == kClassesRoot && userClassesHold(subKey()))) {
    return userStore();
  }
  return machineStore();
}

}  // namespace

Store& storeFor(Key key, std::string_view subKey) {
  return storeOf(key, [subKey] { return subKey; });
}

Store& storeFor(Key key, const char* subKey) {
  return storeOf(key, [subKey] { return std::string_view(subKey != nullptr ? subKey : ""); });
}

Node* rootNode(Store& s, int root, std::string_view* path, std::uint8_t* rights) {
  if (&s == &userStore()) {
    if (root == kUsersRoot && !oneStore()) {
      cutName(path);  // the user's hive's name
      return s.tree()->root(kUserRoot);
    }
    if (root == kClassesRoot && !oneStore()) {
      *rights |= kThroughClasses;
      Node* classes = userClassesKey(s);
      return classes != nullptr ? classes : s.tree()->root(root);
    }
    return s.tree()->root(root);
  }
  *rights |= kInMachineStore;
  if (root == kClassesRoot && !oneStore()) {
    *rights |= kThroughClasses;
  }
  return s.tree()->root(root);
}

const std::string* hiveBelow(const Store& s, const Node* node) {
  return !oneStore() && &s == &machineStore() && node == s.tree()->top(kUsersRoot) ? &userHiveName() : nullptr;
}

std::uint8_t storeBit(const Store& s) { return &s == &machineStore() ? kInMachineStore : 0; }

void dropHiveName(Key parent, const Store& s, std::vector<std::string_view>* names) {
  const int root = rootIndexOfValue(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(parent)));
  if (root == kUsersRoot && !oneStore() && &s == &userStore() && !names->empty()) {
    names->erase(names->begin());
  }
}

}  // namespace vdz::registry::portable
