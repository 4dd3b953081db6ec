// The registry and environment services the natives rest on.
//
// One small interface, two backends chosen at build time: on Windows it
// forwards to ADVAPI32/KERNEL32 (registry/windows), elsewhere it is served by
// the portable registry kept in a .reg file (registry/portable). Results and
// edge cases follow the Windows ANSI calls, so callers cannot tell the two
// apart.
#pragma once

#include <cstdint>

namespace vdz::registry {

// A key handle, pointer-sized like HKEY. Predefined roots are the 32-bit
// values sign-extended, as 64-bit Windows defines them; like Windows, the
// calls tell a root by its low 32 bits alone.
struct KeyTag;
using Key = KeyTag*;

// A registry result code (LONG): 0 is success, anything else failure.
using Status = std::int32_t;

inline constexpr Status kSuccess = 0;
inline constexpr Status kFileNotFound = 2;     // ERROR_FILE_NOT_FOUND
inline constexpr Status kAccessDenied = 5;     // ERROR_ACCESS_DENIED
inline constexpr Status kInvalidHandle = 6;    // ERROR_INVALID_HANDLE
inline constexpr Status kOutOfMemory = 14;     // ERROR_OUTOFMEMORY
inline constexpr Status kInvalidParameter = 87;  // ERROR_INVALID_PARAMETER
inline constexpr Status kBadPathname = 161;    // ERROR_BAD_PATHNAME
inline constexpr Status kMoreData = 234;       // ERROR_MORE_DATA
inline constexpr Status kBadDatabase = 1009;   // ERROR_BADDB
inline constexpr Status kWriteFault = 29;      // ERROR_WRITE_FAULT
inline constexpr Status kNoMoreItems = 259;    // ERROR_NO_MORE_ITEMS
inline constexpr Status kKeyDeleted = 1018;    // ERROR_KEY_DELETED

// Access masks.
inline constexpr std::uint32_t kKeyQueryValue = 0x00000001;     // KEY_QUERY_VALUE
inline constexpr std::uint32_t kKeySetValue = 0x00000002;       // KEY_SET_VALUE
inline constexpr std::uint32_t kKeyCreateSubKey = 0x00000004;   // KEY_CREATE_SUB_KEY
inline constexpr std::uint32_t kKeyEnumerateSubKeys = 0x00000008;  // KEY_ENUMERATE_SUB_KEYS
inline constexpr std::uint32_t kKeyRead = 0x00020019;           // KEY_READ
inline constexpr std::uint32_t kKeyWrite = 0x00020006;          // KEY_WRITE
inline constexpr std::uint32_t kKeyAllAccess = 0x000F003F;      // KEY_ALL_ACCESS

// RegCreateKeyExA's dispositions.
inline constexpr std::uint32_t kCreatedNewKey = 1;     // REG_CREATED_NEW_KEY
inline constexpr std::uint32_t kOpenedExistingKey = 2;  // REG_OPENED_EXISTING_KEY

// Value type codes, the registry's own numbers.
inline constexpr std::uint32_t kRegNone = 0;
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegDwordBigEndian = 5;
inline constexpr std::uint32_t kRegLink = 6;
inline constexpr std::uint32_t kRegMultiSz = 7;
inline constexpr std::uint32_t kRegQword = 11;

// Predefined roots as 32-bit values.
inline constexpr std::uint32_t kClassesRoot = 0x80000000u;
inline constexpr std::uint32_t kCurrentUser = 0x80000001u;
inline constexpr std::uint32_t kLocalMachine = 0x80000002u;
inline constexpr std::uint32_t kUsers = 0x80000003u;
inline constexpr std::uint32_t kCurrentConfig = 0x80000005u;

// The predefined roots' names as the tools and .reg files write them, the
// short names reg.exe takes, and their values; the portable registry numbers
// its roots by their place here.
struct RootName {
  const char* longName;
  const char* shortName;
  std::uint32_t value;
};
inline constexpr RootName kRoots[] = {
    {"HKEY_CLASSES_ROOT", "HKCR", kClassesRoot},
    {"HKEY_CURRENT_USER", "HKCU", kCurrentUser},
    {"HKEY_LOCAL_MACHINE", "HKLM", kLocalMachine},
    {"HKEY_USERS", "HKU", kUsers},
    {"HKEY_CURRENT_CONFIG", "HKCC", kCurrentConfig},
};
inline constexpr int kRootCount = static_cast<int>(sizeof kRoots / sizeof kRoots[0]);

// The handle of a root given as a Java int: sign-extended to pointer width.
inline Key rootKey(std::int32_t value) {
  return reinterpret_cast<Key>(static_cast<std::intptr_t>(value));
}

// RegOpenKeyExA: never creates. An empty subkey opens the parent itself; for
// a predefined root that is the root's own handle. A null parent leaves
// *result alone, other failures set it to null.
Status openKey(Key parent, const char* subKey, std::uint32_t access, Key* result);

// RegCloseKey.
Status closeKey(Key key);

// RegQueryInfoKeyA, asking only for the counts; either pointer may be null.
Status queryInfoKey(Key key, std::uint32_t* subKeys, std::uint32_t* values);

// RegQueryInfoKeyA with the longest subkey name and value name (without the
// terminating NUL) and the largest value data (bytes); any pointer may be
// null. Each is enough for a buffer of enumKey's or enumValue's: names are
// counted in bytes of their text (characters, for ASCII), text data at its
// UTF-16 size as Windows counts it, or more when its bytes are more.
Status queryInfoKey(Key key, std::uint32_t* subKeys, std::uint32_t* maxSubKeyLength,
                    std::uint32_t* values, std::uint32_t* maxValueNameLength,
                    std::uint32_t* maxValueLength);

// RegEnumKeyExA: the name of subkey `index` (in the registry's order) into
// name, *nameLength its size in; on success *nameLength is the name's length
// without the NUL. kNoMoreItems past the last; kMoreData (name and length
// untouched) when name and NUL do not fit. Needs KEY_ENUMERATE_SUB_KEYS.
Status enumKey(Key key, std::uint32_t index, char* name, std::uint32_t* nameLength);

// RegEnumValueA: value `index`'s name (sized as enumKey's), and optionally
// its type, data and size (as queryValue's). kMoreData when the data does not
// fit (name untouched) or the name does not (as much as fits is written,
// terminated). Needs KEY_QUERY_VALUE.
Status enumValue(Key key, std::uint32_t index, char* name, std::uint32_t* nameLength,
                 std::uint32_t* type, std::uint8_t* data, std::uint32_t* size);

// RegCreateKeyExA (non-volatile, no class): opens subKey, creating it and any
// missing parents. disposition may be null. Access as openKey's; creating
// needs a writable registry (kAccessDenied otherwise).
Status createKey(Key parent, const char* subKey, std::uint32_t access, Key* result,
                 std::uint32_t* disposition);

// RegDeleteKeyA: deletes a key that has no subkeys (kAccessDenied otherwise,
// and for a root); an empty subKey deletes `parent` itself, a null one is
// kInvalidParameter. Handles still open on it answer kKeyDeleted.
Status deleteKey(Key parent, const char* subKey);

// RegDeleteTreeA: deletes subKey's values and subkeys, and subKey itself when
// it is named (a root is refused, untouched); with subKey null or empty,
// empties key and keeps it (a root named by "" is refused too).
Status deleteTree(Key key, const char* subKey);

// RegDeleteValueA.
Status deleteValue(Key key, const char* name);

// RegQueryValueExA. With type, data and size all null it only tells whether
// the value exists; with data null it gives the type and size; with a buffer
// too small it gives kMoreData and the size needed. The empty name is the
// key's default value.
Status queryValue(Key key, const char* name, std::uint32_t* type, std::uint8_t* data,
                  std::uint32_t* size);

// RegSetValueExA: replaces any value of that name, whatever its type.
Status setValue(Key key, const char* name, std::uint32_t type, const std::uint8_t* data,
                std::uint32_t size);

// ExpandEnvironmentStringsA: %NAME% references replaced by the variable's
// value, undefined ones kept as written. Returns the size needed including the
// terminating NUL (when larger than size, nothing useful was written), or 0 on
// failure.
std::uint32_t expandEnvironmentStrings(const char* source, char* destination,
                                       std::uint32_t size);

// lstrlenA: the length in bytes of a NUL-terminated text (0 for null).
int stringLength(const char* text);

}  // namespace vdz::registry
