// ExpandEnvironmentStringsA and lstrlenA.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "registry/registry.h"

namespace vdz::registry {
namespace {

// One row of the expansion table; the expected return value is derived from expected.
struct Expansion {
  const char* source;
  std::string expected;
};

TEST(EnvironmentTest, ExpandsDefinedReferencesOnly) {
  setenv("VDZ_A", "alpha", 1);
  setenv("VDZ_EMPTY", "", 1);
  unsetenv("VDZ_NOPE");
  // Each '%' pairs with the next one, and an unknown pair is kept and passed over whole. In
  // "a%%VDZ_A%" the pair is "%%", so "VDZ_A%" is left with a single sign and stays text; in "50%
  // of %VDZ_A%" the pair encloses " of ".
  const Expansion cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"%VDZ_A%", "alpha"},
      {"x%VDZ_A%y%VDZ_A%z", "xalphayalphaz"},
      {"%vdz_a%", "alpha"},  // names compare without regard to case, as on Windows
      {"%VDZ_EMPTY%|", "|"},
      {"%VDZ_NOPE%", "%VDZ_NOPE%"},
      {"%VDZ_NOPE%VDZ_A%", "%VDZ_NOPE%VDZ_A%"},  // scanning goes on after the kept reference
      {"100%", "100%"},
      {"%%", "%%"},
      {"a%%VDZ_A%", "a%%VDZ_A%"},
      {"%A=B%", "%A=B%"},
      {"50% of %VDZ_A%", "50% of %VDZ_A%"},
  };
  for (const Expansion& c : cases) {
    char buffer[64];
    const std::uint32_t needed = expandEnvironmentStrings(c.source, buffer, sizeof buffer);
    // The result counts the terminating NUL, so "alpha" needs 6.
    EXPECT_EQ(needed, c.expected.size() + 1) << c.source;
    EXPECT_EQ(std::string(buffer), c.expected) << c.source;
  }
}

TEST(EnvironmentTest, ReportsTheSizeNeededAndStaysInBounds) {
  setenv("VDZ_LONG", std::string(300, 'L').c_str(), 1);
  const char* source = "<%VDZ_LONG%>";
  // '<', 300 letters, '>' and the NUL make 303.
  EXPECT_EQ(expandEnvironmentStrings(source, nullptr, 0), 303u);
  EXPECT_EQ(expandEnvironmentStrings(source, nullptr, 1000), 303u);
  char buffer[400];
  // 302 is short by one byte. Bytes from size onward must stay '#'; what a short buffer holds
  // before that is left open.
  for (std::uint32_t size : {0u, 1u, 302u}) {
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(expandEnvironmentStrings(source, buffer, size), 303u) << size;
    for (std::size_t i = size; i < sizeof buffer; ++i) {
      ASSERT_EQ(buffer[i], '#') << "wrote past " << size;
    }
  }
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(expandEnvironmentStrings(source, buffer, 303), 303u);
  EXPECT_EQ(std::strlen(buffer), 302u);
  EXPECT_EQ(buffer[303], '#');
  EXPECT_EQ(expandEnvironmentStrings(nullptr, buffer, sizeof buffer), 0u);
}

TEST(EnvironmentTest, StringLength) {
  EXPECT_EQ(stringLength(nullptr), 0);
  EXPECT_EQ(stringLength(""), 0);
  EXPECT_EQ(stringLength("abc"), 3);
  // Bytes are counted, not characters, up to the first NUL: one two-byte letter gives 2.
  EXPECT_EQ(stringLength("\xc3\xa4\0hidden"), 2);
}

}  // namespace
}  // namespace vdz::registry
