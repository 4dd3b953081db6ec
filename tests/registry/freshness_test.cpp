// Every call through a handle, however old, sees every write acknowledged
// before it began, by another process or this one; and the answers of the
// calls that write when they fail before reaching the store.
#include <cstdint>
#include <functional>

#include "store_fixture.h"

namespace vdz::registry::testing {
namespace {

class FreshnessTest : public StoreTest {};

std::string valueText(Key key, const char* name, Status* status) {
  char data[64] = {};
  std::uint32_t size = sizeof data;
  *status = queryValue(key, name, nullptr, reinterpret_cast<std::uint8_t*>(data), &size);
  return *status == kSuccess ? std::string(data, size) : std::string();
}

TEST_F(FreshnessTest, EveryCallThroughAnOldHandleSeesAnotherProcessesWrites) {
  install("REGEDIT4\n\n[HKEY_CURRENT_USER\\a]\n\"v\"=\"old\"\n\n[HKEY_CURRENT_USER\\a\\gone]\n\"g\"=\"1\"\n");
  const Key read = open(hkcu(), "a");
  const Key write = open(hkcu(), "a", kKeyAllAccess);
  const Key gone = open(hkcu(), "a\\gone", kKeyAllAccess);
  Status status = kSuccess;
  ASSERT_EQ(valueText(read, "v", &status), std::string("old", 4));

  // Another process adds a value and a key, deletes a value and a key.
  ASSERT_EQ(waitExit(spawn([&] {
              Key made = nullptr;
              int failures = set(hkcu(), "a", "added", kRegSz, bytesOf(std::string("new", 4))) != kSuccess;
              failures += createKey(hkcu(), "a\\made", kKeyRead, &made, nullptr) != kSuccess;
              failures += closeKey(made) != kSuccess;
              failures += deleteTree(hkcu(), "a\\gone") != kSuccess;
              Key a = nullptr;
              failures += openKey(hkcu(), "a", kKeySetValue, &a) != kSuccess;
              failures += deleteValue(a, "v") != kSuccess;
              return failures;
            })),
            0);

  // No open in between: the handles opened before answer from the file as it is now.
  EXPECT_EQ(valueText(read, "added", &status), std::string("new", 4));
  EXPECT_EQ(status, kSuccess);
  EXPECT_EQ(queryValue(read, "v", nullptr, nullptr, nullptr), kFileNotFound);
  std::uint32_t subKeys = 0;
  std::uint32_t values = 0;
  EXPECT_EQ(queryInfoKey(read, &subKeys, &values), kSuccess);
  EXPECT_EQ(subKeys, 1u);
  EXPECT_EQ(values, 1u);
  char name[32];
  std::uint32_t length = sizeof name;
  EXPECT_EQ(enumKey(read, 0, name, &length), kSuccess);
  EXPECT_EQ(std::string(name, length), "made");
  length = sizeof name;
  EXPECT_EQ(enumValue(read, 0, name, &length, nullptr, nullptr, nullptr), kSuccess);
  EXPECT_EQ(std::string(name, length), "added");

  // The writes through old handles see it too.
  const std::vector<std::uint8_t> one = bytesOf(std::string("1", 2));
  struct Case {
    const char* what;
    Status status;
    Status expected;
  };
  const Case cases[] = {
      {"query of a deleted key's value", queryValue(gone, "g", nullptr, nullptr, nullptr), kKeyDeleted},
      {"set in a deleted key", setValue(gone, "g", kRegSz, one.data(), 2), kKeyDeleted},
      {"delete in a deleted key", deleteValue(gone, "g"), kKeyDeleted},
      {"delete of a value deleted elsewhere", deleteValue(write, "v"), kFileNotFound},
      {"delete of a key made elsewhere", deleteKey(write, "made"), kSuccess},
      {"set beside a value added elsewhere", setValue(write, "w", kRegSz, one.data(), 2), kSuccess},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.status, c.expected) << c.what;
  }
  EXPECT_EQ(queryInfoKey(read, &subKeys, &values), kSuccess);
  EXPECT_EQ(subKeys, 0u);
  EXPECT_EQ(values, 2u);
  closeKey(read);
  closeKey(write);
  closeKey(gone);
}

// Windows' answers: an empty name, as a null one, empties a key and keeps it
// (a root stays refused); deleting with no name is a wrong argument.
TEST_F(FreshnessTest, DeletionsNamingNothing) {
  const std::string file = "REGEDIT4\n\n[HKEY_CURRENT_USER\\a]\n\"v\"=\"x\"\n\n[HKEY_CURRENT_USER\\a\\b]\n";
  for (const char* empty : {"", static_cast<const char*>(nullptr)}) {
    install(file);
    const Key a = open(hkcu(), "a", kKeyAllAccess);
    EXPECT_EQ(deleteTree(a, empty), kSuccess);
    std::uint32_t subKeys = 1;
    std::uint32_t values = 1;
    EXPECT_EQ(queryInfoKey(a, &subKeys, &values), kSuccess) << "the key was kept";
    EXPECT_EQ(subKeys + values, 0u);
    closeKey(a);
    EXPECT_EQ(readFile(path_).find("[-HKEY_CURRENT_USER\\a]"), std::string::npos);
  }
  install(file);
  const Key a = open(hkcu(), "a\\b", kKeyAllAccess);
  EXPECT_EQ(deleteKey(a, nullptr), kInvalidParameter);
  EXPECT_EQ(deleteKey(nullptr, nullptr), kInvalidParameter);
  EXPECT_EQ(queryInfoKey(a, nullptr, nullptr), kSuccess) << "nothing was deleted";
  EXPECT_EQ(readFile(path_), file);
  closeKey(a);
}

// A write that fails on its arguments or its handle leaves no reason behind
// from an earlier failure, so a tool does not report the wrong cause.
TEST_F(FreshnessTest, FailuresOnArgumentsOrHandlesLeaveNoWriteFailure) {
  const std::string blocked = dir_ + "/plain-file";
  writeFile(blocked, "");
  const auto failWithAReason = [&] {
    portable::useStore(blocked + "/registry.reg");
    EXPECT_NE(set(hkcu(), "", "v", kRegSz, bytesOf(std::string("1", 2))), kSuccess);
    EXPECT_NE(portable::lastWriteFailure(), "");
  };
  const Key closed = reinterpret_cast<Key>(std::uintptr_t{0x12345});
  const std::uint8_t byte = 1;
  const std::string script = dir_ + "/missing.reg";
  struct Case {
    const char* what;
    std::function<Status()> call;
    Status expected;
  };
  const Case cases[] = {
      {"setValue, null data with a size", [&] { return setValue(hkcu(), "v", kRegBinary, nullptr, 1); },
       kInvalidParameter},
      {"setValue, bad handle", [&] { return setValue(closed, "v", kRegBinary, &byte, 1); }, kInvalidHandle},
      {"createKey, no result", [&] { return createKey(hkcu(), "k", kKeyRead, nullptr, nullptr); },
       kInvalidParameter},
      {"createKey, null parent",
       [&] {
         Key key = nullptr;
         return createKey(nullptr, "k", kKeyRead, &key, nullptr);
       },
       kInvalidHandle},
      {"deleteKey, no name", [&] { return deleteKey(hkcu(), nullptr); }, kInvalidParameter},
      {"deleteTree, null key", [&] { return deleteTree(nullptr, "k"); }, kInvalidHandle},
      {"deleteValue, bad handle", [&] { return deleteValue(closed, "v"); }, kInvalidHandle},
      {"importFile, no such file", [&] { return portable::importFile(script); }, kFileNotFound},
  };
  for (const Case& c : cases) {
    failWithAReason();
    EXPECT_EQ(c.call(), c.expected) << c.what;
    EXPECT_EQ(portable::lastWriteFailure(), "") << c.what;
  }
}

}  // namespace
}  // namespace vdz::registry::testing
