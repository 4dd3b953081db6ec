// Creation and deletion as the store keeps them: what a reload or a rewrite
// of the file gives back, and the HKEY_CLASSES_ROOT / HKEY_CURRENT_CONFIG
// views in .reg files.
#include <cstdio>

#include "store_fixture.h"

namespace vdz::registry::testing {
namespace {

Key root(std::uint32_t value) { return rootKey(static_cast<std::int32_t>(value)); }

// Every key and value under a key, through the enumeration calls: one line
// each, "path" or "path|name=type:hex".
void dump(Key key, const std::string& path, std::string* out) {
  *out += path + "\n";
  for (std::uint32_t i = 0;; ++i) {
    char name[300];
    std::uint32_t length = sizeof name;
    std::uint32_t type = 0;
    std::uint8_t data[256];
    std::uint32_t size = sizeof data;
    const Status st = enumValue(key, i, name, &length, &type, data, &size);
    if (st == kNoMoreItems) {
      break;
    }
    ASSERT_EQ(st, kSuccess) << path;
    *out += path + "|" + std::string(name, length) + "=" + std::to_string(type) + ":";
    for (std::uint32_t b = 0; b < size; ++b) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%02x", data[b]);
      *out += hex;
    }
    *out += "\n";
  }
  for (std::uint32_t i = 0;; ++i) {
    char name[300];
    std::uint32_t length = sizeof name;
    const Status st = enumKey(key, i, name, &length);
    if (st == kNoMoreItems) {
      break;
    }
    ASSERT_EQ(st, kSuccess) << path;
    Key child = nullptr;
    ASSERT_EQ(openKey(key, name, kKeyRead, &child), kSuccess) << path << "\\" << name;
    dump(child, path + "\\" + name, out);
    closeKey(child);
  }
}

std::string dumpAll() {
  std::string out;
  dump(root(kCurrentUser), "HKCU", &out);
  dump(root(kLocalMachine), "HKLM", &out);
  return out;
}

Key create(Key parent, const char* sub, std::uint32_t* disposition = nullptr) {
  Key key = nullptr;
  EXPECT_EQ(createKey(parent, sub, kKeyAllAccess, &key, disposition), kSuccess) << sub;
  return key;
}

void setText(Key key, const char* name, const std::string& text) {
  const std::string data = text + '\0';
  EXPECT_EQ(setValue(key, name, kRegSz, reinterpret_cast<const std::uint8_t*>(data.data()),
                     static_cast<std::uint32_t>(data.size())),
            kSuccess);
}

class ServicesTest : public StoreTest {};

// Each edit, read back live, after a reload of the appended file, and after a
// reload of the file rewritten whole.
TEST_F(ServicesTest, CreatesAndDeletesSurviveAReloadAndARewrite) {
  for (const std::uint64_t threshold : {std::uint64_t{64} * 1024, std::uint64_t{1}}) {
    SCOPED_TRACE("compaction threshold " + std::to_string(threshold));
    install("REGEDIT4\n\n[HKEY_CURRENT_USER\\Old]\n\"kept\"=\"k\"\n\"gone\"=\"g\"\n"
            "[HKEY_CURRENT_USER\\Old\\Leaf]\n[HKEY_CURRENT_USER\\Old\\Tree\\A\\B]\n\"v\"=dword:1\n"
            "[HKEY_CURRENT_USER\\Emptied\\X]\n[HKEY_CURRENT_USER\\Emptied]\n\"v\"=\"e\"\n");
    portable::testing::setCompactionThreshold(threshold);
    std::uint32_t disposition = 0;
    Key made = create(root(kCurrentUser), "New\\With\\Parents", &disposition);
    EXPECT_EQ(disposition, kCreatedNewKey);
    setText(made, "v", "made");
    closeKey(made);
    Key again = create(root(kCurrentUser), "NEW\\with", &disposition);
    EXPECT_EQ(disposition, kOpenedExistingKey);
    closeKey(again);
    Key old = create(root(kCurrentUser), "Old");
    EXPECT_EQ(deleteValue(old, "GONE"), kSuccess);
    EXPECT_EQ(deleteKey(old, "Leaf"), kSuccess);
    EXPECT_EQ(deleteKey(old, "Tree"), kAccessDenied);
    EXPECT_EQ(deleteTree(old, "Tree"), kSuccess);
    closeKey(old);
    Key emptied = create(root(kCurrentUser), "Emptied");
    EXPECT_EQ(deleteTree(emptied, nullptr), kSuccess);
    closeKey(emptied);
    closeKey(create(root(kClassesRoot), ".vdz\\shell"));

    const std::string live = dumpAll();
    EXPECT_NE(live.find("HKCU\\New\\With\\Parents|v=1:6d61646500\n"), std::string::npos) << live;
    EXPECT_NE(live.find("HKCU\\Old|kept="), std::string::npos) << live;
    EXPECT_EQ(live.find("HKCU\\Old|gone="), std::string::npos) << live;
    EXPECT_EQ(live.find("HKCU\\Old\\"), std::string::npos) << live;
    EXPECT_NE(live.find("HKCU\\Emptied\n"), std::string::npos) << live;
    EXPECT_EQ(live.find("HKCU\\Emptied|"), std::string::npos) << live;
    EXPECT_EQ(live.find("HKCU\\Emptied\\"), std::string::npos) << live;
    EXPECT_NE(live.find("HKLM\\Software\\Classes\\.vdz\\shell\n"), std::string::npos) << live;

    portable::useStore(path_);
    EXPECT_EQ(dumpAll(), live);
    // A rewrite leaves out the deleted key's own section; appends keep it.
    const bool rewritten = readFile(path_).find("\n[HKEY_CURRENT_USER\\Old\\Leaf]\n") == std::string::npos;
    EXPECT_EQ(rewritten, threshold == 1);
  }
}

// Roots are never deleted: a root without subkeys is refused as one with
// them, and deleteTree naming a root refuses before emptying anything.
TEST_F(ServicesTest, RootsAreNeverDeleted) {
  install("REGEDIT4\n\n[HKEY_CURRENT_USER\\a]\n\"v\"=\"x\"\n");
  EXPECT_EQ(deleteKey(root(kUsers), ""), kAccessDenied);
  EXPECT_EQ(deleteKey(root(kCurrentUser), nullptr), kInvalidParameter);  // no name is no key
  EXPECT_EQ(deleteTree(root(kCurrentUser), ""), kAccessDenied);
  EXPECT_EQ(deleteTree(root(kCurrentConfig), ""), kAccessDenied);
  EXPECT_EQ(text(get(root(kCurrentUser), "a", "v")), std::string("x", 2));
  EXPECT_EQ(readFile(path_), "REGEDIT4\n\n[HKEY_CURRENT_USER\\a]\n\"v\"=\"x\"\n");
  // Emptying one (no subkey named) is allowed, as on Windows.
  EXPECT_EQ(deleteTree(root(kCurrentUser), nullptr), kSuccess);
  std::uint32_t subKeys = 1;
  EXPECT_EQ(queryInfoKey(root(kCurrentUser), &subKeys, nullptr), kSuccess);
  EXPECT_EQ(subKeys, 0u);
}

// A .reg file's HKEY_CLASSES_ROOT and HKEY_CURRENT_CONFIG sections land
// under HKEY_LOCAL_MACHINE, loaded whole or imported live, even after a
// removal that took the view's key.
TEST_F(ServicesTest, ViewRootsInRegFilesLandUnderLocalMachine) {
  const std::string views =
      "[HKEY_CLASSES_ROOT\\.txt]\n@=\"txtfile\"\n"
      "[HKEY_CURRENT_CONFIG\\Display]\n\"dpi\"=dword:00000060\n";
  const std::string file =
      "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Classes\\gone]\n"
      "[-HKEY_LOCAL_MACHINE\\Software]\n[-HKEY_LOCAL_MACHINE\\System]\n" + views;
  const auto check = [&](const std::string& when) {
    EXPECT_EQ(text(get(root(kLocalMachine), "Software\\Classes\\.txt", "")), std::string("txtfile", 8)) << when;
    EXPECT_EQ(text(get(root(kClassesRoot), ".TXT", "")), std::string("txtfile", 8)) << when;
    EXPECT_EQ(get(root(kLocalMachine),
                  "System\\CurrentControlSet\\Hardware Profiles\\Current\\Display", "dpi").status,
              kSuccess) << when;
    EXPECT_EQ(get(root(kCurrentConfig), "Display", "dpi").status, kSuccess) << when;
    Key gone = nullptr;
    EXPECT_EQ(openKey(root(kClassesRoot), "gone", kKeyRead, &gone), kFileNotFound) << when;
    // The view's key is never deleted by the calls, as a root is not.
    EXPECT_EQ(deleteTree(root(kLocalMachine), "Software\\Classes"), kAccessDenied) << when;
    EXPECT_EQ(deleteKey(root(kClassesRoot), ""), kAccessDenied) << when;
  };
  install(file);
  check("loaded");
  const std::string importPath = dir_ + "/import.reg";
  writeFile(importPath, file);
  install("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Classes\\gone]\n");
  ASSERT_EQ(portable::importFile(importPath), kSuccess);
  check("imported live");
  portable::useStore(path_);
  check("imported and reloaded");
}

}  // namespace
}  // namespace vdz::registry::testing
