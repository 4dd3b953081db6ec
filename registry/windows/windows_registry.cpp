// The registry services over ADVAPI32 and KERNEL32, each a plain forward to
// its ANSI call. The few declarations needed are written here rather than
// taken from the platform headers.
#include "registry/registry.h"

namespace {

// Win32 types as the calls declare them (LONG and DWORD are 32 bits on both
// Windows targets).
using LONG = long;
using DWORD = unsigned long;
// Never defined, as handles are only passed along; the type just keeps them distinct from other
// pointers.
struct HKEY__;
using HKEY = HKEY__*;
// Needed only to spell the signatures below: the calls here pass null where a last write time
// could be returned.
struct FILETIME {
  DWORD low;
  DWORD high;
};

}  // namespace

extern "C" {
// These declarations must agree with the system libraries' exports in argument order, width and
// calling convention. On 32-bit x86 a __stdcall function removes its own arguments from the stack,
// so a wrong parameter list would corrupt the caller.
__declspec(dllimport) LONG __stdcall RegOpenKeyExA(HKEY key, const char* subKey, DWORD options,
                                                   DWORD access, HKEY* result);
__declspec(dllimport) LONG __stdcall RegCloseKey(HKEY key);
__declspec(dllimport) LONG __stdcall RegCreateKeyExA(HKEY key, const char* subKey, DWORD reserved,
                                                     char* className, DWORD options, DWORD access,
                                                     void* security, HKEY* result,
                                                     DWORD* disposition);
__declspec(dllimport) LONG __stdcall RegDeleteKeyA(HKEY key, const char* subKey);
__declspec(dllimport) LONG __stdcall RegDeleteTreeA(HKEY key, const char* subKey);
__declspec(dllimport) LONG __stdcall RegDeleteValueA(HKEY key, const char* name);
__declspec(dllimport) LONG __stdcall RegEnumKeyExA(HKEY key, DWORD index, char* name,
                                                   DWORD* nameLength, DWORD* reserved,
                                                   char* className, DWORD* classLength,
                                                   FILETIME* lastWriteTime);
__declspec(dllimport) LONG __stdcall RegEnumValueA(HKEY key, DWORD index, char* name,
                                                   DWORD* nameLength, DWORD* reserved, DWORD* type,
                                                   unsigned char* data, DWORD* size);
__declspec(dllimport) LONG __stdcall RegQueryInfoKeyA(HKEY key, char* className,
                                                      DWORD* classLength, DWORD* reserved,
                                                      DWORD* subKeys, DWORD* maxSubKeyLength,
                                                      DWORD* maxClassLength, DWORD* values,
                                                      DWORD* maxValueNameLength,
                                                      DWORD* maxValueLength,
                                                      DWORD* securityDescriptorSize,
                                                      FILETIME* lastWriteTime);
__declspec(dllimport) LONG __stdcall RegQueryValueExA(HKEY key, const char* name, DWORD* reserved,
                                                      DWORD* type, unsigned char* data,
                                                      DWORD* size);
__declspec(dllimport) LONG __stdcall RegSetValueExA(HKEY key, const char* name, DWORD reserved,
                                                    DWORD type, const unsigned char* data,
                                                    DWORD size);
__declspec(dllimport) DWORD __stdcall ExpandEnvironmentStringsA(const char* source,
                                                                char* destination, DWORD size);
__declspec(dllimport) int __stdcall lstrlenA(const char* text);
}

namespace vdz::registry {
namespace {

// Changes the type only. A predefined root keeps its sign-extended value, which is what Windows
// expects.
HKEY handle(Key key) { return reinterpret_cast<HKEY>(key); }

// DWORD is unsigned long, std::uint32_t unsigned int: the same 32 bits, but
// distinct types, so out-values pass through a local copy. An in-out value
// (a buffer size, or one the call may leave alone) is read before the call.
class DwordOut {
 public:
  // With inOut the caller's number is loaded first, so the call sees a buffer's size and a value
  // it leaves alone goes back unchanged. Without it the copy starts at 0, and 0 is what the caller
  // gets if the call writes nothing.
  DwordOut(std::uint32_t* target, bool inOut)
      : target_(target), value_(target != nullptr && inOut ? *target : 0) {}
  // Runs after the return expression has made the call, so the copy holds the final value. It
  // writes back on failure too, which is how a needed size reaches the caller along with
  // kMoreData.
  ~DwordOut() {
    if (target_ != nullptr) {
      *target_ = static_cast<std::uint32_t>(value_);
    }
  }
  // A copy would write to the same target a second time, perhaps with an older value.
  DwordOut(const DwordOut&) = delete;
  DwordOut& operator=(const DwordOut&) = delete;
  // A null target stays null for the call, so Windows treats that result as not asked for. The
  // pointer is good only while this object lives.
  DWORD* get() { return target_ != nullptr ? &value_ : nullptr; }

 private:
  // Not owned; it must outlive this object, which holds here because each one is local to a
  // forwarding function.
  std::uint32_t* target_;
  DWORD value_;
};

// Key* and HKEY* are both pointers to a pointer-sized handle: the result is
// passed through, so what the call leaves in it on failure is Windows' own.
HKEY* handleOut(Key* result) { return reinterpret_cast<HKEY*>(result); }

}  // namespace

// The 0 is the options argument: no special way of opening is asked for.
Status openKey(Key parent, const char* subKey, std::uint32_t access, Key* result) {
  return static_cast<Status>(RegOpenKeyExA(handle(parent), subKey, 0, access, handleOut(result)));
}

Status closeKey(Key key) { return static_cast<Status>(RegCloseKey(handle(key))); }

// Leaves the three maximums null, so only the counts are asked for.
Status queryInfoKey(Key key, std::uint32_t* subKeys, std::uint32_t* values) {
  return queryInfoKey(key, subKeys, nullptr, values, nullptr, nullptr);
}

Status queryInfoKey(Key key, std::uint32_t* subKeys, std::uint32_t* maxSubKeyLength,
                    std::uint32_t* values, std::uint32_t* maxValueNameLength,
                    std::uint32_t* maxValueLength) {
  // All five are pure results, so nothing is read from the caller's variables, which need not be
  // initialised. If the call fails without writing, those asked for become 0.
  DwordOut subKeyCount(subKeys, false);
  DwordOut subKeyLength(maxSubKeyLength, false);
  DwordOut valueCount(values, false);
  DwordOut valueNameLength(maxValueNameLength, false);
  DwordOut valueLength(maxValueLength, false);
  // The nulls leave out the class name and its length, the reserved argument, the longest class,
  // the security descriptor's size and the last write time.
  return static_cast<Status>(RegQueryInfoKeyA(handle(key), nullptr, nullptr, nullptr,
                                              subKeyCount.get(), subKeyLength.get(), nullptr,
                                              valueCount.get(), valueNameLength.get(),
                                              valueLength.get(), nullptr, nullptr));
}

// The length goes in as the buffer's size with room for the NUL and comes out without it: 256 in
// and 8 out for "Software". Set it again before each call of a loop, or the next name is measured
// against the last one's length.
Status enumKey(Key key, std::uint32_t index, char* name, std::uint32_t* nameLength) {
  DwordOut length(nameLength, true);
  return static_cast<Status>(
      RegEnumKeyExA(handle(key), index, name, length.get(), nullptr, nullptr, nullptr, nullptr));
}

Status enumValue(Key key, std::uint32_t index, char* name, std::uint32_t* nameLength,
                 std::uint32_t* type, std::uint8_t* data, std::uint32_t* size) {
  DwordOut length(nameLength, true);
  // The type is only a result, but it is read first so that a call failing before it sets the type
  // leaves the caller's value as it was.
  DwordOut typeOut(type, true);
  DwordOut sizeInOut(size, true);
  return static_cast<Status>(RegEnumValueA(handle(key), index, name, length.get(), nullptr,
                                           typeOut.get(), data, sizeInOut.get()));
}

// Passes no class, default options, which make the key non-volatile, and no security attributes,
// so the key gets a default descriptor and its handle is not inherited by child processes.
Status createKey(Key parent, const char* subKey, std::uint32_t access, Key* result,
                 std::uint32_t* disposition) {
  // Loaded first so that a failed call does not turn the caller's disposition into 0, which is
  // neither of the two defined results.
  DwordOut dispositionOut(disposition, true);
  return static_cast<Status>(RegCreateKeyExA(handle(parent), subKey, 0, nullptr, 0, access,
                                             nullptr, handleOut(result), dispositionOut.get()));
}

Status deleteKey(Key parent, const char* subKey) {
  return static_cast<Status>(RegDeleteKeyA(handle(parent), subKey));
}

// Unlike deleteKey, this takes the subkeys along; a null subKey is handed on as it is and means
// the contents of key itself.
Status deleteTree(Key key, const char* subKey) {
  return static_cast<Status>(RegDeleteTreeA(handle(key), subKey));
}

Status deleteValue(Key key, const char* name) {
  return static_cast<Status>(RegDeleteValueA(handle(key), name));
}

// The size is the buffer's on the way in and the data's on the way out: 4 in for a 10-byte value
// gives kMoreData and 10. Text may be stored without its terminating NUL, so a caller must not
// count on finding one.
Status queryValue(Key key, const char* name, std::uint32_t* type, std::uint8_t* data,
                  std::uint32_t* size) {
  DwordOut typeOut(type, true);
  DwordOut sizeInOut(size, true);
  return static_cast<Status>(
      RegQueryValueExA(handle(key), name, nullptr, typeOut.get(), data, sizeInOut.get()));
}

// Has no out-values, so nothing needs a local copy. For text types the size should count the
// terminating NUL: "abc" is 4 bytes.
Status setValue(Key key, const char* name, std::uint32_t type, const std::uint8_t* data,
                std::uint32_t size) {
  return static_cast<Status>(RegSetValueExA(handle(key), name, 0, type, data, size));
}

// The result counts characters with the NUL, so a caller compares it with size to tell whether the
// text fitted and can call again with a larger buffer.
std::uint32_t expandEnvironmentStrings(const char* source, char* destination,
                                       std::uint32_t size) {
  return static_cast<std::uint32_t>(ExpandEnvironmentStringsA(source, destination, size));
}

int stringLength(const char* text) { return lstrlenA(text); }

}  // namespace vdz::registry
