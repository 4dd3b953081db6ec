// reg's streamed export on a private store: what it does when the registry
// changes under it part way.
#include <gtest/gtest.h>

#include "registry/scoped_key.h"
#include "tests/registry/store_fixture.h"
#include "tools/reg/cli.h"
#include "tools/reg/scripts.h"

namespace vdz::registry::testing {
namespace {

class ExportTest : public StoreTest {};

// A key deleted after it was opened: the walk fails, it does not end as if
// the export were whole.
TEST_F(ExportTest, AKeyDeletedWhileItIsReadFails) {
  install(
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_CURRENT_USER\\Software\\Gone]\n\"a\"=\"b\"\n\n"
      "[HKEY_CURRENT_USER\\Software\\Gone\\Child]\n\"c\"=dword:00000001\n");
  ScopedKey key;
  ASSERT_EQ(openKey(hkcu(), "Software\\Gone", kKeyRead, key.out()), kSuccess);
  ASSERT_EQ(deleteTree(hkcu(), "Software\\Gone"), kSuccess);
  const std::string out = path_ + ".export";
  reg::ExportFile file(out, true);
  file.create();
  EXPECT_THROW(file.add(key.get(), "HKEY_CURRENT_USER\\Software\\Gone"), reg::Failure);
}

// The same walk on the key still there writes it whole, subkeys and all.
TEST_F(ExportTest, AKeyThatStaysIsWrittenWhole) {
  install(
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_CURRENT_USER\\Software\\Kept]\n\"a\"=\"b\"\n\n"
      "[HKEY_CURRENT_USER\\Software\\Kept\\Child]\n\"c\"=dword:00000001\n");
  ScopedKey key;
  ASSERT_EQ(openKey(hkcu(), "Software\\Kept", kKeyRead, key.out()), kSuccess);
  const std::string out = path_ + ".export";
  reg::ExportFile file(out, false);
  file.create();
  file.add(key.get(), "HKEY_CURRENT_USER\\Software\\Kept");
  file.finish();
  EXPECT_EQ(readFile(out),
            "REGEDIT4\r\n\r\n"
            "[HKEY_CURRENT_USER\\Software\\Kept]\r\n\"a\"=\"b\"\r\n\r\n"
            "[HKEY_CURRENT_USER\\Software\\Kept\\Child]\r\n\"c\"=dword:00000001\r\n\r\n");
}

}  // namespace
}  // namespace vdz::registry::testing
