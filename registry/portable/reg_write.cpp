// The .reg writer: lines as UTF-8 with LF, and whole files in their form
// (RegFileWriter: BOM, header, encodeForm).
// Under REGEDIT4 a hex(n) value is its bytes as they are, so any value can be
// written exactly; under the 5.00 header text values in hex are UTF-16LE. The
// "text" and dword: forms are used only where they read back the same.
#include <cstdio>
#include <cstring>

#include "registry/portable/key_path.h"
#include "registry/portable/reg_format.h"
#include "registry/portable/text.h"
#include "registry/registry.h"

namespace vdz::registry::portable {
namespace {

// Hex is wrapped as regedit wraps it: after the comma that takes a line past
// this many characters, the next line indented by two.
constexpr std::size_t kWrapColumn = 76;
constexpr std::size_t kFlushBytes = 1 << 20;

struct HexPairs {
  char text[256][2];
  constexpr HexPairs() : text() {
    const char* digits = "0123456789abcdef";
    for (int i = 0; i < 256; ++i) {
      text[i][0] = digits[i >> 4];
      text[i][1] = digits[i & 15];
    }
  }
};
constexpr HexPairs kHexPairs;

// Names and paths are the registry's modified UTF-8; the file holds UTF-8.
void appendText(std::string* out, std::string_view text) {
  if (!hasModifiedSequence(text)) {
    out->append(text);
    return;
  }
  std::string utf8;
  modifiedToUtf8Lossy(text, &utf8);
  out->append(utf8);
}

// What a byte of text asks of the writer: plain ASCII goes in as it is.
enum ByteClass : std::uint8_t { kPlain = 0, kEscaped = 1, kBreaks = 2, kHigh = 4 };

struct ByteClasses {
  std::uint8_t of[256];
  constexpr ByteClasses() : of() {
    for (int i = 0x80; i < 256; ++i) {
      of[i] = kHigh;
    }
    of[static_cast<unsigned char>('"')] = of[static_cast<unsigned char>('\\')] = kEscaped;
    of[0] = of[static_cast<unsigned char>('\n')] = of[static_cast<unsigned char>('\r')] = kBreaks;
  }
};
constexpr ByteClasses kByteClasses;

// The classes of every byte, or-ed: one pass where a value or name is plain.
std::uint8_t classesOf(const std::uint8_t* p, std::size_t n) {
  std::uint8_t seen = 0;
  for (std::size_t i = 0; i < n; ++i) {
    seen |= kByteClasses.of[p[i]];
  }
  return seen;
}

std::uint8_t classesOf(std::string_view text) {
  return classesOf(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// ASCII without a quote or backslash: nothing to convert or escape.
void appendQuotedPlain(std::string* out, std::string_view text) {
  const std::size_t at = out->size();
  out->resize(at + text.size() + 2);
  char* o = out->data() + at;
  *o = '"';
  std::memcpy(o + 1, text.data(), text.size());
  o[text.size() + 1] = '"';
}

void appendQuoted(std::string* out, std::string_view text) {
  if ((classesOf(text) & ~kBreaks) == kPlain) {
    appendQuotedPlain(out, text);
    return;
  }
  std::string utf8;
  if (hasModifiedSequence(text)) {
    modifiedToUtf8Lossy(text, &utf8);
    text = utf8;
  }
  out->push_back('"');
  // Runs between the characters that need a backslash go in whole: a big
  // import or rewrite writes millions of these.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"' || text[i] == '\\') {
      out->append(text.data() + run, i - run);
      out->push_back('\\');
      run = i;
    }
  }
  out->append(text.data() + run, text.size() - run);
  out->push_back('"');
}

// A REG_SZ that "text" gives back byte for byte, as regedit writes it: one
// terminating NUL, no line break, modified UTF-8 that converts to UTF-8 and
// back (no C0 80, no unpaired surrogate). An empty REG_SZ without its NUL,
// which regedit writes as "", stays hex(1): so that it reads back as it was.
bool isCleanText(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || data[size - 1] != 0) {
    return false;
  }
  const std::uint8_t classes = classesOf(data, size - 1);
  if ((classes & kBreaks) != 0) {
    return false;  // a NUL or line break before the last
  }
  if ((classes & kHigh) == 0) {
    return true;  // ASCII: no conversion to fail
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size - 1);
  std::string utf8;
  return hasModifiedSequence(text) ? modifiedToUtf8(text, &utf8) && utf8.find('\0') == std::string::npos
                                   : isValidUtf8(data, size - 1);
}

void appendValueName(std::string* out, std::string_view name) {
  if (name.empty()) {
    out->push_back('@');
  } else {
    appendQuoted(out, name);
  }
  out->push_back('=');
}

// What a person wrote before a line, kept by the store's last load; false
// when nothing was kept for it.
bool appendTrivia(std::string* out, const Trivia& trivia, const std::string& key) {
  const auto found = trivia.before.find(key);
  if (found == trivia.before.end()) {
    return false;
  }
  out->append(found->second);
  return true;
}

// Exports put a blank line after each key; the store's own file (trivia set)
// the file's key gap before each, or what a person wrote there instead.
struct SubtreeWriter {
  const std::function<bool(std::string*)>& flush;
  const Trivia* trivia;
  bool v5;

  bool write(std::string* out, const Node* node, std::string* path) const {
    if (node->parent != nullptr || node->valueCount() != 0) {
      const bool commented = trivia != nullptr && !trivia->before.empty();
      const bool kept = commented && appendTrivia(out, *trivia, triviaKey(*path));
      // The store's own file leaves out a line its subkeys' lines imply.
      const bool implied = trivia != nullptr && !kept && node->valueCount() == 0 && !node->children().empty();
      // The two views' keys exist in every tree; written only when they hold something.
      const bool standing = trivia != nullptr && !kept && node->valueCount() == 0 &&
                            node->children().empty() && isViewKey(node);
      if (!implied && !standing) {
        if (trivia != nullptr && !kept) {
          out->append(trivia->keyGap);
        }
        appendKeyLine(out, *path, false);
      }
      for (std::uint32_t i = 0; i < node->valueCount(); ++i) {
        const ValueRef v = node->values()->at(i);
        if (commented) {
          appendTrivia(out, *trivia, triviaKey(*path, v.name));
        }
        appendValueLine(out, v.name, v.type, v.data, v.size, v5);
      }
      if (trivia == nullptr) {
        out->push_back('\n');
      }
    }
    if (out->size() >= kFlushBytes && !flush(out)) {
      return false;
    }
    const std::size_t length = path->size();
    for (const auto& child : node->children()) {
      appendName(path, child->name);
      if (!write(out, child.get(), path)) {
        return false;
      }
      path->resize(length);
    }
    return true;
  }
};

}  // namespace

namespace {

// A path through HKEY_CLASSES_ROOT or HKEY_CURRENT_CONFIG as the HKLM path
// the tree keeps it under, so what a person wrote above "[HKEY_CLASSES_ROOT\x]"
// is found again when the key is written back by its tree path.
std::string treePath(std::string_view path) {
  std::string_view rest = path;
  bool more = false;
  const int index = rootIndexOfName(cutName(&rest, &more));
  const std::vector<std::string_view>* view = index >= 0 ? viewPath(index) : nullptr;
  if (view == nullptr) {
    return std::string(path);
  }
  std::string out = rootName(kMachineRoot);
  appendNames(&out, *view);
  if (more) {
    appendName(&out, rest);  // as written, runs of backslashes and all
  }
  return out;
}

}  // namespace

std::string triviaKey(std::string_view path) { return folded(treePath(path)); }

std::string triviaKey(std::string_view path, std::string_view valueName) {
  std::string key = folded(treePath(path));
  key.push_back('\n');
  key.append(folded(valueName));
  return key;
}

void appendFileHeader(std::string* out, bool v5, bool blankLine) {
  out->append(v5 ? kHeaderV5 : kHeaderV4);
  out->append(blankLine ? "\n\n" : "\n");
}

bool RegFileWriter::begin(bool blankLine) {
  if (form_.utf16) {
    encoded_ = "\xFF\xFE";
  } else {
    encoded_ = form_.bom ? "\xEF\xBB\xBF" : "";
  }
  if (!encoded_.empty() && !write_(encoded_)) {
    return false;
  }
  appendFileHeader(&text_, form_.v5, blankLine);
  return true;
}

bool RegFileWriter::flush() {
  if (text_.empty()) {
    return true;
  }
  encodeForm(text_, form_, &encoded_);
  text_.clear();
  return write_(encoded_);
}

bool RegFileWriter::flushWhenFull() { return text_.size() < kFlushBytes || flush(); }

bool RegFileWriter::subtree(const Node* node, const Trivia* trivia) {
  return appendSubtree(&text_, node, [this](std::string*) { return flush(); }, trivia, form_.v5);
}

void encodeForm(std::string_view text, const FileForm& form, std::string* out) {
  if (form.crlf && form.utf16) {
    utf8TextToUtf16Crlf(text, out);
    return;
  }
  std::string crlf;
  if (form.crlf) {
    crlf.reserve(text.size() + text.size() / 16);
    for (char c : text) {
      if (c == '\n') {
        crlf.push_back('\r');
      }
      crlf.push_back(c);
    }
    text = crlf;
  }
  if (form.utf16) {
    utf8TextToUtf16(text, out);
  } else {
    out->assign(text);
  }
}

void appendKeyLine(std::string* out, std::string_view path, bool remove) {
  out->append(remove ? "[-" : "[");
  appendText(out, path);
  out->append("]\n");
}

void appendValueRemoval(std::string* out, std::string_view name) {
  appendValueName(out, name);
  out->append("-\n");
}

// "name"="text" (or @="text") of plain ASCII, in one go: most lines of any
// big file. False, nothing written, for any other line.
bool appendPlainTextLine(std::string* out, std::string_view name, std::uint32_t type, const std::uint8_t* data,
                         std::size_t size) {
  if (type != kRegSz || size == 0 || data[size - 1] != 0 || classesOf(data, size - 1) != kPlain ||
      (classesOf(name) & ~kBreaks) != kPlain) {
    return false;
  }
  const std::size_t nameBytes = name.empty() ? 1 : name.size() + 2;
  const std::size_t at = out->size();
  out->resize(at + nameBytes + size + 3);  // = " " LF; size counts the NUL
  char* o = out->data() + at;
  if (name.empty()) {
    *o++ = '@';
  } else {
    *o++ = '"';
    std::memcpy(o, name.data(), name.size());
    o += name.size();
    *o++ = '"';
  }
  *o++ = '=';
  *o++ = '"';
  std::memcpy(o, data, size - 1);
  o += size - 1;
  *o++ = '"';
  *o = '\n';
  return true;
}

void appendValueLine(std::string* out, std::string_view name, std::uint32_t type,
                     const std::uint8_t* data, std::size_t size, bool v5) {
  if (appendPlainTextLine(out, name, type, data, size)) {
    return;
  }
  const std::size_t lineStart = out->size();
  appendValueName(out, name);
  if (type == kRegSz && isCleanText(data, size)) {
    appendQuoted(out, std::string_view(reinterpret_cast<const char*>(data), size - 1));
    out->push_back('\n');
    return;
  }
  std::string utf16;
  if (v5 && (type == kRegSz || type == kRegExpandSz || type == kRegMultiSz)) {
    modifiedDataToUtf16(data, size, &utf16);
    data = reinterpret_cast<const std::uint8_t*>(utf16.data());
    size = utf16.size();
  }
  if (type == kRegDword && size == 4) {
    // Little-endian data, written most significant byte first.
    const char line[] = {'d', 'w', 'o', 'r', 'd', ':',
                         kHexPairs.text[data[3]][0], kHexPairs.text[data[3]][1],
                         kHexPairs.text[data[2]][0], kHexPairs.text[data[2]][1],
                         kHexPairs.text[data[1]][0], kHexPairs.text[data[1]][1],
                         kHexPairs.text[data[0]][0], kHexPairs.text[data[0]][1], '\n'};
    out->append(line, sizeof line);
    return;
  }
  if (type == kRegBinary) {
    out->append("hex:");
  } else {
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "hex(%x):", type);
    out->append(prefix);
  }
  // Characters as regedit counts them: UTF-16 units.
  std::size_t column = utf16Length(std::string_view(*out).substr(lineStart));
  out->reserve(out->size() + size * 3 + size / 8 + 2);
  for (std::size_t i = 0; i < size; ++i) {
    out->append(kHexPairs.text[data[i]], 2);
    column += 2;
    if (i + 1 < size) {
      out->push_back(',');
      if (++column > kWrapColumn) {
        out->append("\\\n  ");
        column = 2;
      }
    }
  }
  out->push_back('\n');
}

bool appendSubtree(std::string* out, const Node* node, const std::function<bool(std::string*)>& flush,
                   const Trivia* trivia, bool v5) {
  std::string path = Tree::pathOf(node);
  return SubtreeWriter{flush, trivia, v5}.write(out, node, &path);
}

bool CanonicalWriterSink::key(int root, const std::vector<std::string_view>& names, bool remove) {
  path_ = rootName(root);
  appendNames(&path_, names);
  appendKeyLine(out_, path_, remove);
  ++merges_;
  return true;
}

bool CanonicalWriterSink::value(std::string_view name, std::uint32_t type, const std::uint8_t* data,
                                std::size_t size, bool remove) {
  if (remove) {
    appendValueRemoval(out_, name);
  } else {
    appendValueLine(out_, name, type, data, size, v5_);
  }
  ++merges_;
  return true;
}

}  // namespace vdz::registry::portable
