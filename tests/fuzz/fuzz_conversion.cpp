// Registry bytes of any type and size to Java objects. Input: one byte picks
// the type, one byte of flags (bit 0: the JVM's allocations fail), the rest is
// the value's data, copied to a buffer of exactly that size so that any read
// past it is caught.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fake_jni.h"
#include "operations/conversion.h"

namespace {

using vdz::fuzz::FakeObject;

constexpr std::uint32_t kTypes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0xFFFFFFFFu, 0x80000001u};

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

std::uint32_t littleEndian(const std::vector<std::uint8_t>& bytes) {
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < bytes.size() && i < 4; ++i) {
    bits |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
  }
  return bits;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Variables for REG_EXPAND_SZ: empty, short, and long enough to outgrow any
  // buffer sized from the unexpanded text.
  setenv("VDZ_FUZZ_EMPTY", "", 1);
  setenv("VDZ_FUZZ_SHORT", "x", 1);
  setenv("VDZ_FUZZ_LONG", std::string(5000, 'L').c_str(), 1);
  setenv("VDZ_FUZZ_PCT", "%VDZ_FUZZ_LONG%", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  static vdz::fuzz::FakeJni fake;
  if (size < 2) {
    return -1;
  }
  const std::uint32_t type = kTypes[input[0] % (sizeof kTypes / sizeof kTypes[0])];
  const bool failAllocations = (input[1] & 1) != 0;
  const std::vector<std::uint8_t> data(input + 2, input + size);
  // Exactly sized, so ASan sees a read one byte past the end.
  std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[data.size()]);
  if (!data.empty()) std::memcpy(bytes.get(), data.data(), data.size());

  fake.reset(failAllocations);
  vdz::operations::Converted out;
  const bool ok = vdz::operations::convertValue(fake.env(), type, bytes.get(),
                                                static_cast<std::uint32_t>(data.size()), &out);
  if (!ok) {
    check(fake.exceptionPending(), "false returned with no exception pending");
    const bool supported = type <= 5;
    if (!supported) {
      check(fake.exceptionClass() == "corvane/velto/hux/base/windows/registry/RegistryException",
            "an unsupported type raises something else than RegistryException");
    }
    check(failAllocations || type == 2 || !supported, "a supported type failed with memory to spare");
    return 0;
  }
  check(!fake.exceptionPending(), "true returned with an exception pending");
  check(out.typeName != nullptr, "no type name");
  FakeObject* object = fake.object(out.data);
  check(object != nullptr, "no data object");
  const std::string typeName = out.typeName;
  switch (type) {
    case 0:
    case 3:
      check(typeName == (type == 0 ? "REG_NONE" : "REG_BINARY"), "wrong type name for bytes");
      check(object->kind == FakeObject::kByteArray && object->bytes == data, "bytes changed");
      break;
    case 1: {
      check(typeName == "REG_SZ", "wrong type name for REG_SZ");
      check(object->kind == FakeObject::kString, "REG_SZ is not a String");
      const auto nul = std::find(data.begin(), data.end(), 0);
      check(object->text == std::string(data.begin(), nul), "REG_SZ text is not the bytes up to the first NUL");
      break;
    }
    case 2:
      check(typeName == "REG_EXPAND_SZ", "wrong type name for REG_EXPAND_SZ");
      check(object->kind == FakeObject::kString, "REG_EXPAND_SZ is not a String");
      if (std::find(data.begin(), data.end(), '%') == data.end()) {
        const auto nul = std::find(data.begin(), data.end(), 0);
        check(object->text == std::string(data.begin(), nul), "text without references changed");
      }
      break;
    case 4:
    case 5:
      check(typeName == (type == 4 ? "REG_DWORD" : "REG_DWORD_BIG_ENDIAN"), "wrong type name for a DWORD");
      check(object->kind == FakeObject::kInteger, "a DWORD is not an Integer");
      check(static_cast<std::uint32_t>(object->integer) == littleEndian(data), "wrong DWORD value");
      break;
    default:
      check(false, "an unsupported type was converted");
  }
  return 0;
}
