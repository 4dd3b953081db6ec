// A table of registry operation sequences run through vdz::registry, printed
// one result a line ("case: result"). Built for Windows it answers from the
// system's registry (Wine's, in ctest) and its output is kept as
// wine_expected.txt; built here it answers from the portable registry, and
// compare_sequences.cmake sets the two side by side.
#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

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

// Both roots' test paths are built from this, relative to the root and without a leading
// backslash. The forward-slash, other-case and failed-open cases spell the same path out by hand,
// so a change here has to be repeated in opens() and corners().
constexpr char kTree[] = "Software\\VureDedovuzuZivTests\\Sequences";
const std::string kSeq = std::string(kTree) + "\\Seq";
const std::string kEmpty = std::string(kTree) + "\\Empty";
// The unqualified name is a handle, the one inside reg:: is the number it is made from. rootKey
// takes that number as a signed 32-bit value, hence the cast; widened() below builds handles from
// the unsigned number instead.
const reg::Key kCurrentUser = reg::rootKey(static_cast<std::int32_t>(reg::kCurrentUser));
const reg::Key kLocalMachine = reg::rootKey(static_cast<std::int32_t>(reg::kLocalMachine));

// The explicit size is what keeps NULs: a std::string made from the pointer alone would stop at
// the first one. raw("a\0b", 3) holds three bytes and raw("", 0) none. The literal's own closing
// NUL is not counted unless the size reaches it.
std::string raw(const char* bytes, std::size_t size) { return std::string(bytes, size); }

// Gives lower-case byte pairs parted by single spaces, so the bytes 1 and 255 become "01 ff".
std::string hex(const std::uint8_t* bytes, std::uint32_t size) {
  std::string text;
  // Exactly enough for the longest piece: a space, two digits and the NUL.
  char digits[4];
  for (std::uint32_t i = 0; i < size; ++i) {
    std::snprintf(digits, sizeof digits, i ? " %02x" : "%02x", bytes[i]);
    text += digits;
  }
  // No bytes print as a dash, so an empty value still leaves something visible after "data=" or
  // "name=".
  return text.empty() ? "-" : text;
}

std::string status(reg::Status code) { return "status=" + std::to_string(code); }

// A key open for the length of one case.
class Open {
 public:
  // A failed open is kept as a status instead of being reported. A caller that passes key() on
  // without looking at status() gets whatever openKey left there, null if it wrote nothing.
  Open(reg::Key parent, const std::string& path, std::uint32_t access)
      : status_(reg::openKey(parent, path.c_str(), access, &key_)) {}
  // Only a successful open is closed. Handles declared in one block are closed in reverse order,
  // so one opened relative to another goes before its parent.
  ~Open() {
    if (status_ == reg::kSuccess) {
      reg::closeKey(key_);
    }
  }
  // Two copies would close the same handle twice.
  Open(const Open&) = delete;
  Open& operator=(const Open&) = delete;
  reg::Status status() const { return status_; }
  reg::Key key() const { return key_; }

 private:
  // Must stay declared before status_. Members are initialised in declaration order, and status_'s
  // initialiser calls openKey, which writes key_; the other way round, the nullptr here would wipe
  // out the handle just opened.
  reg::Key key_ = nullptr;
  reg::Status status_;
};

// The temporary Open lives until the end of the return expression, so the key is closed again
// before the caller gets the text and nothing of the case stays open.
std::string openResult(reg::Key root, const std::string& path,
                       std::uint32_t access = reg::kKeyRead) {
  return status(Open(root, path, access).status());
}

// Asks for just the counts wanted, passing null for the others, so that the call is also tried
// with one or both results left out.
std::string info(reg::Key key, bool subKeys, bool values) {
  // A marker for "not written": if a successful call left a count alone, it would print as 61166
  // (0xeeee) and not as a believable zero.
  std::uint32_t subKeyCount = 0xeeee;
  std::uint32_t valueCount = 0xeeee;
  const reg::Status code =
      reg::queryInfoKey(key, subKeys ? &subKeyCount : nullptr, values ? &valueCount : nullptr);
  std::string text = status(code);
  // Counts are shown after success alone; for a failed call the status is the whole answer.
  if (code == reg::kSuccess && subKeys) {
    text += " subkeys=" + std::to_string(subKeyCount);
  }
  if (code == reg::kSuccess && values) {
    text += " values=" + std::to_string(valueCount);
  }
  return text;
}

// The "open " prefix tells a key that could not be opened from one whose query failed, since both
// give a status.
std::string infoOf(const std::string& path, bool subKeys, bool values,
                   std::uint32_t access = reg::kKeyRead) {
  Open open(kCurrentUser, path, access);
  return open.status() != reg::kSuccess ? "open " + status(open.status())
                                        : info(open.key(), subKeys, values);
}

// Opens its own handle with no right but setting values, so a case needs no more than a name and
// its bytes. A failed open comes back as a plain status, looking the same as a failed write.
reg::Status set(const char* name, std::uint32_t type, const std::string& bytes) {
  Open open(kCurrentUser, kSeq, reg::kKeySetValue);
  if (open.status() != reg::kSuccess) {
    return open.status();
  }
  // The size is that of the bytes given and leaves out the NUL std::string keeps behind them, so
  // raw("abc", 3) is offered to the registry as three unterminated bytes.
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

// A bufferSize of -1 means the size the second call reported; zero or more is the size claimed for
// the buffer. All three calls go through one read handle.
Query query(const char* name, long bufferSize = -1) {
  Open open(kCurrentUser, kSeq, reg::kKeyRead);
  Query result;
  if (open.status() != reg::kSuccess) {
    // With no key to ask, the three lines still appear and carry the open's status, so the number
    // of lines in the table does not depend on the outcome.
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
  // Larger than any size the cases claim, so the claimed size alone decides whether data fits. The
  // 0xcc filling shows bytes that a call counted but did not write.
  std::vector<std::uint8_t> buffer(4096, 0xcc);
  // Zero is a size of its own here, a buffer with no room, which is why the test is >= 0 and not >
  // 0.
  size = bufferSize >= 0 ? static_cast<std::uint32_t>(bufferSize) : size;
  // Reset so that the type printed below comes from this call and is not left over from the one
  // before.
  type = 0xeeee;
  code = reg::queryValue(open.key(), name, &type, buffer.data(), &size);
  result.data = status(code);
  if (code == reg::kSuccess) {
    result.data += " type=" + std::to_string(type) + " size=" + std::to_string(size) +
                   " data=" + hex(buffer.data(), size);
  } else if (code == reg::kMoreData) {
    // When the buffer was too small, the size left by the call is part of the answer being
    // compared, so it is printed without any data.
    result.data += " size=" + std::to_string(size);
  }
  return result;
}

struct Line {
  std::string name;
  std::string result;
};

// Results are gathered here in the order the cases run and printed by main after the last group.
// The group functions therefore write nothing to stdout themselves.
std::vector<Line> g_lines;

void add(const std::string& name, const std::string& result) { g_lines.push_back({name, result}); }

// One query becomes three lines with the same stem, so query("sz") under "value.sz" yields
// value.sz.exists, value.sz.sized and value.sz.data.
void addQuery(const std::string& name, const Query& result) {
  add(name + ".exists", result.exists);
  add(name + ".sized", result.sized);
  add(name + ".data", result.data);
}

// No result is judged here or in the groups after it: a status is recorded as it comes, failures
// included, and the comparison of two tables decides.
void opens() {
  const std::string base = kTree;
  add("open.empty-path", openResult(kCurrentUser, ""));
  add("open.key", openResult(kCurrentUser, kSeq));
  add("open.missing", openResult(kCurrentUser, base + "\\Nope"));
  add("open.missing-parent", openResult(kCurrentUser, base + "\\Nope\\Deeper"));
  add("open.leading-backslash", openResult(kCurrentUser, "\\" + kSeq));
  add("open.trailing-backslash", openResult(kCurrentUser, kSeq + "\\"));
  // The literal is two backslashes after escaping, so the path has an empty component in the
  // middle.
  add("open.double-backslash", openResult(kCurrentUser, base + "\\\\Seq"));
  add("open.forward-slash", openResult(kCurrentUser, "Software/VureDedovuzuZivTests/Sequences/Seq"));
  add("open.other-case", openResult(kCurrentUser, "SOFTWARE\\vuredEDOVUZUZIVtests\\SEQUENCES\\sEQ"));
  add("open.local-machine-root", openResult(kLocalMachine, ""));
  add("open.null-root", openResult(nullptr, kSeq));
  add("open.unknown-root", openResult(reg::rootKey(static_cast<std::int32_t>(0x80000010u)), ""));
  add("open.set-value-access", openResult(kCurrentUser, kSeq, reg::kKeySetValue));
  {
    // Stays open for the block, because the relative paths below start from its handle and not
    // from a root.
    Open seq(kCurrentUser, kSeq, reg::kKeyRead);
    add("open.relative", openResult(seq.key(), "Sub\\Deep"));
    add("open.relative-other-case", openResult(seq.key(), "sUB"));
    // An empty path under an ordinary key. The subkey count taken through the new handle shows
    // which key it leads to, which the status alone would not.
    Open self(seq.key(), "", reg::kKeyRead);
    add("open.relative-empty", status(self.status()));
    add("open.relative-empty.info", self.status() == reg::kSuccess ? info(self.key(), true, false)
                                                                   : "-");
  }
}

// Runs before values(), so the counts for the Seq key are those of the prepared tree. values()
// ends by asking the same question again as "info.after-values".
void infos() {
  add("info.both", infoOf(kSeq, true, true));
  add("info.subkeys-only", infoOf(kSeq, true, false));
  add("info.values-only", infoOf(kSeq, false, true));
  add("info.neither", infoOf(kSeq, false, false));
  add("info.empty-key", infoOf(kEmpty, true, true));
  add("info.deep-key", infoOf(kSeq + "\\Sub\\Deep", true, true));
  // The handle may set values but was not opened for querying, so this tries the query without the
  // right for it.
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
  // Sizes are counted by hand and include a NUL only where the case wants one: "hello" and its NUL
  // are 6, "%VDZ_SEQ_VAR%\x" is 15 characters and 16 with the NUL. A changed text needs its number
  // changed too, as nothing checks the two against each other.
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
  // Values are left in the Seq key after their case. The small-buffer cases below and the "dword"
  // case in corners() read them again, so their names and sizes cannot change alone.
  for (const Typed& value : typed) {
    // The case is named after the value, in characters any table keeps.
    std::string name = std::string("value.") + (*value.name ? value.name : "(default)");
    // Ranges are spelt out, so the result does not hang on the locale or on char being signed. A
    // backslash, space, equals sign or quote turns into an underscore: name\with\backslashes is
    // reported as value.name_with_backslashes. Two names that differ only in such characters would
    // end up as the same case.
    for (char& c : name) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '(' || c == ')';
      c = plain ? c : '_';
    }
    add(name + ".set", status(set(value.name, value.type, value.bytes)));
    addQuery(name, query(value.name));
  }

  set("MixedCase", reg::kRegBinary, raw("\x2a", 1));
  // Written in one spelling and looked up in another. The status of the write is not recorded, but
  // a failed one would show in these three lines.
  addQuery("value.name-other-case", query("mIXEDcASE"));

  set("replaced", reg::kRegSz, raw("text\0", 5));
  // The second write changes both the type and the size, from five bytes of text to a four-byte
  // number, and the queries after it show what remains of the first.
  add("value.replaced.set", status(set("replaced", reg::kRegDword, raw("\x05\0\0\0", 4))));
  addQuery("value.replaced", query("replaced"));

  addQuery("value.missing", query("NoSuchValue"));

  // Buffers smaller than the data, exactly as large, and of no size.
  addQuery("small.sz-2-of-6", query("sz", 2));
  // One byte short of "hello" and its NUL: the five letters would fit and the terminator would
  // not. The size given affects the .data line alone; .exists and .sized ask the same as before.
  addQuery("small.sz-5-of-6", query("sz", 5));
  addQuery("small.sz-exact", query("sz", 6));
  addQuery("small.dword-3-of-4", query("dword", 3));
  // A buffer that exists but has no room, as opposed to the null buffer of the .sized call, which
  // asks for the size.
  addQuery("small.binary-0-of-10", query("binary", 0));
  // More room than the ten bytes need, so the size printed tells the data's length from the
  // buffer's.
  addQuery("small.binary-larger", query("binary", 64));

  {
    // One handle for reading and one for setting, each used for the operation it was not opened
    // for.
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
  // The same call as "info.both", now counting the values written above. Had the "denied" write on
  // the read handle gone through, it would be counted here as well.
  add("info.after-values", infoOf(kSeq, true, true));
}

// ExpandEnvironmentStringsA and lstrlenA.
void texts() {
  // The same value main sets, and the one the sources below expand to: "%VDZ_SEQ_VAR%\x" stands
  // for "value\x".
  vdztest::setEnvironmentVariable("VDZ_SEQ_VAR", "value");
  // Cases are named by position, expand.0 to expand.6, so a new source belongs at the end; one put
  // in the middle would rename those after it.
  const char* const sources[] = {"%VDZ_SEQ_VAR%\\x", "%VDZ_SEQ_UNDEFINED%", "100%", "%%",
                                 "a%VDZ_SEQ_VAR%b%VDZ_SEQ_VAR%c", "%vdz_seq_var%", ""};
  int index = 0;
  for (const char* source : sources) {
    const std::string name = "expand." + std::to_string(index++);
    // The first call has no buffer and gives the length to ask for; the second is told exactly
    // that length.
    const std::uint32_t needed = reg::expandEnvironmentStrings(source, nullptr, 0);
    std::string result = "needed=" + std::to_string(needed);
    // One byte more than the call is told about, so there is an element even if the length came
    // back as zero. It is filled with '#', so the NUL that ends the text printed below has to come
    // from the call.
    std::vector<char> buffer(needed + 1, '#');
    const std::uint32_t written = reg::expandEnvironmentStrings(source, buffer.data(), needed);
    result += " written=" + std::to_string(written) + " text=" + std::string(buffer.data());
    add(name, result);
  }
  // Four bytes cannot hold "value\x". The return value is all that is recorded, not what the call
  // left in the buffer.
  std::vector<char> small(4, '#');
  add("expand.too-small",
      "result=" + std::to_string(reg::expandEnvironmentStrings("%VDZ_SEQ_VAR%\\x", small.data(),
                                                               static_cast<std::uint32_t>(small.size()))));
  add("length.text", std::to_string(reg::stringLength("hello")));
  add("length.empty", std::to_string(reg::stringLength("")));
  add("length.null", std::to_string(reg::stringLength(nullptr)));
}


// ---------------------------------------------------------------------------
// Enumeration, creation and deletion.

const std::string kEnum = std::string(kTree) + "\\Enum";
// The enumeration, creation and deletion groups work in subtrees of their own, so keys made by one
// do not show up in the listings of another.
const std::string kMade = std::string(kTree) + "\\Made";
const std::string kGone = std::string(kTree) + "\\Gone";

// For setting up keys: missing parents are made on the way, the handle is closed at once, and
// whether the key was new is not reported. createResult() is the form that records it.
reg::Status create(reg::Key parent, const std::string& path) {
  reg::Key key = nullptr;
  const reg::Status code = reg::createKey(parent, path.c_str(), reg::kKeyAllAccess, &key, nullptr);
  if (code == reg::kSuccess) {
    reg::closeKey(key);
  }
  return code;
}

// Like set(), but on the caller's handle, whatever its rights and even if its key is gone. This is
// what lets the access and deleted-key cases attempt a write.
reg::Status setIn(reg::Key key, const char* name, std::uint32_t type, const std::string& bytes) {
  return reg::setValue(key, name, type, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                       static_cast<std::uint32_t>(bytes.size()));
}

// Every subkey name by index, up to the status that ends the walk.
std::string subKeyNames(reg::Key key) {
  std::string text;
  // There is no bound but a status other than success. That status is part of the text, so a walk
  // cut short by an error differs from one that reached the end. Two subkeys give "first,second
  // end=status=N".
  for (std::uint32_t index = 0;; ++index) {
    char name[300];
    // In and out at once: the room before the call, the name's length after it. It has to be set
    // anew each round, or the next name would be offered just the length of the last one.
    std::uint32_t length = sizeof name;
    const reg::Status code = reg::enumKey(key, index, name, &length);
    if (code != reg::kSuccess) {
      return text + " end=" + status(code);
    }
    // The name is taken by the length returned, so a wrong length shows up as missing or extra
    // characters.
    text += (index ? "," : "") + std::string(name, length);
  }
}

// Every value as name:type:size by index, up to the status that ends the walk.
std::string valueList(reg::Key key) {
  std::string text;
  for (std::uint32_t index = 0;; ++index) {
    char name[300];
    std::uint32_t length = sizeof name;
    std::uint32_t type = 0xeeee;
    // Enough for the values listed by these cases. Data over 64 bytes would not fit, and the walk
    // would end there with the status of that call.
    std::uint8_t data[64];
    std::uint32_t size = sizeof data;
    const reg::Status code = reg::enumValue(key, index, name, &length, &type, data, &size);
    if (code != reg::kSuccess) {
      return text + " end=" + status(code);
    }
    // A text of 14 bytes named "ab" is listed as "ab:1:14", type 1 being REG_SZ. The default value
    // has an empty name, so its entry begins with the colon.
    text += (index ? "," : "") + std::string(name, length) + ":" + std::to_string(type) + ":" +
            std::to_string(size);
  }
}

// One enumKey call with a name buffer of `room` bytes: its status, the length
// it leaves and the buffer's bytes up to the room given.
std::string enumKeyWith(reg::Key key, std::uint32_t index, std::uint32_t room) {
  // The buffer is larger than any room the cases claim, and `room` must stay within these 300
  // bytes because that many are printed. The 0xcc filling tells written bytes from untouched ones.
  std::uint8_t name[300];
  std::memset(name, 0xcc, sizeof name);
  std::uint32_t length = room;
  const reg::Status code = reg::enumKey(key, index, reinterpret_cast<char*>(name), &length);
  // Length and bytes are printed whatever the status, because what a failing call leaves behind is
  // compared too.
  return status(code) + " length=" + std::to_string(length) + " name=" + hex(name, room);
}

// One enumValue call with `nameRoom` bytes for the name and `dataRoom` for the
// data (no data buffer when dataRoom is negative).
std::string enumValueWith(reg::Key key, std::uint32_t index, std::uint32_t nameRoom,
                          long dataRoom) {
  // Both rooms are bounded by these arrays: up to 300 bytes for the name and 64 for the data.
  std::uint8_t name[300];
  std::memset(name, 0xcc, sizeof name);
  std::uint8_t data[64];
  std::memset(data, 0xcc, sizeof data);
  std::uint32_t length = nameRoom;
  std::uint32_t type = 0xeeee;
  // Without a data buffer the size starts as the marker, so the number printed shows whether the
  // call filled it in.
  std::uint32_t size = dataRoom < 0 ? 0xeeee : static_cast<std::uint32_t>(dataRoom);
  const reg::Status code = reg::enumValue(key, index, reinterpret_cast<char*>(name), &length,
                                          &type, dataRoom < 0 ? nullptr : data, &size);
  std::string text = status(code) + " length=" + std::to_string(length) + " name=" +
                     hex(name, nameRoom) + " type=" + std::to_string(type) +
                     " size=" + std::to_string(size);
  // Prints as many bytes as were offered and not as many as the call reported, so bytes beyond the
  // data stay visible, as does a partial write after a failure.
  if (dataRoom >= 0) {
    text += " data=" + hex(data, static_cast<std::uint32_t>(dataRoom));
  }
  return text;
}

// Uses the longer form of queryInfoKey, which adds the greatest lengths to the two counts. For the
// Enum key those cover seven subkeys with names of up to three characters ("Zed") and seven values
// with names of up to five ("Alpha").
std::string maxInfo(reg::Key key) {
  std::uint32_t subKeys = 0xeeee;
  std::uint32_t maxSubKey = 0xeeee;
  std::uint32_t values = 0xeeee;
  std::uint32_t maxValueName = 0xeeee;
  std::uint32_t maxValue = 0xeeee;
  const reg::Status code =
      reg::queryInfoKey(key, &subKeys, &maxSubKey, &values, &maxValueName, &maxValue);
  std::string text = status(code);
  if (code == reg::kSuccess) {
    text += " subkeys=" + std::to_string(subKeys) + " max-subkey=" + std::to_string(maxSubKey) +
            " values=" + std::to_string(values) + " max-value-name=" +
            std::to_string(maxValueName) + " max-value=" + std::to_string(maxValue);
  }
  return text;
}

void enumerations() {
  create(kCurrentUser, kEnum);
  // Subkeys and values made out of order, with names whose order depends on
  // the case folding ('_' and '^' fall between the upper and lower letters).
  for (const char* name : {"b", "A", "a_b", "ab", "^x", "Zed", "c"}) {
    create(kCurrentUser, kEnum + "\\" + name);
  }
  {
    // Closed at the end of the block, so the enumerations below run on a separate handle opened
    // for reading.
    Open key(kCurrentUser, kEnum, reg::kKeyAllAccess);
    setIn(key.key(), "zeta", reg::kRegSz, raw("z\0", 2));
    setIn(key.key(), "Alpha", reg::kRegDword, raw("\x01\0\0\0", 4));
    setIn(key.key(), "a_b", reg::kRegBinary, raw("\x01\x02\x03", 3));
    setIn(key.key(), "ab", reg::kRegSz, raw("longest value\0", 14));
    setIn(key.key(), "^x", reg::kRegNone, raw("", 0));
    setIn(key.key(), "", reg::kRegSz, raw("default\0", 8));
    setIn(key.key(), "Mid", reg::kRegMultiSz, raw("m\0\0", 3));
  }
  Open key(kCurrentUser, kEnum, reg::kKeyRead);
  add("enum.keys.order", subKeyNames(key.key()));
  add("enum.values.order", valueList(key.key()));
  // The key has seven subkeys, indexes 0 to 6, so 7 is the first one past the end. It has seven
  // values too, and "enum.values.past-end" uses the same number; adding to either list means
  // moving its index.
  add("enum.keys.past-end", enumKeyWith(key.key(), 7, 8));
  add("enum.keys.far-past-end", enumKeyWith(key.key(), 1000, 8));
  // Index 2 is "a_b" or "ab" depending on the order: the sizes are what count.
  add("enum.keys.room-for-name-and-nul", enumKeyWith(key.key(), 0, 2));
  add("enum.keys.room-for-name-only", enumKeyWith(key.key(), 0, 1));
  add("enum.keys.no-room", enumKeyWith(key.key(), 0, 0));
  add("enum.keys.more-room", enumKeyWith(key.key(), 0, 4));
  // Index 0 is the default value, index 3 "ab" (REG_SZ, 14 bytes).
  add("enum.values.default-name", enumValueWith(key.key(), 0, 4, 16));
  add("enum.values.default-no-room", enumValueWith(key.key(), 0, 0, 16));
  // Three bytes hold "ab" and its NUL; the next case offers two, room for the letters alone. The
  // data room of 16 is ample for 14 bytes, so the name is all that is tested.
  add("enum.values.name-and-nul", enumValueWith(key.key(), 3, 3, 16));
  add("enum.values.name-only-room", enumValueWith(key.key(), 3, 2, 16));
  add("enum.values.data-short", enumValueWith(key.key(), 3, 8, 2));
  // Both the name and the data lack room, which shows what a call reports when two things are
  // wrong at once.
  add("enum.values.data-short-name-short", enumValueWith(key.key(), 3, 2, 2));
  add("enum.values.data-exact", enumValueWith(key.key(), 3, 8, 14));
  add("enum.values.no-data-buffer", enumValueWith(key.key(), 3, 8, -1));
  add("enum.values.past-end", enumValueWith(key.key(), 7, 4, 4));
  {
    // Type, data and size are all null, so the call is asked for nothing but the name.
    std::uint32_t length = 16;
    char name[16];
    const reg::Status code = reg::enumValue(key.key(), 1, name, &length, nullptr, nullptr, nullptr);
    add("enum.values.name-alone", status(code) + " length=" + std::to_string(length));
  }
  add("enum.keys.null-handle", enumKeyWith(nullptr, 0, 4));
  add("enum.values.null-handle", enumValueWith(nullptr, 0, 4, 4));
  {
    Open setOnly(kCurrentUser, kEnum, reg::kKeySetValue);
    add("enum.keys.set-value-handle", enumKeyWith(setOnly.key(), 0, 4));
    add("enum.values.set-value-handle", enumValueWith(setOnly.key(), 0, 4, 4));
    // Windows asks for different rights in the two walks: KEY_ENUMERATE_SUB_KEYS for subkeys and
    // KEY_QUERY_VALUE for values. This handle has the first without the second.
    Open enumOnly(kCurrentUser, kEnum, reg::kKeyEnumerateSubKeys);
    add("enum.keys.enumerate-handle", enumKeyWith(enumOnly.key(), 0, 4));
    add("enum.values.enumerate-handle", enumValueWith(enumOnly.key(), 0, 4, 4));
  }
  // The temporary Open lasts until the whole statement is done, so the key is still open while
  // subKeyNames walks it.
  add("enum.keys.leaf", subKeyNames(Open(kCurrentUser, kEnum + "\\b", reg::kKeyRead).key()));
  add("enum.values.leaf", valueList(Open(kCurrentUser, kEnum + "\\b", reg::kKeyRead).key()));
  add("info.max.enum", maxInfo(key.key()));
  add("info.max.leaf", maxInfo(Open(kCurrentUser, kEnum + "\\b", reg::kKeyRead).key()));
  add("info.max.null-handle", maxInfo(nullptr));
  {
    // The other five results are null, which tries the largest data size on its own.
    std::uint32_t maxValue = 0xeeee;
    const reg::Status code = reg::queryInfoKey(key.key(), nullptr, nullptr, nullptr, nullptr, &maxValue);
    add("info.max.value-alone", status(code) + " max-value=" + std::to_string(maxValue));
  }
}

// Which handle an open or create call left: the root itself, null, the
// caller's value untouched, or a new one.
std::string resultKind(reg::Key result, reg::Key root, reg::Key before) {
  // The order of the tests matters. For a null root a null result equals the root as well, and it
  // has to read "null"; so the root is compared last.
  if (result == before) {
    return "untouched";
  }
  if (result == nullptr) {
    return "null";
  }
  return result == root ? "root" : "new";
}

// Put in the result handle before a call and compared afterwards. A call that fails without
// writing the handle leaves this number, which tells that case from one that sets null.
const reg::Key kUntouched = reinterpret_cast<reg::Key>(static_cast<std::uintptr_t>(0x5eed0));

std::string createResult(reg::Key parent, const std::string& path,
                         std::uint32_t access = reg::kKeyAllAccess) {
  reg::Key key = kUntouched;
  // Windows reports 1 for a key it created and 2 for one it opened. 61166 in the output means the
  // call left the disposition alone.
  std::uint32_t disposition = 0xeeee;
  const reg::Status code = reg::createKey(parent, path.c_str(), access, &key, &disposition);
  std::string text = status(code) + " disposition=" + std::to_string(disposition) +
                     " result=" + resultKind(key, parent, kUntouched);
  // An empty path may give back the parent handle itself. That one belongs to the caller, or is a
  // root, and closing it here would pull it from under the cases that go on using it.
  if (code == reg::kSuccess && key != parent) {
    reg::closeKey(key);
  }
  return text;
}

// The cases build on each other: the first makes One\Two\Three, and the "existing" ones after it
// need that key to be there. Reordering them changes the dispositions recorded.
void creations() {
  add("create.new-with-parents", createResult(kCurrentUser, kMade + "\\One\\Two\\Three"));
  add("create.new-with-parents.parent", openResult(kCurrentUser, kMade + "\\One\\Two"));
  add("create.new-with-parents.info", infoOf(kMade + "\\One", true, true));
  add("create.existing", createResult(kCurrentUser, kMade + "\\One\\Two\\Three"));
  add("create.existing-other-case", createResult(kCurrentUser, kMade + "\\ONE\\two"));
  // Listed after the create spelled "ONE", so it shows which spelling of the name the registry
  // keeps.
  add("create.keeps-first-spelling", subKeyNames(Open(kCurrentUser, kMade, reg::kKeyRead).key()));
  add("create.trailing-backslash", createResult(kCurrentUser, kMade + "\\Trail\\"));
  add("create.double-backslash", createResult(kCurrentUser, kMade + "\\\\Double"));
  add("create.leading-backslash", createResult(kCurrentUser, "\\" + kMade + "\\Lead"));
  add("create.null-root", createResult(nullptr, kMade + "\\X"));
  add("create.unknown-root",
      createResult(reg::rootKey(static_cast<std::int32_t>(0x80000010u)), kMade + "\\X"));
  // Taken before the relative creations below, so the list holds what the differently written
  // paths produced and nothing later.
  add("create.after", subKeyNames(Open(kCurrentUser, kMade, reg::kKeyRead).key()));
  {
    Open made(kCurrentUser, kMade, reg::kKeyRead);
    add("create.relative", createResult(made.key(), "Rel"));
    add("create.relative-empty", createResult(made.key(), ""));
    // Windows limits a key name to 255 characters, so these two lie on either side of the limit.
    add("create.name-255", createResult(made.key(), std::string(255, 'n')));
    add("create.name-256", createResult(made.key(), std::string(256, 'n')));
    Open setOnly(kCurrentUser, kMade, reg::kKeySetValue);
    add("create.relative-set-value-handle", createResult(setOnly.key(), "RelSet"));
    Open createOnly(kCurrentUser, kMade, reg::kKeyCreateSubKey);
    add("create.relative-create-handle", createResult(createOnly.key(), "RelCreate"));
  }
  {
    reg::Key key = nullptr;
    // The key is new, yet the handle is asked for with read access alone. The write that follows
    // shows whether having created the key gives any more right than was requested.
    reg::createKey(kCurrentUser, (kMade + "\\Rights").c_str(), reg::kKeyRead, &key, nullptr);
    add("create.read-access.set",
        status(setIn(key, "v", reg::kRegBinary, raw("\x01", 1))));
    add("create.read-access.query", status(reg::queryValue(key, "v", nullptr, nullptr, nullptr)));
    reg::closeKey(key);
    // By now the key exists, so the same call opens it, this time for writing. The first handle
    // has been closed, which frees the variable for this one.
    reg::createKey(kCurrentUser, (kMade + "\\Rights").c_str(), reg::kKeyWrite, &key, nullptr);
    add("create.write-access.set", status(setIn(key, "v", reg::kRegBinary, raw("\x01", 1))));
    reg::closeKey(key);
  }
}

// A key's subkeys and values after a deletion, or why it cannot be opened.
std::string contents(const std::string& path) {
  // Opens the key by path on each call, so it reports what can be found under that name now and
  // not what an older handle still sees.
  Open key(kCurrentUser, path, reg::kKeyRead);
  if (key.status() != reg::kSuccess) {
    return "open " + status(key.status());
  }
  return "keys=" + subKeyNames(key.key()) + " values=" + valueList(key.key());
}

void deletions() {
  // Apart from Leaf, which is one key, these are small subtrees set aside for different cases.
  // Parents are made along the way, so "Tree\A\B" also gives Tree and Tree\A.
  for (const char* path : {"Parent\\Child\\Leaf", "Parent\\Sibling", "Leaf", "Open\\Below",
                           "Tree\\A\\B", "Tree\\C", "Emptied\\X\\Y", "Named\\X",
                           "EmptyName\\X\\Y", "NoName\\X"}) {
    create(kCurrentUser, kGone + "\\" + path);
  }
  {
    // These handles are closed at the end of the block, before the first deletion. The values put
    // on Emptied and EmptyName let the tree cases show whether values go along with subkeys.
    Open key(kCurrentUser, kGone, reg::kKeyAllAccess);
    setIn(key.key(), "v", reg::kRegSz, raw("v\0", 2));
    setIn(key.key(), "", reg::kRegSz, raw("d\0", 2));
    Open tree(kCurrentUser, kGone + "\\Emptied", reg::kKeyAllAccess);
    setIn(tree.key(), "v", reg::kRegSz, raw("v\0", 2));
    Open open(kCurrentUser, kGone + "\\Open", reg::kKeyAllAccess);
    setIn(open.key(), "v", reg::kRegSz, raw("v\0", 2));
    Open emptyName(kCurrentUser, kGone + "\\EmptyName", reg::kKeyAllAccess);
    setIn(emptyName.key(), "v", reg::kRegSz, raw("v\0", 2));
  }
  Open gone(kCurrentUser, kGone, reg::kKeyAllAccess);
  add("delete.with-subkeys", status(reg::deleteKey(gone.key(), "Parent")));
  add("delete.with-subkeys.after", contents(kGone + "\\Parent"));
  // Asks for "leaf" while the key was made as "Leaf", so this also tries the name in another case.
  add("delete.leaf", status(reg::deleteKey(gone.key(), "leaf")));
  add("delete.leaf.after", openResult(kCurrentUser, kGone + "\\Leaf"));
  add("delete.missing", status(reg::deleteKey(gone.key(), "Nope")));
  add("delete.missing-parent", status(reg::deleteKey(gone.key(), "Nope\\Deeper")));
  // Has to come after "delete.with-subkeys" and its listing, which need Parent to have children
  // still.
  add("delete.deep-leaf", status(reg::deleteKey(gone.key(), "Parent\\Child\\Leaf")));
  add("delete.leading-backslash", status(reg::deleteKey(gone.key(), "\\Parent\\Sibling")));
  add("delete.null-handle", status(reg::deleteKey(nullptr, "Parent")));
  // The root has at least the test tree below it, so this too is deleteKey on a key with subkeys.
  // It must not become deleteTree.
  add("delete.root-with-subkeys", status(reg::deleteKey(kCurrentUser, "")));
  {
    // The key goes while a handle on it and one on its subkey stay open.
    Open held(kCurrentUser, kGone + "\\Open", reg::kKeyAllAccess);
    Open below(kCurrentUser, kGone + "\\Open\\Below", reg::kKeyAllAccess);
    // The subkey goes first so that Open has no subkeys left when its own turn comes on the next
    // line.
    add("delete.open.subkey-first", status(reg::deleteKey(gone.key(), "Open\\Below")));
    add("delete.open.key", status(reg::deleteKey(gone.key(), "Open")));
    add("delete.open.query", status(reg::queryValue(held.key(), "v", nullptr, nullptr, nullptr)));
    add("delete.open.set", status(setIn(held.key(), "w", reg::kRegBinary, raw("\x01", 1))));
    add("delete.open.info", info(held.key(), true, true));
    add("delete.open.enum-keys", enumKeyWith(held.key(), 0, 4));
    add("delete.open.enum-values", enumValueWith(held.key(), 0, 4, 4));
    add("delete.open.open-self", openResult(held.key(), ""));
    add("delete.open.create-below", createResult(held.key(), "New"));
    add("delete.open.delete-value", status(reg::deleteValue(held.key(), "v")));
    add("delete.open.delete-again", status(reg::deleteKey(held.key(), "")));
    // Below was never given a "v", so the status shows whether the handle answers for a deleted
    // key or for a missing value.
    add("delete.open.subkey-handle", status(reg::queryValue(below.key(), "v", nullptr, nullptr, nullptr)));
    // A key with the old path is made while `held` is still open on the deleted one. The next line
    // asks that handle again, to show whether it stays with the old key or finds the new one.
    add("delete.open.recreated", createResult(kCurrentUser, kGone + "\\Open"));
    add("delete.open.old-handle-after-recreate", info(held.key(), true, true));
  }
  {
    Open self(kCurrentUser, kGone + "\\Named\\X", reg::kKeyRead);
    add("delete.empty-subkey", status(reg::deleteKey(self.key(), "")));
    add("delete.empty-subkey.after", openResult(kCurrentUser, kGone + "\\Named\\X"));
  }
  add("tree.with-subkey", status(reg::deleteTree(gone.key(), "Tree")));
  add("tree.with-subkey.after", openResult(kCurrentUser, kGone + "\\Tree"));
  // The same call as before, now that the tree should be gone, so it doubles as the case for a
  // missing key.
  add("tree.missing", status(reg::deleteTree(gone.key(), "Tree")));
  {
    Open emptied(kCurrentUser, kGone + "\\Emptied", reg::kKeyAllAccess);
    // A null subkey here and an empty one in the next block, on two subtrees of the same shape.
    // The listings that follow show whether the key itself stays and what is left in it.
    add("tree.null-subkey", status(reg::deleteTree(emptied.key(), nullptr)));
    add("tree.null-subkey.after", contents(kGone + "\\Emptied"));
  }
  {
    Open emptied(kCurrentUser, kGone + "\\EmptyName", reg::kKeyAllAccess);
    add("tree.empty-subkey", status(reg::deleteTree(emptied.key(), "")));
    add("tree.empty-subkey.after", contents(kGone + "\\EmptyName"));
  }
  {
    Open self(kCurrentUser, kGone + "\\NoName\\X", reg::kKeyAllAccess);
    add("delete.null-subkey", status(reg::deleteKey(self.key(), nullptr)));
    add("delete.null-subkey.after", openResult(kCurrentUser, kGone + "\\NoName\\X"));
  }
  add("delete.null-subkey-null-handle", status(reg::deleteKey(nullptr, nullptr)));
  add("tree.null-handle", status(reg::deleteTree(nullptr, "Tree")));
  // Removes "v" by its upper-case name. The two lines after it look for "v" again, so they depend
  // on this one having run.
  add("value.delete", status(reg::deleteValue(gone.key(), "V")));
  add("value.delete.after", status(reg::queryValue(gone.key(), "v", nullptr, nullptr, nullptr)));
  add("value.delete.missing", status(reg::deleteValue(gone.key(), "v")));
  // Null and the empty string both name the default value; the first call deletes it and the
  // second finds out what a repeat answers.
  add("value.delete.default", status(reg::deleteValue(gone.key(), nullptr)));
  add("value.delete.default-again", status(reg::deleteValue(gone.key(), "")));
  add("value.delete.null-handle", status(reg::deleteValue(nullptr, "v")));
  {
    // No value called "nothing" is written here, so the status also shows whether the missing
    // right or the missing value is reported first.
    Open readOnly(kCurrentUser, kGone, reg::kKeyRead);
    add("value.delete.read-handle", status(reg::deleteValue(readOnly.key(), "nothing")));
  }
  add("delete.after-all", contents(kGone));
}

// ---------------------------------------------------------------------------
// The roots that are views of HKEY_LOCAL_MACHINE.

const reg::Key kClassesRoot = reg::rootKey(static_cast<std::int32_t>(reg::kClassesRoot));
const reg::Key kCurrentConfig = reg::rootKey(static_cast<std::int32_t>(reg::kCurrentConfig));
// Under HKEY_LOCAL_MACHINE, the path whose keys show up in HKEY_CLASSES_ROOT; kProfile is the same
// for HKEY_CURRENT_CONFIG.
constexpr char kClasses[] = "Software\\Classes";
constexpr char kProfile[] = "System\\CurrentControlSet\\Hardware Profiles\\Current";
// Lies outside kTree, so views() has to clear it up itself, both before its cases and at their
// end.
constexpr char kViewKey[] = "VureDedovuzuZivTests.Sequences";

// Takes a plain pointer so that a null path can be passed, which openResult's std::string does not
// allow. It also records what became of the result handle, not just the status.
std::string openKind(reg::Key root, const char* path, std::uint32_t access = reg::kKeyRead) {
  reg::Key key = kUntouched;
  const reg::Status code = reg::openKey(root, path, access, &key);
  const std::string text = status(code) + " result=" + resultKind(key, root, kUntouched);
  if (code == reg::kSuccess && key != root) {
    reg::closeKey(key);
  }
  return text;
}

// A value written under one root and its data read back under another.
std::string throughView(reg::Key writeRoot, const std::string& writePath, reg::Key readRoot,
                        const std::string& readPath, const char* name) {
  reg::Key key = nullptr;
  // Creates the key when it is missing, parents included, so a case can name a path nothing has
  // made yet.
  reg::Status code = reg::createKey(writeRoot, writePath.c_str(), reg::kKeyAllAccess, &key, nullptr);
  if (code != reg::kSuccess) {
    return "create " + status(code);
  }
  code = setIn(key, name, reg::kRegSz, raw("seen\0", 5));
  // Closed before the status is looked at, so a failed write does not leave the handle open, and
  // the read below starts with the writing handle gone.
  reg::closeKey(key);
  if (code != reg::kSuccess) {
    return "set " + status(code);
  }
  Open read(readRoot, readPath, reg::kKeyRead);
  if (read.status() != reg::kSuccess) {
    return "open " + status(read.status());
  }
  std::uint8_t data[16] = {};
  std::uint32_t size = sizeof data;
  code = reg::queryValue(read.key(), name, nullptr, data, &size);
  // The text written is "seen" with its NUL, so a value that comes through unchanged ends in
  // "data=73 65 65 6e 00". A failure before this point carries the name of its step: create, set
  // or open.
  return status(code) + (code == reg::kSuccess ? " data=" + hex(data, size) : "");
}

void views() {
  const std::string classes = std::string(kClasses) + "\\" + kViewKey;
  const std::string profile = std::string(kProfile) + "\\" + kViewKey;
  // Clears what an interrupted run may have left, since old keys would alter the counts below. The
  // keys are normally absent, so the statuses are ignored.
  reg::deleteTree(kLocalMachine, classes.c_str());
  reg::deleteTree(kLocalMachine, profile.c_str());
  add("view.classes.written-read-machine",
      throughView(kClassesRoot, kViewKey, kLocalMachine, classes, "a"));
  add("view.classes.machine-read-classes",
      throughView(kLocalMachine, classes + "\\Sub", kClassesRoot, std::string(kViewKey) + "\\Sub", "b"));
  add("view.config.written-read-machine",
      throughView(kCurrentConfig, kViewKey, kLocalMachine, profile, "c"));
  add("view.config.machine-read-config",
      throughView(kLocalMachine, profile + "\\Sub", kCurrentConfig, std::string(kViewKey) + "\\Sub", "d"));
  {
    // With the writes above done, the key holds the value "a" and the subkey Sub. Value names
    // differ between the four cases, so none can read back what another wrote.
    Open view(kClassesRoot, std::string(kViewKey), reg::kKeyRead);
    add("view.classes.info", view.status() == reg::kSuccess ? info(view.key(), true, true)
                                                             : "open " + status(view.status()));
  }
  add("view.classes.leading-backslash", openKind(kClassesRoot, (std::string("\\") + kViewKey).c_str()));
  // Deleted through the view and then looked for under the machine root, which shows whether the
  // deletion reaches the underlying key.
  add("view.classes.delete", status(reg::deleteTree(kClassesRoot, kViewKey)));
  add("view.classes.after", openResult(kLocalMachine, classes));
  add("view.config.delete", status(reg::deleteTree(kCurrentConfig, kViewKey)));
  add("view.config.after", openResult(kLocalMachine, profile));
}

// ---------------------------------------------------------------------------
// Corners Windows' registry is known for.

// A root handle with bits set above its low 32 (64-bit only; on 32 bits the
// value is the root itself and the answers are the same).
reg::Key widened(std::uint32_t root, std::uint64_t high) {
  // The shift binds tighter than the |, so `high` fills the upper half and the root the lower: 1
  // with 0x80000001 gives 0x180000001. Where pointers have 32 bits the cast drops the upper half.
  return reinterpret_cast<reg::Key>(static_cast<std::uintptr_t>(high << 32 | root));
}

// Bytes set with a size short of their length: the bytes after the size are
// still in the caller's buffer (a NUL follows them all).
reg::Status setShort(const char* name, std::uint32_t type, const std::string& bytes,
                     std::uint32_t size) {
  // `size` may be at most one more than the length of `bytes`, the extra one being the NUL that
  // std::string keeps.
  Open open(kCurrentUser, kSeq, reg::kKeySetValue);
  if (open.status() != reg::kSuccess) {
    return open.status();
  }
  return reg::setValue(open.key(), name, type, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                       size);
}

void corners() {
  // std::string keeps a NUL after its bytes, as a caller's C string would.
  const std::string text = "ThisNeverBreaks";
  // The text has 15 letters. With size 15 the byte after the data is the NUL; with 14, in the next
  // case, it is the final "s". The sizes read back show whether the registry looked at that byte.
  add("corner.sz-one-short.set", status(setShort("one-short", reg::kRegSz, text, 15)));
  addQuery("corner.sz-one-short", query("one-short"));
  add("corner.sz-two-short.set", status(setShort("two-short", reg::kRegSz, text, 14)));
  addQuery("corner.sz-two-short", query("two-short"));
  // The same bytes and size as the first case under a binary type, to show whether the type
  // matters.
  add("corner.binary-one-short.set", status(setShort("binary-one-short", reg::kRegBinary, text, 15)));
  addQuery("corner.binary-one-short", query("binary-one-short"));
  add("corner.sz-size-of-text.set", status(setShort("full", reg::kRegSz, "FullString", 10)));
  // Ten bytes of room for a text stored with size ten, which leaves none for a terminator if one
  // was added.
  addQuery("corner.sz-size-of-text", query("full", 10));
  // Nine bytes without a NUL (and a terminated text) read into ten: the
  // bytes after the data tell.
  setShort("nine", reg::kRegSz, "FullString", 9);
  setShort("nine-expand", reg::kRegExpandSz, "FullString", 9);
  setShort("nine-multi", reg::kRegMultiSz, "FullString", 9);
  setShort("nine-binary", reg::kRegBinary, "FullString", 9);
  setShort("terminated", reg::kRegSz, std::string("Full\0", 5), 5);
  for (const char* name : {"nine", "nine-expand", "nine-multi", "nine-binary", "terminated"}) {
    Open key(kCurrentUser, kSeq, reg::kKeyRead);
    std::uint8_t data[12];
    std::memset(data, 0xcc, sizeof data);
    // The call is told of ten bytes, one more than the nine stored, while the array has twelve.
    std::uint32_t size = 10;
    const reg::Status code = reg::queryValue(key.key(), name, nullptr, data, &size);
    // Ten bytes are printed whatever size came back. For the nine-byte values the tenth is the
    // telling one: 00 if a NUL was added behind the data, cc if it was left alone.
    add(std::string("corner.room-after.") + name,
        status(code) + " size=" + std::to_string(size) + " data=" + hex(data, 10));
  }
  {
    Open key(kCurrentUser, kSeq, reg::kKeyRead);
    // A recognisable number, printed even though the value is missing, to show whether a failing
    // call changes the caller's variables.
    std::uint32_t size = 1234;
    std::uint32_t type = 1234;
    reg::Status code = reg::queryValue(key.key(), "missing", nullptr, nullptr, &size);
    add("corner.missing-with-size", status(code) + " size=" + std::to_string(size));
    size = 1234;
    code = reg::queryValue(key.key(), "missing", &type, nullptr, &size);
    add("corner.missing-with-type-and-size",
        status(code) + " size=" + std::to_string(size) + " type=" + std::to_string(type));
    std::uint8_t data[8];
    // The size is set afresh, but `type` still holds whatever the previous call left in it.
    size = sizeof data;
    code = reg::queryValue(key.key(), "missing", &type, data, &size);
    add("corner.missing-with-buffer",
        status(code) + " size=" + std::to_string(size) + " type=" + std::to_string(type));
    size = 4;
    std::uint8_t dword[4] = {};
    // One variable serves as both type and size, so the two results overwrite each other. Just the
    // status and the data are recorded. The value is the "dword" that values() stored, 78 56 34
    // 12.
    const reg::Status same = reg::queryValue(key.key(), "dword", &size, dword, &size);
    add("corner.type-and-size-shared", status(same) + " data=" + hex(dword, 4));
  }
  add("corner.failed-open.null-root", openKind(nullptr, kSeq.c_str()));
  add("corner.failed-open.null-root-empty", openKind(nullptr, ""));
  add("corner.failed-open.missing", openKind(kCurrentUser, "Software\\VureDedovuzuZivTests\\Nope"));
  add("corner.failed-open.unknown-root",
      openKind(reg::rootKey(static_cast<std::int32_t>(0x80000010u)), ""));
  // These ask whether an empty, null or lone-backslash path on a root gives back the root handle
  // itself or a new one, which the status would not show.
  add("corner.root-empty.classes", openKind(kClassesRoot, ""));
  add("corner.root-empty.user", openKind(kCurrentUser, ""));
  add("corner.root-null.user", openKind(kCurrentUser, nullptr));
  add("corner.root-empty.machine", openKind(kLocalMachine, ""));
  add("corner.root-empty.write-access", openKind(kCurrentUser, "", reg::kKeyAllAccess));
  add("corner.classes-backslash", openKind(kClassesRoot, "\\"));
  add("corner.user-backslash", openKind(kCurrentUser, "\\"));
  // The same root with different upper halves: zero, the lowest bit set, and a full pattern.
  // "Software" is opened because a non-empty path makes the call go through the root and look a
  // key up.
  add("corner.root-low-32.zero-extended", openKind(widened(reg::kCurrentUser, 0), "Software"));
  add("corner.root-low-32.bit-32", openKind(widened(reg::kCurrentUser, 1), "Software"));
  add("corner.root-low-32.deadbeef-user", openKind(widened(reg::kCurrentUser, 0xdeadbeef), "Software"));
  add("corner.root-low-32.deadbeef-machine",
      openKind(widened(reg::kLocalMachine, 0xdeadbeef), "Software"));
  {
    Open self(kCurrentUser, kSeq, reg::kKeyRead);
    // The parent here is an ordinary key, so "root" in the result means that its own handle came
    // back.
    add("corner.relative-empty", openKind(self.key(), ""));
  }
}

// ---------------------------------------------------------------------------
// Writes by another process, seen through handles opened before them.

const std::string kFresh = std::string(kTree) + "\\Fresh";
// main looks for this argument first and then runs childWrites() in place of the cases.
constexpr char kWriteChild[] = "--write-child";

// The other process's part: a value added and one deleted, a key made and
// one deleted. Its exit status is the number of failures.
int childWrites() {
  // Opens the key for itself, so none of the parent's handles take part in the writes.
  Open key(kCurrentUser, kFresh, reg::kKeyAllAccess);
  if (key.status() != reg::kSuccess) {
    return 1;
  }
  // Each comparison adds 0 or 1, so the result runs from 0 to 4. The 1 returned for a failed open
  // looks the same as a single failed write.
  int failures = setIn(key.key(), "added", reg::kRegSz, raw("new\0", 4)) != reg::kSuccess;
  failures += reg::deleteValue(key.key(), "v") != reg::kSuccess;
  failures += create(key.key(), "Made") != reg::kSuccess;
  failures += reg::deleteKey(key.key(), "Gone") != reg::kSuccess;
  return failures;
}

// This program run again as the other process.
int runChild() {
#ifdef _WIN32
  char self[1024];
  const unsigned long length = GetModuleFileNameA(nullptr, self, sizeof self);
  // Zero is a failure, and a length equal to the buffer means the path was cut off; neither can be
  // used to start the program.
  if (length == 0 || length >= sizeof self) {
    return -1;
  }
  // Wine's first start of a second process in a busy prefix now and then
  // fails to spawn at all (-1): that is no answer of the registry's, so the
  // start is tried again; the child's own count is what the test compares.
  intptr_t status = -1;
  // The child's own result lies between 0 and 4, so -1 cannot come from it and a child that ran is
  // not started again. A second run would fail on the deletions already made.
  for (int attempt = 0; attempt < 3 && status == -1; ++attempt) {
    // _P_WAIT holds the parent until the child ends and returns its exit status. "sequences" fills
    // argv[0], so the option arrives as argv[1], where main's loop begins.
    status = _spawnl(_P_WAIT, self, "sequences", kWriteChild, nullptr);
  }
  return static_cast<int>(status);
#else
  // Output still in the buffer would be copied by fork and could be written twice, so it is
  // flushed first.
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    // The child carries on from a copy of the parent's memory, without going through main. _exit
    // ends it without flushing that copy's streams or running its destructors, which belong to the
    // parent's run.
    _exit(childWrites());
  }
  int code = 0;
  // Gives -1 if fork or the wait failed or the child was ended by a signal, so those cannot be
  // taken for a count of failures.
  return pid > 0 && waitpid(pid, &code, 0) == pid && WIFEXITED(code) ? WEXITSTATUS(code) : -1;
#endif
}

void freshness() {
  reg::deleteTree(kCurrentUser, kFresh.c_str());
  // Makes Fresh as well, being its parent. The child deletes Gone, so it has to exist beforehand.
  create(kCurrentUser, kFresh + "\\Gone");
  {
    Open key(kCurrentUser, kFresh, reg::kKeyAllAccess);
    setIn(key.key(), "v", reg::kRegSz, raw("old\0", 4));
  }
  // These three handles must be opened before runChild(): the cases ask whether they see changes
  // another process made after that.
  Open read(kCurrentUser, kFresh, reg::kKeyRead);
  Open write(kCurrentUser, kFresh, reg::kKeyAllAccess);
  Open gone(kCurrentUser, kFresh + "\\Gone", reg::kKeyAllAccess);
  add("fresh.before", contents(kFresh));
  add("fresh.child", "failures=" + std::to_string(runChild()));
  // No open in between: every call through the old handles.
  {
    std::uint8_t data[16];
    std::memset(data, 0xcc, sizeof data);
    std::uint32_t size = sizeof data;
    const reg::Status code = reg::queryValue(read.key(), "added", nullptr, data, &size);
    // After a failed query the size is not a count of bytes received, so no data is printed and a
    // dash takes its place.
    add("fresh.query-added", status(code) + " data=" + hex(data, code == reg::kSuccess ? size : 0));
  }
  add("fresh.query-deleted", status(reg::queryValue(read.key(), "v", nullptr, nullptr, nullptr)));
  add("fresh.info", info(read.key(), true, true));
  // If the child succeeded, Made is the one subkey left and "added" the one value, so index 0 is
  // enough for both. Eight bytes hold either name with its NUL.
  add("fresh.enum-key", enumKeyWith(read.key(), 0, 8));
  add("fresh.enum-value", enumValueWith(read.key(), 0, 8, 8));
  add("fresh.gone.query", status(reg::queryValue(gone.key(), "v", nullptr, nullptr, nullptr)));
  add("fresh.gone.set", status(setIn(gone.key(), "w", reg::kRegBinary, raw("\x01", 1))));
  add("fresh.delete-deleted-value", status(reg::deleteValue(write.key(), "v")));
  // The reverse direction: a key made by the child is deleted through a handle older than the key.
  add("fresh.delete-made-key", status(reg::deleteKey(write.key(), "Made")));
  add("fresh.set", status(setIn(write.key(), "w", reg::kRegBinary, raw("\x01", 1))));
  // Opens the key anew, so the outcome can be set against what the old handles reported.
  add("fresh.after", contents(kFresh));
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before prepareRegistry, because the child must work on the tree as the parent left it
  // and not set it up again under the parent's open handles.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], kWriteChild) == 0) {
      return childWrites();
    }
  }
  std::string error;
  vdztest::setEnvironmentVariable("VDZ_SEQ_VAR", "value");
  // Without the prepared tree the results would mean nothing, so no case is run and the exit
  // status is 1.
  if (!vdztest::prepareRegistry(kSequencesReg, kTree, "sequences.reg", &error)) {
    std::printf("cannot prepare the registry: %s\n", error.c_str());
    return 1;
  }
  // The order is part of the expected table, and some groups lean on earlier ones: infos() counts
  // before values() adds to the Seq key, and corners() reads a value that values() wrote.
  opens();
  infos();
  values();
  texts();
  enumerations();
  creations();
  deletions();
  views();
  corners();
  freshness();
  for (const Line& line : g_lines) {
    std::printf("%s: %s\n", line.name.c_str(), line.result.c_str());
  }
  // Zero says that the table was printed, not that its results are right; statuses in it do not
  // affect the exit code.
  return 0;
}
