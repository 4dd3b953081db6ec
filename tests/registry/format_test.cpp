// Reading what regedit and people write, writing it back without loss, and
// refusing what does not parse.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "registry/portable/tree.h"
#include "store_fixture.h"

namespace vdz::registry::testing {
namespace {

// Tests the registry's text format from end to end: what parses, what is written back, and what is
// refused and where. A test typically installs a text as the store file, acts on it through the
// registry calls or the portable functions, and then compares values, the file's bytes or the
// reported error. Many tests read twice, once from the live tree and again after useStore on the
// same path, so that memory and file are both checked. One table of expected values for the
// fixture files is shared by the tests for loading, appending, compaction, import and piecewise
// reading. Thresholds and chunk sizes are set through portable::testing to bring on rewrites,
// images and split reads with small inputs.
Key root(std::uint32_t value) { return rootKey(static_cast<std::int32_t>(value)); }

// One value that a fixture file must yield. The root is held as the unsigned constant and turned
// into a Key by root() when the row is checked.
struct Expected {
  const char* file;
  std::uint32_t root;
  const char* key;
  const char* name;
  std::uint32_t type;
  // The raw stored bytes, including any terminating NUL, so a text "x" is two bytes and a
  // double-NUL list ends in two zeros.
  std::string bytes;
  // False means the read must answer kFileNotFound; the row's type and bytes are then not looked
  // at.
  bool present = true;
};

// Takes the size explicitly because the data holds NULs, at which a plain conversion would stop.
// The literal's own terminator may be counted in: s("x", 2) is 'x' and a NUL, and s("a\0bc\0", 6)
// ends in the written NUL and the implied one. The size must not go beyond that implied NUL.
std::string s(const char* text, std::size_t size) { return std::string(text, size); }

// Built once, on the first call, and shared by reference. Rows are matched by file name, so a
// value added to a fixture is checked only once it has a row here.
const std::vector<Expected>& expectations() {
  static const std::vector<Expected> all = {
      // regedit's UTF-16LE export: strings and hex(2)/hex(7) come out as UTF-8.
      {"regedit5_utf16.reg", kCurrentUser, "Software\\Vendor", "", kRegSz, s("default text", 13)},
      {"regedit5_utf16.reg", kCurrentUser, "Software\\Vendor", "Name", kRegSz,
       s("Gr\xc3\xbc\xc3\x9f" "e \"quoted\" C:\\path", 25)},
      {"regedit5_utf16.reg", kCurrentUser, "Software\\Vendor", "Count", kRegDword, s("\x2a\0\0\0", 4)},
      {"regedit5_utf16.reg", kCurrentUser, "Software\\Vendor", "Path", kRegExpandSz, s("%HOME%\\x", 9)},
      {"regedit5_utf16.reg", kCurrentUser, "Software\\Vendor", "List", kRegMultiSz, s("a\0bc\0", 6)},
      {"regedit5_utf16.reg", kCurrentUser, "Software\\Vendor", "Blob", kRegBinary,
       s("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18", 25)},
      {"regedit5_utf16.reg", kCurrentUser, "Software\\Vendor", "Big", kRegQword, s("\x01\0\0\0\0\0\0\0", 8)},
      {"regedit5_utf16.reg", kCurrentUser, "Software\\Vendor\\\xc3\x9cn\xc3\xaf" "code K\xc3\xa4y",
       "\xd0\x9a\xd0\xbb\xd1\x8e\xd1\x87", kRegSz,
       s("\xd0\xb7\xd0\xbd\xd0\xb0\xd1\x87\xd0\xb5\xd0\xbd\xd0\xb8\xd0\xb5", 17)},
      // Hand-written UTF-8 with a BOM under the 5.00 header: hex(2) is UTF-16 there.
      {"utf8_bom.reg", kLocalMachine, "Software\\Demo", "Greeting", kRegSz, s("h\xc3\xa9llo", 7)},
      {"utf8_bom.reg", kLocalMachine, "Software\\Demo", "Expand", kRegExpandSz, s("%TMP%", 6)},
      {"utf8_bom.reg", kCurrentUser, "Software\\Demo\\Child", "", kRegDword, s("\x01\0\0\0", 4)},
      // REGEDIT4: hex(n) bytes are taken as they are.
      {"regedit4.reg", kLocalMachine, "SOFTWARE\\Old", "Text", kRegSz, s("ansi text", 10)},
      {"regedit4.reg", kLocalMachine, "SOFTWARE\\Old", "Expand", kRegExpandSz, s("%TMP%\\a", 8)},
      {"regedit4.reg", kLocalMachine, "SOFTWARE\\Old", "Multi", kRegMultiSz, s("one\0two\0", 9)},
      {"regedit4.reg", kLocalMachine, "SOFTWARE\\Old", "Utf8Name \xc3\x84", kRegSz, s("\xc3\x84", 3)},
      // CRLF, continuation lines (spaces or a tab), blanks around '='.
      {"crlf_continuations.reg", kUsers, ".DEFAULT\\Crlf", "Wrapped", kRegBinary, s("\x01\x02\x03\x04\x05", 5)},
      {"crlf_continuations.reg", kUsers, ".DEFAULT\\Crlf", "Spaced", kRegDword, s("\xff\0\0\0", 4)},
      {"crlf_continuations.reg", kUsers, ".DEFAULT\\Crlf", "", kRegSz, s("x", 2)},
      // [-key] drops the subtree, "v"=- the value, and both are no-ops on what is not there.
      {"deletions.reg", kCurrentUser, "Del\\Keep", "a", kRegSz, s("1", 2)},
      {"deletions.reg", kCurrentUser, "Del\\Keep", "b", 0, "", false},
      {"deletions.reg", kCurrentUser, "Del\\Gone", "", 0, "", false},
      {"deletions.reg", kCurrentUser, "Del\\Reborn", "new", kRegSz, s("2", 2)},
      {"deletions.reg", kCurrentUser, "Del\\Reborn", "old", 0, "", false},
      // Comments, escapes, odd names, odd types.
      {"comments_escapes.reg", kClassesRoot, ".demo", "", kRegSz, s("demo.file", 10)},
      {"comments_escapes.reg", kClassesRoot, ".demo", "Quote", kRegSz, s("say \"hi\"", 9)},
      {"comments_escapes.reg", kClassesRoot, ".demo", "Backslash", kRegSz, s("C:\\Windows\\", 12)},
      {"comments_escapes.reg", kClassesRoot, ".demo", "Semicolon", kRegSz, s("a;b ; not a comment", 20)},
      {"comments_escapes.reg", kClassesRoot, ".demo", "@", kRegSz, s("a value named @", 16)},
      {"comments_escapes.reg", kClassesRoot, ".demo", "Slash/Name", kRegSz, s("forward slashes are ordinary", 29)},
      {"comments_escapes.reg", kClassesRoot, ".demo", "Empty", kRegSz, s("", 1)},
      {"comments_escapes.reg", kClassesRoot, ".demo", "Spaces in name", kRegSz, s("  padded  ", 11)},
      {"comments_escapes.reg", kCurrentConfig, "Brackets]x", "k", kRegNone, ""},
      {"comments_escapes.reg", kCurrentConfig, "Brackets]x", "l", 0x80000000u, s("\xff", 1)},
  };
  return all;
}

class FormatTest : public StoreTest {
 protected:
  // Checks each row of one fixture against the current store. It uses EXPECT throughout, so one
  // run reports all mismatches, and `when` only tells the failures of different phases apart. A
  // file name that matches no row checks nothing.
  void expectFixture(const std::string& file, const std::string& when) {
    for (const Expected& e : expectations()) {
      if (e.file != file) {
        continue;
      }
      const Read r = get(root(e.root), e.key, e.name);
      const std::string where = when + " " + file + " " + e.key + " [" + e.name + "]";
      // A missing value and a missing key both read as kFileNotFound, so a row such as Del\Gone
      // with an empty name can stand for a whole deleted key.
      if (!e.present) {
        EXPECT_EQ(r.status, kFileNotFound) << where;
        continue;
      }
      EXPECT_EQ(r.status, kSuccess) << where;
      EXPECT_EQ(r.type, e.type) << where;
      EXPECT_EQ(text(r), e.bytes) << where;
    }
  }
};

// Each file goes through both ways in: checkFile on the fixture itself, then a load as the store.
// The last check makes sure that loading, too, recorded no error.
TEST_F(FormatTest, ReadsRegeditAndHandWrittenFiles) {
  for (const char* file : {"regedit5_utf16.reg", "utf8_bom.reg", "regedit4.reg", "crlf_continuations.reg",
                           "deletions.reg", "comments_escapes.reg"}) {
    EXPECT_EQ(portable::checkFile(fixture(file)), std::nullopt) << file;
    install(readFile(fixture(file)));
    expectFixture(file, "loaded");
    EXPECT_EQ(portable::lastError(), std::nullopt) << file;
  }
}

// comments_escapes.reg has to stay last: the compaction test looks for that file's comments in the
// store its loop leaves behind.
const char* const kFixtures[] = {"regedit5_utf16.reg", "utf8_bom.reg", "regedit4.reg",
                                 "crlf_continuations.reg", "deletions.reg", "comments_escapes.reg"};

// Whether every line of a file ends the same way (CRLF or LF), in UTF-8 or UTF-16LE.
bool lineEndsAre(const std::string& bytes, bool crlf, bool utf16) {
  // In UTF-16LE a newline is the two bytes 0A 00. The explicit length keeps the NUL, which a plain
  // literal would lose.
  const std::string lf = utf16 ? std::string("\n\0", 2) : "\n";
  const std::string cr = utf16 ? std::string("\r\0", 2) : "\r";
  for (std::size_t at = bytes.find(lf); at != std::string::npos; at = bytes.find(lf, at + 1)) {
    // Code units start at even offsets, so a match at an odd one joins the high byte of one unit
    // to the low byte of the next. U+0A41 followed by U+0100 is 41 0A 00 01, which holds 0A 00 at
    // offset 1 without any newline.
    if (utf16 && at % 2 != 0) {
      continue;
    }
    // The size test comes first because at - cr.size() would wrap around for a newline at the very
    // start of the text.
    const bool afterCr = at >= cr.size() && bytes.compare(at - cr.size(), cr.size(), cr) == 0;
    if (afterCr != crlf) {
      return false;
    }
  }
  return true;
}

// Appends by single writes and by an import to each kind of file, then checks that the old text is
// still there byte for byte and that the new text follows the file's own encoding and line ends.
TEST_F(FormatTest, EveryFormIsAppendedToAsItIs) {
  for (const char* file : kFixtures) {
    const std::string original = readFile(fixture(file));
    install(original);
    ASSERT_EQ(set(root(kCurrentUser), "", "marker", kRegBinary, {1}), kSuccess) << file;
    ASSERT_EQ(set(root(kCurrentUser), "", "text", kRegExpandSz, bytesOf(std::string("%A%\xc3\xa9", 6))), kSuccess);
    // An import's REGEDIT4 hex(2) bytes go into a 5.00 file as UTF-16.
    const std::string import = dir_ + "/import.reg";
    // Under REGEDIT4 each hex(2) byte is one character byte, so 41,42,43,00 is "ABC" with its NUL.
    // The same four bytes copied unchanged into a 5.00 file would be read as two UTF-16 units,
    // which the "imported" check below would catch.
    writeFile(import, "REGEDIT4\n\n[HKEY_CURRENT_USER]\n\"imported\"=hex(2):41,42,43,00\n\"sz\"=\"h\xc3\xa9\"\n");
    ASSERT_EQ(portable::importFile(import), kSuccess) << file;
    const std::string written = readFile(path_);
    // rfind with position 0 tests for a prefix: the original must open the written file unchanged,
    // with everything new after it.
    EXPECT_EQ(written.rfind(original, 0), 0u) << file;
    // FF is the first byte of the UTF-16LE byte order mark FF FE, and it cannot occur in valid
    // UTF-8.
    const bool utf16 = original[0] == '\xff';
    EXPECT_TRUE(lineEndsAre(written, original.find('\r') != std::string::npos, utf16)) << file;
    // From here the values come from the written file and no longer from the tree that the writes
    // changed in memory.
    portable::useStore(path_);
    expectFixture(file, "appended to");
    EXPECT_EQ(get(root(kCurrentUser), "", "marker").status, kSuccess);
    EXPECT_EQ(text(get(root(kCurrentUser), "", "text")), std::string("%A%\xc3\xa9", 6)) << file;
    EXPECT_EQ(text(get(root(kCurrentUser), "", "imported")), std::string("ABC", 4)) << file;
    EXPECT_EQ(text(get(root(kCurrentUser), "", "sz")), std::string("h\xc3\xa9", 4)) << file;
  }
}

// The parent has the store loaded while a child process appends to it. The parent's next reads
// must take in the child's block, decoded in the file's own encoding, without a useStore call.
TEST_F(FormatTest, AnotherProcesssAppendIsReadInTheFilesForm) {
  // Ten bytes with no terminating NUL: 'a', the overlong C0 80, 'b', then the surrogates D83D and
  // DE00 as three bytes each. None of this is valid UTF-8, and it must come back as these bytes,
  // not tidied into a single 00 or into F0 9F 98 80.
  const std::string text = std::string("a\xc0\x80" "b\xed\xa0\xbd\xed\xb8\x80", 10);  // a NUL and U+1F600
  for (const char* file : {"regedit5_utf16.reg", "utf8_bom.reg", "crlf_continuations.reg"}) {
    install(readFile(fixture(file)));
    expectFixture(file, "loaded");
    const pid_t child = fork();
    if (child == 0) {
      // The child reports through its exit status, since a failed EXPECT in its copy of the
      // process would never reach the parent. _exit also skips exit handlers and does not flush
      // stdio buffers copied from the parent.
      _exit(set(root(kCurrentUser), "", "child", kRegSz, bytesOf(text)) == kSuccess &&
                    set(root(kCurrentUser), "", "multi", kRegMultiSz, bytesOf(std::string("x\0y\0", 5))) == kSuccess
                ? 0
                : 1);
    }
    int status = 0;
    // Waiting here ensures that both of the child's writes are finished before the parent reads.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << file;
    // The class name is needed because the local string `text` hides the fixture's text()
    // function.
    EXPECT_EQ(FormatTest::text(get(root(kCurrentUser), "", "child")), text) << file;
    EXPECT_EQ(FormatTest::text(get(root(kCurrentUser), "", "multi")), std::string("x\0y\0", 5)) << file;
    expectFixture(file, "after another process appended");
  }
}

// Forces one rewrite of each fixture and compares header, line ends and values with the original.
// The exact write that brings on the rewrite does not matter to the test.
TEST_F(FormatTest, CompactionKeepsHeaderEncodingLineEndsAndComments) {
  for (const char* file : kFixtures) {
    const std::string original = readFile(fixture(file));
    install(original);
    // The offset of the first newline, so the bytes compared below are the byte order mark if
    // there is one, the header text, and the CR of a CRLF file.
    const std::size_t headerBytes = original.find(original[0] == '\xff' ? std::string("\n\0", 2) : "\n");
    // Set after the install and as low as one byte, so that a few small writes are enough to make
    // a rewrite due.
    portable::testing::setCompactionThreshold(1);
    struct stat before {};
    ASSERT_EQ(stat(path_.c_str(), &before), 0);
    struct stat after = before;
    // A rewrite puts a new file in the old one's place, so a changed inode number is the sign of
    // it; an append keeps the number. The loop stops at the first change and gives up after 20
    // writes.
    for (int i = 0; i < 20 && after.st_ino == before.st_ino; ++i) {
      ASSERT_EQ(set(root(kCurrentUser), "", ("v" + std::to_string(i)).c_str(), kRegBinary, {1}), kSuccess);
      ASSERT_EQ(stat(path_.c_str(), &after), 0);
    }
    // Without this check, a store that was only appended to would pass most of what follows.
    ASSERT_NE(after.st_ino, before.st_ino) << file << ": never rewritten";
    const std::string written = readFile(path_);
    EXPECT_EQ(written.substr(0, headerBytes), original.substr(0, headerBytes)) << file;
    EXPECT_TRUE(lineEndsAre(written, original.find('\r') != std::string::npos, original[0] == '\xff')) << file;
    portable::useStore(path_);
    expectFixture(file, "compacted");
    // v0 was the first value written, before the rewrite was known to have happened, so finding it
    // shows that appended values are carried into the new file.
    EXPECT_EQ(get(root(kCurrentUser), "", "v0").status, kSuccess) << file;
  }
  // The store still holds the last fixture of the loop. Its comments must stand directly before
  // the key they preceded, indentation included. The table reads that key as .demo under
  // kClassesRoot, while the file spells it under HKEY_LOCAL_MACHINE\Software\Classes.
  const std::string comments = readFile(path_);
  EXPECT_NE(comments.find("\n; a comment line\n   ; an indented comment\n\n[HKEY_LOCAL_MACHINE\\Software\\Classes\\.demo]\n"),
            std::string::npos)
      << comments;
}

TEST_F(FormatTest, CommentsAndBlankLinesSurviveRewrites) {
  const std::string original =
      "REGEDIT4\n"
      "; Settings of the app, kept by hand.\n"
      "\n"
      "[HKEY_CURRENT_USER\\App]\n"
      "; the name shown\n"
      "\"Name\"=\"x\"\n"
      "\n"
      "\n"
      "; colours follow\n"
      "[HKEY_CURRENT_USER\\App\\Colours]\n"
      "\"Fg\"=dword:00000001\n"
      "\n"
      "; end of file\n";
  install(original);
  portable::testing::setCompactionThreshold(1);
  // Each round ends with useStore, so the next one starts by parsing what the last one wrote. A
  // comment or blank line that was doubled or lost on the way would show up in the final text.
  for (int round = 0; round < 3; ++round) {  // rewrite after rewrite, nothing piles up
    for (int i = 0; i < 6; ++i) {
      ASSERT_EQ(set(root(kCurrentUser), "App", "Name", kRegSz, bytesOf(std::string("y", 2))), kSuccess);
    }
    portable::useStore(path_);
  }
  const std::string written = readFile(path_);
  const std::string kept =
      "REGEDIT4\n"
      "; Settings of the app, kept by hand.\n"
      "\n"
      "[HKEY_CURRENT_USER\\App]\n"
      "; the name shown\n"
      "\"Name\"=\"y\"\n"
      "\n"
      "\n"
      "; colours follow\n"
      "[HKEY_CURRENT_USER\\App\\Colours]\n"
      "\"Fg\"=dword:00000001\n"
      "\n"
      "; end of file\n";
  // Only the front of the file is compared, because writes made since the last rewrite may still
  // follow it as appended blocks. "Name" must read "y" in its old place, under its own comment.
  EXPECT_EQ(written.substr(0, kept.size()), kept) << written;
}

// The gap before key lines is kept once for the file (the one most of its
// keys have) and by key only where it differs; a rewrite gives each key the
// gap it had, whether the store was parsed or loaded from its image.
TEST_F(FormatTest, TheGapBeforeEachKeyLineSurvivesRewrites) {
  struct Case {
    const char* name;
    const char* text;
  };
  // The cases vary which gap is the common one. With a blank line before A alone, no gap is the
  // common form and A is the exception; with blank lines before A and B but not C, one blank line
  // is the common form and C is the exception.
  const Case cases[] = {
      {"no blank lines", "REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\"v\"=\"1\"\n[HKEY_CURRENT_USER\\B]\n"
                         "[HKEY_CURRENT_USER\\C]\n\"w\"=\"3\"\n"},
      {"a blank line after the header alone",
       "REGEDIT4\n\n[HKEY_CURRENT_USER\\A]\n\"v\"=\"1\"\n[HKEY_CURRENT_USER\\B]\n\"w\"=\"2\"\n"
       "[HKEY_CURRENT_USER\\C]\n\"w\"=\"3\"\n"},
      {"blank lines but before one key",
       "REGEDIT4\n\n[HKEY_CURRENT_USER\\A]\n\"v\"=\"1\"\n\n[HKEY_CURRENT_USER\\B]\n\"w\"=\"2\"\n"
       "[HKEY_CURRENT_USER\\C]\n\"w\"=\"3\"\n"},
      {"a comment among keys of no gap",
       "REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\"v\"=\"1\"\n; b follows\n[HKEY_CURRENT_USER\\B]\n"
       "[HKEY_CURRENT_USER\\C]\n\"w\"=\"3\"\n"},
  };
  portable::testing::setCompactionThreshold(1);
  for (const Case& c : cases) {
    for (const bool fromImage : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (fromImage ? ", from the image" : ", parsed"));
      // At 0 even these tiny stores get an image; at 64 KiB they are far too small for one and are
      // parsed.
      portable::testing::setImageThreshold(fromImage ? 0 : 64 * 1024);
      install(c.text);
      if (fromImage) {
        // The first read parses the text and leaves the image, useStore drops the tree, and the
        // second read loads it again. The assertion on loadedFromImage keeps this pass from
        // quietly repeating the parsed one.
        ASSERT_EQ(get(root(kCurrentUser), "A", "v").status, kSuccess);  // the parse leaves an image
        portable::useStore(path_);
        ASSERT_EQ(get(root(kCurrentUser), "A", "v").status, kSuccess);
        ASSERT_TRUE(portable::testing::loadedFromImage());
      }
      struct stat before {};
      ASSERT_EQ(stat(path_.c_str(), &before), 0);
      struct stat after = before;
      for (int i = 0; i < 20 && after.st_ino == before.st_ino; ++i) {
        ASSERT_EQ(set(root(kCurrentUser), "A", "v", kRegSz, bytesOf(std::string("2", 2))), kSuccess);
        ASSERT_EQ(stat(path_.c_str(), &after), 0);
      }
      ASSERT_NE(after.st_ino, before.st_ino) << "never rewritten";
      std::string expected = c.text;
      // Seven is the length of "v"="1" with its quotes. Each case text must contain that line, or
      // find would return npos and replace would throw.
      expected.replace(expected.find("\"v\"=\"1\""), 7, "\"v\"=\"2\"");
      // The whole file can be compared because the loop stopped at the write that rewrote it, so
      // no appended block follows.
      EXPECT_EQ(readFile(path_), expected);
    }
  }
  // The last pass leaves the threshold at 0, so it is put back for whatever runs next in this
  // process.
  portable::testing::setImageThreshold(64 * 1024);
}

// The source text has its child key first, its values unsorted and its long hex value on one line,
// so the expected export differs from it in order, encoding and wrapping.
TEST_F(FormatTest, ExportsInTheCanonicalForm) {
  install(
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_CURRENT_USER\\Software\\App\\Sub]\n@=\"sub default\"\n\n"
      "[HKEY_CURRENT_USER\\Software\\App]\n\"number\"=dword:0000002a\n\"Name\"=\"va\\\"lue\"\n"
      "\"Empty\"=hex(1):\n\"Expand\"=hex(2):25,00,41,00,25,00,00,00\n"
      "\"Bin\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,17,18,19,1a\n"
      "[HKEY_CURRENT_USER\\Software\\App\\a/b]\n");
  std::string exported;
  // The path is given in lower case, but the export must use the stored spelling of the key.
  ASSERT_EQ(portable::exportKey(root(kCurrentUser), "software\\app", &exported), kSuccess);
  // Keys and values are sorted without regard to case: a/b comes before Sub, though 'S' is the
  // smaller byte. "Empty" holds no bytes at all, not even a NUL, so it is written as hex(1): and
  // not as "". "Expand" shrinks from UTF-16 to 25,41,25,00. The first "Bin" line takes 23 bytes,
  // as 10 characters plus 23 times 3 plus the backslash make 80.
  EXPECT_EQ(exported,
            "REGEDIT4\n\n"
            "[HKEY_CURRENT_USER\\Software\\App]\n"
            "\"Bin\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,\\\n"
            "  17,18,19,1a\n"
            "\"Empty\"=hex(1):\n"
            "\"Expand\"=hex(2):25,41,25,00\n"
            "\"Name\"=\"va\\\"lue\"\n"
            "\"number\"=dword:0000002a\n\n"
            "[HKEY_CURRENT_USER\\Software\\App\\a/b]\n\n"
            "[HKEY_CURRENT_USER\\Software\\App\\Sub]\n"
            "@=\"sub default\"\n\n");
  const std::string out = dir_ + "/export.reg";
  // A string passed by value here is the path of a file to write, while a pointer to a string, as
  // above, receives the text.
  ASSERT_EQ(portable::exportKey(root(kCurrentUser), "Software", out), kSuccess);
  EXPECT_EQ(portable::checkFile(out), std::nullopt);
  EXPECT_EQ(portable::exportKey(root(kCurrentUser), "Software\\Nope", &exported), kFileNotFound);
}

// Bytes that break naive text forms; each must come back exactly.
struct Awkward {
  // Also the name the value is stored under, so odd names and odd bytes go through the same rows.
  const char* name;
  std::uint32_t type;
  std::string bytes;
};

// All rows are written to one key, so the names must differ; a repeated one would overwrite the
// earlier value and fail its check.
std::vector<Awkward> awkwardValues() {
  // The rows probe the borders of the text forms. Three or five bytes of kRegDword do not fit
  // dword:, which holds four. "marker text" contains a line that would end a block early if
  // written raw. The empty name is the key's default value and must stay apart from a value that
  // is really named "@".
  std::vector<Awkward> all = {
      {"clean", kRegSz, s("plain text", 11)},
      {"embedded nul", kRegSz, s("a\0b", 4)},
      {"no nul", kRegSz, "abc"},
      {"two nuls", kRegSz, s("abc\0", 5)},
      {"only nul", kRegSz, s("", 1)},
      {"empty sz", kRegSz, ""},
      {"lone 0xff", kRegSz, s("\xff", 2)},
      {"cut utf-8", kRegSz, s("\xc3", 2)},
      {"overlong", kRegSz, s("\xc0\xaf", 3)},
      {"surrogate", kRegSz, s("\xed\xa0\x80", 4)},
      {"newline", kRegSz, s("a\nb", 4)},
      {"carriage return", kRegSz, s("a\r", 3)},
      {"tab and del", kRegSz, s("\t\x7f", 3)},
      {"quotes", kRegSz, s("\"\\\"\\\\", 6)},
      {"marker text", kRegSz, s("\n;@commit\n", 11)},
      {"expand latin-1", kRegExpandSz, s("%A%\xe9", 5)},
      {"multi", kRegMultiSz, s("a\0\xff\0\0", 5)},
      {"short dword", kRegDword, "\x01\x02\x03"},
      {"long dword", kRegDword, "\x01\x02\x03\x04\x05"},
      {"dword", kRegDword, "\xff\xfe\xfd\xfc"},
      {"big endian", kRegDwordBigEndian, "\x01\x02\x03\x04"},
      {"none", kRegNone, s("\0", 1)},
      {"link", kRegLink, "\x01"},
      {"qword", kRegQword, s("\0\0\0\0\0\0\0\x80", 8)},
      {"max type", 0xFFFFFFFFu, "x"},
      {"", kRegSz, s("default", 8)},
      {"@", kRegSz, s("at", 3)},
      {"quote\" and \\ backslash", kRegBinary, "x"},
      {"]bracket[", kRegBinary, "x"},
      {";@append", kRegBinary, "x"},
      {"tab\tname", kRegBinary, "x"},
      {" ", kRegBinary, "x"},
  };
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(42);
  std::string blob(10000, '\0');
  for (char& c : blob) {
    c = static_cast<char>(random());
  }
  all.push_back({"random blob", kRegBinary, blob});
  // The same bytes once more as a string, which sends NULs, quotes, control characters and broken
  // UTF-8 through the handling of text.
  all.push_back({"random sz", kRegSz, blob});
  return all;
}

TEST_F(FormatTest, AwkwardBytesSurviveWriteAndReload) {
  // The largest threshold keeps the store from being rewritten, so the first check reads the
  // values back from appended blocks. The search for ;@commit below confirms that there are some.
  portable::testing::setCompactionThreshold(~0ull);
  Key written = nullptr;
  ASSERT_EQ(openKey(root(kCurrentUser), "", kKeySetValue, &written), kSuccess);
  const auto all = awkwardValues();
  for (const Awkward& a : all) {
    // The size is passed in bytes from the string's own length, as many rows hold NULs or lack a
    // final one.
    ASSERT_EQ(setValue(written, a.name, a.type, reinterpret_cast<const std::uint8_t*>(a.bytes.data()),
                       static_cast<std::uint32_t>(a.bytes.size())),
              kSuccess)
        << a.name;
  }
  closeKey(written);
  const auto check = [&](const std::string& when) {
    for (const Awkward& a : all) {
      const Read r = get(root(kCurrentUser), "", a.name);
      EXPECT_EQ(r.status, kSuccess) << when << " " << a.name;
      EXPECT_EQ(r.type, a.type) << when << " " << a.name;
      EXPECT_EQ(text(r), a.bytes) << when << " " << a.name;
    }
  };
  // As appended blocks.
  EXPECT_NE(readFile(path_).find(";@commit"), std::string::npos);
  portable::useStore(path_);
  check("appended");
  // As a whole file in the canonical form.
  std::string whole;
  // Exporting the root itself gives a complete file, which is installed as the store. The same
  // values thus pass through the canonical form as well as the appended one.
  ASSERT_EQ(portable::exportKey(root(kCurrentUser), "", &whole), kSuccess);
  install(whole);
  check("rewritten");
}

// A text with the one error it must give. Line and column count from 1, and the message is
// compared in full, so a changed wording has to be changed here too.
struct BadFile {
  std::string text;
  std::uint64_t line;
  std::uint64_t column;
  const char* message;
};

std::vector<BadFile> badFiles() {
  const std::string key = "REGEDIT4\n[HKEY_CURRENT_USER\\a]\n";
  // Names 513 keys under the root, one more than allowed. The text before the first name takes 6
  // columns and each level takes 2, so the 513th name starts at column 7 + 2 * 512 = 1031, where
  // the error is expected.
  std::string deep = "REGEDIT4\n[HKCU";
  for (int i = 0; i < 513; ++i) {
    deep += "\\k";
  }
  deep += "]\n";
  return {
      {"REGEDIT5\n", 1, 1, "expected 'Windows Registry Editor Version 5.00' or 'REGEDIT4'"},
      {"\n\n[HKCU\\a]\n", 3, 1, "expected 'Windows Registry Editor Version 5.00' or 'REGEDIT4'"},
      {key + "\"v\"\"x\"\n", 3, 4, "expected '=' after value name"},
      {key + "\"v\" \n", 3, 5, "expected '=' after value name"},
      {"REGEDIT4\n[HKCU\\a\n", 2, 8, "expected ']' at end of key line"},
      {"REGEDIT4\n[HKEY_NOWHERE\\a]\n", 2, 2, "expected a root key name such as HKEY_CURRENT_USER"},
      {"REGEDIT4\n[\\HKCU\\a]\n", 2, 2, "expected a root key name such as HKEY_CURRENT_USER"},
      {"REGEDIT4\n\"v\"=\"x\"\n", 2, 1, "expected a [key] line before values"},
      {"REGEDIT4\n[-HKCU\\a]\n\"v\"=\"x\"\n", 3, 1, "expected a [key] line before values"},
      {key + "\"v\"=\"x\n", 3, 7, "expected '\"' at end of text"},
      {key + "\"v=\"x\"\n", 3, 5, "expected '=' after value name"},
      {key + "\"v\"=\"C:\\path\"\n", 3, 8, "expected '\\\\' or '\\\"' after a backslash"},
      {key + "\"v\"=dword:123456789\n", 3, 11, "expected 1 to 8 hex digits after 'dword:'"},
      {key + "\"v\"=dword:\n", 3, 11, "expected 1 to 8 hex digits after 'dword:'"},
      {key + "\"v\"=dword:12 x\n", 3, 14, "expected end of line after dword"},
      {key + "\"v\"=\"x\" junk\n", 3, 9, "expected end of line after text"},
      {key + "\"v\"=hex:01,zz\n", 3, 12, "expected a hex byte"},
      {key + "\"v\"=hex:01 02\n", 3, 12, "expected ',' between hex bytes"},
      {key + "\"v\"=hex(2:01\n", 3, 9, "expected a type of 1 to 8 hex digits and ')' in 'hex(...)'"},
      {key + "\"v\"=hex(123456789):01\n", 3, 9, "expected a type of 1 to 8 hex digits and ')' in 'hex(...)'"},
      {key + "\"v\"=hex;01\n", 3, 8, "expected ':' after 'hex'"},
      {key + "\"v\"=hex:01,02,\\\n  03 04\n", 4, 6, "expected ',' between hex bytes"},
      {key + "\"v\"=hex:01,\\\n", 3, 12, "expected a line of hex bytes after '\\'"},
      {key + "\"v\"=qword:1\n", 3, 5, "expected a value (\"text\", dword:, hex:, hex(n): or -) after '='"},
      {key + "v=1\n", 3, 1, "expected '[', '\"', '@' or ';' at start of line"},
      {key + "\"v\"=- x\n", 3, 7, "expected end of line after '-'"},
      {"REGEDIT4\n[HKCU\\a\\\\b]\n", 2, 9, "expected a key name between backslashes"},
      {"REGEDIT4\n[HKCU\\]\n", 2, 7, "expected a key name between backslashes"},
      {"REGEDIT4\n[-HKCU]\n", 2, 3, "cannot delete a root key"},
      {"REGEDIT4\n[HKCU\\" + std::string(256, 'k') + "]\n", 2, 7, "key name longer than 255 characters"},
      {deep, 2, 7 + 2 * 512, "keys nested deeper than 512 levels"},
      {key + "\"" + std::string(16384, 'v') + "\"=\"x\"\n", 3, 1, "value name longer than 16383 characters"},
      // Columns count characters, not bytes.
      {key + "\"Gr\xc3\xbc\xc3\x9f" "e\"x\n", 3, 8, "expected '=' after value name"},
      {"\xfe\xff\0R", 1, 1, "expected UTF-8 or UTF-16LE text, found UTF-16BE"},
  };
}

// Uses checkFile, which reports the first error without any store call.
// LoadingInPiecesReadsTheSame runs the same table through a load.
TEST_F(FormatTest, ParseErrorsSayWhereAndWhat) {
  for (const BadFile& bad : badFiles()) {
    writeFile(path_, bad.text);
    const std::optional<portable::ParseError> error = portable::checkFile(path_);
    ASSERT_TRUE(error.has_value()) << bad.text;
    EXPECT_EQ(error->line, bad.line) << bad.text;
    EXPECT_EQ(error->column, bad.column) << bad.text;
    EXPECT_EQ(error->message, bad.message) << bad.text;
    EXPECT_EQ(error->file, path_);
  }
  // Limits are inclusive.
  writeFile(path_, "REGEDIT4\n[HKCU\\" + std::string(255, 'k') + "]\n\"" + std::string(16383, 'v') + "\"=\"x\"\n");
  EXPECT_EQ(portable::checkFile(path_), std::nullopt);
}

// The error is on the 4th line, after the header, a blank line and the key. There the quotes and
// the two letters fill columns 1 to 4, so the stray letter is at 5. Counting bytes would double
// the columns, and counting a CR as a line end of its own would change the line.
TEST_F(FormatTest, ParseErrorInUtf16FileCountsLinesAndCharacters) {
  const std::u16string text = u"Windows Registry Editor Version 5.00\r\n\r\n[HKCU\\\u00e4]\r\n\"\u00fc\u00fc\"\u00e9\r\n";
  std::string bytes = "\xff\xfe";
  // Writes each code unit low byte first, to match the FF FE mark in front.
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  writeFile(path_, bytes);
  const auto error = portable::checkFile(path_);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->toString(), path_ + ":4:5: expected '=' after value name");
}

// A store that does not parse costs only its bad lines: reads answer from
// what parses, every write is refused with the first error, the file is never
// rewritten, and the process says so once on standard error. A file with no
// header cannot be read at all.
TEST_F(FormatTest, BrokenStoreReadsWhatParsesAndRefusesWrites) {
  // A null error means the position is not compared for that case; the error must still exist and
  // name the file.
  struct Case {
    const char* what;
    std::string text;
    const char* error;  // line:column: message
    bool readable;      // HKCU\a "v"="x" and HKCU\c "y" still read
  };
  const std::string good = "[HKEY_CURRENT_USER\\a]\n\"v\"=\"x\"\n";
  const std::string later = "[HKEY_CURRENT_USER\\c]\n\"y\"=dword:1\n";
  // The positions can be counted out: the header, a blank line and the two lines of `good` put the
  // bad line at 5. In "w" = zz the first z is column 7; in the open key line the text fills 20
  // columns, so the missing bracket is at 21.
  const std::vector<Case> cases = {
      {"a value line", "REGEDIT4\n\n" + good + "\"w\" = zz\n" + later,
       ":5:7: expected a value (\"text\", dword:, hex:, hex(n): or -) after '='", true},
      {"a key line left open, its values skipped",
       "REGEDIT4\n\n" + good + "[HKEY_CURRENT_USER\\b\n\"z\"=\"1\"\n" + later,
       ":5:21: expected ']' at end of key line", true},
      {"an unknown root", "REGEDIT4\n\n" + good + "[HKEY_CURENT_USER\\b]\n" + later, nullptr, true},
      {"no header", good + later, ":1:1: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::testing::internal::CaptureStderr();
    // The capture is already running when the store is installed, so the message is caught
    // whichever call first meets the error.
    install(c.text);
    Key key = nullptr;
    const Status opened = openKey(root(kCurrentUser), "a", kKeyRead, &key);
    if (c.readable) {
      ASSERT_EQ(opened, kSuccess);
      closeKey(key);
      EXPECT_EQ(text(get(root(kCurrentUser), "a", "v")), s("x", 2));
      EXPECT_EQ(get(root(kCurrentUser), "c", "y").status, kSuccess);
      // The value after the broken key line must not turn up, since the key it was meant for was
      // never opened.
      EXPECT_EQ(get(root(kCurrentUser), "b", "z").status, kFileNotFound);
    } else {
      EXPECT_EQ(opened, kBadDatabase);
    }
    const std::uint8_t byte = 1;
    EXPECT_EQ(setValue(root(kCurrentUser), "v", kRegBinary, &byte, 1), kBadDatabase);
    const auto error = portable::lastError();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->file, path_);
    if (c.error != nullptr) {
      // A prefix comparison, so the case without a header can give the position alone and leave
      // the message open.
      EXPECT_EQ(error->toString().rfind(path_ + c.error, 0), 0u) << error->toString();
    }
    if (c.readable) {  // else the open itself fails, before any write
      EXPECT_NE(portable::lastWriteFailure().find(error->toString()), std::string::npos)
          << portable::lastWriteFailure();
    }
    Key made = nullptr;
    // Creating a key is a write even when only read access is asked for, so it is refused like the
    // others.
    EXPECT_EQ(createKey(root(kCurrentUser), "new", kKeyRead, &made, nullptr), kBadDatabase);
    const std::string import = dir_ + "/import.reg";
    writeFile(import, "REGEDIT4\n[HKCU\\b]\n");
    EXPECT_EQ(portable::importFile(import), kBadDatabase);
    // Compared byte for byte after a refused value, a refused key and a refused import.
    EXPECT_EQ(readFile(path_), c.text);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(error->toString()), std::string::npos) << said;
    EXPECT_NE(said.find("reg check"), std::string::npos) << said;
    // If the first and the last match are at the same place, the several reads and refused writes
    // above did not each print a message of their own.
    EXPECT_EQ(said.find("VureDedovuzuZiv:"), said.rfind("VureDedovuzuZiv:")) << "said once: " << said;
  }

  // Fixed by hand: loads again on an open a second later, and takes writes.
  writeFile(path_, "REGEDIT4\n\n[HKEY_CURRENT_USER\\a]\n\"v\"=\"fixed\"\n");
  sleep(1);
  EXPECT_EQ(text(get(root(kCurrentUser), "a", "v")), s("fixed", 6));
  EXPECT_EQ(portable::lastError(), std::nullopt);
  const std::uint8_t byte = 1;
  EXPECT_EQ(setValue(root(kCurrentUser), "w", kRegBinary, &byte, 1), kSuccess);
}

TEST_F(FormatTest, ImportMergesOrRefusesWhole) {
  install("REGEDIT4\n\n[HKEY_CURRENT_USER\\a]\n\"keep\"=\"1\"\n\"drop\"=\"2\"\n");
  const std::string import = dir_ + "/import.reg";
  // A UTF-16 file under the 5.00 header goes into a REGEDIT4 store, so its strings have to be
  // converted on the way.
  writeFile(import, readFile(fixture("regedit5_utf16.reg")));
  ASSERT_EQ(portable::importFile(import), kSuccess);
  // The short root name HKCU must reach the same key that the store spells with HKEY_CURRENT_USER.
  // The import removes one value and adds another, while "keep", which it does not mention, has to
  // stay.
  writeFile(import, "REGEDIT4\n[HKCU\\a]\n\"drop\"=-\n\"new\"=dword:7\n");
  ASSERT_EQ(portable::importFile(import), kSuccess);
  const auto check = [&](const std::string& when) {
    expectFixture("regedit5_utf16.reg", when);
    EXPECT_EQ(get(root(kCurrentUser), "a", "keep").status, kSuccess) << when;
    EXPECT_EQ(get(root(kCurrentUser), "a", "drop").status, kFileNotFound) << when;
    EXPECT_EQ(text(get(root(kCurrentUser), "a", "new")), s("\x07\0\0\0", 4)) << when;
  };
  check("live");
  portable::useStore(path_);
  check("reloaded");

  // A broken import writes nothing.
  const std::string before = readFile(path_);
  writeFile(import, "REGEDIT4\n[HKCU\\a]\n\"good\"=\"1\"\n\"bad\"=\n");
  portable::ParseError error;
  EXPECT_EQ(portable::importFile(import, &error), kBadDatabase);
  EXPECT_EQ(error.line, 4u);
  EXPECT_EQ(readFile(path_), before);
  EXPECT_EQ(get(root(kCurrentUser), "a", "good").status, kFileNotFound);
  EXPECT_EQ(portable::importFile(dir_ + "/missing.reg", &error), kFileNotFound);
}

// An import of megabytes is written as it is read, a piece at a time, into
// a store bigger than it (merged onto its tree), smaller (its file and the
// import built into a new tree), holding no keys, or with no file yet (the
// file written whole, once); or, past the size that rewrites the store, not
// written as a block at all but with the store into its file anew, once. A
// failure at its last line
// leaves the file and the tree as they were, a
// REGEDIT4 file found late not to be UTF-8 is written once, read again as
// Windows-1252, and removals late in the file undo what came before.
TEST_F(FormatTest, ABigImportIsWrittenWhollyOrNotAtAll) {
  // Each entry takes about 98 bytes, which makes the import a little under 5.9 MB.
  std::string keys;
  for (int i = 0; i < 60000; ++i) {
    keys += "[HKEY_CURRENT_USER\\big\\k" + std::to_string(i) + "]\n\"v\"=\"" + std::string(60, 'x') + "\"\n";
  }
  // Placed after all the keys, so the importer has already dealt with k0 and k1 when it learns
  // that the one key and the other's value must go.
  const std::string removals = "[-HKEY_CURRENT_USER\\big\\k0]\n[HKEY_CURRENT_USER\\big\\k1]\n\"v\"=-\n";
  struct Case {
    const char* what;
    std::string tail;
    bool lenient;
    Status status;
  };
  const std::vector<Case> cases = {
      {"a parse error at the last line", "\"bad\"=\n", false, kBadDatabase},
      {"not UTF-8 at the end", removals + "[HKEY_CURRENT_USER\\big]\n\"late\"=\"caf\xe9\"\n", true, kSuccess},
      {"whole", removals + "[HKEY_CURRENT_USER\\big]\n\"late\"=\"cafe\"\n", false, kSuccess},
  };
  const std::string import = dir_ + "/import.reg";
  // 70000 entries against the import's 60000, each a byte longer for its blank line, so the padded
  // store is the bigger of the two.
  std::string padding;
  for (int i = 0; i < 70000; ++i) {
    padding += "\n[HKEY_CURRENT_USER\\pad\\k" + std::to_string(i) + "]\n\"v\"=\"" + std::string(60, 'p') + "\"\n";
  }
  // The order matters: the value is used as an index into `names` below.
  enum class Start { kBigger, kKeys, kEmpty, kNoFile, kKeysRewritten, kEmptyRewritten };
  for (const Case& c : cases) {
    for (const Start kind : {Start::kBigger, Start::kKeys, Start::kEmpty, Start::kNoFile, Start::kKeysRewritten,
                             Start::kEmptyRewritten}) {
      const bool empty = kind == Start::kEmpty || kind == Start::kNoFile || kind == Start::kEmptyRewritten;
      // These two kinds get a threshold of 64 KiB, which the import exceeds many times over, so
      // that one import is enough to rewrite the store.
      const bool rewritten = kind == Start::kKeysRewritten || kind == Start::kEmptyRewritten;
      const char* const names[] = {", into a bigger store", ", into a smaller store", ", into an empty store",
                                   ", with no file", ", rewriting a smaller store", ", rewriting an empty store"};
      SCOPED_TRACE(std::string(c.what) + names[static_cast<int>(kind)]);
      install(empty ? "REGEDIT4\n"
                    : "REGEDIT4\n\n[HKEY_CURRENT_USER\\a]\n\"keep\"=\"1\"\n" + (kind == Start::kBigger ? padding : ""));
      // Far above the import's size, the block stays as written.
      portable::testing::setCompactionThreshold(rewritten ? 64 * 1024 : 1ull << 40);
      if (kind == Start::kNoFile) {
        // The file goes only after the install, so the store's path stays in use with nothing at
        // it.
        ASSERT_EQ(::unlink(path_.c_str()), 0);
      }
      const std::string before = kind == Start::kNoFile ? std::string() : readFile(path_);
      writeFile(import, "REGEDIT4\n\n" + keys + c.tail);
      Status st = kSuccess;
      if (c.lenient) {
        // importScript reads from an open descriptor that stays the caller's to close. It also
        // reports how the text was decoded and how much was merged.
        const int fd = ::open(import.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        portable::ScriptImport read;
        st = portable::importScript(fd, import, nullptr, &read);
        ::close(fd);
        EXPECT_TRUE(read.outcome.windows1252);
        // Each of the 60000 entries counts twice, for its key and its value. The tail adds five:
        // the removed key k0, the key k1, its removed value, the key big, and "late". A count kept
        // from the abandoned UTF-8 reading would make this too large.
        EXPECT_EQ(read.merges, 60000u * 2 + 5);
      } else {
        st = portable::importFile(import);
      }
      ASSERT_EQ(st, c.status);
      struct stat info {};
      EXPECT_NE(::stat((path_ + ".tmp").c_str(), &info), 0) << "nothing left beside the file";
      if (kind == Start::kNoFile && c.status != kSuccess) {
        // A failed import must not leave behind even an empty file where there was none.
        EXPECT_NE(::stat(path_.c_str(), &info), 0) << "no file made";
      } else if (kind == Start::kNoFile) {
        const std::string after = readFile(path_);
        // k0 opens the new file although the import removes it near its end: what is written is
        // the import as it was read, with its removals, and not the final tree.
        EXPECT_EQ(after.rfind("REGEDIT4\n\n[HKEY_CURRENT_USER\\big\\k0]\n", 0), 0u);
        EXPECT_EQ(after.find(";@append"), std::string::npos) << "the file itself, not a block";
        EXPECT_EQ(after.find("big\\k59999]"), after.rfind("big\\k59999]")) << "each key once";
      } else if (c.status != kSuccess) {
        EXPECT_EQ(readFile(path_), before);
      } else if (rewritten) {
        const std::string after = readFile(path_);
        EXPECT_EQ(after.find(";@append"), std::string::npos) << "written anew, not appended to";
        // In the case that is decoded a second time as Windows-1252, a key found twice would mean
        // that the first reading had been written as well.
        EXPECT_EQ(after.find("big\\k59999]"), after.rfind("big\\k59999]")) << "each key once";
      } else {
        const std::string after = readFile(path_);
        EXPECT_EQ(after.rfind(before, 0), 0u);
        const std::string block = after.substr(before.size());
        // The block starts with a blank line, so its marker is at offset 1; the search from 2 on
        // the next line skips it and would find only a second block.
        EXPECT_EQ(block.find(";@append"), 1u);
        EXPECT_EQ(block.find(";@append", 2), std::string::npos) << "one block";
        EXPECT_EQ(block.find("big\\k59999]"), block.rfind("big\\k59999]")) << "each key once";
      }
      // The first pass reads the tree the import left in memory, the second a tree loaded from the
      // file. The two must agree.
      for (const bool reloaded : {false, true}) {
        if (reloaded) {
          portable::useStore(path_);
        }
        EXPECT_EQ(get(root(kCurrentUser), "a", "keep").status, empty ? kFileNotFound : kSuccess) << reloaded;
        EXPECT_EQ(get(root(kCurrentUser), "pad\\k69999", "v").status,
                  kind == Start::kBigger ? kSuccess : kFileNotFound)
            << reloaded;
        const Status imported = c.status == kSuccess ? kSuccess : kFileNotFound;
        EXPECT_EQ(get(root(kCurrentUser), "big\\k59999", "v").status, imported) << reloaded;
        EXPECT_EQ(get(root(kCurrentUser), "big\\k2", "v").status, imported) << reloaded;
        // True of each case for different reasons: a failed import never brings k1 and k0 in, and
        // a successful one takes the value and the key away again at its end.
        EXPECT_EQ(get(root(kCurrentUser), "big\\k1", "v").status, kFileNotFound) << reloaded;
        Key gone = nullptr;
        EXPECT_EQ(openKey(root(kCurrentUser), "big\\k0", kKeyRead, &gone), kFileNotFound) << reloaded;
        if (c.status == kSuccess) {
          EXPECT_EQ(text(get(root(kCurrentUser), "big", "late")), c.lenient ? s("caf\xc3\xa9", 6) : s("cafe", 5))
              << reloaded;
        }
      }
    }
  }
}

// Every prefix of an appended block, as a killed writer may leave it, loads
// as if the block were not there; the next write cuts it off.
TEST_F(FormatTest, TornBlockAtAnyByteIsIgnoredThenCut) {
  const std::string base = "REGEDIT4\n\n[HKEY_CURRENT_USER\\a]\n\"old\"=\"1\"\n";
  const std::string block =
      "\n;@append\n[HKEY_CURRENT_USER\\a\\b]\n\"torn\"=hex:01,02,\\\n  03\n;@commit\n";
  // Runs up to and including the full size, so both the empty prefix and the complete block are
  // covered.
  for (std::size_t cut = 0; cut <= block.size(); ++cut) {
    install(base + block.substr(0, cut));
    const bool committed = cut >= block.size() - 1;  // the commit line is whole without its '\n'
    EXPECT_EQ(get(root(kCurrentUser), "a", "old").status, kSuccess) << cut;
    EXPECT_EQ(get(root(kCurrentUser), "a\\b", "torn").status, committed ? kSuccess : kFileNotFound) << cut;
    // An unfinished block is no parse error; were it one, the store would start to refuse writes.
    EXPECT_EQ(portable::lastError(), std::nullopt) << cut;
  }
  install(base + block.substr(0, block.size() / 2));
  ASSERT_EQ(set(root(kCurrentUser), "a", "next", kRegBinary, {9}), kSuccess);
  const std::string after = readFile(path_);
  EXPECT_EQ(after.find("torn"), std::string::npos) << after;
  // The cut must stop at the start of the torn block and leave the text before it untouched.
  EXPECT_EQ(after.rfind(base, 0), 0u) << after;
  portable::useStore(path_);
  EXPECT_EQ(get(root(kCurrentUser), "a", "next").status, kSuccess);
}

// A killed writer's block cut at any byte with the next writer's block after
// it, as the machine's store keeps them (its readers read without the lock):
// the cut block is skipped unread, the next one taken, however loads split.
TEST_F(FormatTest, CutBlockFollowedByACommittedOneIsSkipped) {
  const std::string base = "REGEDIT4\n\n[HKEY_CURRENT_USER\\a]\n\"old\"=\"1\"\n";
  const std::string cut =
      "\n;@append\n[HKEY_CURRENT_USER\\a\\b]\n\"torn\"=hex:01,02,\\\n  03\n\"old\"=dword:00000002\n;@commit\n";
  // Its leading newline ends whatever line the cut left open. A cut just after the backslash of
  // the hex value is the hard case: the ;@append line then stands where a continuation is due and
  // must still be seen as the start of a new block.
  const std::string next = "\n;@append\n[HKEY_CURRENT_USER\\a]\n\"next\"=hex:09\n;@commit\n";
  // With 16 bytes at a time the markers fall across reads; with 4 MiB the whole file comes in one.
  for (std::size_t chunk : {16u, 4u << 20}) {
    portable::testing::setLoadChunkBytes(chunk);
    // Up to where its commit line would be whole.
    for (std::size_t at = 0; at + 1 < cut.size(); ++at) {
      // With one byte more, the cut block would end in ;@commit, and the newline that opens `next`
      // would complete that line and commit it.
      install(base + cut.substr(0, at) + next);
      EXPECT_EQ(text(get(root(kCurrentUser), "a", "old")), std::string("1", 2)) << at << " " << chunk;
      EXPECT_EQ(get(root(kCurrentUser), "a\\b", "torn").status, kFileNotFound) << at << " " << chunk;
      EXPECT_EQ(get(root(kCurrentUser), "a", "next").data, std::vector<std::uint8_t>{9}) << at << " " << chunk;
      EXPECT_EQ(portable::lastError(), std::nullopt) << at << " " << chunk;
    }
  }
}

// Loads read a few megabytes at a time; tiny pieces put every kind of line,
// continued value and block across a boundary.
TEST_F(FormatTest, LoadingInPiecesReadsTheSame) {
  const std::string base = "REGEDIT4\n\n[HKEY_CURRENT_USER\\a]\n\"old\"=\"1\"\n";
  const std::string block =
      "\n;@append\n[HKEY_CURRENT_USER\\a\\b]\n\"torn\"=hex:01,02,\\\n  03\n;@commit\n";
  // All three are shorter than some of the texts below, and the odd 37 can also part the two bytes
  // of a UTF-16 unit.
  for (std::size_t chunk : {16u, 37u, 250u}) {
    portable::testing::setLoadChunkBytes(chunk);
    for (const char* file : {"regedit5_utf16.reg", "utf8_bom.reg", "regedit4.reg", "crlf_continuations.reg",
                             "deletions.reg", "comments_escapes.reg"}) {
      install(readFile(fixture(file)));
      expectFixture(file, "in pieces of " + std::to_string(chunk));
    }
    // The second copy of the block either lacks its last three bytes, and so ends in ";@comm", or
    // is whole. The first copy is committed in both cases, so "torn" reads back regardless.
    for (std::size_t cut : {block.size() - 3, block.size()}) {
      install(base + block + block.substr(0, cut));
      EXPECT_EQ(get(root(kCurrentUser), "a\\b", "torn").status, kSuccess) << chunk;
      EXPECT_EQ(portable::lastError(), std::nullopt) << chunk;
      ASSERT_EQ(set(root(kCurrentUser), "a", "next", kRegBinary, {9}), kSuccess);
      // A torn copy is cut back to its ";@append" line, keeping the blank
      // line before it.
      const std::string kept = cut == block.size() ? block : std::string("\n");
      EXPECT_EQ(readFile(path_), base + block + kept + "\n;@append\n[HKEY_CURRENT_USER\\a]\n\"next\"=hex:09\n;@commit\n")
          << chunk;
    }
    // Line and column have to be counted on across pieces: the same table must give the same
    // positions as when checkFile reads it with the ordinary chunk size.
    for (const BadFile& bad : badFiles()) {
      install(bad.text);
      const auto error = portable::lastError();
      ASSERT_TRUE(error.has_value()) << chunk << " " << bad.text;
      EXPECT_EQ(error->line, bad.line) << chunk << " " << bad.text;
      EXPECT_EQ(error->column, bad.column) << chunk << " " << bad.text;
      EXPECT_EQ(error->message, bad.message) << chunk << " " << bad.text;
    }
  }
}

TEST_F(FormatTest, HostileFilesFailWithinBounds) {
  // Long chains of fresh keys: a few bytes of file each, far more in memory.
  std::string chains = "REGEDIT4\n";
  // The number makes the first name of each line new, so no line shares keys with another. A line
  // of about 1010 bytes creates 501 keys, which comes to some two million keys from 4 MiB, and at
  // 501 levels it stays under the nesting limit of 512.
  for (int i = 0; chains.size() < (4u << 20); ++i) {
    chains += "[HKCU\\k" + std::to_string(i);
    for (int depth = 0; depth < 500; ++depth) {
      chains += "\\k";
    }
    chains += "]\n";
  }
  writeFile(path_, chains);
  const auto error = portable::checkFile(path_);
  EXPECT_EQ(error, std::nullopt) << "parses; it is loading that is bounded";
  install(chains);
  Key key = nullptr;
  // Going over this bound refuses the whole store, so not even the root opens. An ordinary bad
  // line costs only itself.
  EXPECT_EQ(openKey(root(kCurrentUser), "", kKeyRead, &key), kBadDatabase);
  ASSERT_TRUE(portable::lastError().has_value());
  EXPECT_EQ(portable::lastError()->message, "too many keys and values for the file's size");
}

TEST_F(FormatTest, ALineLongerThanAnyValueIsRefusedWhereItStarts) {
  const std::string head = "REGEDIT4\n\n[HKCU\\a]\n";
  struct Case {
    std::string text;
    std::uint64_t line;
  };
  const Case cases[] = {
      {head + "\"v\"=\"" + std::string((64u << 20) + 1, 'x') + "\"\n", 4},
      {head + "\"ok\"=\"1\"\n\"v\"=hex:" + std::string(64u << 20, '0') + "\n", 5},
      {std::string((64u << 20) + 1, '\0'), 1},  // no header, no newline: garbage
  };
  for (const Case& c : cases) {
    writeFile(path_, c.text);
    const auto error = portable::checkFile(path_);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->line, c.line);
    EXPECT_EQ(error->column, 1u);
    EXPECT_EQ(error->message, "line longer than 64 MiB");
    install(c.text);
    Key key = nullptr;
    // Although the key line before it is good, a store with such a line cannot be opened at all.
    EXPECT_EQ(openKey(root(kCurrentUser), "", kKeyRead, &key), kBadDatabase);
    ASSERT_TRUE(portable::lastError().has_value());
    EXPECT_EQ(portable::lastError()->line, c.line);
  }
}

TEST_F(FormatTest, TheLargestValueReadsBackAndALargerOneIsRefused) {
  Key key = nullptr;
  ASSERT_EQ(openKey(root(kCurrentUser), "", kKeySetValue, &key), kSuccess);
  const std::string largest(portable::kMaxValueBytes, '\xff');  // hex: its longest written form
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(largest.data());
  const auto size = static_cast<std::uint32_t>(largest.size());
  EXPECT_EQ(setValue(key, "big", kRegBinary, bytes, size), kSuccess);
  // One byte more than the limit. The pointer still covers it, because std::string keeps a NUL
  // after its last character.
  EXPECT_EQ(setValue(key, "bigger", kRegBinary, bytes, size + 1), kInvalidParameter);
  closeKey(key);
  portable::useStore(path_);
  const Read r = get(root(kCurrentUser), "", "big");
  ASSERT_EQ(r.status, kSuccess);
  EXPECT_EQ(text(r), largest);
  EXPECT_EQ(get(root(kCurrentUser), "", "bigger").status, kFileNotFound);
  // A file that holds a larger value is refused where the value is.
  std::string file = "REGEDIT4\n[HKCU\\a]\n\"v\"=hex:00";
  // Together with the 00 already there this makes kMaxValueBytes + 1 bytes, the smallest value
  // over the limit. At three characters a byte, 16 MiB gives a line of about 48 MiB, under the 64
  // MiB line limit, so the value limit is the one that answers.
  for (std::size_t i = 0; i < portable::kMaxValueBytes; ++i) {
    file += ",00";
  }
  writeFile(path_, file + "\n");
  const auto error = portable::checkFile(path_);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->line, 3u);
  EXPECT_EQ(error->message, "value larger than 16 MiB");
}

}  // namespace
}  // namespace vdz::registry::testing
