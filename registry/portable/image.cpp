// The store's compiled image (see image.h and docs/image.md).
//
// Read with pread, and only where a key is used: a start costs the header's
// checks, not the store's size. Each key record carries its own checksum,
// checked at each use, so damage is found where it would be read.
#include "registry/portable/image.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string_view>
#include <new>
#include <vector>

#include "registry/portable/key_path.h"

namespace vdz::registry::portable::image {
namespace {

constexpr char kMagic[8] = {'V', 'D', 'Z', 'I', 'M', 'A', 'G', 'E'};
// Older versions are ignored, and replaced by the next writer: 1 read its
// body whole, 2 held no key gap (a blank line before every key unless told),
// 3 checksummed a word at a time in one lane.
constexpr std::uint32_t kVersion = 4;
constexpr std::uint32_t kByteOrder = 0x01020304;
constexpr std::uint64_t kEdgeBytes = 4096;  // of the covered text hashed at each end
constexpr std::size_t kMaxKeyNameBytes = kMaxKeyNameLength * 3;  // UTF-16 units as UTF-8

struct StampRecord {
  Stamp stamp;
  std::uint64_t checksum;
};

// Sections are given by offset from the file's start.
struct Header {
  char magic[8];
  std::uint32_t version;
  std::uint32_t headerBytes;
  std::uint64_t epoch;
  std::uint64_t covered;
  std::uint64_t compactedSize;
  std::uint32_t form;
  std::uint32_t byteOrder;
  std::uint64_t headHash;
  std::uint64_t tailHash;
  std::uint64_t triviaOffset;
  std::uint64_t triviaBytes;
  std::uint64_t triviaChecksum;
  std::uint64_t keysOffset;
  std::uint64_t keyCount;
  std::uint64_t stringsOffset;
  std::uint64_t stringBytes;
  std::uint64_t valuesOffset;
  std::uint64_t valueBytes;
  std::uint64_t headerChecksum;  // of the fields above
  StampRecord stamp;             // rewritten in place by restamp()
};

// One key, in breadth-first order from the five top-level keys (records 0
// to 4), so that a key's children are contiguous; they are sorted as the
// tree sorts them. Its values are one block of ValueRecords (value_table.h),
// taken back whole by ValueTable::fromBlock.
struct KeyRecord {
  std::uint32_t parent;  // KeySource::kNoParent for a top-level key
  std::uint32_t nameOffset;
  std::uint32_t nameLength;
  std::uint32_t depth;
  std::uint32_t firstChild;
  std::uint32_t childCount;
  std::uint64_t valueOffset;
  std::uint32_t valueCount;
  std::uint32_t valueBytes;
  std::uint64_t valueChecksum;
  std::uint64_t checksum;  // of the fields above and the name's bytes
};
static_assert(sizeof(KeyRecord) == 56, "the record's size is part of the format");
static_assert(sizeof(Header) == 200, "the header's size is part of the format");

// A word-at-a-time hash, four words at a time in four lanes (no lane waits
// on another's multiply): fast enough to check tens of megabytes at a start,
// and it sees any change of a byte. Not a defence against someone who could
// write the store anyway.
class Checksum {
 public:
  void update(const std::uint8_t* p, std::size_t n) {
    length_ += n;
    if (carried_ > 0) {
      const std::size_t take = std::min(n, kBlock - carried_);
      std::memcpy(carry_ + carried_, p, take);
      carried_ += take;
      p += take;
      n -= take;
      if (carried_ < kBlock) {
        return;
      }
      blocks(carry_, 1);
      carried_ = 0;
    }
    blocks(p, n / kBlock);
    p += n / kBlock * kBlock;
    n %= kBlock;
    std::memcpy(carry_, p, n);
    carried_ = n;
  }
  std::uint64_t value() const {
    std::uint64_t h = lanes_[0];
    for (int k = 1; k < kLanes; ++k) {
      h = step(h, lanes_[k]);
    }
    std::size_t at = 0;
    for (; carried_ - at >= 8; at += 8) {
      h = step(h, load(carry_ + at));
    }
    std::uint8_t last[8] = {};
    std::memcpy(last, carry_ + at, carried_ - at);
    h = (h ^ load(last) ^ length_) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    return h ^ (h >> 29);
  }

 private:
  static constexpr int kLanes = 4;
  static constexpr std::size_t kBlock = 8 * kLanes;

  static std::uint64_t load(const std::uint8_t* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  }
  static std::uint64_t step(std::uint64_t h, std::uint64_t w) {
    h = (h ^ w) * 0x9E3779B97F4A7C15ull;
    return (h << 31) | (h >> 33);
  }
  // The lanes in registers for the run, not read and written back a word at a time.
  void blocks(const std::uint8_t* p, std::size_t count) {
    static_assert(kLanes == 4, "one variable a lane");
    std::uint64_t a = lanes_[0];
    std::uint64_t b = lanes_[1];
    std::uint64_t c = lanes_[2];
    std::uint64_t d = lanes_[3];
    for (; count > 0; --count, p += kBlock) {
      a = step(a, load(p));
      b = step(b, load(p + 8));
      c = step(c, load(p + 16));
      d = step(d, load(p + 24));
    }
    lanes_[0] = a;
    lanes_[1] = b;
    lanes_[2] = c;
    lanes_[3] = d;
  }
  std::uint64_t lanes_[kLanes] = {0x243F6A8885A308D3ull, 0x13198A2E03707344ull, 0xA4093822299F31D0ull,
                                  0x082EFA98EC4E6C89ull};
  std::uint64_t length_ = 0;
  std::uint8_t carry_[kBlock] = {};
  std::size_t carried_ = 0;
};

std::uint64_t checksumOf(const void* p, std::size_t n) {
  Checksum c;
  c.update(static_cast<const std::uint8_t*>(p), n);
  return c.value();
}

std::uint64_t headerChecksum(const Header& h) { return checksumOf(&h, offsetof(Header, headerChecksum)); }
std::uint64_t stampChecksum(const Stamp& s) { return checksumOf(&s, sizeof s); }

bool sameStamp(const Stamp& a, const Stamp& b) {
  return a.epoch == b.epoch && a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
         a.mtimeNs == b.mtimeNs && a.ctimeNs == b.ctimeNs;
}

std::uint32_t formBits(const FileForm& f) {
  return (f.v5 ? 1u : 0u) | (f.utf16 ? 2u : 0u) | (f.bom ? 4u : 0u) | (f.crlf ? 8u : 0u);
}

FileForm formOf(std::uint32_t bits) {
  FileForm f;
  f.v5 = (bits & 1u) != 0;
  f.utf16 = (bits & 2u) != 0;
  f.bom = (bits & 4u) != 0;
  f.crlf = (bits & 8u) != 0;
  return f;
}

// Hashes of the first and last kEdgeBytes of the covered text: a change at
// either end that kept every time stamp (a file system of coarse times) is
// still seen.
bool edgeHashes(int fd, std::uint64_t covered, std::uint64_t* head, std::uint64_t* tail) {
  std::uint8_t buffer[kEdgeBytes];
  const std::size_t n = static_cast<std::size_t>(covered < kEdgeBytes ? covered : kEdgeBytes);
  std::size_t got = 0;
  if (!readRange(fd, 0, n, buffer, &got) || got != n) {
    return false;
  }
  *head = checksumOf(buffer, n);
  if (!readRange(fd, covered - n, n, buffer, &got) || got != n) {
    return false;
  }
  *tail = checksumOf(buffer, n);
  return true;
}

// Bounds-checked reads over the body; any overrun fails the whole decode.
class Reader {
 public:
  Reader(const std::uint8_t* p, std::size_t n) : p_(p), end_(p + n) {}
  bool done() const { return p_ == end_; }
  template <class T>
  bool get(T* out) {
    if (static_cast<std::size_t>(end_ - p_) < sizeof(T)) {
      return false;
    }
    std::memcpy(out, p_, sizeof(T));
    p_ += sizeof(T);
    return true;
  }
  bool bytes(std::size_t n, const std::uint8_t** out) {
    if (static_cast<std::size_t>(end_ - p_) < n) {
      return false;
    }
    *out = p_;
    p_ += n;
    return true;
  }
  bool text(std::size_t max, std::string_view* out) {
    std::uint32_t n = 0;
    const std::uint8_t* p = nullptr;
    if (!get(&n) || n > max || !bytes(n, &p)) {
      return false;
    }
    *out = std::string_view(reinterpret_cast<const char*>(p), n);
    return true;
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

bool decodeTrivia(Reader* in, Trivia* trivia) {
  std::uint64_t count = 0;
  if (!in->get(&count)) {
    return false;
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    std::string_view key;
    std::string_view text;
    if (!in->text(SIZE_MAX, &key) || !in->text(SIZE_MAX, &text)) {
      return false;
    }
    trivia->before.emplace(std::string(key), std::string(text));
  }
  std::string_view trailing;
  std::string_view gap;
  if (!in->text(SIZE_MAX, &trailing) || !in->text(1, &gap) || !in->done() || (!gap.empty() && gap != "\n")) {
    return false;
  }
  trivia->trailing.assign(trailing);
  trivia->keyGap.assign(gap);
  return true;
}

std::uint64_t recordChecksum(const KeyRecord& r, const std::uint8_t* name) {
  Checksum c;
  c.update(reinterpret_cast<const std::uint8_t*>(&r), offsetof(KeyRecord, checksum));
  c.update(name, r.nameLength);
  return c.value();
}

bool within(std::uint64_t offset, std::uint64_t bytes, std::uint64_t size) {
  return offset <= size && bytes <= size - offset;
}

// The image's bytes as the tree's key source: read from the image file
// (load's, by pread on the descriptor kept open) or from decode's copy.
// Never mapped: the owner may cut the file short or rewrite it in place under
// a running process, and a mapping would then fault (SIGBUS, killing a JVM)
// at the first page past the new end; a read comes back short instead, or
// with bytes whose checksum fails, and the key is refused (BrokenImage).
class ImageKeys : public KeySource {
 public:
  ImageKeys(std::unique_ptr<Fd> fd, std::unique_ptr<std::uint8_t[]> copy, std::size_t size, const Header& h)
      : fd_(std::move(fd)), copy_(std::move(copy)), size_(size), h_(h) {
    takeId();
  }

  Record record(std::uint32_t index) const override {
    KeyRecord r;
    std::string name;
    read(index, &r, &name);
    return Record{std::move(name), r.parent, r.firstChild, r.childCount, r.valueCount, r.depth};
  }

  // A run of records read a batch at a time, and their names with them where
  // the writer laid them out one after another (as it does, in key order):
  // a wide key's children cost a read per batch, not two per child. Each
  // record is checked as read() checks it.
  void records(std::uint32_t first, std::uint32_t count,
               const std::function<void(std::uint32_t, Record&)>& each) const override {
    constexpr std::uint32_t kBatch = 1024;  // 56 KiB of records
    std::vector<KeyRecord> batch;
    std::string names;
    for (std::uint32_t done = 0; done < count;) {
      const std::uint32_t n = std::min(kBatch, count - done);
      const std::uint32_t at = first + done;
      if (std::uint64_t{at} + n > h_.keyCount) {
        fail();
      }
      batch.resize(n);
      if (!bytes(h_.keysOffset + std::uint64_t{at} * sizeof(KeyRecord), n * sizeof(KeyRecord), batch.data())) {
        fail();
      }
      for (std::uint32_t i = 0; i < n; ++i) {
        check(at + i, batch[i]);
      }
      const std::uint64_t start = batch.front().nameOffset;
      const std::uint64_t end = std::uint64_t{batch.back().nameOffset} + batch.back().nameLength;
      bool together = end >= start && end - start <= std::uint64_t{n} * kMaxKeyNameBytes;
      if (together) {
        names.resize(static_cast<std::size_t>(end - start));
        together = bytes(h_.stringsOffset + start, names.size(), names.data());
      }
      for (std::uint32_t i = 0; i < n; ++i) {
        const KeyRecord& r = batch[i];
        Record out{std::string(), r.parent, r.firstChild, r.childCount, r.valueCount, r.depth};
        if (together && r.nameOffset >= start && r.nameOffset + std::uint64_t{r.nameLength} <= end) {
          out.name.assign(names, static_cast<std::size_t>(r.nameOffset - start), r.nameLength);
        } else {
          out.name.resize(r.nameLength);
          if (!bytes(h_.stringsOffset + r.nameOffset, r.nameLength, out.name.data())) {
            fail();
          }
        }
        checkName(r, out.name);
        each(at + i, out);
      }
      done += n;
    }
  }

  // The record is checked against the name the key already has, so that a
  // key's values cost the read of their block and, now and then, of a batch
  // of records; a key whose name is not the record's (the top-level keys)
  // reads it. Called under the key source's exclusive lock (loadValues).
  std::unique_ptr<ValueTable> values(std::uint32_t index, std::string_view known, bool lookups) const override {
    KeyRecord r;
    if (!recordAhead(index, &r)) {
      fail();
    }
    check(index, r);
    std::string name(known);
    if (r.nameLength != name.size() || index < static_cast<std::uint32_t>(kRootCount)) {
      name.resize(r.nameLength);
      if (!bytes(h_.stringsOffset + r.nameOffset, r.nameLength, name.data())) {
        fail();
      }
    }
    checkName(r, name);
    if (r.valueCount == 0) {
      return nullptr;
    }
    // Checked in the table's own buffer: what is checked is what is kept.
    std::unique_ptr<ValueTable> table =
        ValueTable::fromBlock(r.valueBytes, r.valueCount, lookups, [&](std::uint8_t* out) {
          return valueBytes(h_.valuesOffset + r.valueOffset, r.valueBytes, out) &&
                 checksumOf(out, r.valueBytes) == r.valueChecksum;
        });
    if (!table) {
      fail();
    }
    return table;
  }

 private:
  // The image's bytes at offset; false when they are not all there (the
  // file cut short since it was opened).
  bool bytes(std::uint64_t offset, std::size_t length, void* out) const {
    if (!within(offset, length, size_)) {
      return false;
    }
    if (copy_) {
      std::memcpy(out, copy_.get() + offset, length);
      return true;
    }
    std::size_t got = 0;
    return readRange(fd_->get(), offset, length, static_cast<std::uint8_t*>(out), &got) && got == length;
  }

  // A value block's bytes. A walk reads one sibling's block after another,
  // and they mostly lie one after another (in the tree's order, or, from an
  // import, in the file's, where a walk in name order follows a few runs at
  // once): a block that starts where the last one read ended is read with
  // those after it, a window at a time, and the next ones come from the
  // windows. Any other block is read fresh, so a key looked up alone sees the
  // image as it is now; each block is checked against its record all the same.
  bool valueBytes(std::uint64_t offset, std::size_t length, std::uint8_t* out) const {
    const bool next = offset == valuesEnd_;
    valuesEnd_ = offset + length;
    if (copy_ || length > kWindowBytes / 2) {
      return bytes(offset, length, out);
    }
    ValueWindow* oldest = &windows_[0];
    for (ValueWindow& w : windows_) {
      if (!w.bytes.empty() && offset >= w.at && offset + length <= w.at + w.bytes.size()) {
        std::memcpy(out, w.bytes.data() + (offset - w.at), length);
        w.used = ++uses_;
        return true;
      }
      oldest = w.used < oldest->used ? &w : oldest;
    }
    if (!next || !within(offset, length, size_)) {
      return bytes(offset, length, out);
    }
    ValueWindow& w = *oldest;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kWindowBytes, size_ - offset));
    w.bytes.resize(n);
    std::size_t got = 0;
    if (!readRange(fd_->get(), offset, n, w.bytes.data(), &got) || got < length) {
      w.bytes.clear();
      return false;
    }
    w.bytes.resize(got);
    w.at = offset;
    w.used = ++uses_;
    std::memcpy(out, w.bytes.data(), length);
    return true;
  }

  // The record at index, from the records values() read last, or read with
  // those after it: a walk reads the values of one sibling after another,
  // whose records lie one after another. The value block it leads to is
  // still read fresh and checked against it, so an image rewritten since
  // is refused as before.
  bool recordAhead(std::uint32_t index, KeyRecord* r) const {
    if (index >= h_.keyCount) {
      return false;
    }
    if (index < aheadFirst_ || index - aheadFirst_ >= ahead_.size()) {
      constexpr std::uint64_t kAhead = 256;  // 14 KiB of records
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kAhead, h_.keyCount - index));
      ahead_.resize(n);
      aheadFirst_ = index;
      if (!bytes(h_.keysOffset + std::uint64_t{index} * sizeof(KeyRecord), n * sizeof(KeyRecord), ahead_.data())) {
        ahead_.clear();
        return bytes(h_.keysOffset + std::uint64_t{index} * sizeof(KeyRecord), sizeof *r, r);
      }
    }
    *r = ahead_[index - aheadFirst_];
    return true;
  }

  // The record and its name, every offset and count in it checked against
  // the sections.
  void read(std::uint32_t index, KeyRecord* r, std::string* name) const {
    if (index >= h_.keyCount ||
        !bytes(h_.keysOffset + std::uint64_t{index} * sizeof(KeyRecord), sizeof *r, r)) {
      fail();
    }
    check(index, *r);
    name->resize(r->nameLength);
    if (!bytes(h_.stringsOffset + r->nameOffset, r->nameLength, name->data())) {
      fail();
    }
    checkName(*r, *name);
  }

  // The record's offsets and counts against the sections and its place.
  void check(std::uint32_t index, const KeyRecord& r) const {
    const bool top = index < static_cast<std::uint32_t>(kRootCount);
    if (std::uint64_t{r.nameOffset} + r.nameLength > h_.stringBytes ||
        r.valueOffset > h_.valueBytes || r.valueBytes > h_.valueBytes - r.valueOffset ||
        std::uint64_t{r.firstChild} + r.childCount > h_.keyCount ||
        (r.childCount != 0 && r.firstChild <= index) || r.depth > kMaxDepth ||
        (top ? r.parent != kNoParent || r.depth != 0 || r.nameLength != 0
             : r.parent >= index || r.depth == 0 || r.nameLength == 0 ||
                   r.nameLength > kMaxKeyNameBytes)) {
      fail();
    }
  }

  // The record's checksum, over it and its name.
  void checkName(const KeyRecord& r, const std::string& name) const {
    if (recordChecksum(r, reinterpret_cast<const std::uint8_t*>(name.data())) != r.checksum ||
        !isOneName(name)) {
      fail();
    }
  }

  std::unique_ptr<Fd> fd_;  // null: copy_ holds the bytes
  std::unique_ptr<std::uint8_t[]> copy_;
  std::size_t size_;
  Header h_;
  // recordAhead's records, from aheadFirst_ (values() alone, under the
  // exclusive lock).
  mutable std::vector<KeyRecord> ahead_;
  mutable std::uint32_t aheadFirst_ = 0;
  // valueBytes' windows of value blocks, the least recently used refilled,
  // and where the block it read last ended (values() alone, under the
  // exclusive lock).
  static constexpr std::size_t kWindowBytes = 64 * 1024;
  struct ValueWindow {
    std::vector<std::uint8_t> bytes;
    std::uint64_t at = 0;
    std::uint64_t used = 0;
  };
  mutable ValueWindow windows_[4];
  mutable std::uint64_t uses_ = 0;
  mutable std::uint64_t valuesEnd_ = ~std::uint64_t{0};
};

// The header's own checks, the sections within the image.
bool soundHeader(const Header& h, std::size_t size) {
  return std::memcmp(h.magic, kMagic, sizeof kMagic) == 0 && h.version == kVersion &&
         h.byteOrder == kByteOrder && h.headerBytes == sizeof h && h.headerChecksum == headerChecksum(h) &&
         h.stamp.checksum == stampChecksum(h.stamp.stamp) && h.stamp.stamp.epoch == h.epoch &&
         h.compactedSize <= h.covered && h.covered <= kMaxFileSize && h.form <= 15 &&
         h.keyCount >= static_cast<std::uint64_t>(kRootCount) && h.keyCount < 0xFFFFFFFFull &&
         h.keyCount <= size / sizeof(KeyRecord) && within(h.triviaOffset, h.triviaBytes, size) &&
         within(h.keysOffset, h.keyCount * sizeof(KeyRecord), size) &&
         within(h.stringsOffset, h.stringBytes, size) && within(h.valuesOffset, h.valueBytes, size) &&
         h.stringBytes <= 0xFFFFFFFFull;
}

// The comments (checked whole: a person's few lines) and the key source of a
// sound header; the keys themselves are checked as they are used.
bool open(const Header& h, const std::uint8_t* trivia, std::unique_ptr<ImageKeys> keys, Loaded* out,
          Stamp* stamp, std::uint64_t* headHash, std::uint64_t* tailHash) {
  auto comments = std::make_unique<Trivia>();
  Reader in(trivia, h.triviaBytes);
  if (checksumOf(trivia, h.triviaBytes) != h.triviaChecksum || !decodeTrivia(&in, comments.get())) {
    return false;
  }
  try {
    // The tree's first lookups (the views' keys) read records already.
    out->tree = std::make_unique<Tree>(std::move(keys));
  } catch (const BrokenImage&) {
    return false;
  }
  out->trivia = std::move(comments);
  out->form = formOf(h.form);
  out->covered = h.covered;
  out->compactedSize = h.compactedSize;
  out->epoch = h.epoch;
  *stamp = h.stamp.stamp;
  *headHash = h.headHash;
  *tailHash = h.tailHash;
  return true;
}

void serializeTrivia(const Trivia* source, std::string* out) {
  const auto put = [out](const auto& v) { out->append(reinterpret_cast<const char*>(&v), sizeof v); };
  const auto text = [&](std::string_view t) {
    put(static_cast<std::uint32_t>(t.size()));
    out->append(t);
  };
  const Trivia empty;
  const Trivia& trivia = source != nullptr ? *source : empty;
  put(static_cast<std::uint64_t>(trivia.before.size()));
  for (const auto& [key, lines] : trivia.before) {
    text(key);
    text(lines);
  }
  text(trivia.trailing);
  text(trivia.keyGap);
}

// Writes a section in megabyte pieces.
class SectionWriter {
 public:
  SectionWriter(int fd, std::uint64_t offset) : fd_(fd), offset_(offset) {}
  void raw(const void* p, std::size_t n) {
    buffer_.append(static_cast<const char*>(p), n);
    if (buffer_.size() >= (1u << 20)) {
      flush();
    }
  }
  bool flush() {
    ok_ = ok_ && writeAll(fd_, buffer_.data(), buffer_.size(), offset_);
    startWriteback(fd_, offset_, buffer_.size());
    offset_ += buffer_.size();
    buffer_.clear();
    return ok_;
  }
  std::uint64_t end() const { return offset_ + buffer_.size(); }

 private:
  int fd_;
  std::uint64_t offset_;
  std::string buffer_;
  bool ok_ = true;
};

// A key in breadth-first order: what its record needs of its parent.
struct Placed {
  const Node* node;
  std::uint32_t parent;
  std::uint32_t depth;
};

// What the key records and names sections take, counted before they are
// written: the layout is then kept as one exact array, not grown.
struct Extent {
  std::uint64_t keys = 0;
  std::uint64_t nameBytes = 0;
};

Extent extentOf(const Tree& tree) {
  Extent e;
  walkKeys(tree.tops(), [&e](const Node* n) -> const auto& {
    ++e.keys;
    e.nameBytes += n->parent != nullptr ? n->name.size() : 0;
    return n->children();
  });
  return e;
}

// The keys breadth-first from the five top-level keys: a key's children one
// run, as the tree sorts them.
bool placeKeys(const Tree& tree, const Extent& extent, std::vector<Placed>* keys) {
  if (extent.keys >= 0xFFFFFFFFull || extent.nameBytes > 0xFFFFFFFFull) {
    return false;
  }
  keys->reserve(static_cast<std::size_t>(extent.keys));
  for (int i = 0; i < kRootCount; ++i) {
    keys->push_back(Placed{tree.top(i), KeySource::kNoParent, 0});
  }
  for (std::size_t i = 0; i < keys->size(); ++i) {
    const Placed at = (*keys)[i];
    for (const auto& child : at.node->children()) {
      if (keys->size() >= extent.keys) {
        return false;  // the tree changed under the count
      }
      keys->push_back(Placed{child.get(), static_cast<std::uint32_t>(i), at.depth + 1});
    }
  }
  return keys->size() == extent.keys;
}

// The key records, names and values blocks, each streamed as the keys are
// visited: a key's record, its name, its values block. With built, the
// values are in the draft already, where built says.
bool writeKeys(int fd, const std::vector<Placed>& keys, const TreeBuilder* built, Header* h) {
  SectionWriter records(fd, h->keysOffset);
  SectionWriter names(fd, h->stringsOffset);
  SectionWriter values(fd, h->valuesOffset);
  std::uint64_t nameBytes = 0;
  std::uint64_t valueBytes = 0;
  std::size_t next = kRootCount;  // the first child of the key being written
  std::string block;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const Node* node = keys[i].node;
    const bool top = i < static_cast<std::size_t>(kRootCount);
    const std::size_t children = node->childCount();
    KeyRecord r{};
    if (built != nullptr) {
      if (node->values() != nullptr) {
        return false;  // a spilled tree holds no values of its own
      }
      if (const ValueSpill::Block* spilled = built->spilled(node)) {
        r.valueOffset = spilled->offset;
        r.valueCount = spilled->count;
        r.valueBytes = spilled->bytes;
        r.valueChecksum = spilled->checksum;
      }
    } else {
      block.clear();
      if (const ValueTable* table = node->values()) {
        table->appendBlock(&block);
        r.valueCount = table->count();
      }
      if (block.size() > 0xFFFFFFFFull) {
        return false;
      }
      r.valueOffset = valueBytes;
      r.valueBytes = static_cast<std::uint32_t>(block.size());
      r.valueChecksum = checksumOf(block.data(), block.size());
      values.raw(block.data(), block.size());
      valueBytes += block.size();
    }
    r.parent = keys[i].parent;
    r.depth = keys[i].depth;
    r.nameLength = top ? 0 : static_cast<std::uint32_t>(node->name.size());
    r.nameOffset = static_cast<std::uint32_t>(nameBytes);
    r.firstChild = static_cast<std::uint32_t>(next);
    r.childCount = static_cast<std::uint32_t>(children);
    r.checksum = recordChecksum(r, reinterpret_cast<const std::uint8_t*>(node->name.data()));
    records.raw(&r, sizeof r);
    names.raw(node->name.data(), r.nameLength);
    next += children;
    nameBytes += r.nameLength;
  }
  if (built == nullptr) {
    h->valueBytes = valueBytes;
  }
  return next == keys.size() && nameBytes == h->stringBytes && records.flush() && names.flush() &&
         values.flush() && records.end() == h->keysOffset + h->keyCount * sizeof(KeyRecord) &&
         names.end() == h->stringsOffset + h->stringBytes;
}

std::uint64_t newEpoch() {
  std::random_device random;
  std::uint64_t e = 0;
  while (e == 0) {
    e = (static_cast<std::uint64_t>(random()) << 32) ^ random();
  }
  return e;
}

// Removes what writers killed while writing left: "<image>.tmp<pid>" files
// whose process is gone (a live one's, this process's own included, stay).
// Only regular files of that exact name are removed, and unlink follows no
// link.
void sweepStaleTemps(const Folder& folder, const std::string& imageName) {
  const std::string prefix = imageName + ".tmp";
  const int listed = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listed >= 0 ? ::fdopendir(listed) : nullptr;
  if (dir == nullptr) {
    if (listed >= 0) {
      ::close(listed);
    }
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name.size() <= prefix.size() || name.size() > prefix.size() + 10 || name.substr(0, prefix.size()) != prefix) {
      continue;
    }
    const std::string_view digits = name.substr(prefix.size());
    if (digits.find_first_not_of("0123456789") != std::string_view::npos || digits[0] == '0') {
      continue;
    }
    const long pid = std::strtol(std::string(digits).c_str(), nullptr, 10);
    struct stat st {};
    if (pid <= 0 || pid > INT32_MAX || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH ||
        ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    ::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
}

// The temporary file an image is written into: "<image>.tmp<pid>".
std::string tempName(const std::string& imageName) { return imageName + ".tmp" + std::to_string(::getpid()); }

// Made anew, after what killed writers left is swept away.
int openTemp(const Folder& folder, const std::string& imageName, int access) {
  sweepStaleTemps(folder, imageName);
  const std::string temp = tempName(imageName);
  folder.unlink(temp);
  return folder.openFile(temp, access | O_CREAT | O_EXCL, 0600);
}

}  // namespace

Stamp stampOf(const struct stat& st, std::uint64_t epoch) {
  const FileState file = stateOf(st);
  Stamp s;
  s.epoch = epoch;
  s.dev = file.dev;
  s.ino = file.ino;
  s.size = file.size;
  s.mtimeNs = file.mtimeNs;
  s.ctimeNs = static_cast<std::uint64_t>(st.st_ctim.tv_sec) * 1000000000ull +
              static_cast<std::uint64_t>(st.st_ctim.tv_nsec);
  return s;
}

std::string pathFor(const std::string& storeTarget) { return storeTarget + ".image"; }

bool decode(const std::uint8_t* bytes, std::size_t size, Loaded* out, Stamp* stamp,
            std::uint64_t* headHash, std::uint64_t* tailHash) {
  Header h;
  if (size < sizeof h) {
    return false;
  }
  std::memcpy(&h, bytes, sizeof h);
  if (!soundHeader(h, size)) {
    return false;
  }
  std::unique_ptr<std::uint8_t[]> copy(new (std::nothrow) std::uint8_t[size]);
  if (!copy) {
    return false;
  }
  std::memcpy(copy.get(), bytes, size);
  const std::uint8_t* trivia = copy.get() + h.triviaOffset;
  return open(h, trivia, std::make_unique<ImageKeys>(nullptr, std::move(copy), size, h), out, stamp, headHash,
              tailHash);
}

bool load(const Folder& folder, const std::string& imageName, int storeFd, const struct stat& storeSt,
          Loaded* out, std::uint64_t refusedEpoch) {
  auto fd = std::make_unique<Fd>(folder.openFile(imageName, O_RDONLY));
  struct stat st {};
  // Only someone who could write the store may have written it.
  if (fd->get() < 0 || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_uid != storeSt.st_uid || (st.st_mode & ~storeSt.st_mode & 0222) != 0 ||
      static_cast<std::uint64_t>(st.st_size) < sizeof(Header) ||
      static_cast<std::uint64_t>(st.st_size) > kMaxFileSize) {
    return false;
  }
  // The header first: a stale image is told without reading the rest.
  Header h;
  std::size_t got = 0;
  if (!readRange(fd->get(), 0, sizeof h, reinterpret_cast<std::uint8_t*>(&h), &got) || got != sizeof h ||
      h.stamp.checksum != stampChecksum(h.stamp.stamp) || h.epoch == refusedEpoch ||
      !sameStamp(h.stamp.stamp, stampOf(storeSt, h.stamp.stamp.epoch)) ||
      h.covered > static_cast<std::uint64_t>(storeSt.st_size)) {
    return false;
  }
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  std::string trivia;
  std::size_t triviaGot = 0;
  if (!soundHeader(h, size) ||
      (trivia.resize(h.triviaBytes),
       !readRange(fd->get(), h.triviaOffset, h.triviaBytes, reinterpret_cast<std::uint8_t*>(trivia.data()),
                  &triviaGot)) ||
      triviaGot != h.triviaBytes) {
    return false;
  }
  Stamp stamp;
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  std::uint64_t fileHead = 0;
  std::uint64_t fileTail = 0;
  Loaded loaded;
  if (!open(h, reinterpret_cast<const std::uint8_t*>(trivia.data()),
            std::make_unique<ImageKeys>(std::move(fd), nullptr, size, h), &loaded, &stamp, &head, &tail) ||
      !sameStamp(stamp, stampOf(storeSt, loaded.epoch)) ||
      loaded.covered > static_cast<std::uint64_t>(storeSt.st_size) ||
      !edgeHashes(storeFd, loaded.covered, &fileHead, &fileTail) || fileHead != head || fileTail != tail) {
    return false;
  }
  *out = std::move(loaded);
  return true;
}

std::string frame(const std::uint8_t* body, std::size_t size, std::uint32_t version) {
  std::uint32_t sizes[4] = {};  // trivia bytes, keys, string bytes, value bytes
  if (size >= sizeof sizes) {
    std::memcpy(sizes, body, sizeof sizes);
    body += sizeof sizes;
    size -= sizeof sizes;
  }
  Header h{};
  std::memcpy(h.magic, kMagic, sizeof kMagic);
  h.version = version != 0 ? version : kVersion;
  h.headerBytes = sizeof h;
  h.byteOrder = kByteOrder;
  h.triviaOffset = sizeof h;
  h.triviaBytes = sizes[0];
  h.keysOffset = h.triviaOffset + h.triviaBytes;
  h.keyCount = sizes[1];
  h.stringsOffset = h.keysOffset + h.keyCount * sizeof(KeyRecord);
  h.stringBytes = sizes[2];
  h.valuesOffset = h.stringsOffset + h.stringBytes;
  h.valueBytes = sizes[3];
  const std::size_t triviaBytes = std::min<std::size_t>(size, sizes[0]);
  h.triviaChecksum = checksumOf(body, triviaBytes);
  h.headerChecksum = headerChecksum(h);
  h.stamp.checksum = stampChecksum(h.stamp.stamp);
  std::string out(reinterpret_cast<const char*>(&h), sizeof h);
  out.append(reinterpret_cast<const char*>(body), size);
  return out;
}

std::string sealRecord(const std::string& image, std::uint32_t index) {
  Header h;
  if (image.size() < sizeof h) {
    return image;
  }
  std::memcpy(&h, image.data(), sizeof h);
  const std::uint64_t at = h.keysOffset + std::uint64_t{index} * sizeof(KeyRecord);
  KeyRecord r;
  if (h.keysOffset > image.size() || !within(at, sizeof r, image.size())) {
    return image;
  }
  std::memcpy(&r, image.data() + at, sizeof r);
  const std::uint64_t name = h.stringsOffset + r.nameOffset;
  const std::uint64_t values = h.valuesOffset + r.valueOffset;
  if (h.stringsOffset > image.size() || !within(name, r.nameLength, image.size())) {
    return image;
  }
  if (h.valuesOffset <= image.size() && values >= h.valuesOffset && within(values, r.valueBytes, image.size())) {
    r.valueChecksum = checksumOf(image.data() + values, r.valueBytes);
  }
  r.checksum = recordChecksum(r, reinterpret_cast<const std::uint8_t*>(image.data()) + name);
  std::string sealed = image;
  std::memcpy(sealed.data() + at, &r, sizeof r);
  return sealed;
}

Draft::Draft(const Folder& folder, const std::string& imageName)
    : folder_(folder), imageName_(imageName), temp_(tempName(imageName)),
      fd_(openTemp(folder, imageName, O_RDWR)) {}

Draft::~Draft() {
  if (ok() && !placed_) {
    folder_.unlink(temp_);
  }
}

// The values lie after the header; the other sections go after them.
bool Draft::put(const std::string& records, std::uint32_t count, Block* at) {
  if (error_ != 0 || records.size() > 0xFFFFFFFFull) {
    return false;
  }
  at->offset = written_ + pending_.size();
  at->bytes = static_cast<std::uint32_t>(records.size());
  at->count = count;
  at->checksum = checksumOf(records.data(), records.size());
  pending_ += records;
  return pending_.size() < (1u << 20) || flush();
}

bool Draft::flush() {
  if (error_ == 0 && !pending_.empty() &&
      !writeAll(fd_.get(), pending_.data(), pending_.size(), sizeof(Header) + written_)) {
    error_ = errno != 0 ? errno : EIO;
  }
  if (error_ != 0) {
    return false;
  }
  startWriteback(fd_.get(), sizeof(Header) + written_, pending_.size());
  written_ += pending_.size();
  pending_.clear();
  return true;
}

// A block is put whole into pending_, which is written whole: it is in one
// or the other.
std::unique_ptr<ValueTable> Draft::take(const Block& at) {
  if (error_ != 0) {
    return nullptr;
  }
  std::unique_ptr<ValueTable> table = ValueTable::fromBlock(at.bytes, at.count, true, [&](std::uint8_t* out) {
    std::size_t got = 0;
    const bool read =
        at.offset >= written_
            ? at.offset - written_ + at.bytes <= pending_.size() &&
                  (std::memcpy(out, pending_.data() + (at.offset - written_), at.bytes), true)
            : readRange(fd_.get(), sizeof(Header) + at.offset, at.bytes, out, &got) && got == at.bytes;
    return read && checksumOf(out, at.bytes) == at.checksum;
  });
  if (!table) {
    error_ = EIO;  // what was written does not read back
  }
  return table;
}

bool Draft::restart() {
  pending_.clear();
  written_ = 0;
  error_ = 0;
  if (::ftruncate(fd_.get(), 0) != 0) {
    error_ = errno;
  }
  return error_ == 0;
}

std::uint64_t write(const Folder& folder, const std::string& imageName, int storeFd, const struct stat& storeSt,
                    const Source& source, const Ownership& owner) {
  Header h{};
  std::string trivia;
  serializeTrivia(source.trivia, &trivia);
  const Extent extent = extentOf(*source.tree);
  std::vector<Placed> keys;
  Draft* draft = source.draft;
  if (!edgeHashes(storeFd, source.covered, &h.headHash, &h.tailHash) || !placeKeys(*source.tree, extent, &keys) ||
      (draft != nullptr && (!draft->ok() || source.built == nullptr || !draft->flush()))) {
    return 0;
  }
  const std::string temp = tempName(imageName);
  const Fd own(draft == nullptr ? openTemp(folder, imageName, O_WRONLY) : -1);
  const int fd = draft != nullptr ? draft->fd_.get() : own.get();
  if (fd < 0) {
    return 0;
  }
  if (!adopt(fd, owner)) {
    folder.unlink(temp);
    return 0;
  }
  // A draft's values come first, as they were put; else they come last.
  h.valuesOffset = sizeof h;
  h.valueBytes = draft != nullptr ? draft->written_ : 0;
  h.triviaOffset = draft != nullptr ? h.valuesOffset + h.valueBytes : sizeof h;
  h.triviaBytes = trivia.size();
  h.triviaChecksum = checksumOf(trivia.data(), trivia.size());
  h.keysOffset = h.triviaOffset + h.triviaBytes;
  h.keyCount = keys.size();
  h.stringsOffset = h.keysOffset + h.keyCount * sizeof(KeyRecord);
  h.stringBytes = extent.nameBytes;
  if (draft == nullptr) {
    h.valuesOffset = h.stringsOffset + h.stringBytes;
  }
  std::memcpy(h.magic, kMagic, sizeof kMagic);
  h.version = kVersion;
  h.headerBytes = sizeof h;
  h.epoch = newEpoch();
  h.covered = source.covered;
  h.compactedSize = source.compactedSize;
  h.form = formBits(source.form);
  h.byteOrder = kByteOrder;
  // Durable before it is in place: readers check records only as they use
  // them, so a torn image must never be found under the name.
  bool written = false;
  try {
    written = writeAll(fd, trivia.data(), trivia.size(), h.triviaOffset) &&
              writeKeys(fd, keys, draft != nullptr ? source.built : nullptr, &h);
  } catch (const std::bad_alloc&) {
    written = false;  // no temporary left behind: it is removed below
  }
  h.headerChecksum = headerChecksum(h);
  h.stamp.stamp = stampOf(storeSt, h.epoch);
  h.stamp.checksum = stampChecksum(h.stamp.stamp);
  if (!written || !writeAll(fd, reinterpret_cast<const char*>(&h), sizeof h, 0) || ::fsync(fd) != 0 ||
      !folder.rename(temp, imageName)) {
    folder.unlink(temp);
    return 0;
  }
  if (draft != nullptr) {
    draft->placed_ = true;
  }
  return h.epoch;
}

void restamp(const Folder& folder, const std::string& imageName, std::uint64_t epoch,
             const struct stat& storeSt) {
  Fd fd(folder.openFile(imageName, O_RDWR));
  Header h;
  std::size_t got = 0;
  if (fd.get() < 0 ||
      !readRange(fd.get(), 0, sizeof h, reinterpret_cast<std::uint8_t*>(&h), &got) || got != sizeof h ||
      h.version != kVersion || h.epoch != epoch) {
    return;
  }
  StampRecord record;
  record.stamp = stampOf(storeSt, epoch);
  record.checksum = stampChecksum(record.stamp);
  writeAll(fd.get(), reinterpret_cast<const char*>(&record), sizeof record, offsetof(Header, stamp));
}

}  // namespace vdz::registry::portable::image
