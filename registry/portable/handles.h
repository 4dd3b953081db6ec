// The table of open keys: a handle (a pointer-sized value like HKEY) to the
// key it names and what it may do. Lock-free, never freed, so any value a
// caller passes can be checked without trusting it.
#pragma once

#include <cstdint>

#include "registry/portable/tree.h"
#include "registry/registry.h"

namespace vdz::registry::portable {

// What an open handle may do, from the access it was opened with.
enum Rights : std::uint8_t {
  kMaySet = 1,
  kMayQuery = 2,
  kMayEnumerate = 4,
  kAllRights = kMaySet | kMayQuery | kMayEnumerate
};

// A new handle on node; null when the table is full or memory short. The
// caller holds the tree lock (shared), so node stays valid while published.
Key openHandle(Node* node, std::uint8_t rights);

// False when key names no open handle.
bool closeHandle(Key key);

// The rights an open handle was given, 0 for no handle; no lock needed.
std::uint8_t handleRights(Key key);

// The key and rights of an open handle: kInvalidHandle when key names none,
// kKeyDeleted when its key is gone. The caller holds the tree lock (shared).
Status findHandle(Key key, Node** node, std::uint8_t* rights);

}  // namespace vdz::registry::portable
