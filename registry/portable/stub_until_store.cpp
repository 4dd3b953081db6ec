/*
 * Answers the registry calls with fixed statuses and keeps no state: openKey gives out no key, so
 * the calls that take one report an invalid handle. Only the two string helpers compute anything.
 */
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include "registry/registry.h"
// Temporary: every open fails. Replaced by the portable store.
namespace vdz::registry {
Status openKey(Key, const char*, std::uint32_t, Key*) { return kFileNotFound; }
Status closeKey(Key) { return kInvalidHandle; }
Status queryInfoKey(Key, std::uint32_t*, std::uint32_t*) { return kInvalidHandle; }
Status queryValue(Key, const char*, std::uint32_t*, std::uint8_t*, std::uint32_t*) { return kInvalidHandle; }
Status setValue(Key, const char*, std::uint32_t, const std::uint8_t*, std::uint32_t) { return kInvalidHandle; }
// Returns the bytes needed with the NUL, copied or not: "abc" gives 4, and a null d or an n of 3
// leaves d alone.
std::uint32_t expandEnvironmentStrings(const char* s, char* d, std::uint32_t n) {
  std::uint32_t need = static_cast<std::uint32_t>(std::strlen(s)) + 1;
  if (d && n >= need) std::memcpy(d, s, need);
  return need;
}
int stringLength(const char* t) { return t ? static_cast<int>(std::strlen(t)) : 0; }
}
