#include "tests/windows/imports.h"

#include <cstdint>
#include <cstring>  // and _stricmp, from the Windows C library

// The few PE structures walked here, by their documented offsets.
extern "C" __declspec(dllimport) int __stdcall VirtualProtect(void* address, std::size_t size,
                                                              unsigned long protection,
                                                              unsigned long* old);

namespace vdztest {
namespace {

constexpr unsigned long kPageReadWrite = 0x04;
constexpr std::uintptr_t kOrdinalFlag = std::uintptr_t{1} << (sizeof(std::uintptr_t) * 8 - 1);

template <typename T>
T at(const unsigned char* base, std::uint32_t offset) {
  T value;
  std::memcpy(&value, base + offset, sizeof value);
  return value;
}

// RVA of the import directory: the second data directory, after the optional
// header's fixed part (96 bytes in PE32, 112 in PE32+).
std::uint32_t importDirectory(const unsigned char* base) {
  const auto nt = at<std::uint32_t>(base, 0x3c);
  const std::uint32_t optional = nt + 4 + 20;
  const bool pe32plus = at<std::uint16_t>(base, optional) == 0x20b;
  return at<std::uint32_t>(base, optional + (pe32plus ? 112 : 96) + 8);
}

}  // namespace

bool replaceImport(void* module, const char* dll, const char* function, void* replacement,
                   void** original) {
  auto* base = static_cast<unsigned char*>(module);
  // IMAGE_IMPORT_DESCRIPTOR: OriginalFirstThunk, TimeDateStamp, ForwarderChain, Name, FirstThunk.
  for (std::uint32_t descriptor = importDirectory(base);
       at<std::uint32_t>(base, descriptor + 12) != 0; descriptor += 20) {
    const char* name =
        reinterpret_cast<const char*>(base + at<std::uint32_t>(base, descriptor + 12));
    if (_stricmp(name, dll) != 0) {
      continue;
    }
    std::uint32_t lookup = at<std::uint32_t>(base, descriptor);
    std::uint32_t bound = at<std::uint32_t>(base, descriptor + 16);
    for (; at<std::uintptr_t>(base, lookup) != 0;
         lookup += sizeof(std::uintptr_t), bound += sizeof(std::uintptr_t)) {
      const auto entry = at<std::uintptr_t>(base, lookup);
      // IMAGE_IMPORT_BY_NAME: a two-byte hint, then the name.
      if ((entry & kOrdinalFlag) != 0 ||
          std::strcmp(reinterpret_cast<const char*>(base + entry + 2), function) != 0) {
        continue;
      }
      void** slot = reinterpret_cast<void**>(base + bound);
      unsigned long old = 0;
      if (VirtualProtect(slot, sizeof *slot, kPageReadWrite, &old) == 0) {
        return false;
      }
      *original = *slot;
      *slot = replacement;
      VirtualProtect(slot, sizeof *slot, old, &old);
      return true;
    }
  }
  return false;
}

}  // namespace vdztest
