// The Windows-visible rules of open, query and set.
#include <cstring>

#include "store_fixture.h"
#include "tests/registry/grow_seam.h"

namespace vdz::registry::testing {
namespace {

// Each ApiTest starts from this text. App holds three values (Name, Number, Empty), no default
// value, and two direct subkeys, Sub and a/b; the counts of 3 and 2 expected further down rest on
// that, so a line added here changes them. The last key is spelled in raw UTF-8 bytes, to show how
// names beyond ASCII compare.
const char kStore[] =
    "REGEDIT4\n"
    "\n"
    "[HKEY_CURRENT_USER\\Software\\App]\n"
    "\"Name\"=\"value\"\n"
    "\"Number\"=dword:0000002a\n"
    "\"Empty\"=hex(1):\n"
    "\n"
    "[HKEY_CURRENT_USER\\Software\\App\\Sub]\n"
    "@=\"sub default\"\n"
    "\n"
    "[HKEY_CURRENT_USER\\Software\\App\\a/b]\n"
    "\n"
    "[HKEY_CURRENT_USER\\Software\\\xc3\x9cn\xc3\xaf]\n";

class ApiTest : public StoreTest {
 protected:
  void SetUp() override {
    // The base SetUp runs before install, so kStore goes into the store it prepared, and what an
    // earlier test wrote does not carry over.
    StoreTest::SetUp();
    install(kStore);
  }
};

struct OpenCase {
  const char* subKey;
  Status expected;
};

TEST_F(ApiTest, OpenFollowsWindowsPathRules) {
  const OpenCase cases[] = {
      {"Software\\App", kSuccess},
      {"sOFTWARE\\aPP", kSuccess},            // ASCII case folds
      {"Software\\App\\", kSuccess},          // one trailing backslash is ignored
      {"Software\\App\\\\", kSuccess},        // ...and two, as separators in a row
      {"\\Software\\App", kBadPathname},      // leading backslash
      {"\\", kBadPathname},
      {"Software\\\\App", kSuccess},          // backslashes in a row separate like one
      {"Software\\Missing", kFileNotFound},
      {"Software\\App\\a/b", kSuccess},       // '/' is part of the name
      {"Software\\App\\a", kFileNotFound},
      {"Software\\\xc3\x9cn\xc3\xaf", kSuccess},
      {"Software\\\xc3\xbcN\xc3\x8f", kFileNotFound},  // beyond ASCII, bytes compare exactly
      {"Software\\App\\Sub\\Deeper", kFileNotFound},
  };
  for (const OpenCase& c : cases) {
    // Null again on each round, so a handle left by the previous case cannot stand in for one that
    // this call failed to set.
    Key key = nullptr;
    EXPECT_EQ(openKey(hkcu(), c.subKey, kKeyRead, &key), c.expected) << c.subKey;
    // Checks both directions: success must give a handle, and failure must leave the pointer null.
    EXPECT_EQ(key != nullptr, c.expected == kSuccess) << c.subKey;
    if (key != nullptr) {
      EXPECT_EQ(closeKey(key), kSuccess);
    }
  }
}

TEST_F(ApiTest, OpenNeverCreates) {
  Key key = nullptr;
  // Asking for write access makes no difference: a missing key is still not found.
  EXPECT_EQ(openKey(hkcu(), "Software\\New", kKeySetValue, &key), kFileNotFound);
  EXPECT_EQ(openKey(hkcu(), "Software\\New", kKeyRead, &key), kFileNotFound);
  EXPECT_EQ(readFile(path_), kStore);  // nothing written either
}

TEST_F(ApiTest, EmptySubkeyGivesANewHandleToTheSameKey) {
  Key app = open(hkcu(), "Software\\App");
  // The empty string and a null pointer must behave alike, so the same body runs for both.
  for (const char* sub : {"", static_cast<const char*>(nullptr)}) {
    Key again = nullptr;
    ASSERT_EQ(openKey(app, sub, kKeyRead, &again), kSuccess);
    EXPECT_NE(again, app);
    EXPECT_EQ(queryValue(again, "Name", nullptr, nullptr, nullptr), kSuccess);
    EXPECT_EQ(closeKey(again), kSuccess);
    // Each handle has its own lifetime. Closing the second one must not end the first, although
    // both stand for the same key.
    EXPECT_EQ(queryValue(app, "Name", nullptr, nullptr, nullptr), kSuccess) << "parent still open";
  }
  // An empty subkey on a root gives an ordinary handle, which can then be the parent of further
  // opens and has to be closed like others.
  Key root = nullptr;
  ASSERT_EQ(openKey(hkcu(), "", kKeyRead, &root), kSuccess);
  Key viaRoot = open(root, "Software\\App\\Sub");
  EXPECT_EQ(queryValue(viaRoot, nullptr, nullptr, nullptr, nullptr), kSuccess);
  closeKey(viaRoot);
  closeKey(root);
  closeKey(app);
}

TEST_F(ApiTest, BadHandlesAreRefusedNotTrusted) {
  // The variable keeps its old bits after closeKey, which makes it a stale handle for the table
  // below.
  Key closed = open(hkcu(), "Software\\App");
  ASSERT_EQ(closeKey(closed), kSuccess);
  // Each entry must get kInvalidHandle from all five calls in the loop. HKEY_PERFORMANCE_DATA is a
  // root on Windows, but it is not among the five roots accepted here.
  const Key bad[] = {
      nullptr,
      closed,
      rootKey(static_cast<std::int32_t>(0x80000004u)),                  // HKEY_PERFORMANCE_DATA
      reinterpret_cast<Key>(static_cast<std::uintptr_t>(0x12345678u)),
      reinterpret_cast<Key>(~static_cast<std::uintptr_t>(0)),
      reinterpret_cast<Key>(&closed),  // a real pointer, not a handle
  };
  for (Key key : bad) {
    Key out = nullptr;
    std::uint32_t count = 0;
    std::uint8_t byte = 0;
    const std::uint8_t* none = nullptr;
    EXPECT_EQ(openKey(key, "Software", kKeyRead, &out), kInvalidHandle) << key;
    EXPECT_EQ(queryInfoKey(key, &count, &count), kInvalidHandle) << key;
    EXPECT_EQ(queryValue(key, "Name", nullptr, &byte, &count), kInvalidHandle) << key;
    // A null buffer of size 0 is a valid empty value, so the handle is the one thing wrong with
    // this call.
    EXPECT_EQ(setValue(key, "Name", kRegSz, none, 0), kInvalidHandle) << key;
    EXPECT_EQ(closeKey(key), kInvalidHandle) << key;
  }
  // Roots are always valid and closing one is a no-op, as on Windows; 64-bit
  // Windows reads only their low 32 bits, so zero-extended they are roots too.
  for (std::uint32_t root : {kClassesRoot, kCurrentUser, kLocalMachine, kUsers, kCurrentConfig}) {
    for (Key key : {rootKey(static_cast<std::int32_t>(root)),
                    reinterpret_cast<Key>(static_cast<std::uintptr_t>(root))}) {
      // The close comes first on purpose: the query after it shows that the root still works.
      EXPECT_EQ(closeKey(key), kSuccess);
      EXPECT_EQ(queryInfoKey(key, nullptr, nullptr), kSuccess);
    }
  }
}

TEST_F(ApiTest, ReusedSlotDoesNotReviveAClosedHandle) {
  Key first = open(hkcu(), "Software\\App");
  closeKey(first);
  // Opened right after the close, when the freed slot is the likeliest to be handed out again.
  Key second = open(hkcu(), "Software\\App\\Sub");
  EXPECT_NE(first, second);
  // The null name asks for the default value, which Sub has and App lacks. Reaching Sub by mistake
  // would give kSuccess and still reaching App would give kFileNotFound, so kInvalidHandle can
  // come only from the handle being refused.
  EXPECT_EQ(queryValue(first, nullptr, nullptr, nullptr, nullptr), kInvalidHandle);
  EXPECT_EQ(queryValue(second, nullptr, nullptr, nullptr, nullptr), kSuccess);
  closeKey(second);
}

TEST_F(ApiTest, QueryInfoCountsSubkeysAndValues) {
  Key app = open(hkcu(), "Software\\App");
  // 99 is neither right answer, so a count that was not written shows up.
  std::uint32_t subKeys = 99;
  std::uint32_t values = 99;
  ASSERT_EQ(queryInfoKey(app, &subKeys, &values), kSuccess);
  // Sub and a/b. A slash does not separate keys, so a/b is one subkey.
  EXPECT_EQ(subKeys, 2u);
  EXPECT_EQ(values, 3u);
  // Either count may be left out by passing null.
  EXPECT_EQ(queryInfoKey(app, nullptr, &values), kSuccess);
  EXPECT_EQ(queryInfoKey(app, &subKeys, nullptr), kSuccess);
  closeKey(app);

  // The default value counts once it is set.
  ASSERT_EQ(set(hkcu(), "Software\\App", "", kRegSz, bytesOf(std::string("d", 2))), kSuccess);
  app = open(hkcu(), "Software\\App");
  ASSERT_EQ(queryInfoKey(app, &subKeys, &values), kSuccess);
  // The three values of kStore plus the default one just set.
  EXPECT_EQ(values, 4u);
  closeKey(app);
}

TEST_F(ApiTest, QueryValueForms) {
  Key app = open(hkcu(), "Software\\App");
  std::uint32_t type = 0;
  std::uint32_t size = 0;

  // Existence: all three null.
  EXPECT_EQ(queryValue(app, "Name", nullptr, nullptr, nullptr), kSuccess);
  EXPECT_EQ(queryValue(app, "Nope", nullptr, nullptr, nullptr), kFileNotFound);
  EXPECT_EQ(queryValue(app, "nAME", nullptr, nullptr, nullptr), kSuccess);
  // No default value on this key: both the empty and the null name miss.
  EXPECT_EQ(queryValue(app, "", nullptr, nullptr, nullptr), kFileNotFound);
  EXPECT_EQ(queryValue(app, nullptr, nullptr, nullptr, nullptr), kFileNotFound);

  // Size: type and size, the NUL counted.
  EXPECT_EQ(queryValue(app, "Name", &type, nullptr, &size), kSuccess);
  EXPECT_EQ(type, kRegSz);
  // Five letters of "value" and the closing NUL.
  EXPECT_EQ(size, 6u);

  // Data: exact buffer.
  std::uint8_t buffer[16];
  // The 0xEE fill shows which bytes the query touched: after a six-byte value, buffer[6] must
  // still hold it.
  std::memset(buffer, 0xEE, sizeof buffer);
  size = 6;
  EXPECT_EQ(queryValue(app, "Name", &type, buffer, &size), kSuccess);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(std::memcmp(buffer, "value", 6), 0);
  EXPECT_EQ(buffer[6], 0xEE) << "wrote past the value";

  // Too small: kMoreData, the size needed, nothing written.
  std::memset(buffer, 0xEE, sizeof buffer);
  // One byte short of the six needed.
  size = 5;
  // Cleared so that the kRegSz checked below must come from this failing call, not from the one
  // before.
  type = 0;
  EXPECT_EQ(queryValue(app, "Name", &type, buffer, &size), kMoreData);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(type, kRegSz);
  EXPECT_EQ(buffer[0], 0xEE);

  // A buffer with no size to go with it.
  EXPECT_EQ(queryValue(app, "Name", &type, buffer, nullptr), kInvalidParameter);

  // Zero-length value: a zero-size buffer is enough.
  size = 0;
  // "Empty" is stored as hex(1) with no bytes: a REG_SZ without even a NUL. Its size is therefore
  // 0, not the 1 that an empty C string would take.
  EXPECT_EQ(queryValue(app, "Empty", &type, buffer, &size), kSuccess);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(type, kRegSz);
  closeKey(app);

  Key sub = open(hkcu(), "Software\\App\\Sub");
  size = sizeof buffer;
  EXPECT_EQ(queryValue(sub, nullptr, &type, buffer, &size), kSuccess);
  // Eleven letters and the NUL make 12. The explicit length keeps the NUL in the expected string,
  // which would otherwise end before it.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size), std::string("sub default", 12));
  closeKey(sub);
}

TEST_F(ApiTest, SetValueStoresExactBytesOfAnyType) {
  struct Case {
    const char* name;
    std::uint32_t type;
    std::string bytes;
  };
  // The type is kept as a label and does not shape the bytes: a REG_SZ may have a NUL inside or
  // none at the end, and an unknown type number is stored as given. Rows containing NULs pass a
  // length, because std::string built from a plain literal stops at the first one. The empty name
  // is the default value.
  const Case cases[] = {
      {"Name", kRegDword, std::string("\x01\x02\x03\x04", 4)},  // replaces a REG_SZ
      {"EmbeddedNul", kRegSz, std::string("a\0b\0", 4)},
      {"NoNul", kRegSz, "abc"},
      {"Nothing", kRegBinary, ""},
      {"", kRegExpandSz, std::string("%PATH%\0", 7)},
      {"Odd type", 0x12345678u, "xyz"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(set(hkcu(), "Software\\App", c.name, c.type, bytesOf(c.bytes)), kSuccess) << c.name;
  }
  // Reading starts only after all writes are done, so a write that damaged an earlier value would
  // be noticed.
  for (const Case& c : cases) {
    const Read r = get(hkcu(), "Software\\App", c.name);
    EXPECT_EQ(r.status, kSuccess) << c.name;
    EXPECT_EQ(r.type, c.type) << c.name;
    EXPECT_EQ(text(r), c.bytes) << c.name;
  }
  // A null buffer of size 0 is an empty value.
  Key app = open(hkcu(), "Software\\App", kKeySetValue);
  EXPECT_EQ(setValue(app, "Null", kRegBinary, nullptr, 0), kSuccess);
  // A null buffer that claims one byte is refused, and the size checked at the end shows that the
  // empty value stored just before is still there.
  EXPECT_EQ(setValue(app, "Null", kRegBinary, nullptr, 1), kInvalidParameter);
  closeKey(app);
  EXPECT_EQ(get(hkcu(), "Software\\App", "Null").data.size(), 0u);
}

TEST_F(ApiTest, NamesKeepTheirFirstSpelling) {
  // Value names match with ASCII case folded, so this replaces the data of "Name" instead of
  // adding a second value.
  ASSERT_EQ(set(hkcu(), "Software\\App", "NAME", kRegSz, bytesOf(std::string("new", 4))), kSuccess);
  std::string exported;
  // A query cannot show the stored spelling, since it finds the value under either one; the
  // exported text can.
  ASSERT_EQ(portable::exportKey(hkcu(), "Software\\App", &exported), kSuccess);
  EXPECT_NE(exported.find("\"Name\"=\"new\""), std::string::npos) << exported;
  EXPECT_EQ(exported.find("NAME"), std::string::npos) << exported;
}

TEST_F(ApiTest, WritesNeedAWriteHandle) {
  Key readOnly = open(hkcu(), "Software\\App", kKeyRead);
  const std::uint8_t byte = 1;
  EXPECT_EQ(setValue(readOnly, "x", kRegBinary, &byte, 1), kAccessDenied);
  closeKey(readOnly);
  Key writer = open(hkcu(), "Software\\App", kKeySetValue);
  // The same call that was just denied, so the difference lies in the access the handle was opened
  // with.
  EXPECT_EQ(setValue(writer, "x", kRegBinary, &byte, 1), kSuccess);
  // Reading values needs KEY_QUERY_VALUE, which KEY_SET_VALUE lacks.
  EXPECT_EQ(queryValue(writer, "x", nullptr, nullptr, nullptr), kAccessDenied);
  closeKey(writer);
  // Roots take writes directly.
  EXPECT_EQ(setValue(hkcu(), "atRoot", kRegBinary, &byte, 1), kSuccess);
  EXPECT_EQ(get(hkcu(), "", "atRoot").status, kSuccess);
}

TEST_F(ApiTest, ValueNamesThatCannotBeStoredAreRefused) {
  Key writer = open(hkcu(), "Software\\App", kKeySetValue);
  const std::uint8_t byte = 1;
  // In the store's text a name stands between quotes on one line, which a line feed or carriage
  // return would break.
  EXPECT_EQ(setValue(writer, "line\nbreak", kRegBinary, &byte, 1), kInvalidParameter);
  EXPECT_EQ(setValue(writer, "carriage\rreturn", kRegBinary, &byte, 1), kInvalidParameter);
  // The longest name allowed is 16383 bytes: one more is refused, and exactly that many is
  // accepted. The temporary string lives until the call returns, so its c_str() stays valid for
  // it.
  EXPECT_EQ(setValue(writer, std::string(16384, 'n').c_str(), kRegBinary, &byte, 1), kInvalidParameter);
  EXPECT_EQ(setValue(writer, std::string(16383, 'n').c_str(), kRegBinary, &byte, 1), kSuccess);
  closeKey(writer);
}

TEST_F(ApiTest, HandleToADeletedKeyReportsKeyDeleted) {
  Key sub = open(hkcu(), "Software\\App\\Sub");
  Key app = open(hkcu(), "Software\\App", kKeySetValue);
  const std::string removal = dir_ + "/remove.reg";
  // A minus sign after the bracket deletes the key with everything below it, so one line takes
  // away the keys behind both handles.
  writeFile(removal, "REGEDIT4\n\n[-HKEY_CURRENT_USER\\Software\\App]\n");
  ASSERT_EQ(portable::importFile(removal), kSuccess);

  std::uint32_t count = 0;
  const std::uint8_t byte = 1;
  Key out = nullptr;
  for (Key key : {sub, app}) {
    EXPECT_EQ(queryInfoKey(key, &count, nullptr), kKeyDeleted);
    // app was opened with kKeySetValue alone, which on a live key makes a query fail with
    // kAccessDenied. Here kKeyDeleted comes back, so the deletion is reported ahead of the missing
    // access.
    EXPECT_EQ(queryValue(key, nullptr, nullptr, nullptr, nullptr), kKeyDeleted);
    EXPECT_EQ(openKey(key, "", kKeyRead, &out), kKeyDeleted);
  }
  EXPECT_EQ(setValue(app, "x", kRegBinary, &byte, 1), kKeyDeleted);
  // The handles outlive their key and still have to be closed, which succeeds.
  EXPECT_EQ(closeKey(sub), kSuccess);
  EXPECT_EQ(closeKey(app), kSuccess);
  EXPECT_EQ(openKey(hkcu(), "Software\\App", kKeyRead, &out), kFileNotFound);
}

// Opens below a handle find keys by their whole path: ASCII case folds,
// bytes above 0x7F do not; a key deleted and made again, here or by another
// process, is a new key that the old handle does not reach.
TEST_F(ApiTest, OpensBelowAHandleFollowDeletionAndRecreation) {
  // The two neighbours differ in one byte, C3 89 against C3 A9, the upper and lower case of the
  // same letter. They must stay two separate keys.
  install("REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\App\\Caf\xc3\x89\\Deep]\n\"v\"=\"upper\"\n\n"
          "[HKEY_CURRENT_USER\\Software\\App\\Caf\xc3\xa9]\n");
  Key app = open(hkcu(), "Software\\App", kKeyAllAccess);
  Key out = nullptr;
  // The row with E3 89 guards against folding by setting bit 0x20 on every byte, since 0xC3 + 0x20
  // = 0xE3. Likewise 0x89 + 0x20 = 0xA9 would merge the two neighbours. The last row shows that a
  // key is not found by its final name alone.
  struct Case {
    const char* path;
    Status status;
  } cases[] = {{"CAF\xc3\x89\\deep", kSuccess},     {"caf\xc3\x89\\\\DEEP\\", kSuccess},
               {"caf\xc3\xa9\\Deep", kFileNotFound}, {"Caf\xc3\xa9", kSuccess},
               {"Caf\xe3\x89", kFileNotFound},       {"Caf", kFileNotFound},
               {"Deep", kFileNotFound}};
  for (const Case& c : cases) {
    EXPECT_EQ(openKey(app, c.path, kKeyRead, &out), c.status) << c.path;
    if (c.status == kSuccess) {
      closeKey(out);
    }
  }
  // Held through both deletions below; it must report kKeyDeleted from the first one on.
  Key deep = open(app, "Caf\xc3\x89\\Deep");
  ASSERT_EQ(deleteTree(app, "caf\xc3\x89"), kSuccess);
  EXPECT_EQ(queryValue(deep, "v", nullptr, nullptr, nullptr), kKeyDeleted);
  EXPECT_EQ(openKey(app, "Caf\xc3\x89\\Deep", kKeyRead, &out), kFileNotFound);
  EXPECT_EQ(openKey(app, "Caf\xc3\xa9", kKeyRead, &out), kSuccess) << "its neighbour stays";
  closeKey(out);

  Key made = nullptr;
  std::uint32_t disposition = 0;
  // The parent went with the tree, so this call makes both levels again.
  ASSERT_EQ(createKey(app, "CAF\xc3\x89\\DEEP", kKeyAllAccess, &made, &disposition), kSuccess);
  EXPECT_EQ(disposition, kCreatedNewKey);
  closeKey(made);
  EXPECT_EQ(openKey(app, "caf\xc3\x89\\deep", kKeyRead, &out), kSuccess);
  closeKey(out);
  // The path exists again but has no value "v". Had the old handle reached the new key, the answer
  // would be kFileNotFound.
  EXPECT_EQ(queryValue(deep, "v", nullptr, nullptr, nullptr), kKeyDeleted);

  // Another process deletes it and makes it again with a value: the next
  // open here sees the new key and its value.
  const pid_t child = spawn([] {
    Key parent = nullptr;
    Key again = nullptr;
    if (openKey(hkcu(), "Software\\App", kKeyAllAccess, &parent) != kSuccess ||
        deleteTree(parent, "Caf\xc3\x89") != kSuccess ||
        createKey(parent, "Caf\xc3\x89\\Deep", kKeyAllAccess, &again, nullptr) != kSuccess) {
      return 1;
    }
    const std::vector<std::uint8_t> data = bytesOf("again");
    return setValue(again, "v", kRegSz, data.data(), static_cast<std::uint32_t>(data.size())) == kSuccess
               ? 0
               : 1;
  });
  ASSERT_EQ(waitExit(child), 0);
  EXPECT_EQ(text(get(app, "CAF\xc3\x89\\Deep", "v")), std::string("again"));
  // Now the new key does have "v", so a handle that followed the path would succeed here.
  EXPECT_EQ(queryValue(deep, "v", nullptr, nullptr, nullptr), kKeyDeleted);
  closeKey(deep);
  closeKey(app);
}

TEST_F(ApiTest, HandlesFollowTheirKeyAcrossAWholeReload) {
  Key app = open(hkcu(), "Software\\App");
  Key sub = open(hkcu(), "Software\\App\\Sub");
  // A hand edit that drops Sub and changes a value; seen on the next open.
  writeFile(path_,
            "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\App]\n\"Name\"=\"edited\"\n");
  // Hand edits are noticed within about a second, unlike writes made through the store by another
  // process, which the next open sees without waiting.
  sleep(1);
  Key other = nullptr;
  // This open makes the store look at the file again. app and sub are deliberately not reopened,
  // since the test is about handles held across the reload.
  openKey(hkcu(), "", kKeyRead, &other);
  closeKey(other);
  std::uint8_t buffer[16];
  std::uint32_t size = sizeof buffer;
  EXPECT_EQ(queryValue(app, "Name", nullptr, buffer, &size), kSuccess);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size), std::string("edited", 7));
  EXPECT_EQ(queryValue(sub, nullptr, nullptr, nullptr, nullptr), kKeyDeleted);
  closeKey(app);
  closeKey(sub);
}

TEST_F(ApiTest, GrowSeamMakesTheDataQueryFindMore) {
  // Imitates a value that grows between a caller's size query and its data query: once the size of
  // "Name" has been asked, one byte is added to it.
  portable::testing::setGrowAfterSizeQuery(std::string("Name"));
  Key app = open(hkcu(), "Software\\App");
  std::uint32_t size = 0;
  ASSERT_EQ(queryValue(app, "Name", nullptr, nullptr, &size), kSuccess);
  EXPECT_EQ(size, 6u);
  std::uint8_t buffer[16];
  // size still holds the 6 reported above, and it is size that counts as the room available, not
  // the 16 bytes of buffer. The value now needs 7, so the call fails and puts 7 into size.
  EXPECT_EQ(queryValue(app, "Name", nullptr, buffer, &size), kMoreData);
  EXPECT_EQ(size, 7u);
  // Retrying with the size from the failed call is enough, because a data query does not make the
  // value grow again.
  EXPECT_EQ(queryValue(app, "Name", nullptr, buffer, &size), kSuccess);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size), std::string("value\0X", 7));
  // Other values do not grow.
  EXPECT_EQ(queryValue(app, "Number", nullptr, nullptr, &size), kSuccess);
  // Asked twice, because growth would show only after a first size query.
  EXPECT_EQ(queryValue(app, "Number", nullptr, nullptr, &size), kSuccess);
  EXPECT_EQ(size, 4u);
  closeKey(app);
  // The setting is tied to no handle, so closing app does not end it and it has to be cleared
  // here.
  portable::testing::setGrowAfterSizeQuery(std::nullopt);
  // Memory only: the file and a fresh load know nothing of it.
  EXPECT_EQ(readFile(path_), kStore);
  // Drops what is in memory and loads the file again, where the value still has its six bytes.
  portable::useStore(path_);
  EXPECT_EQ(get(hkcu(), "Software\\App", "Name").data.size(), 6u);
}

}  // namespace
}  // namespace vdz::registry::testing
