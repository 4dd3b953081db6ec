// The journal's blocks as the parser meets them: committed blocks read,
// torn ones skipped, reading stopped at a block not whole yet, and a
// person's comments kept around them, the same however the file is split.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry/portable/journal.h"
#include "registry/portable/reg_format.h"

namespace vdz::registry::testing {
namespace {

namespace portable = vdz::registry::portable;

// What the parser handed on, one line of text per call.
class Recorder : public portable::ParseSink {
 public:
  bool key(int, const std::vector<std::string_view>& names, bool remove) override {
    seen += remove ? "-[" : "[";
    for (std::string_view name : names) {
      seen += "\\";
      seen += name;
    }
    seen += "]\n";
    return true;
  }
  bool value(std::string_view name, std::uint32_t, const std::uint8_t*, std::size_t, bool remove) override {
    seen += (remove ? "-" : "") + std::string(name) + "\n";
    return true;
  }
  bool acceptsBlank() const override { return true; }
  bool wantsTrivia() const override { return true; }
  void trivia(std::string_view lines, bool) override {
    if (!lines.empty()) {
      seen += "#" + std::string(lines);
    }
  }
  void trailingTrivia(std::string_view lines) override { seen += "#end " + std::string(lines); }

  std::string seen;
};

struct Outcome {
  std::string seen;
  std::uint64_t committedEnd = 0;
  std::uint64_t errorLine = 0;
};

Outcome parseWhole(const std::string& text) {
  Recorder sink;
  const portable::ParseOutcome outcome =
      portable::parseReg(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), "t.reg", &sink,
                         portable::journal::framing(), false);
  return Outcome{sink.seen, outcome.committedEnd, outcome.error ? outcome.error->line : 0};
}

Outcome parseInChunks(const std::string& text, std::size_t chunk) {
  char path[] = "/tmp/vdz-journal-XXXXXX";
  const int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::lseek(fd, 0, SEEK_SET);
  ::unlink(path);
  Recorder sink;
  int readError = 0;
  const portable::ParseOutcome outcome =
      portable::parseRegFile(fd, "t.reg", &sink, portable::journal::framing(), &readError, chunk);
  ::close(fd);
  return Outcome{sink.seen, outcome.committedEnd, outcome.error ? outcome.error->line : 0};
}

const std::string kBase = "REGEDIT4\n\n; mine\n[HKEY_CURRENT_USER\\a]\n\"old\"=\"1\"\n";

std::string block(const std::string& lines) { return portable::journal::frame(lines); }

struct Case {
  const char* what;
  std::string text;
  std::string seen;
  std::uint64_t committedEnd;  // 0: the whole text
  std::uint64_t errorLine = 0;
};

std::vector<Case> cases() {
  const std::string b = block("[HKEY_CURRENT_USER\\a]\n\"new\"=\"2\"\n");
  const std::string torn = "\n;@append\n[HKEY_CURRENT_USER\\t]\n\"cut\"=hex:0";
  const std::string seenBase = "#\n; mine\n[\\a]\nold\n";
  // A writer's blank line alone before its block is kept, as it always was:
  // a rewrite keeps it at the end.
  const std::string seenBlock = seenBase + "[\\a]\nnew\n#end \n";
  return {
      {"a committed block is read; its markers are no comments", kBase + b, seenBlock, 0},
      {"a torn block at the end is not read; reading stops where it starts", kBase + torn, seenBase + "#end \n",
       kBase.size() + 1},
      {"a torn block before a committed one is skipped unread", kBase + torn + b, seenBlock, 0},
      {"a block not closed before the next is torn even when its lines are whole",
       kBase + "\n;@append\n[HKEY_CURRENT_USER\\t]\n\"whole\"=\"1\"\n" + b, seenBlock, 0},
      {"a person's comments after a block are kept; the writer's within it are not",
       kBase + block("; writer's\n[HKEY_CURRENT_USER\\b]\n") + "; person's\n[HKEY_CURRENT_USER\\c]\n",
       seenBase + "[\\b]\n#\n; person's\n[\\c]\n", 0},
      {"a marker line must start its line and stand alone", kBase + " ;@append\n;@append x\n",
       seenBase + "#end  ;@append\n;@append x\n", 0},
      {"a commit line outside a block is a comment", kBase + ";@commit\n", seenBase + "#end ;@commit\n", 0},
      {"an error after blocks names its own line", kBase + b + "\"bad\"\n", seenBase + "[\\a]\nnew\n", 0, 11},
  };
}

TEST(JournalTest, BlocksReadSkippedAndStoppedAt) {
  for (const Case& c : cases()) {
    const std::uint64_t end = c.committedEnd != 0 ? c.committedEnd : c.text.size();
    const Outcome whole = parseWhole(c.text);
    EXPECT_EQ(whole.errorLine, c.errorLine) << c.what;
    if (c.errorLine == 0) {
      EXPECT_EQ(whole.seen, c.seen) << c.what;
      EXPECT_EQ(whole.committedEnd, end) << c.what;
    }
    // Loads read in pieces: every block and line across a boundary.
    for (std::size_t chunk : {16u, 23u, 64u, 4096u}) {
      const Outcome pieces = parseInChunks(c.text, chunk);
      EXPECT_EQ(pieces.errorLine, c.errorLine) << c.what << " in pieces of " << chunk;
      if (c.errorLine == 0) {
        EXPECT_EQ(pieces.seen, c.seen) << c.what << " in pieces of " << chunk;
        EXPECT_EQ(pieces.committedEnd, end) << c.what << " in pieces of " << chunk;
      }
    }
  }
}

// Without the journal a marker is a comment like any other: text that is
// not the store's file reads as regedit reads it.
TEST(JournalTest, PlainTextKeepsMarkersAsComments) {
  const std::string text = kBase + "\n;@append\n[HKEY_CURRENT_USER\\t]\n";
  Recorder sink;
  const portable::ParseOutcome outcome = portable::parseReg(
      reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), "t.reg", &sink, nullptr, false);
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(sink.seen, "#\n; mine\n[\\a]\nold\n#\n;@append\n[\\t]\n");
  EXPECT_EQ(outcome.committedEnd, text.size());
}

}  // namespace
}  // namespace vdz::registry::testing
