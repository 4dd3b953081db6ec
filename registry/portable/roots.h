// The predefined roots: their handle values, names, and the two that are
// views of keys under HKEY_LOCAL_MACHINE. Roots are numbered by their place
// in registry.h's kRoots.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "registry/registry.h"

namespace vdz::registry::portable {

// The root index of each of the eight values a root may have, -1 for none.
inline constexpr std::array<std::int8_t, 8> kRootByLowBits = [] {
  std::array<std::int8_t, 8> table{-1, -1, -1, -1, -1, -1, -1, -1};
  for (int i = 0; i < kRootCount; ++i) {
    table[kRoots[i].value & 7u] = static_cast<std::int8_t>(i);
  }
  return table;
}();

// Root index (0..4) of a predefined key's 32-bit value, or -1. Every call
// asks it, most with handles that are not roots, so it is inline.
inline int rootIndexOfValue(std::uint32_t value) {
  return (value & ~7u) == 0x80000000u ? kRootByLowBits[value & 7u] : -1;
}
// A predefined root's index, from a handle's low 32 bits as 64-bit Windows
// compares them (so a zero-extended root is the root too); -1 for others.
inline int rootIndexOfHandle(Key key) {
  return rootIndexOfValue(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(key)));
}
// Root index of "HKEY_LOCAL_MACHINE", "HKLM" and the like (any case), or -1.
int rootIndexOfName(std::string_view name);
const char* rootName(int index);

// The roots' indices.
inline constexpr int kClassesRootIndex = 0;  // HKEY_CLASSES_ROOT
inline constexpr int kUserRoot = 1;          // HKEY_CURRENT_USER
inline constexpr int kMachineRoot = 2;       // HKEY_LOCAL_MACHINE
inline constexpr int kUsersRoot = 3;         // HKEY_USERS
inline constexpr int kConfigRoot = 4;        // HKEY_CURRENT_CONFIG

// The keys under HKEY_LOCAL_MACHINE that the roots of these indices view;
// null for a root that is its own key.
const std::vector<std::string_view>* viewPath(int index);

}  // namespace vdz::registry::portable
