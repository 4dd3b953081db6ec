// The registry's text is Java's modified UTF-8; .reg files hold standard
// UTF-8 or UTF-16LE. Supplementary characters, NULs and unpaired surrogates
// must cross that boundary exactly, or be refused.
#include "registry/portable/text.h"
#include "store_fixture.h"

namespace vdz::registry::testing {
namespace {

// U+1F600 and U+1D11E as standard UTF-8 and as modified UTF-8 (surrogates).
const std::string kGrin = "\xf0\x9f\x98\x80";
// Each astral character is one 4-byte sequence here. The M constants below spell the same
// character as two 3-byte surrogates: 0x1D11E less 0x10000 is 0xD11E, which splits into D834 (ed
// a0 b4) and DD1E (ed b4 9e).
const std::string kClef = "\xf0\x9d\x84\x9e";
const std::string kGrinM = "\xed\xa0\xbd\xed\xb8\x80";
const std::string kClefM = "\xed\xa0\xb4\xed\xb4\x9e";
const std::string kKeyM = "Software\\" + kGrinM + "Key";

// String data carries its terminating NUL, so expected values need it too. The counted constructor
// is needed because appending the literal "\0" would add nothing.
std::string sz(const std::string& text) { return text + std::string(1, '\0'); }

bool isValidUtf8File(const std::string& bytes) {
  return portable::isValidUtf8(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

class UnicodeTest : public StoreTest {
 protected:
  // Expects one of the astral fixtures to be installed already. Key name, value name, default
  // value and data each hold a surrogate pair, so a slip in converting any of them shows; the
  // label says which load failed.
  void expectAstral(const std::string& when) {
    const Read astral = get(hkcu(), kKeyM.c_str(), ("Name" + kClefM).c_str());
    EXPECT_EQ(astral.status, kSuccess) << when;
    EXPECT_EQ(text(astral), sz("a" + kGrinM + "b" + kClefM + "cdefgh")) << when;
    EXPECT_EQ(text(get(hkcu(), kKeyM.c_str(), "")), sz(kGrinM)) << when;
    // ASCII letters fold, the rest compares exactly.
    EXPECT_EQ(text(get(hkcu(), ("SOFTWARE\\" + kGrinM + "KEY\\sub" + kClefM).c_str(), "plain")), sz("x")) << when;
  }

  // A failed query is recorded as a test failure and the count stays 0.
  std::uint32_t valueCount(const std::string& sub) {
    Key key = open(hkcu(), sub.c_str());
    std::uint32_t values = 0;
    EXPECT_EQ(queryInfoKey(key, nullptr, &values), kSuccess);
    closeKey(key);
    return values;
  }
};

TEST_F(UnicodeTest, SupplementaryCharactersReadFromUtf8AndUtf16Files) {
  for (const char* file : {"astral_utf8.reg", "astral_utf16.reg"}) {
    EXPECT_EQ(portable::checkFile(fixture(file)), std::nullopt) << file;
    // An empty note means that no fallback encoding was needed to read the file.
    EXPECT_EQ(portable::readingNote(fixture(file)), "") << file;
    install(readFile(fixture(file)));
    expectAstral(std::string("loaded ") + file);
  }
  // regedit's hex(2) is UTF-16 under the 5.00 header.
  EXPECT_EQ(text(get(hkcu(), (kKeyM + "\\Sub" + kClefM).c_str(), "Expand")), sz("x" + kGrinM + "%P%"));
}

// The fixture spells the name with a 4-byte clef and the caller passes the 6-byte form. Were they
// compared unconverted, the write would add a second entry beside the first.
TEST_F(UnicodeTest, OneNameIsOneEntryHoweverItArrived) {
  install(readFile(fixture("astral_utf8.reg")));
  const std::string name = "Name" + kClefM;  // as Java hands it over
  ASSERT_EQ(set(hkcu(), kKeyM.c_str(), name.c_str(), kRegSz, bytesOf(sz("new " + kGrinM))), kSuccess);
  // The two are the default value and the clef one, so the write replaced an entry.
  EXPECT_EQ(valueCount(kKeyM), 2u);
  const std::string file = readFile(path_);
  EXPECT_NE(file.find("\"Name" + kClef + "\"=\"new " + kGrin + "\""), std::string::npos) << file;
  // Both test characters have a high surrogate starting with ed a0, a pair of bytes that standard
  // UTF-8 never contains.
  EXPECT_EQ(file.find("\xed\xa0"), std::string::npos) << "modified UTF-8 leaked into the file";
  portable::useStore(path_);
  EXPECT_EQ(valueCount(kKeyM), 2u);
  EXPECT_EQ(text(get(hkcu(), kKeyM.c_str(), name.c_str())), sz("new " + kGrinM));
}

TEST_F(UnicodeTest, TextNoQuotedStringHoldsReadsBackExact) {
  struct Case {
    const char* name;
    std::string data;
  };
  // The first three hold text with no plain quoted form; the pair is the control that does have
  // one. The first literal is split before b because b is a hex digit and would otherwise join the
  // \x80 escape.
  const std::vector<Case> cases = {
      {"java nul", sz("a\xc0\x80" "b")},
      {"lone high", sz("x\xed\xa0\xbd")},
      {"lone low", sz("\xed\xb8\x80y")},
      {"pair", sz(kGrinM)},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(set(hkcu(), "", c.name, kRegSz, bytesOf(c.data)), kSuccess) << c.name;
  }
  // Run twice, since single writes and a whole export both have to preserve the data.
  const auto check = [&](const std::string& when) {
    for (const Case& c : cases) {
      EXPECT_EQ(text(get(hkcu(), "", c.name)), c.data) << when << " " << c.name;
    }
  };
  const std::string file = readFile(path_);
  EXPECT_TRUE(isValidUtf8File(file)) << file;
  EXPECT_NE(file.find("\"pair\"=\"" + kGrin + "\""), std::string::npos) << file;
  portable::useStore(path_);
  check("appended");
  std::string whole;
  ASSERT_EQ(portable::exportKey(hkcu(), "", &whole), kSuccess);
  install(whole);
  check("exported");
}

TEST_F(UnicodeTest, NamesNoRegFileCanHoldAreRefused) {
  // Gives the store some content, so the comparison at the end shows that refused writes left real
  // data alone.
  ASSERT_EQ(set(hkcu(), "", "kept", kRegSz, bytesOf(sz("1"))), kSuccess);
  const std::string before = readFile(path_);
  // The last name is good standard UTF-8 but still refused: callers must pass supplementary
  // characters as surrogate pairs.
  for (const char* name : {"lone \xed\xa0\xbd", "nul \xc0\x80", "stray \xff", "utf-8 \xf0\x9f\x98\x80"}) {
    EXPECT_EQ(set(hkcu(), "", name, kRegSz, bytesOf(sz("x"))), kInvalidParameter) << name;
  }
  EXPECT_EQ(readFile(path_), before);
}

TEST_F(UnicodeTest, Regedit4FileNotUtf8IsReadAsWindows1252AndWrittenBackAsUtf8) {
  const std::string source = fixture("windows1252.reg");
  EXPECT_EQ(portable::checkFile(source), std::nullopt);
  EXPECT_EQ(portable::readingNote(source), source + ": not UTF-8; read as Windows-1252");
  const char* key = "Software\\Caf\xc3\xa9";
  // The encoding applies to the whole file, so the result must not depend on where a 16-byte piece
  // happens to end.
  for (std::size_t chunk : {std::size_t{16}, std::size_t{4} << 20}) {  // read piece by piece, or at once
    portable::testing::setLoadChunkBytes(chunk);
    install(readFile(source));
    EXPECT_EQ(text(get(hkcu(), key, "Price")), sz("\xe2\x82\xac 5")) << chunk;
    EXPECT_EQ(text(get(hkcu(), key, "Raw")), sz("\xc3\xa9")) << chunk;
  }
  EXPECT_EQ(portable::readingNote(path_), path_ + ": not UTF-8; read as Windows-1252");
  ASSERT_EQ(set(hkcu(), key, "Added", kRegSz, bytesOf(sz("y"))), kSuccess);
  // The added value is plain ASCII, so appending it alone would leave the old Windows-1252 bytes
  // in place. Valid UTF-8 here means the earlier text was converted as well.
  EXPECT_TRUE(isValidUtf8File(readFile(path_)));
  EXPECT_EQ(portable::readingNote(path_), "");
  portable::useStore(path_);
  EXPECT_EQ(text(get(hkcu(), key, "Price")), sz("\xe2\x82\xac 5"));
  // A 5.00 file has no such excuse.
  install("Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\a]\n\"v\"=\"\xe9\"\n");
  const auto error = portable::lastError();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->toString(), path_ + ":3:6: not valid UTF-8 text");
}

TEST_F(UnicodeTest, ConversionsBetweenUtf8AndTheRegistrysText) {
  struct Case {
    std::string utf8;
    std::string registry;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"\xc3\xa9\xe2\x82\xac", "\xc3\xa9\xe2\x82\xac"},
      {kGrin + "a" + kClef, kGrinM + "a" + kClefM},
      {std::string("a\0b", 3), "a\xc0\x80" "b"},
      {"", ""},
  };
  // Both directions share one output string, so a conversion must replace what it held, not append
  // to it.
  for (const Case& c : cases) {
    std::string out;
    EXPECT_TRUE(portable::toRegistryText(c.utf8, &out));
    EXPECT_EQ(out, c.registry);
    EXPECT_TRUE(portable::fromRegistryText(c.registry, &out));
    EXPECT_EQ(out, c.utf8);
  }
  std::string out = "untouched";
  // In turn: a byte UTF-8 never uses, a sequence cut short, an encoded surrogate and an overlong
  // slash.
  for (const char* bad : {"\xff", "\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
    EXPECT_FALSE(portable::toRegistryText(bad, &out)) << bad;
  }
  for (const char* bad : {"\xed\xa0\xbd", "\xed\xb8\x80x", "\xff", "\xf0\x9f\x98\x80"}) {
    EXPECT_FALSE(portable::fromRegistryText(bad, &out)) << bad;
  }
  // A failed conversion leaves the caller's output as it was.
  EXPECT_EQ(out, "untouched");
}

// Exports turn their text into UTF-16LE with CRLF in one pass: the same units
// as CRLF first and the whole conversion after, bad bytes and all.
TEST_F(UnicodeTest, OnePassCrlfUtf16IsTheTwoStepsComposed) {
  const std::vector<std::string> cases = {
      "",
      "[HKEY_CURRENT_USER\\a]\n\"x\"=\"y\"\n\n",
      "\n\n\r\n",
      "\xc3\xa9\xe2\x82\xac\n" + kGrin + "\n",
      "cut \xe2\x82\n",     // a sequence cut by a LF
      "end \xf0\x9f\x98",  // cut by the end
      "\xff\xfe\x80 \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80",
      // Eight ASCII bytes at a time go in whole: a LF or a high byte at every
      // place of such a run, and runs ended by the text's end.
      "0123456\n89abcdef\n\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f" + kGrin + "0123456789abcdef0123456",
      "\n1234567\n" + std::string(16, 'x') + "\xc3\xa9" + std::string(7, 'y') + "\n",
  };
  std::vector<std::string> shifted;
  for (const std::string& text : cases) {
    for (std::size_t shift = 0; shift < 8; ++shift) {
      shifted.push_back(std::string(shift, 's') + text);
    }
  }
  for (const std::string& text : shifted) {
    std::string crlf;
    for (const char c : text) {
      if (c == '\n') {
        crlf.push_back('\r');
      }
      crlf.push_back(c);
    }
    std::string expected;
    portable::utf8TextToUtf16(crlf, &expected);
    std::string out = "left over";
    portable::utf8TextToUtf16Crlf(text, &out);
    EXPECT_EQ(out, expected) << text;
  }
}

TEST_F(UnicodeTest, EmptyOrHeaderlessFileIsNoRegistryScriptButAMissingStoreIsEmpty) {
  const std::string script = dir_ + "/script.reg";
  for (const std::string& bytes : {std::string(), std::string("\n\r\n  \n"), std::string("[HKEY_CURRENT_USER\\a]\n")}) {
    writeFile(script, bytes);
    const auto checked = portable::checkFile(script);
    ASSERT_TRUE(checked.has_value()) << bytes;
    EXPECT_EQ(checked->line, 1u);
    portable::ParseError imported;
    EXPECT_EQ(portable::importFile(script, &imported), kBadDatabase) << bytes;
    EXPECT_EQ(imported.toString(), checked->toString());
  }
  // The script still holds the loop's last input, a key line with no header. That gets a different
  // message from the empty file written next, so this check has to come first.
  EXPECT_EQ(portable::checkFile(script)->message,
            "expected 'Windows Registry Editor Version 5.00' or 'REGEDIT4'");
  writeFile(script, "");
  EXPECT_EQ(portable::checkFile(script)->toString(),
            script + ":1:1: not a registry script: no 'Windows Registry Editor Version 5.00' or 'REGEDIT4' header");
  // The store itself: missing or empty, it is an empty registry.
  EXPECT_EQ(get(hkcu(), "", "x").status, kFileNotFound);
  EXPECT_EQ(portable::lastError(), std::nullopt);
  install("");
  EXPECT_EQ(get(hkcu(), "", "x").status, kFileNotFound);
  EXPECT_EQ(portable::lastError(), std::nullopt);
  EXPECT_EQ(set(hkcu(), "", "x", kRegSz, bytesOf(sz("1"))), kSuccess);
  EXPECT_EQ(text(get(hkcu(), "", "x")), sz("1"));
}

// The scans that pass over ASCII a word at a time find what a byte at a
// time finds, wherever the first byte that is not ASCII falls against the
// words, and in text that goes on after it.
TEST(TextScanTest, WordAtATimeScansAgreeWithByteByByte) {
  const std::string marks[] = {"\xc3\xa9", "\xf0\x9f\x98\x80", "\xed\xa0\x80", "\xc0\x80", "\xff"};
  for (std::size_t length = 0; length <= 20; ++length) {
    EXPECT_EQ(portable::asciiPrefix(std::string(length, 'x').data(), length), length);
    for (std::size_t at = 0; at <= length; ++at) {
      for (const std::string& mark : marks) {
        const std::string text = std::string(at, 'a') + mark + std::string(length - at, 'b') + mark;
        SCOPED_TRACE(::testing::PrintToString(text));
        std::size_t units = 0;
        bool four = false;
        bool modified = false;
        for (char ch : text) {
          const auto c = static_cast<unsigned char>(ch);
          units += (c & 0xC0) == 0x80 ? 0 : c >= 0xF0 ? 2 : 1;
          four = four || c >= 0xF0;
          modified = modified || c == 0xED || c == 0xC0;
        }
        EXPECT_EQ(portable::asciiPrefix(text.data(), text.size()), at);
        EXPECT_EQ(portable::utf16Length(text), units);
        EXPECT_EQ(portable::hasFourByteSequence(text), four);
        EXPECT_EQ(portable::hasModifiedSequence(text), modified);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
        // A surrogate, C0 80 and FF are not strict UTF-8.
        const bool strict = mark == "\xc3\xa9" || mark == "\xf0\x9f\x98\x80";
        EXPECT_EQ(portable::validUtf8Prefix(bytes, text.size()), strict ? text.size() : at);
      }
    }
  }
}

}  // namespace
}  // namespace vdz::registry::testing
