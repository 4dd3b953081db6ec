// Reading and writing regedit's .reg text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/portable/store.h"
#include "registry/portable/tree.h"

namespace vdz::registry::portable {

// Lines that frame an appended block. A block whose ";@commit" is missing at
// the end of the file was torn by a killed writer.
inline constexpr std::string_view kAppendMarker = ";@append";
inline constexpr std::string_view kCommitMarker = ";@commit";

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
};

struct ParseOutcome {
  std::optional<ParseError> error;
  // UTF-8 without BOM under "REGEDIT4": blocks may be appended to it as is.
  bool canonical = false;
  // Bytes of the input up to the end of its committed content: a torn block
  // at the end starts there.
  std::uint64_t committedEnd = 0;
  std::uint64_t size = 0;  // bytes read
  // Nothing but blank lines, not even a header: an empty registry for the
  // store, not a registry script for import and check.
  bool blank = false;
  // A REGEDIT4 file that is not UTF-8, read as Windows-1252.
  bool windows1252 = false;
};

// Parses a whole file (tail false: BOM and header expected) or a tail of a
// canonical file (tail true: REGEDIT4 lines, no header).
ParseOutcome parseReg(const std::uint8_t* bytes, std::size_t size, const std::string& fileName,
                      ParseSink* sink, bool tail);

// Parses a whole file from a descriptor a few megabytes at a time, so the
// text is parsed while still in cache. *readError is set on a read failure.
ParseOutcome parseRegFile(int fd, const std::string& fileName, ParseSink* sink, int* readError,
                          std::size_t chunkBytes = 4u << 20);

// The canonical form the store writes.
void appendFileHeader(std::string* out);
void appendKeyLine(std::string* out, std::string_view path, bool remove);
void appendValueLine(std::string* out, std::string_view name, std::uint32_t type,
                     const std::uint8_t* data, std::size_t size);
void appendValueRemoval(std::string* out, std::string_view name);

// Writes a key, its values and its subtree; flush(out) is called whenever
// the text passes a megabyte (and should empty it). False when flush fails.
bool appendSubtree(std::string* out, const Node* node,
                   const std::function<bool(std::string*)>& flush);

// A sink that re-writes what it is given in canonical form (imports).
class CanonicalWriterSink : public ParseSink {
 public:
  explicit CanonicalWriterSink(std::string* out) : out_(out) {}
  bool key(int root, const std::vector<std::string_view>& names, bool remove) override;
  bool value(std::string_view name, std::uint32_t type, const std::uint8_t* data, std::size_t size,
             bool remove) override;
  std::size_t merges() const { return merges_; }

 private:
  std::string* out_;
  std::string path_;
  std::size_t merges_ = 0;
};

}  // namespace vdz::registry::portable
