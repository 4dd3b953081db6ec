// Reading and writing regedit's .reg text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "registry/portable/tree.h"

namespace vdz::registry::portable {

// Where and why a .reg file could not be read. Line and column count from 1
// (the column in characters); both are 0 when the file could not be read at all.
struct ParseError {
  std::string file;
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  std::string message;

  // "registry.reg:12:5: expected '=' after value name"
  std::string toString() const;
};

// The header lines a .reg file starts with.
inline constexpr std::string_view kHeaderV5 = "Windows Registry Editor Version 5.00";
inline constexpr std::string_view kHeaderV4 = "REGEDIT4";

// How a .reg file is written: its header, encoding and line ends. A file
// keeps the form it was found in; the store makes new files REGEDIT4, UTF-8,
// LF.
struct FileForm {
  bool v5 = false;     // "Windows Registry Editor Version 5.00": hex(1), hex(2), hex(7) are UTF-16LE
  bool utf16 = false;  // UTF-16LE with its BOM
  bool bom = false;    // UTF-8 with a BOM
  bool crlf = false;
};

// Comments and blank lines a person wrote, so that a rewrite keeps them:
// what stood before a key's line (kept only when it is not keyGap, what most
// of the file's key lines have before them) or before a value's line, and
// after the last line. Lines end with LF.
struct Trivia {
  // By triviaKey(): the key's path, or its path and a value's name, folded.
  std::unordered_map<std::string, std::string> before;
  std::string trailing;
  // "\n" (a blank line) or "": one for the file, not an entry per key.
  std::string keyGap = "\n";
  bool empty() const { return before.empty() && trailing.empty() && keyGap == "\n"; }
};
std::string triviaKey(std::string_view path);
std::string triviaKey(std::string_view path, std::string_view valueName);

// Receives the merges of a .reg file in order.
class ParseSink {
 public:
  virtual ~ParseSink() = default;
  // A [key] (remove false) or [-key] line. False stops the parse with failure().
  virtual bool key(int root, const std::vector<std::string_view>& names, bool remove) = 0;
  // A value line of the last [key]; remove for "name"=-.
  virtual bool value(std::string_view name, std::uint32_t type, const std::uint8_t* data,
                     std::size_t size, bool remove) = 0;
  virtual std::string failure() const { return "too many keys and values for the file's size"; }
  // Forget what was received: the file is read again from its start (a
  // REGEDIT4 file found not to be UTF-8). Sinks that keep what they receive
  // must override it.
  virtual bool restart() { return true; }
  // Whether a file of blank lines alone (no header) is taken, as the store
  // takes it for an empty registry; import and check refuse it, as regedit
  // does ("not a registry script").
  virtual bool acceptsBlank() const { return false; }
  // Whether comments and blank lines are wanted: then the lines that stood
  // before a key's line (even none) or a value's line, outside a writer's
  // block (Framing), come to trivia() right before that key() or value() call
  // (beforeKey tells which), and those after the last line to
  // trailingTrivia().
  virtual bool wantsTrivia() const { return false; }
  virtual void trivia(std::string_view, bool) {}
  virtual void trailingTrivia(std::string_view) {}
  // Whether the file is read as regedit imports one (reg import) rather than
  // as the store reads its own, strictly. Then a line that cannot be read is
  // told to skipped() and the rest read on; the header must be the first
  // line (blanks before it allowed), and one that starts with "REGEDIT" but
  // is not REGEDIT4 makes a Windows 3.1 registration file
  // ("HKEY_CLASSES_ROOT\path = text" lines); a ';' comment may follow a
  // value; text types given as hex without their NUL get the NUL Windows
  // adds; a line ends at CR, LF or CRLF; a hex value's continuation passes
  // over blank and comment lines and may end with the file; "dword:" may be
  // followed by blanks; a key path's trailing backslashes are dropped. For
  // whole texts (parseReg): a comment line inside a hex value's continuation
  // is not looked for across parseRegFile's chunks.
  virtual bool importing() const { return false; }
  // A line skipped while importing: where (from 1, the column in characters) and why.
  virtual void skipped(std::uint64_t /*line*/, std::uint64_t /*column*/, const std::string& /*why*/) {}
};

// How a file's text is cut into the plain .reg lines the parser reads and
// the parts it only counts: the store's own file carries its writers' blocks
// (journal.h). Without a framing the text is all plain lines.
struct TextPiece {
  // What follows the plain lines [at, end).
  enum class Then {
    kEnd,    // nothing: they run to the end of the text
    kBlock,  // a writer's lines [blockBegin, blockEnd), then resume
    kSkip,   // lines not read at all, up to resume
    kStop,   // nothing to read from end on, until more text comes (or ever)
  };
  const char* end = nullptr;
  Then then = Then::kEnd;
  const char* blockBegin = nullptr;
  const char* blockEnd = nullptr;
  const char* resume = nullptr;
};

class Framing {
 public:
  virtual ~Framing() = default;
  // The piece that starts at `at`, a line start in text that ends at end.
  // A blank line right before a block or a skip is the framing's own, not
  // a person's (it is not kept as a comment).
  virtual TextPiece next(const char* at, const char* end) const = 0;
};

struct ParseOutcome {
  std::optional<ParseError> error;
  // Blocks may be appended in the file's form (not a blank file, not one
  // read as Windows-1252).
  bool appendable = false;
  FileForm form;
  // Bytes of the input up to where the framing stopped reading (a torn
  // block at the end starts there); all of them without one.
  std::uint64_t committedEnd = 0;
  std::uint64_t size = 0;  // bytes read
  // Nothing but blank lines, not even a header: an empty registry for the
  // store, not a registry script for import and check.
  bool blank = false;
  // A REGEDIT4 file that is not UTF-8, read as Windows-1252.
  bool windows1252 = false;
  // The error is that the file has no header a registry script starts with.
  bool notScript = false;
};

// Each parse reads its text through `framing` (null: plain lines alone).
//
// Parses a whole file (tail false: BOM and header expected) or a tail of a
// REGEDIT4 UTF-8 file (tail true: lines, no header).
ParseOutcome parseReg(const std::uint8_t* bytes, std::size_t size, const std::string& fileName,
                      ParseSink* sink, const Framing* framing, bool tail);

// Parses the tail of a file of the given form, from where its committed
// content ended (an even offset in UTF-16). committedEnd counts bytes.
ParseOutcome parseTail(const std::uint8_t* bytes, std::size_t size, const std::string& fileName,
                       ParseSink* sink, const Framing* framing, const FileForm& form);

// Parses a whole file from a descriptor a few megabytes at a time, so the
// text is parsed while still in cache. *readError is set on a read failure.
ParseOutcome parseRegFile(int fd, const std::string& fileName, ParseSink* sink, const Framing* framing,
                          int* readError, std::size_t chunkBytes = 4u << 20);

// The lines the store writes, as UTF-8 with LF; v5 writes text values as
// hex bytes in UTF-16LE, as the 5.00 header means them. encodeForm turns the
// text into the file's form (CRLF, UTF-16LE; no BOM).
// The header line, and the blank line exports put after it (the store's own
// file has a blank line before each key instead).
void appendFileHeader(std::string* out, bool v5 = false, bool blankLine = true);
void appendKeyLine(std::string* out, std::string_view path, bool remove);
void appendValueLine(std::string* out, std::string_view name, std::uint32_t type,
                     const std::uint8_t* data, std::size_t size, bool v5 = false);
void appendValueRemoval(std::string* out, std::string_view name);
void encodeForm(std::string_view text, const FileForm& form, std::string* out);

// Writes a key, its values and its subtree; flush(out) is called whenever
// the text passes a megabyte (and should empty it). False when flush fails.
// Without trivia (exports) each key is followed by a blank line; with it
// (the store's own file, after a header line alone) each is preceded by what
// trivia kept for it, or a blank line.
bool appendSubtree(std::string* out, const Node* node,
                   const std::function<bool(std::string*)>& flush, const Trivia* trivia = nullptr,
                   bool v5 = false);

// The one writer of whole .reg files (the store's rewrite, every export):
// the form's byte-order mark and header, then lines composed as UTF-8 with
// LF, turned into the form and handed to `write` in order.
class RegFileWriter {
 public:
  using Write = std::function<bool(const std::string& bytes)>;
  RegFileWriter(const FileForm& form, Write write) : form_(form), write_(std::move(write)) {}
  // The BOM and header; blankLine as appendFileHeader's.
  bool begin(bool blankLine);
  // Where lines are composed; flush hands on what it holds (whole lines).
  std::string* text() { return &text_; }
  bool flush();
  // Flushes once the text passes a megabyte, so a writer walking keys holds
  // little more than the key it wrote last.
  bool flushWhenFull();
  const FileForm& form() const { return form_; }
  // A key and its subtree as appendSubtree writes them, flushed as it goes.
  bool subtree(const Node* node, const Trivia* trivia = nullptr);

 private:
  FileForm form_;
  Write write_;
  std::string text_;
  std::string encoded_;
};

// A sink that re-writes what it is given in the store's form (imports).
class CanonicalWriterSink : public ParseSink {
 public:
  explicit CanonicalWriterSink(std::string* out, bool v5 = false) : out_(out), v5_(v5) {}
  bool key(int root, const std::vector<std::string_view>& names, bool remove) override;
  bool value(std::string_view name, std::uint32_t type, const std::uint8_t* data, std::size_t size,
             bool remove) override;
  std::size_t merges() const { return merges_; }

 private:
  std::string* out_;
  bool v5_;
  std::string path_;
  std::size_t merges_ = 0;
};

}  // namespace vdz::registry::portable
