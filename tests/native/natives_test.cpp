// The natives called through their exported JNI functions, on the recording
// JNI environment, against the platform's registry (the portable one on
// Linux, the system's on Windows). Every call is also checked for what it
// took and gave back: texts, keys and heap blocks, the order of giving back,
// and no JNI call while an exception is pending.
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "corvane_velto_hux_base_windows_registry_RegistryKey.h"
#include "registry/registry.h"
#include "tests/native/fixture.h"
#include "tests/native/fixture_reg.h"
#include "tests/native/giving_back.h"
#include "tests/native/harness.h"
#include "tests/native/jvm.h"

namespace vdztest {
namespace {

namespace reg = vdz::registry;

// The value does not fit a signed 32-bit jint, so the cast turns it into -2147483647. Registry
// roots travel through the Java side as such negative ints.
constexpr jint kCurrentUser = static_cast<jint>(0x80000001u);
// Every key the suite names below the root starts with this path, except the one spelled in other
// case in presenceCases, which has to be changed along with it.
constexpr char kTree[] = "Software\\VureDedovuzuZivTests\\Native";
const std::string kBase = std::string(kTree) + "\\";
const std::string kValues = kBase + "Values";
const std::string kEmpty = kBase + "Empty";
const std::string kParent = kBase + "Parent";
const std::string kDefault = kBase + "Default";
const std::string kWritable = kBase + "Writable";
// Must stay absent through the whole run: the open-failure cases, the existence cases and the
// "never creates the key" case all depend on it.
const std::string kMissing = kBase + "Missing";

// Written in JNI form, with slashes, because it is compared with what pendingClass() returns.
const std::string kRegistryException = std::string(kPackage) + "RegistryException";
// This and the next text are compared with the exception's message character by character, so
// their spelling has to match what the natives raise.
constexpr char kErrorOpening[] = "Error opening registry key";
constexpr char kErrorRetrieving[] = "Error retreiving registry value";

// ---------------------------------------------------------------------------
// Calling a native and checking what it gave back.

const Native kAllNatives[] = {Native::kExists,   Native::kHasSubkeys,  Native::kHasValues,
                              Native::kHasValue, Native::kGetValue,    Native::kWriteString,
                              Native::kWriteDword};

// Splits the natives by how they report a key that cannot be opened. These four raise
// RegistryException, while exists and the two writers answer false with nothing pending, so the
// caller of a writer learns no reason.
bool raisesOnOpenFailure(Native native) {
  return native == Native::kHasSubkeys || native == Native::kHasValues ||
         native == Native::kHasValue || native == Native::kGetValue;
}

// The access each native is expected to open its key with. It also serves to tell writers from
// readers, so that a writer is pointed at kWritable and a reader at kValues.
std::uint32_t accessOf(Native native) {
  return native == Native::kWriteString || native == Native::kWriteDword ? reg::kKeySetValue
                                                                         : reg::kKeyRead;
}

// The arguments after `this`; a null text is a null String.
struct Args {
  // The defaults let any native run without set-up: "Text" is a REG_SZ stored under kValues. Name
  // and data differ so that a fault keyed by text, such as "GetStringUTFChars data", hits one of
  // them and not the other.
  const char* name = "Text";
  const char* data = "data";
  jint number = 7;
};

// A call fills only the member that fits the native's return type; the other keeps its default.
struct Result {
  jboolean truth = JNI_FALSE;
  jobject object = nullptr;
  // Also true for a plain "no" answer, such as hasSubkeys on an empty key. Telling a failure from
  // a "no" takes a look at the pending exception as well.
  bool failed() const { return truth == JNI_FALSE && object == nullptr; }
};

// Text of the key's path field, or null.
const Object* pathOf(Jvm& jvm, jobject key) {
  // Fields are keyed by Field pointer, which the tests do not hold, so the path is found by name.
  // A field that is absent and one that holds null both give null.
  const Object* object = jvm.object(key);
  for (const auto& [field, value] : object->fields) {
    if (field->name == "path") {
      return value;
    }
  }
  return nullptr;
}

// Index of the last event starting with prefix, or -1. An event shorter than the prefix compares
// unequal and is skipped.
int lastIndexOf(const std::vector<std::string>& events, const std::string& prefix) {
  int found = -1;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].compare(0, prefix.size(), prefix) == 0) {
      found = static_cast<int>(i);
    }
  }
  return found;
}

// Everything taken during the call came back, in order, within the rules.
void checkGivenBack(Jvm& jvm, jobject key, const std::string& what) {
  for (const std::string& violation : jvm.violations()) {
    fail(__FILE__, __LINE__, what + ": " + violation);
  }
  // The list of open keys is checked besides the totals, because equal totals alone do not show
  // that each opened key is the one that was closed.
  const Jvm::Balance& balance = jvm.balance();
  if (balance.textsTaken != balance.textsReleased || balance.keysOpened != balance.keysClosed ||
      balance.blocksAllocated != balance.blocksFreed || !jvm.openKeys().empty()) {
    fail(__FILE__, __LINE__,
         what + ": texts " + std::to_string(balance.textsTaken) + " taken/" +
             std::to_string(balance.textsReleased) + " released, keys " +
             std::to_string(balance.keysOpened) + " opened/" + std::to_string(balance.keysClosed) +
             " closed, heap blocks " + std::to_string(balance.blocksAllocated) + " allocated/" +
             std::to_string(balance.blocksFreed) + " freed");
  }
  // The checks of order below hang on the path text, so a key with a null path has nothing to
  // order.
  const Object* path = pathOf(jvm, key);
  if (path == nullptr) {
    return;
  }
  const auto& events = jvm.events();
  // -1 here means the path text was never released, as when a lookup failed before it was taken. A
  // text taken and not released has already been reported by the totals above.
  const int pathReleased = lastIndexOf(events, "ReleaseStringUTFChars " + path->text);
  if (pathReleased < 0) {
    return;
  }
  // The bare prefix matches the release of any text, so its last match has to be the path's own.
  // With events [path taken, name taken, path released, name released] the indexes are 3 and 2,
  // and the call is reported.
  if (lastIndexOf(events, "ReleaseStringUTFChars ") != pathReleased) {
    fail(__FILE__, __LINE__, what + ": the path text is not the last text released");
  }
  // When no key was closed the index is -1, which passes.
  if (lastIndexOf(events, "closeKey") > pathReleased) {
    fail(__FILE__, __LINE__, what + ": the key is closed after the path text is released");
  }
}

// Calls the native's exported function; nameOut receives the name String passed.
Result call(Jvm& jvm, Native native, jobject key, const Args& args = {},
            jstring* nameOut = nullptr) {
  JNIEnv* env = jvm.env();
  // The Java objects are made before accounting is armed, so the recorder's own allocations for
  // them are not charged to the library.
  jstring name = args.name == nullptr ? nullptr : jvm.string(args.name);
  if (nameOut != nullptr) {
    *nameOut = name;
  }
  jstring data = args.data == nullptr ? nullptr : jvm.string(args.data);
  Result result;
  // Blocks left from an earlier call on the same Jvm must be dropped before arming, or they would
  // mix with those of this call.
  forgetHeapBlocks();
  jvm.arm(true);
  // Only the native runs between arming and disarming. An unmodelled JNI call leaves it as a C++
  // exception, which is turned into a reported failure here; the result then keeps its defaults.
  try {
    switch (native) {
      case Native::kExists:
        result.truth = Java_corvane_velto_hux_base_windows_registry_RegistryKey_exists(env, key);
        break;
      case Native::kHasSubkeys:
        result.truth =
            Java_corvane_velto_hux_base_windows_registry_RegistryKey_hasSubkeys(env, key);
        break;
      case Native::kHasValues:
        result.truth =
            Java_corvane_velto_hux_base_windows_registry_RegistryKey_hasValues(env, key);
        break;
      case Native::kHasValue:
        result.truth =
            Java_corvane_velto_hux_base_windows_registry_RegistryKey_hasValue(env, key, name);
        break;
      case Native::kGetValue:
        result.object =
            Java_corvane_velto_hux_base_windows_registry_RegistryKey_getValue(env, key, name);
        break;
      case Native::kWriteString:
        // writeValue is overloaded in Java, so JNI's long export names are needed. After the
        // double underscore comes the argument signature, with "_" for "/" and "_2" for ";": this
        // one takes two Strings, the other, ending in "I", a String and an int.
        result.truth =
            Java_corvane_velto_hux_base_windows_registry_RegistryKey_writeValue__Ljava_lang_String_2Ljava_lang_String_2(
                env, key, name, data);
        break;
      case Native::kWriteDword:
        result.truth =
            Java_corvane_velto_hux_base_windows_registry_RegistryKey_writeValue__Ljava_lang_String_2I(
                env, key, name, args.number);
        break;
    }
  } catch (const UnimplementedJni& error) {
    fail(__FILE__, __LINE__, std::string(nameOf(native)) + ": " + error.what());
  }
  // Disarmed before the check, which builds strings of its own.
  jvm.arm(false);
  // Runs for each call, so a case that calls several natives on one Jvm is checked after every one
  // of them, against the record gathered up to then.
  checkGivenBack(jvm, key, nameOf(native));
  return result;
}

// The path field is always set here, and "" gives an empty text, not null. A case that needs a
// null path or another root has to use registryKey() directly.
jobject keyAt(Jvm& jvm, const std::string& path) { return jvm.registryKey(kCurrentUser, path.c_str()); }

// The pending exception, its class and message; nothing pending when className is empty.
void checkPending(Jvm& jvm, const std::string& className, const std::string& message = "") {
  // With an empty className this demands that pendingClass() is empty too. An empty message means
  // "do not compare", not "expect an empty message"; out-of-memory cases use that.
  CHECK_EQ(jvm.pendingClass(), className);
  // pending() is tested again because the class check above can fail with nothing pending, and the
  // message is read through that pointer.
  if (!className.empty() && jvm.pending() != nullptr && !message.empty()) {
    CHECK_EQ(jvm.pending()->text, message);
  }
}

void checkRegistryException(Jvm& jvm, const std::string& message) {
  checkPending(jvm, kRegistryException, message);
}

// ---------------------------------------------------------------------------
// The values the suite reads, set through the registry services before the
// cases run.

struct StoredValue {
  const char* name;
  // Kept as a plain number so that a row can hold a type outside the known ones, as "Odd" does
  // with 0x99.
  std::uint32_t type;
  // Exactly what is stored, with any terminating NUL written out, because setValues passes
  // bytes.size() as the size.
  std::string bytes;
};

// The size is given because a std::string built from a bare char pointer stops at the first NUL:
// raw("ab\0cd\0", 6) keeps all six bytes, where the plain constructor would keep two.
std::string raw(const char* bytes, std::size_t size) { return std::string(bytes, size); }

// The default value, named "", must stay the last row, since main stores the last row alone under
// kDefault. Each size counts the bytes meant to be stored: "Expand" is 15 + 5 + 20 characters and
// a NUL, hence 41, while "ExpandUnterminated" stops at 15 to leave the NUL out. Rows read by
// readingCases are matched there by name.
const StoredValue kStoredValues[] = {
    {"Text", reg::kRegSz, raw("hello\0", 6)},
    {"Unterminated", reg::kRegSz, raw("abc", 3)},
    {"EmptyText", reg::kRegSz, raw("", 0)},
    {"EmbeddedNul", reg::kRegSz, raw("ab\0cd\0", 6)},
    {"Expand", reg::kRegExpandSz, raw("%VDZ_TEST_HOME%\\bin;%VDZ_TEST_UNDEFINED%\0", 41)},
    {"ExpandUnterminated", reg::kRegExpandSz, raw("%VDZ_TEST_HOME%", 15)},
    {"Binary", reg::kRegBinary, raw("\x00\xff\x80\x7f\x0a\x0d\x1a\x00", 8)},
    {"EmptyBinary", reg::kRegBinary, raw("", 0)},
    {"None", reg::kRegNone, raw("\x01\x00\x02", 3)},
    {"Dword", reg::kRegDword, raw("\x78\x56\x34\x12", 4)},
    {"Negative", reg::kRegDword, raw("\xfe\xff\xff\xff", 4)},
    {"BigEndian", reg::kRegDwordBigEndian, raw("\x12\x34\x56\x78", 4)},
    {"ShortDword", reg::kRegDword, raw("\x34\x12", 2)},
    {"OneByteDword", reg::kRegDword, raw("\xff", 1)},
    {"EmptyDword", reg::kRegDword, raw("", 0)},
    {"LongDword", reg::kRegDword, raw("\x01\x02\x03\x04\x05\x06", 6)},
    {"Link", reg::kRegLink, raw("\\\0R\0", 4)},
    {"Multi", reg::kRegMultiSz, raw("a\0b\0\0", 5)},
    {"Qword", reg::kRegQword, raw("\x01\0\0\0\0\0\0\0", 8)},
    {"Odd", 0x99, raw("\x01", 1)},
    {"", reg::kRegSz, raw("default\0", 8)},
};

bool setValues(const std::string& path, const StoredValue* values, std::size_t count,
               std::string* error) {
  // The key has to exist already, since it is opened and not created. It is opened for setting
  // values only.
  reg::Key key = nullptr;
  reg::Status status =
      reg::openKey(reg::rootKey(kCurrentUser), path.c_str(), reg::kKeySetValue, &key);
  if (status != reg::kSuccess) {
    *error = "openKey " + path + " -> " + std::to_string(status);
    return false;
  }
  // Stops at the first failure, so status and error both describe that value. The key is closed on
  // this way as well, and values set before it stay.
  for (std::size_t i = 0; i < count && status == reg::kSuccess; ++i) {
    const StoredValue& value = values[i];
    status = reg::setValue(key, value.name, value.type,
                           reinterpret_cast<const std::uint8_t*>(value.bytes.data()),
                           static_cast<std::uint32_t>(value.bytes.size()));
    if (status != reg::kSuccess) {
      *error = "setValue " + std::string(value.name) + " -> " + std::to_string(status);
    }
  }
  reg::closeKey(key);
  return status == reg::kSuccess;
}

// The type and bytes stored under a value, read back through the registry services.
struct Stored {
  // Holds the result of the last service called: the open's if that failed, otherwise the query's.
  // The type and bytes mean something only when it is kSuccess.
  reg::Status status = -1;
  std::uint32_t type = 0;
  std::string bytes;
};

// Reads past the natives on purpose: a writer is judged by what the registry holds, not by what
// getValue makes of it.
Stored readStored(const std::string& path, const char* name) {
  Stored stored;
  reg::Key key = nullptr;
  stored.status = reg::openKey(reg::rootKey(kCurrentUser), path.c_str(), reg::kKeyRead, &key);
  if (stored.status != reg::kSuccess) {
    return stored;
  }
  // Values the cases read back have to fit in 256 bytes; a longer one comes back as a failing
  // status and not as a cut text.
  std::uint8_t buffer[256] = {};
  // Holds the buffer's capacity on the way in and the value's byte count on the way out.
  std::uint32_t size = sizeof buffer;
  stored.status = reg::queryValue(key, name, &stored.type, buffer, &size);
  if (stored.status == reg::kSuccess) {
    // Taken by size, so a terminating NUL stays in bytes and the writing cases can check that it
    // was stored.
    stored.bytes.assign(reinterpret_cast<const char*>(buffer), size);
  }
  reg::closeKey(key);
  return stored;
}

// ---------------------------------------------------------------------------
// JNI_OnLoad and JNI_OnUnload.

void onLoadCases() {
  addCase("JNI_OnLoad accepts a JNI 1.2 VM that sees RegistryKey", [] {
    Jvm jvm;
    CHECK_EQ(JNI_OnLoad(jvm.vm(), nullptr), JNI_VERSION_1_2);
    // The recorder logs the version in decimal, so the event sought is "GetEnv 65538", which is
    // 0x00010002.
    CHECK(jvm.called("GetEnv " + std::to_string(JNI_VERSION_1_2)));
    CHECK(jvm.called(std::string("FindClass ") + kPackage + "RegistryKey"));
    checkPending(jvm, "");
    CHECK(jvm.violations().empty());
    // Unloading is checked by the second look at the violations, which by then cover both
    // functions.
    JNI_OnUnload(jvm.vm(), nullptr);
    CHECK(jvm.violations().empty());
  });
  addCase("JNI_OnLoad fails without a JNI 1.2 environment", [] {
    Jvm jvm;
    jvm.inject({"GetEnv"});
    CHECK_EQ(JNI_OnLoad(jvm.vm(), nullptr), JNI_ERR);
    // Without an environment no class can be looked up, and no exception can be raised either, so
    // the error code is all the VM gets.
    CHECK(!jvm.called("FindClass"));
    checkPending(jvm, "");
  });
  addCase("JNI_OnLoad fails with the lookup's error when RegistryKey is not found", [] {
    Jvm jvm;
    jvm.inject({std::string("FindClass ") + kPackage + "RegistryKey"});
    CHECK_EQ(JNI_OnLoad(jvm.vm(), nullptr), JNI_ERR);
    // The error raised by FindClass itself must be left pending, with the class name as its
    // message, and not replaced by one of the library's own.
    checkPending(jvm, "java/lang/NoClassDefFoundError", std::string(kPackage) + "RegistryKey");
    CHECK(jvm.violations().empty());
  });
}

// ---------------------------------------------------------------------------
// The key location, common to all seven natives.

void locationCases() {
  // Which key a well-formed object names, and what each native answers when
  // it cannot be opened.
  struct Unopenable {
    const char* name;
    // nullopt leaves the root field null, which is another case than a number that names no root.
    std::optional<jint> root;
    std::string path;
  };
  // The last two rows use kValues, which does exist, so the root alone can be the reason that the
  // open fails.
  const Unopenable unopenable[] = {
      {"a missing key", kCurrentUser, kMissing},
      {"a null root", std::nullopt, kValues},
      {"a root that is no root", static_cast<jint>(0x80000010u), kValues},
  };
  for (const Unopenable& row : unopenable) {
    for (Native native : kAllNatives) {
      // Row and native are captured by value: the case runs from runCases, after this function has
      // returned and its array is gone.
      addCase(std::string("location: ") + nameOf(native) + " on " + row.name, [row, native] {
        Jvm jvm;
        const Result result = call(jvm, native, jvm.registryKey(row.root, row.path.c_str()));
        CHECK(result.failed());
        if (raisesOnOpenFailure(native)) {
          checkRegistryException(jvm, kErrorOpening);
        } else {
          checkPending(jvm, "");
        }
      });
    }
  }

  // A lookup of the location that fails leaves its own error pending, and
  // the native stops there: nothing opened, nothing raised over it.
  struct LookupFailure {
    const char* name;
    // A fault that fits one step of the location lookup; as its occurrence defaults to 1, it hits
    // the first matching call.
    Fault fault;
    const char* errorClass;
    // Null where the message is not to be compared.
    const char* message;
  };
  // The last row's key contains the path text, so it works only as long as the cases below use
  // kValues.
  const LookupFailure lookups[] = {
      {"no root field", {"GetFieldID RegistryKey.root"}, "java/lang/NoSuchFieldError", "root"},
      {"no getValue method", {"GetMethodID RootKey.getValue"}, "java/lang/NoSuchMethodError",
       "getValue"},
      {"getValue throws", {"CallIntMethod RootKey.getValue"}, "java/lang/IllegalStateException",
       "thrown by getValue"},
      {"no path field", {"GetFieldID RegistryKey.path"}, "java/lang/NoSuchFieldError", "path"},
      {"no room for the path text", {"GetStringUTFChars " + kValues}, "java/lang/OutOfMemoryError",
       nullptr},
  };
  for (const LookupFailure& row : lookups) {
    for (Native native : kAllNatives) {
      addCase(std::string("location: ") + nameOf(native) + " with " + row.name, [row, native] {
        Jvm jvm;
        jvm.inject(row.fault);
        // The writers get kValues here too. They must stop before opening it, so the stored values
        // cannot be changed.
        const Result result = call(jvm, native, keyAt(jvm, kValues));
        CHECK(result.failed());
        // The null message is replaced first, because building a std::string from a null pointer
        // is undefined.
        checkPending(jvm, row.errorClass, row.message ? row.message : "");
        // Matches any openKey event, whatever its access or result, so even a failed attempt to
        // open breaks the case.
        CHECK(!jvm.called("openKey"));
      });
    }
  }

  // A null path differs from a key that cannot be opened: even the four natives that raise on open
  // failure return here with nothing pending.
  for (Native native : kAllNatives) {
    addCase(std::string("location: ") + nameOf(native) + " with a null path fails quietly",
            [native] {
              Jvm jvm;
              const Result result = call(jvm, native, jvm.registryKey(kCurrentUser, nullptr));
              CHECK(result.failed());
              checkPending(jvm, "");
              CHECK(!jvm.called("openKey"));
            });
    addCase(std::string("location: ") + nameOf(native) + " opens with its own access",
            [native] {
              Jvm jvm;
              // Writers are sent to kWritable so that "Text" under kValues keeps the bytes the
              // reading cases expect.
              const std::string& path = accessOf(native) == reg::kKeyRead ? kValues : kWritable;
              call(jvm, native, keyAt(jvm, path));
              char expected[64];
              // Rebuilds the event as the recorder writes it, access in hex, then path, then
              // result, as in "openKey 0x20019 Software\X -> 0". The trailing 0 also demands that
              // the open succeeded.
              std::snprintf(expected, sizeof expected, "openKey 0x%x ", accessOf(native));
              CHECK(jvm.called(expected + path + " -> 0"));
            });
  }
}

// ---------------------------------------------------------------------------
// exists, hasSubkeys, hasValues, hasValue.

void presenceCases() {
  struct Existence {
    const char* name;
    std::string path;
    bool exists;
  };
  // An empty path opens the root itself. The row in other case spells out kValues with its letters
  // changed, since key names are matched without regard to case.
  const Existence existence[] = {
      {"a key", kValues, true},
      {"the root itself (empty path)", "", true},
      {"a key named in other case", "SOFTWARE\\vuredEDOVUZUZIVtests\\NATIVE\\values", true},
      {"a missing key", kMissing, false},
      {"a missing key below a missing key", kMissing + "\\Deeper", false},
  };
  for (const Existence& row : existence) {
    addCase(std::string("exists: ") + row.name, [row] {
      Jvm jvm;
      CHECK_EQ(call(jvm, Native::kExists, keyAt(jvm, row.path)).truth == JNI_TRUE, row.exists);
      checkPending(jvm, "");
    });
  }

  struct Contents {
    const char* name;
    std::string path;
    bool subkeys;
    bool values;
  };
  // The rows cover the four outcomes between them in both natives, and the last one fixes that a
  // default value counts as a value although it has no name.
  const Contents contents[] = {
      {"a key with a subkey and no values", kParent, true, false},
      {"an empty key", kEmpty, false, false},
      {"a key with values and no subkeys", kValues, false, true},
      {"a key with its default value only", kDefault, false, true},
  };
  for (const Contents& row : contents) {
    addCase(std::string("hasSubkeys/hasValues: ") + row.name, [row] {
      Jvm jvm;
      // Both natives run on one Jvm, so the second also shows that the first left nothing pending.
      CHECK_EQ(call(jvm, Native::kHasSubkeys, keyAt(jvm, row.path)).truth == JNI_TRUE,
               row.subkeys);
      CHECK_EQ(call(jvm, Native::kHasValues, keyAt(jvm, row.path)).truth == JNI_TRUE, row.values);
      checkPending(jvm, "");
    });
  }
  const std::pair<Native, const char*> counting[] = {
      {Native::kHasSubkeys, "Error counting registry subkeys"},
      {Native::kHasValues, "Error counting registry values"},
  };
  for (const auto& [native, message] : counting) {
    // The init-captures copy the two names because a lambda cannot capture structured bindings
    // directly in C++17.
    addCase(std::string(nameOf(native)) + ": a failing count raises", [native = native,
                                                                      message = message] {
      Jvm jvm;
      // The open succeeds and only the count fails. Since kParent has no values, hasValues would
      // answer false anyway, so it is the pending exception that tells the failure apart.
      jvm.inject({"queryInfoKey", 1, reg::kAccessDenied});
      CHECK(call(jvm, native, keyAt(jvm, kParent)).failed());
      checkRegistryException(jvm, message);
    });
  }

  struct Presence {
    const char* name;
    std::string path;
    const char* value;
    bool present;
  };
  // An empty value is still present: EmptyBinary holds no bytes and gives true. The two
  // default-value rows differ only in whether the key has one set.
  const Presence presence[] = {
      {"a value", kValues, "Text", true},
      {"a value named in other case", kValues, "tEXT", true},
      {"an empty value", kValues, "EmptyBinary", true},
      {"the default value, set", kDefault, "", true},
      {"the default value, unset", kEmpty, "", false},
      {"a missing value", kValues, "Missing", false},
  };
  for (const Presence& row : presence) {
    addCase(std::string("hasValue: ") + row.name, [row] {
      Jvm jvm;
      Args args;
      args.name = row.value;
      const Result result = call(jvm, Native::kHasValue, keyAt(jvm, row.path), args);
      CHECK_EQ(result.truth == JNI_TRUE, row.present);
      // An absent value is not a quiet false, unlike a missing key in exists: hasValue returns
      // false and raises as well.
      if (row.present) {
        checkPending(jvm, "");
      } else {
        checkRegistryException(jvm, "Error retreiving registry key information");
      }
    });
  }
  addCase("hasValue: no room for the name text", [] {
    Jvm jvm;
    // The key holds the default name "Text", so taking the path text still works and the failure
    // falls on the name.
    jvm.inject({"GetStringUTFChars Text"});
    CHECK(call(jvm, Native::kHasValue, keyAt(jvm, kValues)).failed());
    checkPending(jvm, "java/lang/OutOfMemoryError");
  });
}

// ---------------------------------------------------------------------------
// getValue.

// The RegistryValue built: setters called once each, in order, with the very
// name String passed in and the ValueType constant of the type.
const Object* checkRegistryValue(Jvm& jvm, jobject result, jstring name, const char* typeName) {
  if (!jvm.isInstanceOf(result, std::string(kPackage) + "RegistryValue")) {
    fail(__FILE__, __LINE__, "getValue did not return a RegistryValue");
    return nullptr;
  }
  // The exact count is settled first because the checks below index all three entries.
  const auto& setters = jvm.object(result)->setterCalls;
  if (setters.size() != 3) {
    fail(__FILE__, __LINE__, "setters called " + std::to_string(setters.size()) + " times");
    return nullptr;
  }
  CHECK_EQ(setters[0].first, std::string("setName"));
  // Compared by address: a new String with equal text would not pass.
  CHECK(setters[0].second == jvm.object(name));
  CHECK_EQ(setters[1].first, std::string("setType"));
  CHECK(setters[1].second == jvm.staticField(std::string(kPackage) + "ValueType", typeName));
  CHECK_EQ(setters[2].first, std::string("setData"));
  // The argument of setData, for the caller to check by its type. Null means that an earlier check
  // failed or that no data object was set, and callers stop there.
  return setters[2].second;
}

// Reads from kValues only; a case that needs another key has to go through call().
Result getValue(Jvm& jvm, const char* valueName, jstring* nameOut = nullptr) {
  Args args;
  args.name = valueName;
  return call(jvm, Native::kGetValue, keyAt(jvm, kValues), args, nameOut);
}

void readingCases() {
  // Says which member of the data object holds the answer and which Java class it must have.
  enum class Kind { kBytes, kText, kInteger };
  struct Reading {
    const char* value;
    const char* typeName;
    Kind kind;
    std::string text;  // the bytes, or the String
    jint number;
  };
  // Integers are read little-endian from at most four bytes, and missing high bytes are zero: 34
  // 12 gives 0x1234, a single ff gives 255 and not -1, no bytes give 0, and 01 02 03 04 05 06
  // gives 0x04030201. Texts end at the first NUL, so "ab\0cd\0" reads as "ab". An undefined
  // variable stays as written in an expanded text. The last row finds "Dword" by a name in other
  // case.
  const Reading readings[] = {
      {"Text", "REG_SZ", Kind::kText, "hello", 0},
      {"Unterminated", "REG_SZ", Kind::kText, "abc", 0},
      {"EmptyText", "REG_SZ", Kind::kText, "", 0},
      {"EmbeddedNul", "REG_SZ", Kind::kText, "ab", 0},
      {"", "REG_SZ", Kind::kText, "default", 0},
      {"Expand", "REG_EXPAND_SZ", Kind::kText, "C:\\vdz\\bin;%VDZ_TEST_UNDEFINED%", 0},
      {"ExpandUnterminated", "REG_EXPAND_SZ", Kind::kText, "C:\\vdz", 0},
      {"Binary", "REG_BINARY", Kind::kBytes, raw("\x00\xff\x80\x7f\x0a\x0d\x1a\x00", 8), 0},
      {"EmptyBinary", "REG_BINARY", Kind::kBytes, "", 0},
      {"None", "REG_NONE", Kind::kBytes, raw("\x01\x00\x02", 3), 0},
      {"Dword", "REG_DWORD", Kind::kInteger, "", 0x12345678},
      {"Negative", "REG_DWORD", Kind::kInteger, "", -2},
      // Read as REG_DWORD is: little-endian, no byte swap.
      {"BigEndian", "REG_DWORD_BIG_ENDIAN", Kind::kInteger, "", 0x78563412},
      {"ShortDword", "REG_DWORD", Kind::kInteger, "", 0x1234},
      {"OneByteDword", "REG_DWORD", Kind::kInteger, "", 0xff},
      {"EmptyDword", "REG_DWORD", Kind::kInteger, "", 0},
      {"LongDword", "REG_DWORD", Kind::kInteger, "", 0x04030201},
      {"dWORD", "REG_DWORD", Kind::kInteger, "", 0x12345678},
  };
  for (const Reading& row : readings) {
    addCase(std::string("getValue: ") + row.typeName + " " + describe(row.value), [row] {
      Jvm jvm;
      jstring name = nullptr;
      const Result result = getValue(jvm, row.value, &name);
      checkPending(jvm, "");
      const Object* data = checkRegistryValue(jvm, result.object, name, row.typeName);
      if (data == nullptr) {
        return;
      }
      switch (row.kind) {
        case Kind::kText:
          CHECK_EQ(data->cls->name, std::string("java/lang/String"));
          CHECK_EQ(data->text, row.text);
          break;
        case Kind::kBytes:
          CHECK_EQ(data->cls->name, std::string("[B"));
          // Compares length and content, so NULs inside or at the end of the data must survive the
          // trip into the byte[].
          CHECK_EQ(data->bytes, std::vector<jbyte>(row.text.begin(), row.text.end()));
          break;
        case Kind::kInteger:
          CHECK_EQ(data->cls->name, std::string("java/lang/Integer"));
          CHECK_EQ(data->number, row.number);
          break;
      }
    });
  }

  // These values exist and can be read; it is their type alone that is refused.
  for (const char* value : {"Link", "Multi", "Qword", "Odd"}) {
    addCase(std::string("getValue: unsupported type of ") + value, [value] {
      Jvm jvm;
      CHECK(getValue(jvm, value).failed());
      checkRegistryException(jvm, "Unsupported data type");
      // The type must be refused before the result is built, so not even the class lookup for
      // RegistryValue may appear in the record.
      CHECK(!jvm.called("FindClass " + std::string(kPackage) + "RegistryValue"));
    });
  }
  // The message is not the one hasValue raises for the same missing value, so the two must not be
  // merged.
  addCase("getValue: a missing value", [] {
    Jvm jvm;
    CHECK(getValue(jvm, "Missing").failed());
    checkRegistryException(jvm, kErrorRetrieving);
  });
  addCase("getValue: a null name raises NullPointerException before anything", [] {
    Jvm jvm;
    Args args;
    args.name = nullptr;
    CHECK(call(jvm, Native::kGetValue, keyAt(jvm, kValues), args).failed());
    checkPending(jvm, "java/lang/NullPointerException", "name is null");
    // The name has to be checked before the key is opened, so that this way out has no key to
    // close.
    CHECK(!jvm.called("openKey"));
  });
  addCase("hasValue: a null name raises NullPointerException before anything", [] {
    Jvm jvm;
    Args args;
    args.name = nullptr;
    CHECK(call(jvm, Native::kHasValue, keyAt(jvm, kValues), args).failed());
    checkPending(jvm, "java/lang/NullPointerException", "name is null");
    CHECK(!jvm.called("openKey"));
  });

  // Failures on the way, injected one at a time: the native returns null with
  // the failure's own error pending, and builds nothing further.
  struct Injected {
    const char* name;
    const char* value;
    Fault fault;
    std::string errorClass;
    // Null where only the class of the error is checked.
    const char* message;
  };
  const std::string oom = "java/lang/OutOfMemoryError";
  const std::string ise = "java/lang/IllegalStateException";
  // The numbers count calls of a service within one getValue: the first queryValue asks for the
  // size and the second for the data; the first malloc is the data buffer and the second the
  // expanded text. A change in how often the native queries or allocates shifts them. The 4096 is
  // far above the 32 characters, NUL included, that the expansion of "Expand" needs, so it reads
  // as a text that no longer fits.
  const Injected injected[] = {
      {"the size query fails", "Text", {"queryValue", 1, reg::kAccessDenied}, kRegistryException,
       kErrorRetrieving},
      {"the data query fails", "Text", {"queryValue", 2, reg::kMoreData}, kRegistryException,
       kErrorRetrieving},
      {"no room for the data buffer", "Text", {"malloc", 1}, kRegistryException,
       kErrorRetrieving},

      {"no room for the expanded text", "Expand", {"malloc", 2}, kRegistryException,
       "Error expanding registry strings"},
      {"expansion fails", "Expand", {"expandEnvironmentStrings", 1, 0}, kRegistryException,
       "Error expanding registry strings"},
      {"expansion fails the second time", "Expand", {"expandEnvironmentStrings", 2, 0},
       kRegistryException, "Error expanding registry strings"},
      {"the expansion outgrows its buffer", "Expand", {"expandEnvironmentStrings", 2, 4096},
       kRegistryException, "Error expanding registry strings"},
      {"no name text", "Text", {"GetStringUTFChars Text"}, oom, nullptr},
      {"no String", "Text", {"NewStringUTF"}, oom, nullptr},
      {"no byte[]", "Binary", {"NewByteArray"}, oom, nullptr},
      {"no Integer class", "Dword", {"FindClass java/lang/Integer"},
       "java/lang/NoClassDefFoundError", "java/lang/Integer"},
      {"no Integer constructor", "Dword", {"GetMethodID Integer.<init>"},
       "java/lang/NoSuchMethodError", "<init>"},
      {"no Integer", "Dword", {"NewObject Integer"}, oom, nullptr},
      {"no ValueType class", "Text", {std::string("FindClass ") + kPackage + "ValueType"},
       "java/lang/NoClassDefFoundError", nullptr},
      {"no ValueType constant", "Text", {"GetStaticFieldID ValueType.REG_SZ"},
       "java/lang/NoSuchFieldError", "REG_SZ"},
      {"no RegistryValue class", "Text",
       {std::string("FindClass ") + kPackage + "RegistryValue"}, "java/lang/NoClassDefFoundError",
       nullptr},
      {"no RegistryValue constructor", "Text", {"GetMethodID RegistryValue.<init>"},
       "java/lang/NoSuchMethodError", "<init>"},
      {"no RegistryValue", "Text", {"NewObject RegistryValue"}, oom, nullptr},
      {"no setName", "Text", {"GetMethodID RegistryValue.setName"}, "java/lang/NoSuchMethodError",
       "setName"},
      {"no setType", "Text", {"GetMethodID RegistryValue.setType"}, "java/lang/NoSuchMethodError",
       "setType"},
      {"no setData", "Text", {"GetMethodID RegistryValue.setData"}, "java/lang/NoSuchMethodError",
       "setData"},
      {"setName throws", "Text", {"CallVoidMethod RegistryValue.setName"}, ise,
       "thrown by setName"},
      {"setType throws", "Text", {"CallVoidMethod RegistryValue.setType"}, ise,
       "thrown by setType"},
      {"setData throws", "Text", {"CallVoidMethod RegistryValue.setData"}, ise,
       "thrown by setData"},
  };
  for (const Injected& row : injected) {
    addCase(std::string("getValue: ") + row.name, [row] {
      Jvm jvm;
      // Calls are counted from the Jvm's construction, so a fresh Jvm for each case is what makes
      // "the second malloc" mean the same in every row.
      jvm.inject(row.fault);
      CHECK(getValue(jvm, row.value).failed());
      checkPending(jvm, row.errorClass, row.message ? row.message : "");
    });
  }

  // Texts without a terminating NUL, as a registry may answer them (the
  // system's adds one to REG_SZ, so these are answered in its place).
  struct Unterminated {
    const char* name;
    std::uint32_t type;
    std::string bytes;
    const char* text;
  };
  // None of these ends in a NUL, so the native has to add one itself before it treats the bytes as
  // text. The row of no bytes has not even a first character to look at.
  const Unterminated unterminated[] = {
      {"REG_SZ", reg::kRegSz, "abc", "abc"},
      {"REG_SZ of no bytes", reg::kRegSz, "", ""},
      {"REG_EXPAND_SZ", reg::kRegExpandSz, "%VDZ_TEST_HOME%", "C:\\vdz"},
  };
  for (const Unterminated& row : unterminated) {
    addCase(std::string("getValue: an unterminated ") + row.name, [row] {
      Jvm jvm;
      // Answers every queryValue, the one for the size as well as the one for the data, so
      // "Answered" need not exist under kValues.
      jvm.inject(Fault::answering(row.type, row.bytes));
      jstring name = nullptr;
      const Result result = getValue(jvm, "Answered", &name);
      checkPending(jvm, "");
      const char* typeName = row.type == reg::kRegSz ? "REG_SZ" : "REG_EXPAND_SZ";
      if (const Object* data = checkRegistryValue(jvm, result.object, name, typeName)) {
        CHECK_EQ(data->text, std::string(row.text));
      }
    });
    addCase(std::string("getValue: no room to terminate an unterminated ") + row.name, [row] {
      Jvm jvm;
      jvm.inject(Fault::answering(row.type, row.bytes));
      // Here the second malloc is the room for the added NUL. It comes before any expansion, so
      // REG_EXPAND_SZ too fails with the retrieving message and not with the expanding one.
      jvm.inject({"malloc", 2});
      CHECK(getValue(jvm, "Answered").failed());
      checkRegistryException(jvm, kErrorRetrieving);
    });
  }
}

// ---------------------------------------------------------------------------
// writeValue(String,String) and writeValue(String,int).

void writingCases() {
  struct TextWrite {
    const char* name;
    const char* data;
  };
  // Covers an empty text, the default value through an empty name, and a text whose byte count
  // differs from its character count: the accented one has 4 characters in 5 bytes.
  const TextWrite texts[] = {{"Greeting", "hello"}, {"Blank", ""}, {"", "the default"},
                             {"Accented", "caf\xc3\xa9"}};
  for (const TextWrite& row : texts) {
    addCase(std::string("writeValue(String,String): ") + describe(row.name) + " = " +
                describe(row.data),
            [row] {
              Jvm jvm;
              Args args;
              args.name = row.name;
              args.data = row.data;
              CHECK(call(jvm, Native::kWriteString, keyAt(jvm, kWritable), args).truth ==
                    JNI_TRUE);
              checkPending(jvm, "");
              // The stored size is in bytes and includes the NUL: 6 for "hello", 1 for "", 6 for
              // the accented text.
              const std::size_t size = std::strlen(row.data) + 1;
              // The 1 is the type, REG_SZ. For the default value the name is empty, so the event
              // has two spaces in a row: "setValue  1 12 -> 0".
              CHECK(jvm.called("setValue " + std::string(row.name) + " 1 " +
                               std::to_string(size) + " -> 0"));
              const Stored stored = readStored(kWritable, row.name);
              CHECK_EQ(stored.status, reg::kSuccess);
              CHECK_EQ(stored.type, reg::kRegSz);
              // Reading one byte past the text stays in bounds, because that byte is the literal's
              // own NUL.
              CHECK_EQ(stored.bytes, raw(row.data, size));
            });
  }
  const jint numbers[] = {0, 1, 0x11223344, -1, INT_MIN};
  for (jint number : numbers) {
    addCase("writeValue(String,int): " + std::to_string(number), [number] {
      Jvm jvm;
      Args args;
      args.name = "Count";
      args.number = number;
      CHECK(call(jvm, Native::kWriteDword, keyAt(jvm, kWritable), args).truth == JNI_TRUE);
      checkPending(jvm, "");
      // Shifted as unsigned, so the negative numbers are taken apart by their bits: 0x11223344
      // must be stored as 44 33 22 11, and -1 as four ff bytes. The bytes are spelled out so that
      // the check does not depend on the host's byte order.
      const auto bits = static_cast<std::uint32_t>(number);
      const char little[4] = {static_cast<char>(bits), static_cast<char>(bits >> 8),
                              static_cast<char>(bits >> 16), static_cast<char>(bits >> 24)};
      const Stored stored = readStored(kWritable, "Count");
      CHECK_EQ(stored.status, reg::kSuccess);
      CHECK_EQ(stored.type, reg::kRegDword);
      CHECK_EQ(stored.bytes, raw(little, 4));
    });
  }
  // One Args serves both writes, as the String writer uses data and the int writer number.
  // Afterwards only the four bytes of the number may be left, nothing of the longer text.
  addCase("writeValue: a value of another type is replaced", [] {
    Jvm jvm;
    Args args;
    args.name = "Changing";
    args.data = "text first";
    args.number = 5;
    CHECK(call(jvm, Native::kWriteString, keyAt(jvm, kWritable), args).truth == JNI_TRUE);
    CHECK(call(jvm, Native::kWriteDword, keyAt(jvm, kWritable), args).truth == JNI_TRUE);
    const Stored stored = readStored(kWritable, "Changing");
    CHECK_EQ(stored.type, reg::kRegDword);
    CHECK_EQ(stored.bytes, raw("\x05\0\0\0", 4));
  });

  for (Native native : {Native::kWriteString, Native::kWriteDword}) {
    addCase(std::string(nameOf(native)) + ": a failing store answers false quietly", [native] {
      Jvm jvm;
      // The key opens and only the store fails, which for the writers is a false with nothing
      // pending, as with a key they cannot open.
      jvm.inject({"setValue", 1, reg::kAccessDenied});
      CHECK(call(jvm, native, keyAt(jvm, kWritable)).failed());
      checkPending(jvm, "");
    });
    addCase(std::string(nameOf(native)) + ": no room for the name text", [native] {
      Jvm jvm;
      jvm.inject({"GetStringUTFChars Text"});
      CHECK(call(jvm, native, keyAt(jvm, kWritable)).failed());
      checkPending(jvm, "java/lang/OutOfMemoryError");
      // Without the name text nothing may be stored, since a write that went on could land under a
      // wrong name.
      CHECK(!jvm.called("setValue"));
    });
    addCase(std::string(nameOf(native)) + ": a null name raises NullPointerException", [native] {
      Jvm jvm;
      Args args;
      args.name = nullptr;
      CHECK(call(jvm, native, keyAt(jvm, kWritable), args).failed());
      checkPending(jvm, "java/lang/NullPointerException", "name is null");
      CHECK(!jvm.called("openKey"));
    });
  }
  addCase("writeValue(String,String): no room for the data text", [] {
    Jvm jvm;
    // "data" is the default data text, so the name is taken before or besides it without failing
    // and only the data fails.
    jvm.inject({"GetStringUTFChars data"});
    CHECK(call(jvm, Native::kWriteString, keyAt(jvm, kWritable)).failed());
    checkPending(jvm, "java/lang/OutOfMemoryError");
    CHECK(!jvm.called("setValue"));
  });
  addCase("writeValue(String,String): a null data raises NullPointerException", [] {
    Jvm jvm;
    Args args;
    // The name is left valid, so the message shows that it is the data that was refused, again
    // before any key is opened.
    args.data = nullptr;
    CHECK(call(jvm, Native::kWriteString, keyAt(jvm, kWritable), args).failed());
    checkPending(jvm, "java/lang/NullPointerException", "data is null");
    CHECK(!jvm.called("openKey"));
  });
  addCase("writeValue: never creates the key", [] {
    Jvm jvm;
    CHECK(call(jvm, Native::kWriteString, keyAt(jvm, kMissing)).failed());
    CHECK(call(jvm, Native::kWriteDword, keyAt(jvm, kMissing)).failed());
    // Asks after both failed writes, so a writer that created the key and then reported failure
    // would be found out here.
    CHECK(call(jvm, Native::kExists, keyAt(jvm, kMissing)).failed());
  });
}

// ---------------------------------------------------------------------------
// The order of giving back, native by native and way by way.

void givingBackCases() {
  for (const GivingBack& row : givingBackTable()) {
    // The row is held by reference, not copied as in the other groups, so the table has to live
    // until runCases is done.
    addCase(std::string("giving back: ") + nameOf(row.native) + ": " + row.way, [&row] {
      Jvm jvm;
      const bool writes = accessOf(row.native) == reg::kKeySetValue;
      // All three choices are named strings that outlive the case, so the reference does not bind
      // to a temporary.
      const std::string& path =
          row.place == Place::kMissingKey ? kMissing : writes ? kWritable : kValues;
      // The path is passed along because a fault on the path text is keyed by that text.
      for (const Fault& fault : faultsOf(row, path)) {
        jvm.inject(fault);
      }
      Args args;
      args.name = row.name;
      args.data = row.data;
      const jobject key = keyAt(jvm, path);
      // Marks where the record stands before the call, so that only events from there on are
      // compared.
      const std::size_t from = jvm.events().size();
      // The result is dropped on purpose; what the native answers is checked by the other groups,
      // and here only the order counts.
      call(jvm, row.native, key, args);
      CHECK_EQ(givenBack(jvm.events(), from, path, row.name, row.data), joined(row.expected));
    });
  }
}

// ---------------------------------------------------------------------------
// The recorder itself: a JNI call it does not model fails loudly.

void recorderCases() {
  addCase("recorder: an unimplemented JNI function fails the call", [] {
    Jvm jvm;
    bool thrown = false;
    try {
      // Called outside call(), which would catch the exception and report it as a failure.
      // GetVersion has to stay unmodelled for this case to hold.
      jvm.env()->GetVersion();
    } catch (const UnimplementedJni&) {
      thrown = true;
    }
    CHECK(thrown);
    // The call must be recorded as a violation too, so that it shows even if something on the way
    // swallows the exception.
    CHECK_EQ(jvm.violations().size(), std::size_t{1});
  });
}

}  // namespace
}  // namespace vdztest

int main(int argc, char** argv) {
  using namespace vdztest;
  std::string error;
  // Set before any case runs, as the expected expansions contain "C:\vdz". VDZ_TEST_UNDEFINED must
  // not be set, because one reading expects it to stay unexpanded.
  setEnvironmentVariable("VDZ_TEST_HOME", "C:\\vdz");
  // The order matters: the tree is prepared first because setValues only opens keys, and each step
  // runs only if the one before succeeded, so error describes the first failure.
  if (!prepareRegistry(kFixtureReg, kTree, "native_tests.reg", &error) ||
      !setValues(kValues, kStoredValues, std::size(kStoredValues), &error) ||
      !setValues(kDefault, &kStoredValues[std::size(kStoredValues) - 1], 1, &error)) {
    // Printed with a count of passed and failed, so that a registry that cannot be prepared reads
    // as a failed run and not as one without cases.
    std::printf("cannot prepare the registry: %s\n0 passed, 1 failed\n", error.c_str());
    return 1;
  }
  // These only add their cases; nothing is run until runCases, which gets the arguments and gives
  // the exit code.
  onLoadCases();
  locationCases();
  presenceCases();
  readingCases();
  writingCases();
  givingBackCases();
  recorderCases();
  return runCases(argc, argv);
}
