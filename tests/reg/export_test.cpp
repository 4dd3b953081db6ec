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

// The walks start from buffers most names and data fit: a longer value
// name, larger data and a key name of more bytes than characters are read
// whole, in order, all the same.
TEST_F(ExportTest, NamesAndDataPastTheFirstBuffersAreReadWhole) {
  install(
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_CURRENT_USER\\Software\\Wide]\n\"a\"=\"first\"\n");
  std::string euros;
  for (int i = 0; i < 120; ++i) {
    euros += "\xe2\x82\xac";  // 360 bytes, 120 characters
  }
  const std::string longName(1000, 'n');
  std::vector<std::uint8_t> big(70000);
  for (std::size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<std::uint8_t>(i * 7);
  }
  ASSERT_EQ(set(hkcu(), "Software\\Wide", longName.c_str(), kRegBinary, big), kSuccess);
  ASSERT_EQ(set(hkcu(), "Software\\Wide", "z", kRegSz, bytesOf(std::string("last", 5))), kSuccess);
  ScopedKey made;
  ASSERT_EQ(createKey(hkcu(), ("Software\\Wide\\" + euros).c_str(), kKeyWrite, made.out(), nullptr), kSuccess);

  ScopedKey key;
  ASSERT_EQ(openKey(hkcu(), "Software\\Wide", kKeyRead, key.out()), kSuccess);
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> seen;
  reg::ValueReader reader;
  reader.forEach(key.get(), [&seen](const reg::ValueView& v) {
    seen.emplace_back(std::string(v.name), std::vector<std::uint8_t>(v.data, v.data + v.size));
  });
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].first, "a");
  EXPECT_EQ(seen[1].first, longName);
  EXPECT_EQ(seen[1].second, big);
  EXPECT_EQ(seen[2].first, "z");
  EXPECT_EQ(seen[2].second, bytesOf(std::string("last", 5)));
  EXPECT_EQ(reg::readSubkeyNames(key.get()), std::vector<std::string>{euros});
}

}  // namespace
}  // namespace vdz::registry::testing
