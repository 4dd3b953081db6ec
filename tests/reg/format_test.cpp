// reg query's value lines, byte for byte, for every type and the switches
// that change them (/se, /z): the line is built in place, so each case checks
// both what it holds and that it ends where it should.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/reg/format.h"

namespace vdz::reg {
namespace {

using namespace std::string_literals;

struct LineCase {
  const char* what;
  std::string name;  // the registry's text
  std::uint32_t type;
  std::string data;  // the bytes as stored
  std::string separator;
  bool typeNumbers;
  std::string line;  // without the line break
};

Value valueOf(const LineCase& c) { return Value{c.name, c.type, c.data}; }

const std::vector<LineCase>& lineCases() {
  static const std::vector<LineCase> cases = {
      {"text", "Text", 1, "Hello\0"s, "\\0", false, "    Text    REG_SZ    Hello"},
      {"empty text", "Empty", 1, "\0"s, "\\0", false, "    Empty    REG_SZ    "},
      {"no bytes", "Empty", 1, "", "\\0", false, "    Empty    REG_SZ    "},
      {"text without its NUL", "T", 1, "AB", "\\0", false, "    T    REG_SZ    AB"},
      {"text up to its first NUL", "T", 1, "A\0B\0"s, "\\0", false, "    T    REG_SZ    A"},
      {"a NUL inside the text", "T", 1, "A\xC0\x80" "B\0"s, "\\0", false, "    T    REG_SZ    A\0B"s},
      {"the default value", "", 1, "d\0"s, "\\0", false, "    (Default)    REG_SZ    d"},
      {"expand, unexpanded", "E", 2, "%HOME%/x\0"s, "\\0", false, "    E    REG_EXPAND_SZ    %HOME%/x"},
      {"multi", "M", 7, "a\0b\0\0"s, "\\0", false, "    M    REG_MULTI_SZ    a\\0b"},
      {"multi with /se", "M", 7, "a\0bc\0d\0\0"s, ",", false, "    M    REG_MULTI_SZ    a,bc,d"},
      {"multi ends at an empty string", "M", 7, "a\0\0b\0\0"s, "\\0", false, "    M    REG_MULTI_SZ    a"},
      {"multi of nothing", "M", 7, "\0\0"s, "\\0", false, "    M    REG_MULTI_SZ    "},
      {"multi of no bytes", "M", 7, "", "\\0", false, "    M    REG_MULTI_SZ    "},
      {"multi without its NULs", "M", 7, "ab", "#", false, "    M    REG_MULTI_SZ    ab"},
      {"multi, not ASCII", "M", 7, "\xC3\xA4\0\xED\xA0\xBD\xED\xB8\x80\0\0"s, "|", false,
       "    M    REG_MULTI_SZ    \xC3\xA4|\xF0\x9F\x98\x80"},
      {"dword 0", "D", 4, "\0\0\0\0"s, "\\0", false, "    D    REG_DWORD    0x0"},
      {"dword", "D", 4, "\x2a\0\0\0"s, "\\0", false, "    D    REG_DWORD    0x2a"},
      {"dword, high bit", "D", 4, "\0\0\0\x80"s, "\\0", false, "    D    REG_DWORD    0x80000000"},
      {"dword, all bits", "D", 4, "\xff\xff\xff\xff", "\\0", false, "    D    REG_DWORD    0xffffffff"},
      {"dword too short", "D", 4, "\x01\x02", "\\0", false, "    D    REG_DWORD    0102"},
      {"dword too long", "D", 4, "\x01\x02\x03\x04\x05", "\\0", false, "    D    REG_DWORD    0102030405"},
      {"big endian, not swapped", "B", 5, "\x01\0\0\0"s, "\\0", false, "    B    REG_DWORD_BIG_ENDIAN    0x1"},
      {"big endian too short", "B", 5, "\x01", "\\0", false, "    B    REG_DWORD_BIG_ENDIAN    01"},
      {"qword", "Q", 11, "\x01\0\0\0\0\0\0\0"s, "\\0", false, "    Q    REG_QWORD    0x1"},
      {"qword, every digit", "Q", 11, "\xef\xcd\xab\x89\x67\x45\x23\x01", "\\0", false,
       "    Q    REG_QWORD    0x123456789abcdef"},
      {"qword, all bits", "Q", 11, "\xff\xff\xff\xff\xff\xff\xff\xff", "\\0", false,
       "    Q    REG_QWORD    0xffffffffffffffff"},
      {"qword too short", "Q", 11, "\x01\x02\x03\x04", "\\0", false, "    Q    REG_QWORD    01020304"},
      {"binary", "Bytes", 3, "\x00\x7f\x80\xff"s, "\\0", false, "    Bytes    REG_BINARY    007F80FF"},
      {"binary, empty", "Bytes", 3, "", "\\0", false, "    Bytes    REG_BINARY    "},
      {"none", "N", 0, "", "\\0", false, "    N    REG_NONE    "},
      {"none with bytes", "N", 0, "\xde\xad\xbe\xef", "\\0", false, "    N    REG_NONE    DEADBEEF"},
      {"link", "L", 6, "A\0"s, "\\0", false, "    L    REG_LINK    4100"},
      {"a type without a name", "O", 0x12345, "\x01\x02\x03", "\\0", false, "    O    REG_0x12345    010203"},
      {"types 8 to 10", "R", 8, "\x0a\x0b", "\\0", false, "    R    REG_0x8    0A0B"},
      {"the highest type", "H", 0xffffffff, "", "\\0", false, "    H    REG_0xffffffff    "},
      {"/z", "T", 1, "x\0"s, "\\0", true, "    T    REG_SZ (1)    x"},
      {"/z, qword", "Q", 11, "\x01\0\0\0\0\0\0\0"s, "\\0", true, "    Q    REG_QWORD (11)    0x1"},
      {"/z, the highest type", "H", 0xffffffff, "\x01", "\\0", true,
       "    H    REG_0xffffffff (4294967295)    01"},
      {"/z, no type", "N", 0, "", "\\0", true, "    N    REG_NONE (0)    "},
      {"a name not ASCII", "\xC3\x9cn\xC3\xAF", 1, "d\xC3\xA4t\xC3\xA4 \xE2\x9C\x93\0"s, "\\0", false,
       "    \xC3\x9cn\xC3\xAF    REG_SZ    d\xC3\xA4t\xC3\xA4 \xE2\x9C\x93"},
  };
  return cases;
}

TEST(ValueLineTest, EachTypeAsRegShowsIt) {
  for (const LineCase& c : lineCases()) {
    EXPECT_EQ(valueLine(valueOf(c), c.separator, c.typeNumbers), c.line) << c.what;
  }
}

// Appended after what out holds, that kept, the line break last; the data
// column alone is the line's tail.
TEST(ValueLineTest, AppendedAfterWhatIsThere) {
  for (const LineCase& c : lineCases()) {
    std::string out = "before\n";
    appendValueLine(&out, viewOf(valueOf(c)), c.separator, c.typeNumbers);
    EXPECT_EQ(out, "before\n" + c.line + "\n") << c.what;
    const std::string data = displayData(valueOf(c), c.separator);
    EXPECT_EQ(c.line.substr(c.line.size() - data.size()), data) << c.what;
  }
}

// Long data: every byte's pair, and a long list with a long separator.
TEST(ValueLineTest, LongDataWhole) {
  std::string bytes;
  std::string pairs;
  for (int i = 0; i < 3 * 256; ++i) {
    bytes.push_back(static_cast<char>(i));
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02X", i & 0xFF);
    pairs += pair;
  }
  EXPECT_EQ(displayData(Value{"B", 3, bytes}), pairs);
  std::string list;
  std::string shown;
  for (int i = 0; i < 500; ++i) {
    list += "x"s + '\0';
    shown += i == 0 ? "x" : "\\0x";
  }
  EXPECT_EQ(displayData(Value{"M", 7, list + '\0'}), shown);
}

// Text is shown as it is while ASCII and converted from the first byte that
// is not, wherever that byte falls in a name or data of any length.
TEST(ValueLineTest, TextNotAsciiAtAnyPlace) {
  const std::string kTwoBytes = "\xC3\xA9";                         // é, the same in both
  const std::string kNul = "\xC0\x80";                              // NUL in the registry's text
  const std::string kAstral = "\xED\xA0\xBD\xED\xB8\x80";           // U+1F600 as two surrogates
  const std::string kAstralUtf8 = "\xF0\x9F\x98\x80";
  for (std::size_t length = 1; length <= 20; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      const std::string head(at, 'a');
      const std::string tail(length - at - 1, 'b');
      for (const auto& [stored, shown] : {std::pair{kTwoBytes, kTwoBytes}, std::pair{kNul, "\0"s},
                                          std::pair{kAstral, kAstralUtf8}}) {
        const std::string text = head + stored + tail;
        const std::string utf8 = head + shown + tail;
        EXPECT_EQ(valueLine(Value{text, 1, text + '\0'}), "    " + utf8 + "    REG_SZ    " + utf8)
            << length << " " << at;
      }
    }
  }
}

// Text the registry should not hold (not its UTF-8) is shown raw.
TEST(ValueLineTest, TextThatDoesNotConvertShowsRaw) {
  EXPECT_EQ(valueLine(Value{"N\xFF", 1, "d\xED\xA0\xBD\0"s}), "    N\xFF    REG_SZ    d\xED\xA0\xBD");
}

}  // namespace
}  // namespace vdz::reg
