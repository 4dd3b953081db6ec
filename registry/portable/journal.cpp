// The journal's framing of appended blocks, written and read (journal.h).
#include "registry/portable/journal.h"

#include <cstring>

#include "registry/portable/text.h"

namespace vdz::registry::portable::journal {
namespace {

const char* lineEndOf(const char* line, const char* end) {
  const void* newline = std::memchr(line, '\n', static_cast<std::size_t>(end - line));
  return newline != nullptr ? static_cast<const char*>(newline) : end;
}

bool lineIs(const char* line, const char* end, std::string_view marker) {
  const char* lineEnd = lineEndOf(line, end);
  return static_cast<std::size_t>(lineEnd - line) >= marker.size() &&
         std::memcmp(line, marker.data(), marker.size()) == 0 && restIsBlank(line + marker.size(), lineEnd);
}

const char* afterLine(const char* line, const char* end) {
  const char* lineEnd = lineEndOf(line, end);
  return lineEnd < end ? lineEnd + 1 : end;
}

// The first line at or after `from` (a line start) that starts with ";@"
// and is a marker; null when none.
const char* nextMarker(const char* from, const char* end, const char* lineStart) {
  for (const char* p = from; p < end;) {
    const void* found = std::memchr(p, ';', static_cast<std::size_t>(end - p));
    if (found == nullptr) {
      return nullptr;
    }
    const char* semi = static_cast<const char*>(found);
    if ((semi == lineStart || semi[-1] == '\n') && semi + 1 < end && semi[1] == '@' &&
        (lineIs(semi, end, kAppendMarker) || lineIs(semi, end, kCommitMarker))) {
      return semi;
    }
    p = semi + 1;
  }
  return nullptr;
}

class BlockFraming : public Framing {
 public:
  TextPiece next(const char* at, const char* end) const override {
    TextPiece piece;
    piece.end = end;
    // A commit marker outside a block is a comment like any other.
    const char* marker = at;
    for (;;) {
      marker = nextMarker(marker, end, at);
      if (marker == nullptr) {
        return piece;
      }
      if (lineIs(marker, end, kAppendMarker)) {
        break;
      }
      marker = afterLine(marker, end);
    }
    piece.end = marker;
    // Blocks are small: this looks only as far as the next marker line.
    const char* body = afterLine(marker, end);
    const char* after = nextMarker(body, end, body);
    if (after == nullptr) {
      piece.then = TextPiece::Then::kStop;  // read again with more text, or never if torn
    } else if (lineIs(after, end, kCommitMarker)) {
      piece.then = TextPiece::Then::kBlock;
      piece.blockBegin = body;
      piece.blockEnd = after;
      piece.resume = afterLine(after, end);
    } else {
      // Torn: skipped unread, as if cut off, for its last line may be cut anywhere.
      piece.then = TextPiece::Then::kSkip;
      piece.resume = after;
    }
    return piece;
  }
};

const BlockFraming kBlocks;

}  // namespace

std::string blockStart() { return "\n" + std::string(kAppendMarker) + "\n"; }

std::string blockEnd() { return std::string(kCommitMarker) + "\n"; }

std::string frame(std::string_view lines) {
  std::string framed = blockStart();
  framed.reserve(framed.size() + lines.size() + kCommitMarker.size() + 1);
  framed += lines;
  framed += blockEnd();
  return framed;
}

const Framing* framing() { return &kBlocks; }

}  // namespace vdz::registry::portable::journal
