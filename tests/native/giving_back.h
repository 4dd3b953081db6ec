// The order in which each native gives back what it took, on each of its
// ways out: one table, run by the JVM-free suite (natives_test.cpp, on the
// portable registry here and on Windows' under Wine) and by the DLL-level
// suite (tests/windows/dll_suite.cpp, the built DLL under Wine, x64 and x86).
// A native that raises, releases, closes or frees in another order fails both.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "registry/registry.h"
#include "tests/native/jvm.h"

namespace vdztest {

enum class Native {
  kExists,
  kHasSubkeys,
  kHasValues,
  kHasValue,
  kGetValue,
  kWriteString,
  kWriteDword
};

inline const char* nameOf(Native native) {
  switch (native) {
    case Native::kExists: return "exists";
    case Native::kHasSubkeys: return "hasSubkeys";
    case Native::kHasValues: return "hasValues";
    case Native::kHasValue: return "hasValue";
    case Native::kGetValue: return "getValue";
    case Native::kWriteString: return "writeValue(String,String)";
    case Native::kWriteDword: return "writeValue(String,int)";
  }
  return "?";
}

// The key a row's RegistryKey names: one the suite's tree holds, or one it
// does not.
enum class Place { kKey, kMissingKey };

// The arguments after `this`; a null text is a null String. The three texts
// differ from each other and from the key's path, so a release tells which.
inline constexpr char kNameText[] = "Text";
inline constexpr char kDataText[] = "data";

struct GivingBack {
  Native native;
  const char* way;  // the way out
  Place place;
  std::vector<Fault> faults;
  std::vector<const char*> expected;  // what givenBack() reports, in order
  const char* name = kNameText;
  const char* data = kDataText;
};

// The steps: "raise" (ThrowNew), "release path|name|data" (the text of that
// argument), "close key", "free #n" (the nth heap block the call allocated:
// getValue's data buffer is #1, a REG_EXPAND_SZ's expansion buffer #2).
// Faults are matched in the order given, so a fault of one call goes before
// an answer to every call.
inline const std::vector<GivingBack>& givingBackTable() {
  namespace reg = vdz::registry;
  const auto answering = [](std::uint32_t type, const char* bytes, std::size_t size) {
    return Fault::answering(type, std::string(bytes, size));
  };
  const Fault text = answering(reg::kRegSz, "hello\0", 6);
  const Fault expand = answering(reg::kRegExpandSz, "%VDZ_TEST_HOME%\0", 16);
  static const std::vector<GivingBack> table = {
      // exists: the key closed at once, then the path text.
      {Native::kExists, "no path text", Place::kKey, {{"GetStringUTFChars path"}}, {}},
      {Native::kExists, "open fails", Place::kMissingKey, {}, {"release path"}},
      {Native::kExists, "opened", Place::kKey, {}, {"close key", "release path"}},

      // hasSubkeys, hasValues.
      {Native::kHasSubkeys, "no path text", Place::kKey, {{"GetStringUTFChars path"}}, {}},
      {Native::kHasSubkeys, "open fails", Place::kMissingKey, {}, {"raise", "release path"}},
      {Native::kHasSubkeys, "the count fails", Place::kKey,
       {{"queryInfoKey", 1, reg::kAccessDenied}},
       {"raise", "close key", "release path"}},
      {Native::kHasSubkeys, "counted", Place::kKey, {}, {"close key", "release path"}},
      {Native::kHasValues, "no path text", Place::kKey, {{"GetStringUTFChars path"}}, {}},
      {Native::kHasValues, "open fails", Place::kMissingKey, {}, {"raise", "release path"}},
      {Native::kHasValues, "the count fails", Place::kKey,
       {{"queryInfoKey", 1, reg::kAccessDenied}},
       {"raise", "close key", "release path"}},
      {Native::kHasValues, "counted", Place::kKey, {}, {"close key", "release path"}},

      // hasValue: the value-name text, the key, the path text.
      {Native::kHasValue, "a null name", Place::kKey, {}, {"raise"}, nullptr},
      {Native::kHasValue, "no path text", Place::kKey, {{"GetStringUTFChars path"}}, {}},
      {Native::kHasValue, "open fails", Place::kMissingKey, {}, {"raise", "release path"}},
      {Native::kHasValue, "no name text", Place::kKey, {{"GetStringUTFChars Text"}},
       {"close key", "release path"}},
      {Native::kHasValue, "the query fails", Place::kKey, {{"queryValue", 1, reg::kFileNotFound}},
       {"raise", "release name", "close key", "release path"}},
      {Native::kHasValue, "present", Place::kKey, {text},
       {"release name", "close key", "release path"}},

      // getValue: a failed query closes the key before the value-name text;
      // a read gives back the key and both texts before converting, and its
      // heap buffers last.
      {Native::kGetValue, "a null name", Place::kKey, {}, {"raise"}, nullptr},
      {Native::kGetValue, "no path text", Place::kKey, {{"GetStringUTFChars path"}}, {}},
      {Native::kGetValue, "open fails", Place::kMissingKey, {}, {"raise", "release path"}},
      {Native::kGetValue, "no name text", Place::kKey, {{"GetStringUTFChars Text"}},
       {"close key", "release path"}},
      {Native::kGetValue, "the size query fails", Place::kKey,
       {{"queryValue", 1, reg::kFileNotFound}},
       {"raise", "close key", "release name", "release path"}},
      {Native::kGetValue, "no room for the data buffer", Place::kKey, {text, {"malloc", 1}},
       {"raise", "close key", "release name", "release path"}},
      {Native::kGetValue, "the data query fails", Place::kKey,
       {{"queryValue", 2, reg::kMoreData}, text},
       {"raise", "free #1", "close key", "release name", "release path"}},
      {Native::kGetValue, "a REG_SZ", Place::kKey, {text},
       {"close key", "release name", "release path", "free #1"}},
      {Native::kGetValue, "a REG_BINARY", Place::kKey, {answering(reg::kRegBinary, "\x01\x02", 2)},
       {"close key", "release name", "release path", "free #1"}},
      {Native::kGetValue, "a REG_DWORD", Place::kKey, {answering(reg::kRegDword, "\x01\0\0\0", 4)},
       {"close key", "release name", "release path", "free #1"}},
      {Native::kGetValue, "a REG_EXPAND_SZ", Place::kKey, {expand},
       {"close key", "release name", "release path", "free #1", "free #2"}},
      {Native::kGetValue, "the expansion cannot be sized", Place::kKey,
       {expand, {"expandEnvironmentStrings", 1, 0}},
       {"close key", "release name", "release path", "raise", "free #1"}},
      {Native::kGetValue, "the expansion fails", Place::kKey,
       {expand, {"expandEnvironmentStrings", 2, 0}},
       {"close key", "release name", "release path", "raise", "free #1", "free #2"}},
      {Native::kGetValue, "an unsupported type", Place::kKey,
       {answering(reg::kRegMultiSz, "a\0\0", 3)},
       {"close key", "release name", "release path", "raise", "free #1"}},
      {Native::kGetValue, "no RegistryValue class", Place::kKey,
       {text, {std::string("FindClass ") + kPackage + "RegistryValue"}},
       {"close key", "release name", "release path", "free #1"}},

      // writeValue(String,String): the value-name text, the data text, the
      // key, the path text.
      {Native::kWriteString, "a null name", Place::kKey, {}, {"raise"}, nullptr},
      {Native::kWriteString, "a null data", Place::kKey, {}, {"raise"}, kNameText, nullptr},
      {Native::kWriteString, "no path text", Place::kKey, {{"GetStringUTFChars path"}}, {}},
      {Native::kWriteString, "open fails", Place::kMissingKey, {}, {"release path"}},
      {Native::kWriteString, "no name text", Place::kKey, {{"GetStringUTFChars Text"}},
       {"close key", "release path"}},
      {Native::kWriteString, "no data text", Place::kKey, {{"GetStringUTFChars data"}},
       {"release name", "close key", "release path"}},
      {Native::kWriteString, "the store fails", Place::kKey, {{"setValue", 1, reg::kAccessDenied}},
       {"release name", "release data", "close key", "release path"}},
      {Native::kWriteString, "stored", Place::kKey, {},
       {"release name", "release data", "close key", "release path"}},

      // writeValue(String,int): the value-name text, the key, the path text.
      {Native::kWriteDword, "a null name", Place::kKey, {}, {"raise"}, nullptr},
      {Native::kWriteDword, "no path text", Place::kKey, {{"GetStringUTFChars path"}}, {}},
      {Native::kWriteDword, "open fails", Place::kMissingKey, {}, {"release path"}},
      {Native::kWriteDword, "no name text", Place::kKey, {{"GetStringUTFChars Text"}},
       {"close key", "release path"}},
      {Native::kWriteDword, "the store fails", Place::kKey, {{"setValue", 1, reg::kAccessDenied}},
       {"release name", "close key", "release path"}},
      {Native::kWriteDword, "stored", Place::kKey, {},
       {"release name", "close key", "release path"}},
  };
  return table;
}

// The row's faults; "GetStringUTFChars path" stands for the text of the
// suite's own path.
inline std::vector<Fault> faultsOf(const GivingBack& row, const std::string& path) {
  std::vector<Fault> faults = row.faults;
  for (Fault& fault : faults) {
    if (fault.key == "GetStringUTFChars path") {
      fault.key = "GetStringUTFChars " + path;
    }
  }
  return faults;
}

inline bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The give-back steps among the events from `from` on, joined with ", ".
// closeKey is the portable layer's event, RegCloseKey the DLL's import.
inline std::string givenBack(const std::vector<std::string>& events, std::size_t from,
                             const std::string& path, const char* name, const char* data) {
  const std::string release = "ReleaseStringUTFChars ";
  std::string steps;
  const auto add = [&steps](const std::string& step) {
    steps += (steps.empty() ? "" : ", ") + step;
  };
  for (std::size_t i = from; i < events.size(); ++i) {
    const std::string& event = events[i];
    if (startsWith(event, "ThrowNew ")) {
      add("raise");
    } else if (startsWith(event, release)) {
      const std::string released = event.substr(release.size());
      add(released == path                        ? "release path"
          : name != nullptr && released == name ? "release name"
          : data != nullptr && released == data ? "release data"
                                                : "release " + released);
    } else if (event == "closeKey" || event == "RegCloseKey") {
      add("close key");
    } else if (startsWith(event, "free")) {
      add(event);
    }
  }
  return steps;
}

inline std::string joined(const std::vector<const char*>& steps) {
  std::string text;
  for (const char* step : steps) {
    text += (text.empty() ? "" : ", ") + std::string(step);
  }
  return text;
}

}  // namespace vdztest
