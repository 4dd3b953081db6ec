// Registry bytes of any type and size to Java objects, on the recording JNI
// environment of tests/native. Input: one byte picks the type, one byte picks
// which JVM or registry calls fail, the rest is the value's data, copied to a
// buffer of exactly that size so that any read past it is caught.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "operations/conversion.h"
#include "tests/native/jvm.h"

namespace {

using vdztest::Fault;
using vdztest::Jvm;
using vdztest::Object;

// The first six are the types the checks below expect to convert; the others must be refused. The
// last two have the top bit set, so they are negative if read as signed.
constexpr std::uint32_t kTypes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0xFFFFFFFFu, 0x80000001u};

// Calls that may fail, one bit each of the second byte.
const char* const kFaults[] = {"NewByteArray", "NewStringUTF", "NewObject Integer",
                               "FindClass java/lang/Integer", "malloc", "expandEnvironmentStrings"};

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

// Absent bytes count as zero and those after the fourth are ignored: 34 12 gives 0x1234, and no
// data gives 0.
std::uint32_t littleEndian(const std::vector<std::uint8_t>& bytes) {
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < bytes.size() && i < 4; ++i) {
    bits |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
  }
  return bits;
}

// Accepts null, so a missing object fails a check with its message instead of crashing the
// harness.
bool isClass(const Object* object, const char* name) {
  return object != nullptr && object->cls != nullptr && object->cls->name == name;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Variables for REG_EXPAND_SZ: empty, short, and long enough to outgrow any
  // buffer sized from the unexpanded text.
  setenv("VDZ_FUZZ_EMPTY", "", 1);
  setenv("VDZ_FUZZ_SHORT", "x", 1);
  setenv("VDZ_FUZZ_LONG", std::string(5000, 'L').c_str(), 1);
  // The value is itself written as a reference, so expanded text can contain percent signs again.
  setenv("VDZ_FUZZ_PCT", "%VDZ_FUZZ_LONG%", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  if (size < 2) {
    // Tells libFuzzer to keep this input out of the corpus.
    return -1;
  }
  // The modulo wraps over 14 entries: byte 12 picks 0xFFFFFFFF and byte 15 picks type 1.
  const std::uint32_t type = kTypes[input[0] % (sizeof kTypes / sizeof kTypes[0])];
  const std::vector<std::uint8_t> data(input + 2, input + size);
  // The conversion reads this block, while data stays behind as the reference for the comparisons
  // below. It is allocated before the recorder is armed, so it does not enter the heap balance.
  std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[data.size()]);
  if (!data.empty()) std::memcpy(bytes.get(), data.data(), data.size());

  Jvm jvm;
  bool faulty = false;
  for (std::size_t bit = 0; bit < sizeof kFaults / sizeof kFaults[0]; ++bit) {
    // 0x11 makes NewByteArray and malloc fail; the top two bits have no entry and are ignored.
    if ((input[1] >> bit) & 1) {
      jvm.inject(Fault{kFaults[bit], 1, 0});
      faulty = true;
    }
  }
  vdz::operations::Converted out;
  // Clears blocks remembered from the previous input, so that allocation numbering starts at 1
  // again.
  vdztest::forgetHeapBlocks();
  jvm.arm(true);
  bool ok = false;
  try {
    // Lives inside the try block so that it is destroyed before arm(false), while the recorder
    // still sees what it releases.
    vdz::ScopedBuffer expansion;
    ok = vdz::operations::convertValue(jvm.env(), type, bytes.get(),
                                       static_cast<std::uint32_t>(data.size()), expansion, &out);
  } catch (const vdztest::UnimplementedJni& error) {
    std::fprintf(stderr, "unmodelled JNI call: %s\n", error.what());
    std::abort();
  }
  jvm.arm(false);

  // Prints every violation first, because check() aborts with a single fixed message.
  for (const std::string& violation : jvm.violations()) {
    std::fprintf(stderr, "JNI rule broken: %s\n", violation.c_str());
  }
  check(jvm.violations().empty(), "a JNI rule was broken");
  const Jvm::Balance& balance = jvm.balance();
  // A malloc made to fail is not counted as allocated, so the balance must hold on failing runs
  // too.
  check(balance.blocksAllocated == balance.blocksFreed, "a heap block was not given back");

  const bool supported = type <= 5;
  if (!ok) {
    // The contract runs both ways: false comes with a pending exception, and true, checked further
    // down, comes without one.
    check(jvm.pending() != nullptr, "false returned with no exception pending");
    if (!supported) {
      check(jvm.pendingClass() == "corvane/velto/hux/base/windows/registry/RegistryException",
            "an unsupported type raises something else than RegistryException");
    }
    // An injected fault excuses a failure even if its call was never reached. REG_EXPAND_SZ may
    // also fail without one.
    check(faulty || type == 2 || !supported, "a supported type failed with nothing failing");
    return 0;
  }
  check(jvm.pending() == nullptr, "true returned with an exception pending");
  check(out.typeName != nullptr, "no type name");
  const Object* object = jvm.object(out.data);
  const std::string typeName = out.typeName;
  switch (type) {
    case 0:
    case 3:
      check(typeName == (type == 0 ? "REG_NONE" : "REG_BINARY"), "wrong type name for bytes");
      // The class test comes first and guards the dereference. jbyte is signed, so 0x80 is held as
      // -128 and needs the cast to equal 128.
      check(isClass(object, "[B") &&
                std::equal(object->bytes.begin(), object->bytes.end(), data.begin(), data.end(),
                           [](jbyte a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }),
            "bytes changed");
      break;
    case 1: {
      check(typeName == "REG_SZ", "wrong type name for REG_SZ");
      check(isClass(object, "java/lang/String"), "REG_SZ is not a String");
      // Without a NUL this is the end, and the whole data is expected; 61 62 00 63 expects "ab".
      const auto nul = std::find(data.begin(), data.end(), 0);
      check(object->text == std::string(data.begin(), nul), "REG_SZ text is not the bytes up to the first NUL");
      break;
    }
    case 2:
      check(typeName == "REG_EXPAND_SZ", "wrong type name for REG_EXPAND_SZ");
      check(isClass(object, "java/lang/String"), "REG_EXPAND_SZ is not a String");
      // The exact text is compared just when no percent sign occurs anywhere in the data, even
      // after the NUL.
      if (std::find(data.begin(), data.end(), '%') == data.end()) {
        const auto nul = std::find(data.begin(), data.end(), 0);
        check(object->text == std::string(data.begin(), nul), "text without references changed");
      }
      break;
    case 4:
    case 5:
      check(typeName == (type == 4 ? "REG_DWORD" : "REG_DWORD_BIG_ENDIAN"), "wrong type name for a DWORD");
      check(isClass(object, "java/lang/Integer"), "a DWORD is not an Integer");
      // One expectation covers both DWORD types, including short and overlong data. The cast
      // compares bit patterns, so values with the top bit set match.
      check(static_cast<std::uint32_t>(object->number) == littleEndian(data), "wrong DWORD value");
      break;
    default:
      check(false, "an unsupported type was converted");
  }
  return 0;
}
