// The registry context: what stands in for the machine's registry in this
// process. It owns the stores (the user's and the machine's, or the one file
// that holds every root), the table of open handles, and the rules of the
// views the roots show: HKEY_CLASSES_ROOT, the user's classes merged over the
// machine's; HKEY_USERS, the machine's keys and the user's hive;
// HKEY_CURRENT_CONFIG, a view on the machine's keys (the tree's roots table).
// Process-wide, made on first use and never destroyed: handles may be used
// until the process is gone. The stores and the handle table know nothing of
// it; it wires them (a store re-points the handles on its keys through a hook
// the context sets when it makes the store).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "registry/portable/handles.h"
#include "registry/portable/layout.h"
#include "registry/portable/store_file.h"
#include "registry/registry.h"

namespace vdz::registry::portable {

class RegistryContext {
 public:
  constexpr RegistryContext() = default;

  // Made on first use: one load on the way once made.
  Store& userStore() {
    Store* s = user_.load(std::memory_order_acquire);
    return s != nullptr ? *s : makeUserStore();
  }
  Store& machineStore() {
    Store* s = machine_.load(std::memory_order_acquire);
    return s != nullptr ? *s : makeMachineStore();
  }
  // Points every root at one file (empty: back to what the environment names).
  void useOneFile(const std::string& path);

  HandleTable& handles() { return handles_; }

  // The store a call from key (a root or an open handle) with subKey acts
  // on; a handle's is its slot's. The path text is asked for only where the
  // root needs it (HKEY_USERS, HKEY_CLASSES_ROOT).
  Store& storeFor(Key key, std::string_view subKey) {
    const int root = rootIndexOfHandle(key);
    return root < 0 ? handleStore(key) : root == kUserRoot ? userStore() : rootStore(root, subKey);
  }
  Store& storeFor(Key key, const char* subKey) {
    const int root = rootIndexOfHandle(key);
    return root < 0 ? handleStore(key) : root == kUserRoot ? userStore() : rootStore(root, subKey);
  }

  // The node a root starts from in s, and the view it gives: takes the
  // hive's name off the front of *path when HKEY_USERS\<userHiveName()>
  // leads to the user's store. The tree lock of s held.
  Node* rootNode(Store& s, int root, std::string_view* path, View* view);

  // HKEY_USERS: the key it lists besides the machine's own, the user's hive,
  // when node is the machine's HKEY_USERS; null otherwise.
  const std::string* hiveBelow(const Store& s, const Node* node);
  // For a creation below HKEY_USERS in the user's store: the hive's name
  // leads there and is no name of a key to make.
  void dropHiveName(Key parent, const Store& s, std::vector<std::string_view>* names);

  // HKEY_CLASSES_ROOT. With one file its keys are the file's own and none
  // of this applies.
  //
  // A key below a handle opened through it is looked for from the root, so
  // that the user's classes show over the machine's at every level: *key
  // becomes HKEY_CLASSES_ROOT and *subKey the whole path (held in *path).
  // Anything else is left as it is.
  void fromClassesRoot(Key* key, const char** subKey, std::string* path);
  // Whether the key a call resolved (ref's store's tree lock held) is seen
  // through it with two stores, and then *path the path below the classes
  // key: the listing merges the two stores' keys at that path.
  bool classesPath(Key key, Store& s, const Node* node, View view, std::string* path);
  // The user's and the machine's key at a path below the classes key (null
  // where a store lacks it or does not load); both tree locks held.
  void classesKeys(std::string_view path, Node** user, Node** machine);
  // A value deleted through it: the store whose key holds the value the view
  // shows (the user's first, then the machine's), with *key and *subKey
  // turned, as fromClassesRoot does, to the root and the whole path; the
  // handle's own store when the view is not merged or neither holds it.
  Store& classesValueStore(Key* key, const char** subKey, std::string_view name, std::string* path);

 private:
  // Every call through a handle asks: kept inline, a read of its slot
  // (with one file, every slot names it: no read).
  Store& handleStore(Key key) {
    if (oneStore()) {
      return userStore();
    }
    Store* s = handles_.storeOf(key);
    return s != nullptr ? *s : userStore();  // no handle: the call says so
  }
  Store& rootStore(int root, std::string_view subKey);
  Store& rootStore(int root, const char* subKey);
  Store& makeUserStore();
  Store& makeMachineStore();

  HandleTable handles_;
  std::atomic<Store*> user_{nullptr};
  std::atomic<Store*> machine_{nullptr};
};

// The process's one context.
RegistryContext& context();

// Short names for the calls that want one store (services, tools' seams).
inline Store& userStore() { return context().userStore(); }
inline Store& machineStore() { return context().machineStore(); }
// The user's store (the one file, when one serves every root).
inline Store& store() { return context().userStore(); }

}  // namespace vdz::registry::portable
