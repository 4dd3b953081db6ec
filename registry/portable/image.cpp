// The store's compiled image (see image.h and docs/image.md).
//
// Read into memory, not mapped: a file truncated under a mapping faults, and
// the whole image becomes a tree at once anyway.
#include "registry/portable/image.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <random>
#include <string_view>
#include <vector>

namespace vdz::registry::portable::image {
namespace {

constexpr char kMagic[8] = {'V', 'D', 'Z', 'I', 'M', 'A', 'G', 'E'};
constexpr std::uint32_t kVersion = 1;
constexpr std::uint32_t kByteOrder = 0x01020304;
constexpr std::uint64_t kEdgeBytes = 4096;  // of the covered text hashed at each end
constexpr std::uint8_t kKeyRecord = 1;
constexpr std::uint8_t kValueRecord = 2;
constexpr std::size_t kMaxKeyNameBytes = kMaxKeyNameLength * 3;      // UTF-16 units as UTF-8
constexpr std::size_t kMaxValueNameBytes = kMaxValueNameLength * 3;

struct StampRecord {
  Stamp stamp;
  std::uint64_t checksum;
};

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
  std::uint64_t bodyBytes;
  std::uint64_t bodyChecksum;
  std::uint64_t headerChecksum;  // of the fields above
  StampRecord stamp;             // rewritten in place by restamp()
};

// A word-at-a-time hash: fast enough to check tens of megabytes at a start,
// and it sees any change of a byte. Not a defence against someone who could
// write the store anyway.
class Checksum {
 public:
  void update(const std::uint8_t* p, std::size_t n) {
    length_ += n;
    while (n > 0 && carried_ > 0) {
      carry_[carried_++] = *p++;
      --n;
      if (carried_ == 8) {
        word(load(carry_));
        carried_ = 0;
      }
    }
    for (; n >= 8; p += 8, n -= 8) {
      word(load(p));
    }
    std::memcpy(carry_, p, n);
    carried_ = n;
  }
  std::uint64_t value() const {
    std::uint8_t last[8] = {};
    std::memcpy(last, carry_, carried_);
    std::uint64_t h = (h_ ^ load(last) ^ length_) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    return h ^ (h >> 29);
  }

 private:
  static std::uint64_t load(const std::uint8_t* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  }
  void word(std::uint64_t w) {
    h_ = (h_ ^ w) * 0x9E3779B97F4A7C15ull;
    h_ = (h_ << 31) | (h_ >> 33);
  }
  std::uint64_t h_ = 0x243F6A8885A308D3ull;
  std::uint64_t length_ = 0;
  std::uint8_t carry_[8] = {};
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
  if (!in->text(SIZE_MAX, &trailing)) {
    return false;
  }
  trivia->trailing.assign(trailing);
  return true;
}

bool validKeyName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxKeyNameBytes && name.find('\\') == std::string_view::npos;
}

// The keys and values, in the order of a walk from each root down: a key
// record gives its depth below its root and its name, and its values follow.
bool decodeKeys(Reader* in, TreeBuilder* builder) {
  std::vector<std::string_view> names;
  int root = -1;
  while (!in->done()) {
    std::uint8_t tag = 0;
    if (!in->get(&tag)) {
      return false;
    }
    if (tag == kKeyRecord) {
      std::uint8_t rootIndex = 0;
      std::uint16_t depth = 0;
      std::string_view name;
      if (!in->get(&rootIndex) || !in->get(&depth) || !in->text(kMaxKeyNameBytes, &name) ||
          rootIndex >= kRootCount || depth > kMaxDepth) {
        return false;
      }
      if (depth == 0) {
        if (!name.empty()) {
          return false;
        }
        root = rootIndex;
        names.clear();
      } else {
        if (root != rootIndex || depth > names.size() + 1 || !validKeyName(name)) {
          return false;
        }
        names.resize(depth - 1u);
        names.push_back(name);
      }
      if (!builder->key(root, names, false)) {
        return false;
      }
    } else if (tag == kValueRecord) {
      std::uint32_t type = 0;
      std::uint32_t size = 0;
      std::string_view name;
      const std::uint8_t* data = nullptr;
      if (root < 0 || !in->get(&type) || !in->text(kMaxValueNameBytes, &name) || !in->get(&size) ||
          size > kMaxValueBytes || !in->bytes(size, &data) ||
          !builder->value(name, type, data, size, false)) {
        return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

// Appends the body, flushing whole megabytes to the file as it goes.
class BodyWriter {
 public:
  BodyWriter(int fd, std::uint64_t offset) : fd_(fd), offset_(offset) {}
  template <class T>
  void put(T v) {
    raw(&v, sizeof v);
  }
  void text(std::string_view s) {
    put(static_cast<std::uint32_t>(s.size()));
    raw(s.data(), s.size());
  }
  void raw(const void* p, std::size_t n) {
    buffer_.append(static_cast<const char*>(p), n);
    if (buffer_.size() >= (1u << 20)) {
      flush();
    }
  }
  bool flush() {
    checksum_.update(reinterpret_cast<const std::uint8_t*>(buffer_.data()), buffer_.size());
    ok_ = ok_ && writeAll(fd_, buffer_.data(), buffer_.size(), offset_);
    offset_ += buffer_.size();
    bytes_ += buffer_.size();
    buffer_.clear();
    return ok_;
  }
  std::uint64_t bytes() const { return bytes_; }
  std::uint64_t checksum() const { return checksum_.value(); }

 private:
  int fd_;
  std::uint64_t offset_;
  std::uint64_t bytes_ = 0;
  std::string buffer_;
  Checksum checksum_;
  bool ok_ = true;
};

void writeKey(BodyWriter* out, const Node* node, int root, std::uint16_t depth) {
  out->put(kKeyRecord);
  out->put(static_cast<std::uint8_t>(root));
  out->put(depth);
  out->text(depth == 0 ? std::string_view() : std::string_view(node->name));
  for (std::uint32_t i = 0; i < node->valueCount(); ++i) {
    const ValueRef v = node->values->at(i);
    out->put(kValueRecord);
    out->put(v.type);
    out->text(v.name);
    out->put(v.size);
    out->raw(v.data, v.size);
  }
  for (const auto& child : node->children) {
    writeKey(out, child.get(), root, static_cast<std::uint16_t>(depth + 1));
  }
}

std::uint64_t newEpoch() {
  std::random_device random;
  std::uint64_t e = 0;
  while (e == 0) {
    e = (static_cast<std::uint64_t>(random()) << 32) ^ random();
  }
  return e;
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
  if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0 || h.version != kVersion ||
      h.byteOrder != kByteOrder || h.headerBytes != sizeof h || h.headerChecksum != headerChecksum(h) ||
      h.stamp.checksum != stampChecksum(h.stamp.stamp) || h.stamp.stamp.epoch != h.epoch ||
      h.bodyBytes != size - sizeof h || h.compactedSize > h.covered || h.covered > kMaxFileSize ||
      h.form > 15) {
    return false;
  }
  const std::uint8_t* body = bytes + sizeof h;
  if (checksumOf(body, size - sizeof h) != h.bodyChecksum) {
    return false;
  }
  Reader in(body, size - sizeof h);
  auto trivia = std::make_unique<Trivia>();
  TreeBuilder builder(16 * size + (16u << 20));
  if (!decodeTrivia(&in, trivia.get()) || !decodeKeys(&in, &builder)) {
    return false;
  }
  out->tree = builder.finish();
  out->trivia = std::move(trivia);
  out->form = formOf(h.form);
  out->covered = h.covered;
  out->compactedSize = h.compactedSize;
  out->epoch = h.epoch;
  *stamp = h.stamp.stamp;
  *headHash = h.headHash;
  *tailHash = h.tailHash;
  return true;
}

bool load(const std::string& imagePath, int storeFd, const struct stat& storeSt, Loaded* out) {
  Fd fd(::open(imagePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  // Only someone who could write the store may have written it.
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_uid != storeSt.st_uid || (st.st_mode & ~storeSt.st_mode & 0222) != 0 ||
      static_cast<std::uint64_t>(st.st_size) < sizeof(Header) ||
      static_cast<std::uint64_t>(st.st_size) > kMaxFileSize) {
    return false;
  }
  // The header first: a stale image is told without reading the rest.
  Header h;
  std::size_t got = 0;
  if (!readRange(fd.get(), 0, sizeof h, reinterpret_cast<std::uint8_t*>(&h), &got) || got != sizeof h ||
      h.stamp.checksum != stampChecksum(h.stamp.stamp) ||
      !sameStamp(h.stamp.stamp, stampOf(storeSt, h.stamp.stamp.epoch)) ||
      h.covered > static_cast<std::uint64_t>(storeSt.st_size)) {
    return false;
  }
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  std::unique_ptr<std::uint8_t[]> bytes(new (std::nothrow) std::uint8_t[size]);
  if (!bytes || !readRange(fd.get(), 0, size, bytes.get(), &got) || got != size) {
    return false;
  }
  Stamp stamp;
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  std::uint64_t fileHead = 0;
  std::uint64_t fileTail = 0;
  Loaded loaded;
  if (!decode(bytes.get(), size, &loaded, &stamp, &head, &tail) ||
      !sameStamp(stamp, stampOf(storeSt, loaded.epoch)) ||
      loaded.covered > static_cast<std::uint64_t>(storeSt.st_size) ||
      !edgeHashes(storeFd, loaded.covered, &fileHead, &fileTail) || fileHead != head || fileTail != tail) {
    return false;
  }
  *out = std::move(loaded);
  return true;
}

std::string frame(const std::uint8_t* body, std::size_t size) {
  Header h{};
  std::memcpy(h.magic, kMagic, sizeof kMagic);
  h.version = kVersion;
  h.headerBytes = sizeof h;
  h.byteOrder = kByteOrder;
  h.bodyBytes = size;
  h.bodyChecksum = checksumOf(body, size);
  h.headerChecksum = headerChecksum(h);
  h.stamp.checksum = stampChecksum(h.stamp.stamp);
  std::string out(reinterpret_cast<const char*>(&h), sizeof h);
  out.append(reinterpret_cast<const char*>(body), size);
  return out;
}

std::uint64_t write(const std::string& imagePath, int storeFd, const struct stat& storeSt,
                    const Source& source, const Ownership& owner) {
  Header h{};
  if (!edgeHashes(storeFd, source.covered, &h.headHash, &h.tailHash)) {
    return 0;
  }
  const std::string temp = imagePath + ".tmp" + std::to_string(::getpid());
  ::unlink(temp.c_str());
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) {
    return 0;
  }
  if (!adopt(fd.get(), owner)) {
    ::unlink(temp.c_str());
    return 0;
  }
  BodyWriter out(fd.get(), sizeof h);
  const Trivia empty;
  const Trivia& trivia = source.trivia != nullptr ? *source.trivia : empty;
  out.put(static_cast<std::uint64_t>(trivia.before.size()));
  for (const auto& [key, text] : trivia.before) {
    out.text(key);
    out.text(text);
  }
  out.text(trivia.trailing);
  for (int i = 0; i < kRootCount; ++i) {
    writeKey(&out, source.tree->top(i), i, 0);
  }
  std::memcpy(h.magic, kMagic, sizeof kMagic);
  h.version = kVersion;
  h.headerBytes = sizeof h;
  h.epoch = newEpoch();
  h.covered = source.covered;
  h.compactedSize = source.compactedSize;
  h.form = formBits(source.form);
  h.byteOrder = kByteOrder;
  const bool flushed = out.flush();
  h.bodyBytes = out.bytes();
  h.bodyChecksum = out.checksum();
  h.headerChecksum = headerChecksum(h);
  h.stamp.stamp = stampOf(storeSt, h.epoch);
  h.stamp.checksum = stampChecksum(h.stamp.stamp);
  // No fsync: an image lost or torn by a crash fails its checks and is made again.
  if (!flushed || !writeAll(fd.get(), reinterpret_cast<const char*>(&h), sizeof h, 0) ||
      ::rename(temp.c_str(), imagePath.c_str()) != 0) {
    ::unlink(temp.c_str());
    return 0;
  }
  return h.epoch;
}

void restamp(const std::string& imagePath, std::uint64_t epoch, const struct stat& storeSt) {
  Fd fd(::open(imagePath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  Header h;
  std::size_t got = 0;
  if (fd.get() < 0 ||
      !readRange(fd.get(), 0, sizeof h, reinterpret_cast<std::uint8_t*>(&h), &got) || got != sizeof h ||
      h.epoch != epoch) {
    return;
  }
  StampRecord record;
  record.stamp = stampOf(storeSt, epoch);
  record.checksum = stampChecksum(record.stamp);
  writeAll(fd.get(), reinterpret_cast<const char*>(&record), sizeof record, offsetof(Header, stamp));
}

}  // namespace vdz::registry::portable::image
