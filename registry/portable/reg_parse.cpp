// The .reg reader: plain .reg text in, merges out to a ParseSink, in one
// pass over the lines with no allocation per line. What a file wraps around
// its lines (the store's own blocks) is cut off by a Framing.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "registry/portable/key_path.h"
#include "registry/portable/reg_format.h"
#include "registry/portable/text.h"
#include "registry/registry.h"

namespace vdz::registry::portable {
namespace {

constexpr std::string_view kHeader31 = "REGEDIT";
// The most one line (with its continuations) may hold: far beyond any real
// value, and a bound on what a hostile file can make us hold for one line.
constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;
constexpr std::size_t kMaxFileBytes = std::size_t{4} << 30;
constexpr std::size_t kMaxTriviaBytes = std::size_t{4} << 20;

struct HexTable {
  std::int8_t value[256];
  constexpr HexTable() : value() {
    for (int i = 0; i < 256; ++i) {
      value[i] = -1;
    }
    for (int i = 0; i < 10; ++i) {
      value['0' + i] = static_cast<std::int8_t>(i);
    }
    for (int i = 0; i < 6; ++i) {
      value['a' + i] = static_cast<std::int8_t>(10 + i);
      value['A' + i] = static_cast<std::int8_t>(10 + i);
    }
  }
};
constexpr HexTable kHex;

inline int hexDigit(char c) { return kHex.value[static_cast<unsigned char>(c)]; }
inline bool isText(std::uint32_t type) { return type == kRegSz || type == kRegExpandSz || type == kRegMultiSz; }
inline bool isBlank(char c) { return c == ' ' || c == '\t'; }

class Parser {
 public:
  Parser(ParseSink* sink, const Framing* framing)
      : sink_(sink), framing_(framing), wantsTrivia_(sink->wantsTrivia()), importing_(sink->importing()) {}

  // The header line, after any blank lines. *cursor moves past it. Without
  // `more` text to come, a blank text is an empty file (*blank).
  bool header(const char** cursor, const char* end, bool more, bool* needMore, bool* blank) {
    end_ = end;
    asciiPiece_ = false;  // the header line is looked at whole
    line_ = 0;  // read again from the start when more text was needed
    const char* at = *cursor;
    for (;;) {
      if (at >= end_) {
        *needMore = more;
        *blank = !more;
        return true;
      }
      loadLine(at);
      skipBlanks();
      if (p_ != lineEnd_) {
        break;
      }
      if (importing_ && !(more && next_ == end_)) {
        return noHeader();  // regedit wants its header on the first line
      }
      at = next_;
    }
    if (more && next_ == end_) {
      *needMore = true;  // the header line may go on
      return true;
    }
    const char* q = lineEnd_;
    while (q > p_ && isBlank(q[-1]) && !importing_) {  // regedit wants nothing after it
      --q;
    }
    crlf_ = lineEnd_ < end_ && *lineEnd_ == '\r';
    const std::string_view header(p_, static_cast<std::size_t>(q - p_));
    if (header == kHeaderV5) {
      unicode_ = true;
    } else if (importing_ && header != kHeaderV4 && header.substr(0, kHeader31.size()) == kHeader31) {
      win31_ = true;  // REGEDIT3, "REGEDIT 4", ...: read as regedit reads them
    } else if (header != kHeaderV4) {
      return noHeader();
    }
    *cursor = next_;
    return true;
  }

  bool regedit4() const { return !unicode_; }
  bool notScript() const { return notScript_; }
  bool crlf() const { return crlf_; }
  // A tail of a file under the 5.00 header.
  void setVersion5() { unicode_ = true; }

  // Hands on the comments and blank lines after the last line.
  void finish() {
    if (wantsTrivia_) {
      if (!pending_.empty()) {
        sink_->trailingTrivia(pending_);
      }
      pending_.clear();
    }
  }

  // The text was decoded to valid UTF-8 before parsing (UTF-16 or
  // Windows-1252 files): no line needs checking. For 1252, text values given
  // as hex bytes are 1252 too.
  void setDecoded(bool windows1252) {
    decoded_ = true;
    windows1252_ = windows1252;
  }
  // A REGEDIT4 line was not UTF-8: the file is to be read as Windows-1252.
  bool wantsWindows1252() const { return wantsWindows1252_; }

  // Whole lines [begin, end), no continuation running past end, read piece
  // by piece as the framing cuts them. *stop is where reading stopped: end,
  // or where the framing holds the rest back until more text comes.
  bool lines(const char* begin, const char* end, bool more, const char** stop) {
    *stop = end;
    for (const char* at = begin; at < end;) {
      TextPiece piece;
      piece.end = end;
      if (framing_ != nullptr) {
        piece = framing_->next(at, end);
      }
      if (!plainLines(at, piece.end, wantsTrivia_)) {
        return false;
      }
      switch (piece.then) {
        case TextPiece::Then::kEnd:
          return true;
        case TextPiece::Then::kStop:
          *stop = piece.end;
          return true;
        case TextPiece::Then::kBlock:
          dropTrailingBlank();
          countLines(piece.end, piece.blockBegin);
          if (!plainLines(piece.blockBegin, piece.blockEnd, false)) {
            return false;
          }
          countLines(piece.blockEnd, piece.resume);
          break;
        case TextPiece::Then::kSkip:
          dropTrailingBlank();
          countLines(piece.end, piece.resume);
          break;
      }
      at = piece.resume;
    }
    (void)more;
    return true;
  }

  // The line that starts at `start` (the next one) runs on past what a line may hold.
  bool lineTooLong(const char* start) {
    ++line_;
    lineStart_ = start;
    return fail(start, tooLong());
  }

  // The header line being read runs on past what a line may hold.
  bool headerTooLong() { return fail(lineStart_, tooLong()); }

  ParseError error(const std::string& file) const {
    ParseError e;
    e.file = file;
    e.line = line_;
    e.column = countCharacters(lineStart_, errorAt_) + 1;
    e.message = message_;
    return e;
  }

 private:
  // Plain lines [begin, end); the comments and blank lines among them are
  // kept for the sink when `keep` (a person's, not a writer's block).
  bool plainLines(const char* begin, const char* end, bool keep) {
    end_ = end;
    keepTrivia_ = keep;
    // Most files are ASCII with LF line ends: seen once for the piece, no
    // line of it needs a look for CR or a UTF-8 check.
    asciiPiece_ = asciiWithoutCr(begin, end);
    for (const char* cursor = begin; cursor < end_;) {
      loadLine(cursor);
      if (!boundedLine()) {
        return false;
      }
      if (!utf8Line()) {
        if (!importing_ || wantsWindows1252_) {
          return false;
        }
        skipLine();
        cursor = next_;
        continue;
      }
      skipBlanks();
      if (win31_) {
        if (p_ != lineEnd_ && !win31Line()) {
          if (fatal_) {
            return false;
          }
          skipLine();
        }
        cursor = next_;
        continue;
      }
      if (p_ == lineEnd_ && keepTrivia_) {
        keepLine();
      }
      if (p_ != lineEnd_) {
        bool ok = true;
        switch (*p_) {
          case ';':
            if (keepTrivia_) {
              keepLine();
            }
            break;
          case '[':
            if (keepTrivia_) {
              sink_->trivia(pending_, true);
              pending_.clear();
            }
            ok = keyLine();
            haveKey_ = haveKey_ && ok;  // values after a skipped key line are skipped too
            keySkipped_ = !ok;
            break;
          case '"':
          case '@':
            if (keepTrivia_) {
              handOnTrivia(false);
            }
            ok = valueLine();
            break;
          default:
            ok = fail(p_, "expected '[', '\"', '@' or ';' at start of line");
        }
        if (!ok) {
          if (!importing_ || fatal_) {
            return false;
          }
          skipLine();
        }
      }
      cursor = next_;
    }
    return true;
  }

  // Lines the framing holds, counted so that errors after them name the
  // right line.
  void countLines(const char* begin, const char* end) {
    line_ += static_cast<std::uint64_t>(std::count(begin, end, '\n'));
  }

  void loadLine(const char* start) {
    ++line_;
    lineStart_ = start;
    const void* found = std::memchr(start, '\n', static_cast<std::size_t>(end_ - start));
    const char* newline = static_cast<const char*>(found);
    lineEnd_ = newline != nullptr ? newline : end_;
    next_ = newline != nullptr ? newline + 1 : end_;
    if (asciiPiece_) {
      // no CR to look for
    } else if (importing_) {
      // regedit ends a line at CR, LF or CRLF: files from old Mac tools end
      // their lines in CR alone.
      const void* cr = std::memchr(start, '\r', static_cast<std::size_t>(lineEnd_ - start));
      if (cr != nullptr) {
        lineEnd_ = static_cast<const char*>(cr);
        next_ = lineEnd_ + 1 < end_ && lineEnd_[1] == '\n' ? lineEnd_ + 2 : lineEnd_ + 1;
      }
    } else if (lineEnd_ > lineStart_ && lineEnd_[-1] == '\r') {
      --lineEnd_;
    }
    p_ = start;
  }

  // Whether [begin, end) is ASCII without a CR.
  static bool asciiWithoutCr(const char* begin, const char* end) {
    const auto n = static_cast<std::size_t>(end - begin);
    return asciiPrefix(begin, n) == n && std::memchr(begin, '\r', n) == nullptr;
  }

  static std::string tooLong() { return "line longer than " + std::to_string(kMaxLineBytes >> 20) + " MiB"; }

  bool utf8Line() {
    if (decoded_ || asciiPiece_) {
      return true;
    }
    const auto* p = reinterpret_cast<const std::uint8_t*>(lineStart_);
    const std::size_t n = static_cast<std::size_t>(lineEnd_ - lineStart_);
    const std::size_t valid = validUtf8Prefix(p, n);
    if (valid == n) {
      return true;
    }
    wantsWindows1252_ = !unicode_;
    return fail(lineStart_ + valid, "not valid UTF-8 text");
  }

  bool boundedLine() {
    return static_cast<std::size_t>(lineEnd_ - lineStart_) <= kMaxLineBytes || fatal(lineStart_, tooLong());
  }

  // Comments and blank lines, kept for the line they stand before.
  // Past kMaxTriviaBytes in all (no person writes that much), the rest is
  // not kept: a hostile file of comments costs no memory.
  void keepLine() {
    const auto length = static_cast<std::size_t>(lineEnd_ - lineStart_) + 1;
    if (keptBytes_ + length > kMaxTriviaBytes) {
      return;
    }
    keptBytes_ += length;
    pending_.append(lineStart_, lineEnd_);
    pending_.push_back('\n');
  }

  static bool blankText(const char* p, const char* end) {
    for (; p < end; ++p) {
      if (!isBlank(*p)) {
        return false;
      }
    }
    return true;
  }

  // The blank line right before a framed part is the framing's own.
  void dropTrailingBlank() {
    if (!wantsTrivia_ || pending_.empty()) {
      return;
    }
    const std::size_t previous = pending_.rfind('\n', pending_.size() - 2);
    const std::size_t start = previous == std::string::npos ? 0 : previous + 1;
    if (blankText(pending_.data() + start, pending_.data() + pending_.size() - 1)) {
      pending_.resize(start);
    }
  }

  void handOnTrivia(bool beforeKey) {
    if (!pending_.empty()) {
      sink_->trivia(pending_, beforeKey);
      pending_.clear();
    }
  }

  void skipBlanks() {
    while (p_ < lineEnd_ && isBlank(*p_)) {
      ++p_;
    }
  }

  // Tells the sink that the line that just failed is skipped (importing).
  void skipLine() { sink_->skipped(line_, countCharacters(lineStart_, errorAt_) + 1, message_); }

  bool noHeader() {
    notScript_ = true;
    return fail(p_, "expected 'Windows Registry Editor Version 5.00' or 'REGEDIT4'");
  }

  // A failure no skipping gets past: the sink's, or a line too long.
  bool fatal(const char* at, std::string message) {
    fatal_ = true;
    return fail(at, std::move(message));
  }

  bool fail(const char* at, std::string message) {
    errorAt_ = at;
    message_ = std::move(message);
    return false;
  }

  bool expectLineEnd(const char* what) {
    skipBlanks();
    if (p_ != lineEnd_ && !(importing_ && *p_ == ';')) {  // regedit takes a comment there
      return fail(p_, std::string("expected end of line after ") + what);
    }
    return true;
  }

  bool keyLine() {
    const char* q = lineEnd_;
    while (q > p_ && isBlank(q[-1])) {
      --q;
    }
    if (q - p_ < 2 || q[-1] != ']') {
      return fail(q, "expected ']' at end of key line");
    }
    const char* s = p_ + 1;
    const char* e = q - 1;
    const bool remove = s < e && *s == '-';
    if (remove) {
      ++s;
    }
    const char* slash = static_cast<const char*>(std::memchr(s, '\\', static_cast<std::size_t>(e - s)));
    const char* rootEnd = slash != nullptr ? slash : e;
    const int root = rootIndexOfName(std::string_view(s, static_cast<std::size_t>(rootEnd - s)));
    if (root < 0) {
      return fail(s, "expected a root key name such as HKEY_CURRENT_USER");
    }
    names_.clear();
    if (slash != nullptr) {
      if (e - slash > 1 && e[-1] == '\\') {
        --e;  // one trailing backslash is ignored
      }
      while (importing_ && e - slash > 1 && e[-1] == '\\') {
        --e;  // regedit takes [...\Key\\] as [...\Key]
      }
      std::string_view rest(slash + 1, static_cast<std::size_t>(e - slash - 1));
      for (bool more = true; more;) {
        const char* part = rest.data();
        const std::string_view name = cutName(&rest, &more);
        if (name.empty()) {
          return fail(part, "expected a key name between backslashes");
        }
        if (utf16Length(name) > kMaxKeyNameLength) {
          return fail(part, "key name longer than 255 characters");
        }
        if (names_.size() == kMaxDepth) {
          return fail(part, "keys nested deeper than 512 levels");
        }
        names_.push_back(name);
      }
    }
    if (remove && names_.empty()) {
      return fail(s, "cannot delete a root key");
    }
    if (hasFourByteSequence(std::string_view(s, static_cast<std::size_t>(e - s)))) {
      toModifiedNames();
    }
    if (!sink_->key(root, names_, remove)) {
      return fatal(lineStart_, sink_->failure());
    }
    haveKey_ = !remove;
    return true;
  }

  // Key names as the registry holds them (see text.h).
  void toModifiedNames() {
    keyNames_.resize(names_.size());
    for (std::size_t i = 0; i < names_.size(); ++i) {
      utf8ToModified(names_[i], &keyNames_[i]);
      names_[i] = keyNames_[i];
    }
  }

  // Quoted text as the registry holds it; the line was checked as UTF-8.
  void toModified(std::string* text) {
    if (hasFourByteSequence(*text)) {
      utf8ToModified(*text, &converted_);
      text->swap(converted_);
    }
  }

  // Text values given as hex bytes: UTF-16LE under the 5.00 header; under
  // REGEDIT4 the registry's bytes as they are, or 1252 text in a 1252 file.
  // False when UTF-16LE bytes were left as they are (an odd count).
  bool hexTextToModified(std::uint32_t type) {
    if (!isText(type)) {
      return true;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data_.data());
    if (unicode_) {
      if (!utf16DataToModified(bytes, data_.size(), type != kRegMultiSz, &converted_)) {
        return false;
      }
      data_.swap(converted_);
    } else if (windows1252_) {
      windows1252ToUtf8(data_, &converted_);
      data_.swap(converted_);
    }  // else the registry's own bytes, as the store writes them
    return true;
  }

  // After the opening quote; leaves p_ past the closing one.
  // The first '"' or '\\' in [p, end), or end; eight bytes at a time.
  static const char* quoteOrBackslash(const char* p, const char* end) {
    for (; end - p >= 8; p += 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      const std::uint64_t found = bytesEqual(w, '"') | bytesEqual(w, '\\');
      if (found != 0) {
        return p + __builtin_ctzll(found) / 8;
      }
    }
    while (p < end && *p != '"' && *p != '\\') {
      ++p;
    }
    return p;
  }

  bool quoted(std::string* out, const char* what) {
    out->clear();
    const char* s = p_;
    for (;;) {
      const char* q = quoteOrBackslash(s, lineEnd_);
      out->append(s, static_cast<std::size_t>(q - s));
      if (q == lineEnd_) {
        return fail(q, std::string("expected '\"' at end of ") + what);
      }
      if (*q == '"') {
        p_ = q + 1;
        return true;
      }
      if (q + 1 < lineEnd_ && (q[1] == '\\' || q[1] == '"')) {
        out->push_back(q[1]);
        s = q + 2;
      } else {
        return fail(q, "expected '\\\\' or '\\\"' after a backslash");
      }
    }
  }

  bool valueLine() {
    if (!haveKey_) {
      return fail(p_, keySkipped_ ? "a value of the key line skipped above" : "expected a [key] line before values");
    }
    if (*p_ == '@') {
      name_.clear();
      ++p_;
    } else {
      const char* nameStart = p_;
      ++p_;
      if (!quoted(&name_, "value name")) {
        return false;
      }
      // Never more UTF-16 units than bytes: only a long name is counted.
      if (name_.size() > kMaxValueNameLength && utf16Length(name_) > kMaxValueNameLength) {
        return fail(nameStart, "value name longer than 16383 characters");
      }
      toModified(&name_);
    }
    skipBlanks();
    if (p_ == lineEnd_ || *p_ != '=') {
      return fail(p_, "expected '=' after value name");
    }
    ++p_;
    skipBlanks();
    const char* at = p_;
    std::uint32_t type = 0;
    if (p_ < lineEnd_ && *p_ == '"') {
      ++p_;
      if (!quoted(&data_, "text")) {
        return false;
      }
      toModified(&data_);
      data_.push_back('\0');
      type = kRegSz;
      if (!expectLineEnd("text")) {
        return false;
      }
    } else if (p_ < lineEnd_ && *p_ == '-') {
      ++p_;
      if (!expectLineEnd("'-'")) {
        return false;
      }
      return emit(at, 0, nullptr, 0, true);
    } else if (startsWith("dword:")) {
      p_ += 6;
      if (importing_) {
        skipBlanks();  // regedit reads "dword: 1f"
      }
      std::uint32_t v = 0;
      int digits = 0;
      while (p_ < lineEnd_ && hexDigit(*p_) >= 0 && digits < 9) {
        v = (v << 4) | static_cast<std::uint32_t>(hexDigit(*p_));
        ++p_;
        ++digits;
      }
      if (digits == 0 || digits > 8) {
        return fail(p_ - digits, "expected 1 to 8 hex digits after 'dword:'");
      }
      if (!expectLineEnd("dword")) {
        return false;
      }
      const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                     static_cast<std::uint8_t>(v >> 16),
                                     static_cast<std::uint8_t>(v >> 24)};
      return emit(at, kRegDword, bytes, 4, false);
    } else if (startsWith("hex")) {
      p_ += 3;
      type = kRegBinary;
      if (p_ < lineEnd_ && *p_ == '(') {
        ++p_;
        std::uint64_t t = 0;
        int digits = 0;
        while (p_ < lineEnd_ && hexDigit(*p_) >= 0) {
          t = (t << 4) | static_cast<std::uint64_t>(hexDigit(*p_));
          ++p_;
          if (++digits > 8) {
            break;
          }
        }
        if (digits == 0 || digits > 8 || p_ == lineEnd_ || *p_ != ')') {
          return fail(at + 4, "expected a type of 1 to 8 hex digits and ')' in 'hex(...)'");
        }
        ++p_;
        type = static_cast<std::uint32_t>(t);
      }
      if (p_ == lineEnd_ || *p_ != ':') {
        return fail(p_, "expected ':' after 'hex'");
      }
      ++p_;
      if (!hexBytes()) {
        return false;
      }
      const bool text = hexTextToModified(type);
      if (importing_ && text && isText(type) && !data_.empty() && data_.back() != '\0') {
        data_.push_back('\0');  // the NUL regedit adds to unterminated text, in both versions
      }
    } else {
      return fail(at, "expected a value (\"text\", dword:, hex:, hex(n): or -) after '='");
    }
    return emit(at, type, reinterpret_cast<const std::uint8_t*>(data_.data()), data_.size(), false);
  }

  bool startsWith(std::string_view word) const {
    if (static_cast<std::size_t>(lineEnd_ - p_) < word.size()) {
      return false;
    }
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (foldByte(static_cast<unsigned char>(p_[i])) != static_cast<unsigned char>(word[i])) {
        return false;
      }
    }
    return true;
  }

  bool hexBytes() {
    data_.clear();
    bool afterComma = true;  // importing: a continuation's '\' must follow a ',' (or "hex:")
    for (;;) {
      // The common case: "xx," runs.
      while (lineEnd_ - p_ >= 3 && p_[2] == ',' && hexDigit(p_[0]) >= 0 && hexDigit(p_[1]) >= 0) {
        data_.push_back(static_cast<char>((hexDigit(p_[0]) << 4) | hexDigit(p_[1])));
        p_ += 3;
        afterComma = true;
      }
      skipBlanks();
      if (p_ == lineEnd_ || (importing_ && *p_ == ';')) {
        return true;
      }
      if (*p_ == '\\') {
        if (importing_ ? !continues(afterComma) : !restIsBlank(p_ + 1, lineEnd_)) {
          return importing_ ? false : fail(p_, "expected a hex byte");
        }
        bool ended = false;
        if (!continuation(&ended)) {
          return false;
        }
        if (ended) {
          return true;
        }
        afterComma = false;
        continue;
      }
      const int high = hexDigit(*p_);
      if (high < 0) {
        return fail(p_, "expected a hex byte");
      }
      ++p_;
      int v = high;
      if (p_ < lineEnd_ && hexDigit(*p_) >= 0) {
        v = (v << 4) | hexDigit(*p_);
        ++p_;
      }
      data_.push_back(static_cast<char>(v));
      afterComma = false;
      skipBlanks();
      if (p_ < lineEnd_ && *p_ == ',') {
        ++p_;
        afterComma = true;
      } else if (p_ < lineEnd_ && *p_ != '\\' && !(importing_ && *p_ == ';')) {
        return fail(p_, "expected ',' between hex bytes");
      }
    }
  }

  // Importing, at a '\' among hex bytes: whether it continues the value as
  // regedit takes one, right after a ',' with nothing but blanks or a ';'
  // comment after it. If not, the value's line is skipped and the next
  // line read on its own.
  bool continues(bool afterComma) {
    if (!afterComma) {
      return fail(p_, "expected ',' before the '\\' that continues hex bytes");
    }
    const char* q = p_ + 1;
    while (q < lineEnd_ && isBlank(*q)) {
      ++q;
    }
    return q == lineEnd_ || *q == ';' || fail(q, "expected end of line after '\\'");
  }

  // Moves to the line after a hex value's trailing backslash. Importing,
  // blank and comment lines there are passed over and the end of the file
  // ends the value (*ended), as regedit reads them; the line found belongs to
  // the value, and is skipped with it when it holds no hex bytes.
  bool continuation(bool* ended) {
    for (;;) {
      if (next_ >= end_) {
        if (importing_) {
          *ended = true;
          return true;
        }
        return fail(p_, "expected a line of hex bytes after '\\'");
      }
      loadLine(next_);
      if (!boundedLine()) {
        return false;
      }
      skipBlanks();
      if (!importing_) {
        return true;
      }
      if (p_ == lineEnd_) {
        continue;
      }
      if (*p_ != ';') {
        return hexDigit(*p_) >= 0 || fail(p_, "expected hex bytes, as the line continues the hex value above");
      }
      fail(p_, "a comment inside a hex value's lines");
      skipLine();
    }
  }

  // "HKEY_CLASSES_ROOT\path = text" of a Windows 3.1 registration file: text
  // for the key's default value. The path ends at the first blank; an '='
  // and one blank may stand before the text.
  bool win31Line() {
    constexpr std::string_view kPrefix = "HKEY_CLASSES_ROOT\\";
    if (p_ != lineStart_ || static_cast<std::size_t>(lineEnd_ - p_) < kPrefix.size() ||
        std::memcmp(p_, kPrefix.data(), kPrefix.size()) != 0) {
      return fail(p_, "expected 'HKEY_CLASSES_ROOT\\' at start of line in a Windows 3.1 registration file");
    }
    const char* part = p_ + kPrefix.size();
    const char* e = part;
    while (e < lineEnd_ && !isBlank(*e)) {
      ++e;
    }
    names_.clear();
    for (std::string_view rest(part, static_cast<std::size_t>(e - part)); !rest.empty();) {
      part = rest.data();
      const std::string_view name = cutName(&rest);
      if (utf16Length(name) > kMaxKeyNameLength) {
        return fail(part, "key name longer than 255 characters");
      }
      if (names_.size() == kMaxDepth) {
        return fail(part, "keys nested deeper than 512 levels");
      }
      if (!name.empty()) {
        names_.push_back(name);
      }
    }
    if (names_.empty()) {
      return fail(e, "expected a key name after 'HKEY_CLASSES_ROOT\\'");
    }
    if (hasFourByteSequence(std::string_view(p_, static_cast<std::size_t>(e - p_)))) {
      toModifiedNames();
    }
    p_ = e;
    skipBlanks();
    if (p_ < lineEnd_ && *p_ == '=') {
      ++p_;
      if (p_ < lineEnd_ && isBlank(*p_)) {
        ++p_;
      }
    }
    data_.assign(p_, lineEnd_);
    toModified(&data_);
    data_.push_back('\0');
    if (!sink_->key(rootIndexOfName("HKEY_CLASSES_ROOT"), names_, false)) {
      return fatal(lineStart_, sink_->failure());
    }
    haveKey_ = true;
    name_.clear();
    return emit(lineStart_, kRegSz, reinterpret_cast<const std::uint8_t*>(data_.data()), data_.size(), false);
  }

  bool emit(const char* at, std::uint32_t type, const std::uint8_t* data, std::size_t size, bool remove) {
    if (size > kMaxValueBytes) {
      return fail(at, "value larger than " + std::to_string(kMaxValueBytes >> 20) + " MiB");
    }
    if (!sink_->value(name_, type, data, size, remove)) {
      return fatal(at, sink_->failure());
    }
    return true;
  }

  const char* end_ = nullptr;
  ParseSink* sink_;
  const Framing* framing_;
  const char* lineStart_ = nullptr;
  const char* lineEnd_ = nullptr;
  const char* next_ = nullptr;
  const char* p_ = nullptr;
  std::uint64_t line_ = 0;
  bool unicode_ = false;
  bool crlf_ = false;
  bool wantsTrivia_;
  bool importing_;
  bool win31_ = false;     // a Windows 3.1 registration file (importing)
  bool fatal_ = false;
  bool notScript_ = false;
  bool keySkipped_ = false;  // importing: the last key line was skipped
  bool keepTrivia_ = false;  // the lines being read are a person's: their comments are kept
  std::string pending_;
  std::size_t keptBytes_ = 0;
  bool decoded_ = false;
  bool asciiPiece_ = false;  // the piece plainLines reads is ASCII without a CR
  bool windows1252_ = false;
  bool wantsWindows1252_ = false;
  bool haveKey_ = false;
  std::string name_;
  std::string data_;
  std::string converted_;
  std::vector<std::string_view> names_;
  std::vector<std::string> keyNames_;
  const char* errorAt_ = nullptr;
  std::string message_;
};

}  // namespace

std::string ParseError::toString() const {
  if (line == 0) {
    return file + ": " + message;
  }
  return file + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + message;
}

namespace {

ParseError notAScript(const std::string& fileName) {
  return ParseError{fileName, 1, 1,
                    "not a registry script: no 'Windows Registry Editor Version 5.00' or 'REGEDIT4' header"};
}

// How a whole file's text is encoded, by its byte-order mark.
enum class Mark { kNone, kUtf8, kUtf16Le, kUtf16Be };

Mark byteOrderMark(const std::uint8_t* b, std::size_t size) {
  if (size >= 2 && b[0] == 0xFF && b[1] == 0xFE) {
    return Mark::kUtf16Le;
  }
  if (size >= 2 && b[0] == 0xFE && b[1] == 0xFF) {
    return Mark::kUtf16Be;
  }
  if (size >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
    return Mark::kUtf8;
  }
  return Mark::kNone;
}

// REGEDIT4, or a Windows 3.1 file's REGEDIT: text in the ANSI code page.
bool startsWithAnsiHeader(const char* begin, const char* end) {
  while (begin < end && (isBlank(*begin) || *begin == '\r' || *begin == '\n')) {
    ++begin;
  }
  return static_cast<std::size_t>(end - begin) >= kHeader31.size() &&
         std::memcmp(begin, kHeader31.data(), kHeader31.size()) == 0;
}

}  // namespace

ParseOutcome parseReg(const std::uint8_t* bytes, std::size_t size, const std::string& fileName,
                      ParseSink* sink, const Framing* framing, bool tail) {
  ParseOutcome outcome;
  std::string decoded;
  const char* begin = reinterpret_cast<const char*>(bytes);
  const char* end = begin + size;
  bool utf8 = true;
  bool bom = false;
  Parser parser(sink, framing);
  const Mark mark = tail ? Mark::kNone : byteOrderMark(bytes, size);
  if (mark == Mark::kUtf16Le) {
    utf16TextToUtf8(bytes + 2, size - 2, &decoded);
    begin = decoded.data();
    end = begin + decoded.size();
    utf8 = false;
    parser.setDecoded(false);
  } else if (mark == Mark::kUtf16Be) {
    outcome.error = ParseError{fileName, 1, 1, "expected UTF-8 or UTF-16LE text, found UTF-16BE"};
    return outcome;
  } else if (mark == Mark::kUtf8) {
    begin += 3;
    bom = true;
  } else if (!tail && startsWithAnsiHeader(begin, end) &&
             !isValidUtf8(bytes, size)) {
    // regedit's ANSI on Western systems; what we write is UTF-8 again.
    windows1252ToUtf8(std::string_view(begin, size), &decoded);
    begin = decoded.data();
    end = begin + decoded.size();
    utf8 = false;
    parser.setDecoded(true);
    outcome.windows1252 = true;
  }
  const char* cursor = begin;
  bool blank = false;
  if (!tail) {
    bool needMore = false;
    if (!parser.header(&cursor, end, false, &needMore, &blank)) {
      outcome.error = parser.error(fileName);
      outcome.notScript = parser.notScript();
      return outcome;
    }
    if (blank && !sink->acceptsBlank()) {
      outcome.error = notAScript(fileName);
      outcome.notScript = true;
      return outcome;
    }
  }
  const char* stop = end;
  if (!blank && !parser.lines(cursor, end, false, &stop)) {
    outcome.error = parser.error(fileName);
    return outcome;
  }
  parser.finish();
  // A blank file has no header yet: it is rewritten before anything is appended.
  outcome.blank = blank;
  outcome.appendable = !blank && !outcome.windows1252;
  outcome.form = FileForm{!parser.regedit4(), !utf8 && !outcome.windows1252, bom, parser.crlf()};
  if (outcome.form.utf16) {
    // Units up to where parsing stopped, after the BOM.
    outcome.committedEnd = 2 + 2 * utf16Length(std::string_view(begin, static_cast<std::size_t>(stop - begin)));
  } else {
    outcome.committedEnd = utf8 ? static_cast<std::uint64_t>(stop - reinterpret_cast<const char*>(bytes)) : size;
  }
  outcome.size = size;
  return outcome;
}

ParseOutcome parseTail(const std::uint8_t* bytes, std::size_t size, const std::string& fileName,
                       ParseSink* sink, const Framing* framing, const FileForm& form) {
  ParseOutcome outcome;
  std::string decoded;
  const char* begin = reinterpret_cast<const char*>(bytes);
  const char* end = begin + size;
  Parser parser(sink, framing);
  if (form.v5) {
    parser.setVersion5();
  }
  if (form.utf16) {
    utf16TextToUtf8(bytes, size, &decoded);
    begin = decoded.data();
    end = begin + decoded.size();
    parser.setDecoded(false);
  }
  const char* stop = end;
  if (!parser.lines(begin, end, false, &stop)) {
    outcome.error = parser.error(fileName);
    return outcome;
  }
  const std::string_view committed(begin, static_cast<std::size_t>(stop - begin));
  outcome.committedEnd = form.utf16 ? 2 * utf16Length(committed) : committed.size();
  outcome.appendable = true;
  outcome.form = form;
  outcome.size = size;
  return outcome;
}

namespace {

// Doubles the buffer for a line, a continued value or a block that does not
// fit; false, leaving it as it is, when it already holds `limit` bytes.
bool grow(std::unique_ptr<char[]>& buf, std::size_t* capacity, std::size_t filled, std::size_t limit) {
  if (*capacity >= limit) {
    return false;
  }
  *capacity *= 2;
  std::unique_ptr<char[]> bigger(new char[*capacity]);
  std::memcpy(bigger.get(), buf.get(), filled);
  buf = std::move(bigger);
  return true;
}

// Where whole lines end in buf[0, n): after the last newline whose line does
// not continue (no trailing backslash). 0 when there is none.
std::size_t safeCut(const char* buf, std::size_t n) {
  std::size_t at = n;
  while (at > 0) {
    const void* found = memrchr(buf, '\n', at);
    if (found == nullptr) {
      return 0;
    }
    const auto newline = static_cast<std::size_t>(static_cast<const char*>(found) - buf);
    std::size_t q = newline;
    while (q > 0 && (isBlank(buf[q - 1]) || buf[q - 1] == '\r')) {
      --q;
    }
    if (q == 0 || buf[q - 1] != '\\') {
      return newline + 1;
    }
    at = newline;
  }
  return 0;
}

bool readSome(int fd, char* out, std::size_t room, std::size_t* got) {
  for (;;) {
    const ssize_t n = ::read(fd, out, room);
    if (n >= 0) {
      *got = static_cast<std::size_t>(n);
      return true;
    }
    if (errno != EINTR) {
      return false;
    }
  }
}

// The whole file from its start, parsed in memory: UTF-16 text.
ParseOutcome parseWhole(int fd, const std::string& fileName, ParseSink* sink, const Framing* framing,
                        int* readError) {
  std::string all;
  char chunk[65536];
  for (std::uint64_t offset = 0;;) {
    const ssize_t got = ::pread(fd, chunk, sizeof chunk, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      *readError = errno;
      ParseOutcome outcome;
      outcome.error = ParseError{fileName, 0, 0, std::string("cannot read the file: ") + std::strerror(errno)};
      return outcome;
    }
    if (got == 0) {
      break;
    }
    if (all.size() + static_cast<std::size_t>(got) > kMaxFileBytes) {
      ParseOutcome outcome;
      outcome.error = ParseError{fileName, 0, 0, "file larger than 4 GiB"};
      return outcome;
    }
    all.append(chunk, static_cast<std::size_t>(got));
    offset += static_cast<std::uint64_t>(got);
  }
  return parseReg(reinterpret_cast<const std::uint8_t*>(all.data()), all.size(), fileName, sink, framing, false);
}

// Reads up to room bytes of text at the file's position; a Windows-1252
// file's bytes come decoded to UTF-8 (at most 3 bytes each, so room / 3 of
// them are read).
bool readText(int fd, bool windows1252, char* out, std::size_t room, std::size_t* got) {
  if (!windows1252) {
    return readSome(fd, out, room, got);
  }
  char raw[4096];
  std::size_t read = 0;
  if (!readSome(fd, raw, std::min(sizeof raw, room / 3), &read)) {
    return false;
  }
  std::string decoded;
  windows1252ToUtf8(std::string_view(raw, read), &decoded);
  std::memcpy(out, decoded.data(), decoded.size());
  *got = decoded.size();
  return true;
}

ParseOutcome parseStream(int fd, const std::string& fileName, ParseSink* sink, const Framing* framing,
                         int* readError, std::size_t chunkBytes, bool windows1252);

}  // namespace

ParseOutcome parseRegFile(int fd, const std::string& fileName, ParseSink* sink, const Framing* framing,
                          int* readError, std::size_t chunkBytes) {
  return parseStream(fd, fileName, sink, framing, readError, chunkBytes, false);
}

namespace {

ParseOutcome parseStream(int fd, const std::string& fileName, ParseSink* sink, const Framing* framing,
                         int* readError, std::size_t chunkBytes, bool windows1252) {
  ParseOutcome outcome;
  outcome.windows1252 = windows1252;
  std::size_t capacity = chunkBytes < 16 ? 16 : chunkBytes;  // stays in cache while it is parsed
  // A file smaller than the chunk needs room for itself and a look at its
  // end, not the megabytes of a chunk that each small load would pay for.
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
      static_cast<std::uint64_t>(st.st_size) + 4096 < capacity) {
    capacity = static_cast<std::size_t>(st.st_size) + 4096;
  }
  std::unique_ptr<char[]> buf(new char[capacity]);
  std::size_t filled = 0;
  std::uint64_t offset = 0;  // of buf[0] in the file
  bool eof = false;
  bool started = false;
  bool bom = false;
  bool blank = false;
  Parser parser(sink, framing);
  if (windows1252) {
    parser.setDecoded(true);
  }
  const auto fail = [&]() {
    outcome.error = parser.error(fileName);
    return outcome;
  };
  const std::size_t least = windows1252 ? 3 : 1;  // room for one byte of text
  for (;;) {
    while (!eof && capacity - filled >= least) {
      std::size_t got = 0;
      if (!readText(fd, windows1252, buf.get() + filled, capacity - filled, &got)) {
        *readError = errno;
        outcome.error = ParseError{fileName, 0, 0, std::string("cannot read the file: ") + std::strerror(errno)};
        return outcome;
      }
      eof = got == 0;
      filled += got;
      if (offset + filled > kMaxFileBytes) {
        outcome.error = ParseError{fileName, 0, 0, "file larger than 4 GiB"};
        return outcome;
      }
    }
    std::size_t from = 0;
    if (!started) {
      // UTF-16 is decoded whole, as it is only read; parseReg tells the rest.
      const Mark mark = byteOrderMark(reinterpret_cast<const std::uint8_t*>(buf.get()), filled);
      if (mark == Mark::kUtf16Le || mark == Mark::kUtf16Be) {
        return parseWhole(fd, fileName, sink, framing, readError);
      }
      if (mark == Mark::kUtf8) {
        bom = true;
        from = 3;
      }
      const char* cursor = buf.get() + from;
      bool needMore = false;
      if (!parser.header(&cursor, buf.get() + filled, !eof, &needMore, &blank)) {
        outcome.notScript = parser.notScript();
        return fail();
      }
      if (needMore) {
        if (!grow(buf, &capacity, filled, kMaxLineBytes)) {
          parser.headerTooLong();
          return fail();
        }
        continue;
      }
      if (blank && !sink->acceptsBlank()) {
        outcome.error = notAScript(fileName);
        outcome.notScript = true;
        return outcome;
      }
      started = true;
      from = static_cast<std::size_t>(cursor - buf.get());
    }
    const std::size_t cut = eof ? filled : safeCut(buf.get(), filled);
    const char* stop = buf.get() + cut;
    if (!blank && cut > from && !parser.lines(buf.get() + from, buf.get() + cut, !eof, &stop)) {
      if (!windows1252 && parser.wantsWindows1252() && sink->restart() && ::lseek(fd, 0, SEEK_SET) == 0) {
        return parseStream(fd, fileName, sink, framing, readError, chunkBytes, true);
      }
      return fail();
    }
    const auto consumed = static_cast<std::size_t>(stop - buf.get());
    if (eof) {
      parser.finish();
      outcome.blank = blank;
      outcome.appendable = !blank && !windows1252;
      outcome.form = FileForm{!parser.regedit4(), false, bom, parser.crlf()};
      outcome.committedEnd = offset + consumed;
      outcome.size = offset + filled;
      return outcome;
    }
    if (consumed == 0 || consumed <= from) {
      // A line, a continued value or a block bigger than the buffer.
      if (capacity - filled < least) {  // full: no room for one more byte of text
        // A block of whole lines may grow with the file; one line may not.
        const bool wholeLines = safeCut(buf.get() + from, filled - from) != 0;
        if (!grow(buf, &capacity, filled, wholeLines ? kMaxFileBytes : kMaxLineBytes)) {
          parser.lineTooLong(buf.get() + from);
          return fail();
        }
      }
      if (consumed <= from && from != 0) {
        std::memmove(buf.get(), buf.get() + from, filled - from);
        filled -= from;
        offset += from;
      }
      continue;
    }
    std::memmove(buf.get(), buf.get() + consumed, filled - consumed);
    filled -= consumed;
    offset += consumed;
  }
}

}  // namespace
}  // namespace vdz::registry::portable
