// The registry context (see context.h): the stores, the handle table, and
// the views of HKEY_USERS and HKEY_CLASSES_ROOT, all in this one unit so
// that each rule has one place. A handle's slot names its store and view
// (they used to be bits of its rights, decoded here and in the listing).
#include "registry/portable/context.h"

#include <pthread.h>

#include <functional>
#include <shared_mutex>

#include "registry/portable/key_path.h"
#include "registry/portable/text.h"

namespace vdz::registry::portable {
namespace {

// Constant-initialized and trivially destroyed, as its handle table must be:
// threads may call through handles until the process is gone.
RegistryContext theContext;

// Which of the two stores.
enum class Which { kUser, kMachine };

// A store re-points the handles on its keys when it replaces its tree.
void rebindHandles(const Store& s, const std::function<Node*(Node*)>* map) {
  theContext.handles().rebind(&s, map);
}

template <Which which>
void markForked() {
  (which == Which::kUser ? theContext.userStore() : theContext.machineStore()).markForked();
}

// The one maker of both stores: never destroyed, wired to the handle table
// before any handle on its keys can be handed out, told of a fork.
template <Which which>
Store* makeStore() {
  auto* s = which == Which::kUser ? new Store(&userStorePath, false) : new Store(&machineStorePath, true);
  s->setRebindHandles(&rebindHandles);
  pthread_atfork(nullptr, nullptr, &markForked<which>);
  return s;
}

// The first name of a subkey path below HKEY_USERS (leading backslashes
// are not skipped there: the caller trims first).
bool namesUserHive(std::string_view path) { return equalFolded(cutName(&path), userHiveName()); }

// ---------------------------------------------------------------------------
// HKEY_CLASSES_ROOT: the user's classes (HKEY_CURRENT_USER\Software\Classes)
// merged over the machine's (HKEY_LOCAL_MACHINE\Software\Classes, the
// machine tree's root 0). Each key of the view is the user's where the user
// holds its path, else the machine's; a key lists both stores' subkeys and
// values, each name once, the user's first (listing.h). A write goes to the
// store of the key it acts on, so a key made below a user's key is the user's.

// The user's classes key, or null; the tree lock held.
Node* userClassesKey(Store& user) {
  Node* software = user.tree()->top(kUserRoot)->findChild("Software");
  return software != nullptr ? software->findChild("Classes") : nullptr;
}

// Whether the user's classes hold this path below HKEY_CLASSES_ROOT: then it
// shows over the machine's.
bool userClassesHold(std::string_view path) {
  while (!path.empty() && path.front() == '\\') {
    path.remove_prefix(1);  // below HKEY_CLASSES_ROOT leading ones are ignored
  }
  if (path.empty()) {
    return false;  // the root itself is the machine's, listing its classes
  }
  Store& user = theContext.userStore();
  user.refreshIfStale();
  std::shared_lock<RwLock> lock(user.treeLock);
  Node* node = user.errorStatus() == 0 ? userClassesKey(user) : nullptr;
  std::string_view name;
  while (node != nullptr && nextName(&path, &name)) {
    node = node->findChild(name);
  }
  return node != nullptr;
}

// The names from the classes key of its store down to node (the tree lock
// held); false when node is not below that store's classes.
bool classesPathOf(Store& s, const Node* node, std::string* path) {
  const Node* classes =
      &s == &theContext.userStore() ? userClassesKey(s) : s.tree()->root(kClassesRootIndex);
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

// key and subKey turned into HKEY_CLASSES_ROOT and the whole path, for a
// handle opened through it with two stores; false (left alone) otherwise.
// A subKey that starts with a backslash stays the error it is below a handle.
bool toClassesRoot(Key* key, const char** subKey, std::string* path) {
  if (oneStore() || (*subKey != nullptr && **subKey == '\\') || rootIndexOfHandle(*key) >= 0) {
    return false;
  }
  HandleEntry entry;
  if (!theContext.handles().read(*key, &entry) || entry.view != View::kClasses) {
    return false;
  }
  Store& s = *entry.store;
  s.refreshIfStale();
  std::shared_lock<RwLock> lock(s.treeLock);
  if (s.errorStatus() != 0 || theContext.handles().lookup(*key, &entry.node, &entry.rights, &entry.view) != kSuccess ||
      !classesPathOf(s, entry.node, path)) {
    return false;  // the call tells what is wrong with the handle
  }
  if (*subKey != nullptr && **subKey != '\0') {
    appendName(path, *subKey);
  }
  *key = rootKey(static_cast<std::int32_t>(registry::kClassesRoot));
  *subKey = path->c_str();
  return true;
}

// Whether s's key at path below the classes holds a value of that name.
bool classesValueIn(Store& s, std::string_view path, std::string_view name) {
  s.refreshIfStale();
  std::shared_lock<RwLock> lock(s.treeLock);
  if (s.errorStatus() != 0) {
    return false;
  }
  Node* node = &s == &theContext.userStore() ? userClassesKey(s) : s.tree()->root(kClassesRootIndex);
  if (node != nullptr && !path.empty()) {
    node = s.tree()->findPath(node, path);
  }
  ValueRef unused;
  return node != nullptr && node->values() != nullptr && node->values()->find(name, &unused);
}

}  // namespace

RegistryContext& context() { return theContext; }

// Once per process, whichever thread comes first.
Store& RegistryContext::makeUserStore() {
  static Store* const made = makeStore<Which::kUser>();
  user_.store(made, std::memory_order_release);
  return *made;
}

Store& RegistryContext::makeMachineStore() {
  static Store* const made = makeStore<Which::kMachine>();
  machine_.store(made, std::memory_order_release);
  return *made;
}

void RegistryContext::useOneFile(const std::string& path) {
  setOneStore(!path.empty());
  if (path.empty()) {
    machineStore().useStore(std::string());
  }
  userStore().useStore(path);
}

namespace {

// The store a root's call acts on, with the path text asked for only where
// the root needs it.
template <class Path>
Store& storeOfRoot(RegistryContext& c, int root, const Path& subKey) {
  if (oneStore() || root == kUserRoot || (root == kUsersRoot && namesUserHive(subKey())) ||
      (root == kClassesRootIndex && userClassesHold(subKey()))) {
    return c.userStore();
  }
  return c.machineStore();
}

}  // namespace

Store& RegistryContext::rootStore(int root, std::string_view subKey) {
  return storeOfRoot(*this, root, [subKey] { return subKey; });
}

Store& RegistryContext::rootStore(int root, const char* subKey) {
  return storeOfRoot(*this, root, [subKey] { return std::string_view(subKey != nullptr ? subKey : ""); });
}

Node* RegistryContext::rootNode(Store& s, int root, std::string_view* path, View* view) {
  *view = root == kClassesRootIndex && !oneStore() ? View::kClasses : View::kOwn;
  if (oneStore() || &s != &userStore()) {
    return s.tree()->root(root);
  }
  if (root == kUsersRoot) {
    cutName(path);  // the user's hive's name
    return s.tree()->root(kUserRoot);
  }
  if (root == kClassesRootIndex) {
    Node* classes = userClassesKey(s);
    return classes != nullptr ? classes : s.tree()->root(root);
  }
  return s.tree()->root(root);
}

const std::string* RegistryContext::hiveBelow(const Store& s, const Node* node) {
  return !oneStore() && &s == &machineStore() && node == s.tree()->top(kUsersRoot) ? &userHiveName() : nullptr;
}

void RegistryContext::dropHiveName(Key parent, const Store& s, std::vector<std::string_view>* names) {
  if (rootIndexOfHandle(parent) == kUsersRoot && !oneStore() && &s == &userStore() && !names->empty()) {
    names->erase(names->begin());
  }
}

void RegistryContext::fromClassesRoot(Key* key, const char** subKey, std::string* path) {
  if (*subKey == nullptr || **subKey == '\0') {
    return;  // the handle's own key: its store is the slot's
  }
  toClassesRoot(key, subKey, path);
}

bool RegistryContext::classesPath(Key key, Store& s, const Node* node, View view, std::string* path) {
  if (oneStore()) {
    return false;
  }
  if (rootIndexOfHandle(key) == kClassesRootIndex) {
    path->clear();
    return true;
  }
  return view == View::kClasses && classesPathOf(s, node, path);
}

void RegistryContext::classesKeys(std::string_view path, Node** user, Node** machine) {
  Store& u = userStore();
  Store& m = machineStore();
  *user = nullptr;
  *machine = nullptr;
  // A store that does not load holds nothing here, as lookups skip it.
  if (u.errorStatus() == 0) {
    Node* classes = userClassesKey(u);
    *user = classes != nullptr ? u.tree()->findPath(classes, path) : nullptr;
  }
  if (m.errorStatus() == 0) {
    *machine = m.tree()->findPath(m.tree()->root(kClassesRootIndex), path);
  }
}

Store& RegistryContext::classesValueStore(Key* key, const char** subKey, std::string_view name,
                                          std::string* path) {
  const Key handle = *key;
  const char* const given = *subKey;
  if (!toClassesRoot(key, subKey, path)) {
    return storeFor(*key, *subKey);
  }
  for (Store* s : {&userStore(), &machineStore()}) {
    if (classesValueIn(*s, *path, name)) {
      return *s;
    }
  }
  *key = handle;  // neither holds it: the handle's own key answers
  *subKey = given;
  return storeFor(*key, *subKey);
}

}  // namespace vdz::registry::portable
