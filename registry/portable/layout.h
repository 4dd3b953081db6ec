// Where the registry's files are: the user's store, the machine's, or one
// file for every root (when only VUREDEDOVUZUZIV_REGISTRY is named, or a tool
// points the process at one file), and the name the user's hive has under
// HKEY_USERS. Below the store file: it names paths and holds no store (the
// registry context, context.h, owns the stores and which one serves a call).
#pragma once

#include <string>

namespace vdz::registry::portable {

// Whether one file holds every root.
bool oneStore();
// One file for every root from now on, or (false) what the environment says.
void setOneStore(bool one);

// The store path of the user's and the machine's store when each is used
// alone: $VUREDEDOVUZUZIV_REGISTRY or the XDG default; and
// $VUREDEDOVUZUZIV_MACHINE_REGISTRY or /var/lib/VureDedovuzuZiv/machine.reg.
// A set-id process ignores the variables; *variable names the one used, if
// any (root uses its path only while it is root's alone).
std::string userStorePath(std::string* variable);
std::string machineStorePath(std::string* variable);

// The name the current user's own hive has under HKEY_USERS: "S-1-22-1-<uid>",
// the SID Samba and Windows give a Unix user.
const std::string& userHiveName();

// What a person should know of where a store's path came from, to add to an
// error about it: the variable to set (the user's home, XDG_DATA_HOME,
// VUREDEDOVUZUZIV_REGISTRY, VUREDEDOVUZUZIV_MACHINE_REGISTRY); empty for a
// file a tool named. For an empty path: why there is none.
std::string storePathHint(const std::string& path);

}  // namespace vdz::registry::portable
