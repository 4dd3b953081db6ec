// A table of registry operation sequences run through vdz::registry, printed
// one result a line ("case: result"). Built for Windows it answers from the
// system's registry (Wine's, in ctest) and its output is kept as
// wine_expected.txt; built here it answers from the portable registry, and
// compare_sequences.cmake sets the two side by side.
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "registry/registry.h"
#include "tests/native/fixture.h"
#include "tests/windows/sequences_reg.h"

namespace {

namespace reg = vdz::registry;

constexpr char kTree[] = "Software\\VureDedovuzuZivTests\\Sequences";
const std::string kSeq = std::string(kTree) + "\\Seq";
const std::string kEmpty = std::string(kTree) + "\\Empty";
const reg::Key kCurrentUser = reg::rootKey(static_cast<std::int32_t>(reg::kCurrentUser));
const reg::Key kLocalMachine = reg::rootKey(static_cast<std::int32_t>(reg::kLocalMachine));

std::string raw(const char* bytes, std::size_t size) { return std::string(bytes, size); }

std::string hex(const std::uint8_t* bytes, std::uint32_t size) {
  std::string text;
  char digits[4];
  for (std::uint32_t i = 0; i < size; ++i) {
    std::snprintf(digits, sizeof digits, i ? " %02x" : "%02x", bytes[i]);
    text += digits;
  }
  return text.empty() ? "-" : text;
}

std::string status(reg::Status code) { return "status=" + std::to_string(code); }

// A key open for the length of one case.
class Open {
 public:
  Open(reg::Key parent, const std::string& path, std::uint32_t access)
      : status_(reg::openKey(parent, path.c_str(), access, &key_)) {}
  ~Open() {
    if (status_ == reg::kSuccess) {
      reg::closeKey(key_);
    }
  }
  Open(const Open&) = delete;
  Open& operator=(const Open&) = delete;
  reg::Status status() const { return status_; }
  reg::Key key() const { return key_; }

 private:
  reg::Key key_ = nullptr;
  reg::Status status_;
};

std::string openResult(reg::Key root, const std::string& path,
                       std::uint32_t access = reg::kKeyRead) {
  return status(Open(root, path, access).status());
}

std::string info(reg::Key key, bool subKeys, bool values) {
  std::uint32_t subKeyCount = 0xeeee;
  std::uint32_t valueCount = 0xeeee;
  const reg::Status code =
      reg::queryInfoKey(key, subKeys ? &subKeyCount : nullptr, values ? &valueCount : nullptr);
  std::string text = status(code);
  if (code == reg::kSuccess && subKeys) {
    text += " subkeys=" + std::to_string(subKeyCount);
  }
  if (code == reg::kSuccess && values) {
    text += " values=" + std::to_string(valueCount);
  }
  return text;
}

std::string infoOf(const std::string& path, bool subKeys, bool values,
                   std::uint32_t access = reg::kKeyRead) {
  Open open(kCurrentUser, path, access);
  return open.status() != reg::kSuccess ? "open " + status(open.status())
                                        : info(open.key(), subKeys, values);
}

reg::Status set(const char* name, std::uint32_t type, const std::string& bytes) {
  Open open(kCurrentUser, kSeq, reg::kKeySetValue);
  if (open.status() != reg::kSuccess) {
    return open.status();
  }
  return reg::setValue(open.key(), name, type, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                       static_cast<std::uint32_t>(bytes.size()));
}

// The three query forms on a key open for reading: existence, type and size,
// and the data into a buffer of the size given (the size learnt, when none).
struct Query {
  std::string exists;
  std::string sized;
  std::string data;
};

Query query(const char* name, long bufferSize = -1) {
  Open open(kCurrentUser, kSeq, reg::kKeyRead);
  Query result;
  if (open.status() != reg::kSuccess) {
    result.exists = result.sized = result.data = "open " + status(open.status());
    return result;
  }
  result.exists = status(reg::queryValue(open.key(), name, nullptr, nullptr, nullptr));
  std::uint32_t type = 0xeeee;
  std::uint32_t size = 0;
  reg::Status code = reg::queryValue(open.key(), name, &type, nullptr, &size);
  result.sized = status(code);
  if (code == reg::kSuccess) {
    result.sized += " type=" + std::to_string(type) + " size=" + std::to_string(size);
  }
  std::vector<std::uint8_t> buffer(4096, 0xcc);
  size = bufferSize >= 0 ? static_cast<std::uint32_t>(bufferSize) : size;
  type = 0xeeee;
  code = reg::queryValue(open.key(), name, &type, buffer.data(), &size);
  result.data = status(code);
  if (code == reg::kSuccess) {
    result.data += " type=" + std::to_string(type) + " size=" + std::to_string(size) +
                   " data=" + hex(buffer.data(), size);
  } else if (code == reg::kMoreData) {
    result.data += " size=" + std::to_string(size);
  }
  return result;
}

struct Line {
  std::string name;
  std::string result;
};

std::vector<Line> g_lines;

void add(const std::string& name, const std::string& result) { g_lines.push_back({name, result}); }

void addQuery(const std::string& name, const Query& result) {
  add(name + ".exists", result.exists);
  add(name + ".sized", result.sized);
  add(name + ".data", result.data);
}

void opens() {
  const std::string base = kTree;
  add("open.empty-path", openResult(kCurrentUser, ""));
  add("open.key", openResult(kCurrentUser, kSeq));
  add("open.missing", openResult(kCurrentUser, base + "\\Nope"));
  add("open.missing-parent", openResult(kCurrentUser, base + "\\Nope\\Deeper"));
  add("open.leading-backslash", openResult(kCurrentUser, "\\" + kSeq));
  add("open.trailing-backslash", openResult(kCurrentUser, kSeq + "\\"));
  add("open.double-backslash", openResult(kCurrentUser, base + "\\\\Seq"));
  add("open.forward-slash", openResult(kCurrentUser, "Software/VureDedovuzuZivTests/Sequences/Seq"));
  add("open.other-case", openResult(kCurrentUser, "SOFTWARE\\vuredEDOVUZUZIVtests\\SEQUENCES\\sEQ"));
  add("open.local-machine-root", openResult(kLocalMachine, ""));
  add("open.null-root", openResult(nullptr, kSeq));
  add("open.unknown-root", openResult(reg::rootKey(static_cast<std::int32_t>(0x80000010u)), ""));
  add("open.set-value-access", openResult(kCurrentUser, kSeq, reg::kKeySetValue));
  {
    Open seq(kCurrentUser, kSeq, reg::kKeyRead);
    add("open.relative", openResult(seq.key(), "Sub\\Deep"));
    add("open.relative-other-case", openResult(seq.key(), "sUB"));
    Open self(seq.key(), "", reg::kKeyRead);
    add("open.relative-empty", status(self.status()));
    add("open.relative-empty.info", self.status() == reg::kSuccess ? info(self.key(), true, false)
                                                                   : "-");
  }
}

void infos() {
  add("info.both", infoOf(kSeq, true, true));
  add("info.subkeys-only", infoOf(kSeq, true, false));
  add("info.values-only", infoOf(kSeq, false, true));
  add("info.neither", infoOf(kSeq, false, false));
  add("info.empty-key", infoOf(kEmpty, true, true));
  add("info.deep-key", infoOf(kSeq + "\\Sub\\Deep", true, true));
  add("info.set-value-handle", infoOf(kSeq, true, true, reg::kKeySetValue));
  add("info.null-handle", info(nullptr, true, true));
}

// Each type written and read back, awkward bytes included.
void values() {
  struct Typed {
    const char* name;
    std::uint32_t type;
    std::string bytes;
  };
  const Typed typed[] = {
      {"sz", reg::kRegSz, raw("hello\0", 6)},
      {"sz-unterminated", reg::kRegSz, raw("abc", 3)},
      {"sz-empty", reg::kRegSz, raw("", 0)},
      {"sz-only-nul", reg::kRegSz, raw("\0", 1)},
      {"sz-embedded-nul", reg::kRegSz, raw("ab\0cd\0", 6)},
      {"sz-utf8", reg::kRegSz, raw("caf\xc3\xa9\0", 6)},
      {"sz-high-bytes", reg::kRegSz, raw("\x80\xe9\xff\0", 4)},
      {"sz-odd-length-nuls", reg::kRegSz, raw("a\0\0", 3)},
      {"expand", reg::kRegExpandSz, raw("%VDZ_SEQ_VAR%\\x\0", 16)},
      {"expand-unterminated", reg::kRegExpandSz, raw("%X%", 3)},
      {"binary", reg::kRegBinary, raw("\x00\xff\x80\x7f\x0a\x0d\x1a\x22\x5c\x00", 10)},
      {"binary-empty", reg::kRegBinary, raw("", 0)},
      {"none", reg::kRegNone, raw("\x01\x00\x02", 3)},
      {"none-empty", reg::kRegNone, raw("", 0)},
      {"dword", reg::kRegDword, raw("\x78\x56\x34\x12", 4)},
      {"dword-short", reg::kRegDword, raw("\x34\x12", 2)},
      {"dword-long", reg::kRegDword, raw("\x01\x02\x03\x04\x05\x06", 6)},
      {"dword-empty", reg::kRegDword, raw("", 0)},
      {"dword-big-endian", reg::kRegDwordBigEndian, raw("\x12\x34\x56\x78", 4)},
      {"link", reg::kRegLink, raw("\\\0R\0", 4)},
      {"multi", reg::kRegMultiSz, raw("a\0bc\0\0", 6)},
      {"multi-unterminated", reg::kRegMultiSz, raw("a\0b", 3)},
      {"qword", reg::kRegQword, raw("\x01\x02\x03\x04\x05\x06\x07\x08", 8)},
      {"type-0x99", 0x99, raw("\x01", 1)},
      {"type-0xffffffff", 0xffffffffu, raw("\x02", 1)},
      {"", reg::kRegSz, raw("default\0", 8)},
      {"name\\with\\backslashes", reg::kRegBinary, raw("\x01", 1)},
      {"name with spaces = and \"quotes\"", reg::kRegBinary, raw("\x02", 1)},
  };
  for (const Typed& value : typed) {
    // The case is named after the value, in characters any table keeps.
    std::string name = std::string("value.") + (*value.name ? value.name : "(default)");
    for (char& c : name) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '(' || c == ')';
      c = plain ? c : '_';
    }
    add(name + ".set", status(set(value.name, value.type, value.bytes)));
    addQuery(name, query(value.name));
  }

  set("MixedCase", reg::kRegBinary, raw("\x2a", 1));
  addQuery("value.name-other-case", query("mIXEDcASE"));

  set("replaced", reg::kRegSz, raw("text\0", 5));
  add("value.replaced.set", status(set("replaced", reg::kRegDword, raw("\x05\0\0\0", 4))));
  addQuery("value.replaced", query("replaced"));

  addQuery("value.missing", query("NoSuchValue"));

  // Buffers smaller than the data, exactly as large, and of no size.
  addQuery("small.sz-2-of-6", query("sz", 2));
  addQuery("small.sz-5-of-6", query("sz", 5));
  addQuery("small.sz-exact", query("sz", 6));
  addQuery("small.dword-3-of-4", query("dword", 3));
  addQuery("small.binary-0-of-10", query("binary", 0));
  addQuery("small.binary-larger", query("binary", 64));

  {
    Open readOnly(kCurrentUser, kSeq, reg::kKeyRead);
    const std::string bytes = raw("\x01", 1);
    add("access.set-on-read-handle",
        status(reg::setValue(readOnly.key(), "denied", reg::kRegBinary,
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), 1)));
    Open setOnly(kCurrentUser, kSeq, reg::kKeySetValue);
    add("access.query-on-set-handle",
        status(reg::queryValue(setOnly.key(), "sz", nullptr, nullptr, nullptr)));
  }
  add("access.query-on-null-handle", status(reg::queryValue(nullptr, "sz", nullptr, nullptr, nullptr)));
  add("info.after-values", infoOf(kSeq, true, true));
}

// ExpandEnvironmentStringsA and lstrlenA.
void texts() {
  vdztest::setEnvironmentVariable("VDZ_SEQ_VAR", "value");
  const char* const sources[] = {"%VDZ_SEQ_VAR%\\x", "%VDZ_SEQ_UNDEFINED%", "100%", "%%",
                                 "a%VDZ_SEQ_VAR%b%VDZ_SEQ_VAR%c", "%vdz_seq_var%", ""};
  int index = 0;
  for (const char* source : sources) {
    const std::string name = "expand." + std::to_string(index++);
    const std::uint32_t needed = reg::expandEnvironmentStrings(source, nullptr, 0);
    std::string result = "needed=" + std::to_string(needed);
    std::vector<char> buffer(needed + 1, '#');
    const std::uint32_t written = reg::expandEnvironmentStrings(source, buffer.data(), needed);
    result += " written=" + std::to_string(written) + " text=" + std::string(buffer.data());
    add(name, result);
  }
  std::vector<char> small(4, '#');
  add("expand.too-small",
      "result=" + std::to_string(reg::expandEnvironmentStrings("%VDZ_SEQ_VAR%\\x", small.data(),
                                                               static_cast<std::uint32_t>(small.size()))));
  add("length.text", std::to_string(reg::stringLength("hello")));
  add("length.empty", std::to_string(reg::stringLength("")));
  add("length.null", std::to_string(reg::stringLength(nullptr)));
}

}  // namespace

int main() {
  std::string error;
  vdztest::setEnvironmentVariable("VDZ_SEQ_VAR", "value");
  if (!vdztest::prepareRegistry(kSequencesReg, kTree, "sequences.reg", &error)) {
    std::printf("cannot prepare the registry: %s\n", error.c_str());
    return 1;
  }
  opens();
  infos();
  values();
  texts();
  for (const Line& line : g_lines) {
    std::printf("%s: %s\n", line.name.c_str(), line.result.c_str());
  }
  return 0;
}
