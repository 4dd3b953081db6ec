/*
 * Sets up the registry that a test program starts from, with one implementation per platform
 * behind the same two functions. On Windows, prepareRegistry deletes a tree under the current
 * user's key and then creates the key named by each section line of the text. Elsewhere it writes
 * the whole text to a file and leaves that file's path in an environment variable. A failure comes
 * back as false with a reason in the error string.
 */
#include "tests/native/fixture.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>

#ifdef _WIN32
// Only the tests create and delete keys; the library never does.
using LONG = long;
using DWORD = unsigned long;
struct HKEY__;
using HKEY = HKEY__*;
extern "C" {
__declspec(dllimport) LONG __stdcall RegCreateKeyExA(HKEY key, const char* subKey, DWORD reserved,
                                                     char* className, DWORD options, DWORD access,
                                                     void* security, HKEY* result,
                                                     DWORD* disposition);
__declspec(dllimport) LONG __stdcall RegDeleteTreeA(HKEY key, const char* subKey);
__declspec(dllimport) LONG __stdcall RegCloseKey(HKEY key);
__declspec(dllimport) int __stdcall SetEnvironmentVariableA(const char* name, const char* value);
}
#endif

namespace vdztest {

#ifdef _WIN32

bool prepareRegistry(const char* regText, const char* tree, const char*, std::string* error) {
  // Going through int32_t sign-extends the predefined handle, so 64-bit Windows gets
  // 0xFFFFFFFF80000001, the value its own headers give HKEY_CURRENT_USER.
  const auto currentUser = reinterpret_cast<HKEY>(static_cast<std::intptr_t>(
      static_cast<std::int32_t>(0x80000001u)));
  constexpr DWORD kKeyAllAccess = 0xF003F;
  constexpr LONG kFileNotFound = 2;
  const LONG deleted = RegDeleteTreeA(currentUser, tree);
  // A tree that was not there to begin with is as good as deleted.
  if (deleted != 0 && deleted != kFileNotFound) {
    *error = "RegDeleteTreeA " + std::string(tree) + " -> " + std::to_string(deleted);
    return false;
  }
  const std::string rootName = "[HKEY_CURRENT_USER\\";
  std::istringstream lines(regText);
  for (std::string line; std::getline(lines, line);) {
    // getline splits at the line feed only; a carriage return left behind would hide the closing
    // bracket from the check below.
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (line.compare(0, 1, "[") != 0) {
      continue;
    }
    if (line.compare(0, rootName.size(), rootName) != 0 || line.back() != ']') {
      *error = "section outside HKEY_CURRENT_USER: " + line;
      return false;
    }
    // Cuts off the prefix and the closing bracket, so [HKEY_CURRENT_USER\A\B] gives A\B.
    const std::string path = line.substr(rootName.size(), line.size() - rootName.size() - 1);
    HKEY key = nullptr;
    const LONG status = RegCreateKeyExA(currentUser, path.c_str(), 0, nullptr, 0, kKeyAllAccess,
                                        nullptr, &key, nullptr);
    if (status != 0) {
      *error = "RegCreateKeyExA " + path + " -> " + std::to_string(status);
      return false;
    }
    RegCloseKey(key);
  }
  return true;
}

void setEnvironmentVariable(const char* name, const char* value) {
  SetEnvironmentVariableA(name, value);
}

#else

bool prepareRegistry(const char* regText, const char*, const char* defaultFile,
                     std::string* error) {
  const char* configured = std::getenv("VUREDEDOVUZUZIV_REGISTRY");
  // An unset variable and an empty one both select defaultFile.
  const std::string path = configured != nullptr && *configured != 0 ? configured : defaultFile;
  setEnvironmentVariable("VUREDEDOVUZUZIV_REGISTRY", path.c_str());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << regText;
  file.close();
  // Tested after close, which flushes, so one check covers opening, writing and flushing.
  if (!file) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

void setEnvironmentVariable(const char* name, const char* value) { setenv(name, value, 1); }

#endif

}  // namespace vdztest
