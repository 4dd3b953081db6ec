// Which store serves which root: the user's store holds HKEY_CURRENT_USER,
// the machine's HKEY_LOCAL_MACHINE (with the views on it) and the rest of
// HKEY_USERS; one file holds every root when only VUREDEDOVUZUZIV_REGISTRY
// is named (or a tool points the process at one file). Rights to write come
// from the store file's permissions (Store::writable).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "registry/portable/store_file.h"
#include "registry/registry.h"

namespace vdz::registry::portable {

inline constexpr int kUserRoot = 1;   // HKEY_CURRENT_USER
inline constexpr int kUsersRoot = 3;  // HKEY_USERS

// A handle's rights carry this bit when its key is in the machine's store.
inline constexpr std::uint8_t kInMachineStore = 0x80;
// And this one when it was opened through HKEY_CLASSES_ROOT with two stores:
// below it and in its listing the user's classes show over the machine's.
inline constexpr std::uint8_t kThroughClasses = 0x40;

Store& userStore();
Store& machineStore();

// Whether one file holds every root.
bool oneStore();

// The store path of the user's and the machine's store when each is used
// alone: $VUREDEDOVUZUZIV_REGISTRY or the XDG default; and
// $VUREDEDOVUZUZIV_MACHINE_REGISTRY or /var/lib/VureDedovuzuZiv/machine.reg.
// A set-id process ignores the variables; *variable names the one used, if
// any (root uses its path only while it is root's alone).
std::string userStorePath(std::string* variable);
std::string machineStorePath(std::string* variable);

// Points every root at one file (empty: back to what the environment names).
void useOneFile(const std::string& path);

// The name the current user's own hive has under HKEY_USERS: "S-1-22-1-<uid>",
// the SID Samba and Windows give a Unix user.
const std::string& userHiveName();

// HKEY_CURRENT_USER\Software\Classes in the user's tree, or null; the
// tree lock held.
Node* userClassesKey(Store& user);

// The names from the classes key of its store down to node, a key seen
// through HKEY_CLASSES_ROOT (the tree lock held); false when node is not
// below that store's classes.
bool classesPathOf(const Store& s, const Node* node, std::string* path);

// A key below a handle opened through HKEY_CLASSES_ROOT is looked for from
// the root, so that the user's classes show over the machine's at every
// level: *key becomes HKEY_CLASSES_ROOT and *subKey the whole path (held in
// *path). Anything else is left as it is.
void fromClassesRoot(Key* key, const char** subKey, std::string* path);

// The bits a handle opened below parent carries for the view it was opened through.
std::uint8_t viewBits(Key parent);

// The store a call from key (a root or an open handle) with subKey acts on.
Store& storeFor(Key key, std::string_view subKey);
// The same for a subKey given as the calls take it (null: none), measured
// only where the root needs its text.
Store& storeFor(Key key, const char* subKey);

// The node a root handle starts from in s, taking off the front of *path
// the hive's name when HKEY_USERS\<userHiveName()> leads to the user's store;
// rights gets the machine bit for the machine's store.
Node* rootNode(Store& s, int root, std::string_view* path, std::uint8_t* rights);

// The key HKEY_USERS lists besides the machine's own: the user's hive, when
// node is the machine's HKEY_USERS; null otherwise.
const std::string* hiveBelow(const Store& s, const Node* node);

// The machine bit for handles on keys of s.
std::uint8_t storeBit(const Store& s);

// For a creation below HKEY_USERS in the user's store: the hive's name leads
// there and is no name of a key to make.
void dropHiveName(Key parent, const Store& s, std::vector<std::string_view>* names);

}  // namespace vdz::registry::portable
