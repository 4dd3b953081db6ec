// The registry calls over the portable store, and the store's own services.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <shared_mutex>

#include "registry/portable/reg_format.h"
#include "registry/portable/store.h"
#include "registry/portable/store_file.h"
#include "registry/portable/text.h"
#include "registry/registry.h"

namespace vdz::registry {
namespace portable {
namespace {

// Access bits that ask for any kind of write, and those that allow setValue.
constexpr std::uint32_t kWriteBits = 0x00000002 | 0x00000004 | 0x00000020 |  // set value, create sub key, link
                                     0x00010000 | 0x00040000 | 0x00080000 |  // DELETE, WRITE_DAC, WRITE_OWNER
                                     0x40000000 | 0x10000000;                // GENERIC_WRITE, GENERIC_ALL
constexpr std::uint32_t kSetValueBits = 0x00000002 | 0x40000000 | 0x10000000;
// KEY_QUERY_VALUE, GENERIC_READ, GENERIC_EXECUTE (KEY_READ), GENERIC_ALL.
constexpr std::uint32_t kQueryValueBits = 0x00000001 | 0x80000000 | 0x20000000 | 0x10000000;
constexpr std::uint32_t kMaximumAllowed = 0x02000000;

// What an open handle may do, from the access it was opened with.
enum Rights : std::uint8_t { kMaySet = 1, kMayQuery = 2, kAllRights = kMaySet | kMayQuery };

// Handles are slots of a table that is never freed, so any pointer-sized
// value can be checked without trusting it: index in the low 24 bits, the
// slot's generation above (a closed handle no longer matches).
class HandleTable {
 public:
  static constexpr unsigned kIndexBits = 24;
  static constexpr std::size_t kChunkSize = 4096;
  static constexpr std::size_t kChunks = (std::size_t{1} << kIndexBits) / kChunkSize;
  static constexpr unsigned kGenerationBits = sizeof(std::uintptr_t) * 8 - kIndexBits - 1;
  static constexpr std::uint64_t kGenerationMask = (std::uint64_t{1} << kGenerationBits) - 1;

  // A line each: threads reuse their own slots (see FreeCache) without
  // sharing a cache line.
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> tag{0};  // generation << 1 | open
    std::atomic<Node*> node{nullptr};   // null once its key is gone
    std::atomic<std::uint8_t> rights{0};
    std::atomic<std::uint32_t> nextFree{0};
  };

  // Callers hold the tree lock (shared), so node stays valid while published.
  Key open(Node* node, std::uint8_t rights) {
    std::uint32_t index = 0;
    if (!takeCached(&index) && !pop(&index)) {
      index = used_.fetch_add(1);
      if (index >= (std::size_t{1} << kIndexBits) - 1 || !ensureChunk(index)) {
        return nullptr;
      }
    }
    Slot& slot = *at(index);
    slot.node.store(node, std::memory_order_relaxed);
    slot.rights.store(rights, std::memory_order_relaxed);
    const std::uint64_t generation = slot.tag.load(std::memory_order_relaxed) >> 1;
    slot.tag.store(generation << 1 | 1, std::memory_order_release);
    return reinterpret_cast<Key>(static_cast<std::uintptr_t>(generation << kIndexBits | (index + 1)));
  }

  bool close(Key key) {
    std::uint32_t index = 0;
    std::uint64_t tag = 0;
    Slot* slot = find(key, &index, &tag);
    if (slot == nullptr) {
      return false;
    }
    const std::uint64_t closed = (((tag >> 1) + 1) & kGenerationMask) << 1;
    if (!slot->tag.compare_exchange_strong(tag, closed)) {
      return false;
    }
    cache(index);
    return true;
  }

  // Hands back what a finished thread kept.
  void release(std::uint32_t* indices, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
      push(indices[i]);
    }
  }

  // The open slot a handle names, or null.
  Slot* find(Key key, std::uint32_t* indexOut = nullptr, std::uint64_t* tagOut = nullptr) const {
    const auto value = reinterpret_cast<std::uintptr_t>(key);
    const std::uint64_t low = value & ((std::uint64_t{1} << kIndexBits) - 1);
    const std::uint64_t high = static_cast<std::uint64_t>(value) >> kIndexBits;
    if (low == 0 || high > kGenerationMask) {
      return nullptr;
    }
    const auto index = static_cast<std::uint32_t>(low - 1);
    if (index >= used_.load(std::memory_order_acquire)) {
      return nullptr;
    }
    Slot* slot = at(index);
    if (slot == nullptr) {
      return nullptr;
    }
    const std::uint64_t tag = slot->tag.load(std::memory_order_acquire);
    if (tag != (high << 1 | 1)) {
      return nullptr;
    }
    if (indexOut != nullptr) {
      *indexOut = index;
      *tagOut = tag;
    }
    return slot;
  }

  // Under the exclusive tree lock: every open handle's node mapped anew;
  // a null map (store switched) closes them all.
  void rebind(const std::function<Node*(Node*)>* map) {
    const std::uint32_t used = std::min<std::uint32_t>(used_.load(), (1u << kIndexBits) - 1);
    for (std::uint32_t i = 0; i < used; ++i) {
      Slot* slot = at(i);
      if (slot == nullptr) {
        continue;
      }
      std::uint64_t tag = slot->tag.load();
      if ((tag & 1) == 0) {
        continue;
      }
      if (map == nullptr) {
        const std::uint64_t closed = (((tag >> 1) + 1) & kGenerationMask) << 1;
        if (slot->tag.compare_exchange_strong(tag, closed)) {
          push(i);
        }
      } else {
        slot->node.store((*map)(slot->node.load()));
      }
    }
  }

 private:
  Slot* at(std::uint32_t index) const {
    Slot* chunk = chunks_[index / kChunkSize].load(std::memory_order_acquire);
    return chunk != nullptr ? chunk + index % kChunkSize : nullptr;
  }

  bool ensureChunk(std::uint32_t index) {
    std::atomic<Slot*>& cell = chunks_[index / kChunkSize];
    Slot* chunk = cell.load(std::memory_order_acquire);
    if (chunk != nullptr) {
      return true;
    }
    Slot* fresh = new (std::nothrow) Slot[kChunkSize];
    if (fresh == nullptr) {
      return false;
    }
    if (!cell.compare_exchange_strong(chunk, fresh, std::memory_order_acq_rel)) {
      delete[] fresh;
    }
    return true;
  }

  // A lock-free stack of free slots; the counter in the head's high half
  // defeats ABA.
  bool pop(std::uint32_t* index) {
    std::uint64_t head = freeHead_.load(std::memory_order_acquire);
    for (;;) {
      const auto top = static_cast<std::uint32_t>(head);
      if (top == 0) {
        return false;
      }
      const std::uint32_t next = at(top - 1)->nextFree.load(std::memory_order_relaxed);
      const std::uint64_t fresh = ((head >> 32) + 1) << 32 | next;
      if (freeHead_.compare_exchange_weak(head, fresh, std::memory_order_acq_rel)) {
        *index = top - 1;
        return true;
      }
    }
  }

  void push(std::uint32_t index) {
    std::uint64_t head = freeHead_.load(std::memory_order_acquire);
    for (;;) {
      at(index)->nextFree.store(static_cast<std::uint32_t>(head), std::memory_order_relaxed);
      const std::uint64_t fresh = ((head >> 32) + 1) << 32 | (index + 1);
      if (freeHead_.compare_exchange_weak(head, fresh, std::memory_order_acq_rel)) {
        return;
      }
    }
  }

  bool takeCached(std::uint32_t* index);
  void cache(std::uint32_t index);

  std::atomic<Slot*> chunks_[kChunks] = {};
  std::atomic<std::uint32_t> used_{0};
  alignas(64) std::atomic<std::uint64_t> freeHead_{0};
};

// Slots this thread closed, reused by its next opens, so that a steady
// open/close loop touches neither the shared free list nor another thread's
// lines. Spills half to the shared list when full; hands all back at exit.
struct FreeCache {
  static constexpr std::uint32_t kCapacity = 32;
  std::uint32_t count = 0;
  std::uint32_t indices[kCapacity];
  ~FreeCache();
};

thread_local FreeCache freeCache;

HandleTable& handles() {
  static HandleTable* table = new HandleTable();
  return *table;
}

FreeCache::~FreeCache() {
  handles().release(indices, count);
  count = 0;
}

bool HandleTable::takeCached(std::uint32_t* index) {
  FreeCache& own = freeCache;
  if (own.count == 0) {
    return false;
  }
  *index = own.indices[--own.count];
  return true;
}

void HandleTable::cache(std::uint32_t index) {
  FreeCache& own = freeCache;
  if (own.count == FreeCache::kCapacity) {
    const std::uint32_t spill = FreeCache::kCapacity / 2;
    release(own.indices, spill);  // the oldest half
    std::copy(own.indices + spill, own.indices + own.count, own.indices);
    own.count -= spill;
  }
  own.indices[own.count++] = index;
}

Store& theStore() {
  static Store& instance = []() -> Store& {
    Store& s = store();
    s.rebindHandles = [](const std::function<Node*(Node*)>* map) { handles().rebind(map); };
    return s;
  }();
  return instance;
}

std::uintptr_t rootHandleValue(std::uint32_t root) {
  return static_cast<std::uintptr_t>(static_cast<std::intptr_t>(static_cast<std::int32_t>(root)));
}

// The key a handle or root names. The caller holds the tree lock (shared).
Status resolve(Store& s, Key key, Node** node, std::uint8_t* rights) {
  const auto value = reinterpret_cast<std::uintptr_t>(key);
  for (std::uint32_t root : {kClassesRoot, kCurrentUser, kLocalMachine, kUsers, kCurrentConfig}) {
    if (value == rootHandleValue(root)) {
      *node = s.tree()->root(rootIndexOfValue(root));
      *rights = kAllRights;
      return kSuccess;
    }
  }
  HandleTable::Slot* slot = handles().find(key);
  if (slot == nullptr) {
    return kInvalidHandle;
  }
  Node* n = slot->node.load(std::memory_order_acquire);
  if (n == nullptr || n->deleted) {
    return kKeyDeleted;
  }
  *node = n;
  *rights = slot->rights.load(std::memory_order_relaxed);
  return kSuccess;
}

// Follows a subkey path. Windows rejects a leading backslash and ignores
// trailing ones.
Status walk(Node* from, const char* subKey, Node** out) {
  std::string_view rest(subKey != nullptr ? subKey : "");
  if (!rest.empty() && rest.front() == '\\') {
    return kBadPathname;
  }
  if (!rest.empty() && rest.back() == '\\') {
    rest.remove_suffix(1);
  }
  Node* node = from;
  while (!rest.empty()) {
    const std::size_t cut = rest.find('\\');
    const std::string_view name = rest.substr(0, cut);
    // Backslashes in a row separate like one, as the registry reads them.
    if (!name.empty()) {
      node = node->findChild(name);
      if (node == nullptr) {
        return kFileNotFound;
      }
    }
    if (cut == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(cut + 1);
  }
  *out = node;
  return kSuccess;
}

template <class F>
Status guarded(F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    return kOutOfMemory;  // allocation is all that throws here
  }
}

bool validValueName(std::string_view name) {
  // A line break would split the value's line in the file.
  return utf16Length(name) <= kMaxValueNameLength && name.find_first_of("\r\n") == std::string_view::npos;
}

class NullSink : public ParseSink {
 public:
  bool key(int, const std::vector<std::string_view>&, bool) override { return true; }
  bool value(std::string_view, std::uint32_t, const std::uint8_t*, std::size_t, bool) override { return true; }
};

ParseError readError(const std::string& path, int error) {
  return ParseError{path, 0, 0, std::string("cannot read the file: ") + std::strerror(error)};
}

}  // namespace

std::string ParseError::toString() const {
  if (line == 0) {
    return file + ": " + message;
  }
  return file + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + message;
}

std::string storePath() { return theStore().path(); }

void useStore(const std::string& path) { theStore().useStore(path); }

void useDefaultStore() { theStore().useStore(std::string()); }

std::optional<ParseError> lastError() {
  Store& s = theStore();
  try {
    s.refreshIfStale();
  } catch (...) {
    // Told, never thrown, as the calls do (guarded): the load ran out of memory.
    return ParseError{s.path(), 0, 0, "out of memory loading the file"};
  }
  std::shared_lock<RwLock> lock(s.treeLock);
  return s.error();
}

// Read piece by piece, so that a hostile file is refused without being held whole.
std::optional<ParseError> checkFile(const std::string& path) {
  try {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return readError(path, errno);
    }
    NullSink sink;
    int error = 0;
    const ParseOutcome outcome = parseRegFile(fd, path, &sink, &error);
    ::close(fd);
    return outcome.error;
  } catch (...) {
    return ParseError{path, 0, 0, "out of memory reading the file"};
  }
}

Status importFile(const std::string& path, ParseError* error) {
  return guarded([&]() -> Status {
    std::string bytes;
    int e = 0;
    if (!readWholeFile(path, &bytes, &e)) {
      if (error != nullptr) {
        *error = readError(path, e);
      }
      return e == ENOENT ? kFileNotFound : (e == EACCES ? kAccessDenied : kBadDatabase);
    }
    std::string block = "\n";
    block += kAppendMarker;
    block += '\n';
    CanonicalWriterSink sink(&block);
    const ParseOutcome outcome =
        parseReg(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), path, &sink, false);
    if (outcome.error) {
      if (error != nullptr) {
        *error = *outcome.error;
      }
      return kBadDatabase;
    }
    if (sink.merges() == 0) {
      return kSuccess;
    }
    bytes.clear();
    bytes.shrink_to_fit();
    block += kCommitMarker;
    block += '\n';
    return theStore().importBlock(block, sink.merges());
  });
}

Status exportKey(Key from, const char* subKey, std::string* out) {
  return guarded([&]() -> Status {
    Store& s = theStore();
    s.refreshIfStale();
    std::shared_lock<RwLock> lock(s.treeLock);
    if (s.errorStatus() != 0) {
      return s.errorStatus();
    }
    Node* node = nullptr;
    std::uint8_t rights = 0;
    Status st = resolve(s, from, &node, &rights);
    if (st == kSuccess) {
      st = walk(node, subKey, &node);
    }
    if (st != kSuccess) {
      return st;
    }
    out->clear();
    appendFileHeader(out);
    appendSubtree(out, node, [](std::string*) { return true; });
    return kSuccess;
  });
}

Status exportKey(Key from, const char* subKey, const std::string& outputPath) {
  std::string text;
  const Status st = exportKey(from, subKey, &text);
  if (st != kSuccess) {
    return st;
  }
  FILE* f = nullptr;
  const int fd = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    f = ::fdopen(fd, "wb");
  }
  if (f == nullptr) {
    const int e = errno;
    if (fd >= 0) {
      ::close(fd);
    }
    return (e == EACCES || e == EPERM || e == EROFS) ? kAccessDenied : kWriteFault;
  }
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0 &&
                  ::fsync(::fileno(f)) == 0;
  return (std::fclose(f) == 0 && ok) ? kSuccess : kWriteFault;
}

namespace testing {

void setGrowAfterSizeQuery(std::optional<std::string> valueName) {
  theStore().setGrowName(std::move(valueName));
}

void setCompactionThreshold(std::uint64_t bytes) { theStore().setCompactionThreshold(bytes); }

void setLoadChunkBytes(std::size_t bytes) { theStore().setLoadChunkBytes(bytes); }

std::size_t loadedTreeBytes() {
  Store& s = theStore();
  s.refreshIfStale();
  std::shared_lock<RwLock> lock(s.treeLock);
  return s.tree()->memoryBytes();
}

}  // namespace testing
}  // namespace portable

using portable::Node;
using portable::RwLock;
using portable::Store;

Status openKey(Key parent, const char* subKey, std::uint32_t access, Key* result) {
  return portable::guarded([&]() -> Status {
    if (result == nullptr) {
      return kInvalidParameter;
    }
    *result = nullptr;
    Store& s = portable::theStore();
    s.refreshIfStale();
    const bool wantWrite = (access & portable::kWriteBits) != 0;
    bool mayWrite = false;
    if (wantWrite || (access & portable::kMaximumAllowed) != 0) {
      mayWrite = s.writable();
    }
    std::shared_lock<RwLock> lock(s.treeLock);
    if (s.errorStatus() != 0) {
      return s.errorStatus();
    }
    Node* node = nullptr;
    std::uint8_t unused = 0;
    Status st = portable::resolve(s, parent, &node, &unused);
    if (st == kSuccess) {
      st = portable::walk(node, subKey, &node);
    }
    if (st != kSuccess) {
      return st;
    }
    if (wantWrite && !mayWrite) {
      return kAccessDenied;
    }
    const bool maximum = (access & portable::kMaximumAllowed) != 0;
    std::uint8_t rights = 0;
    if ((access & portable::kSetValueBits) != 0 || (maximum && mayWrite)) {
      rights |= portable::kMaySet;
    }
    if ((access & portable::kQueryValueBits) != 0 || maximum) {
      rights |= portable::kMayQuery;
    }
    Key key = portable::handles().open(node, rights);
    if (key == nullptr) {
      return kOutOfMemory;
    }
    *result = key;
    return kSuccess;
  });
}

Status closeKey(Key key) {
  const auto value = reinterpret_cast<std::uintptr_t>(key);
  for (std::uint32_t root : {kClassesRoot, kCurrentUser, kLocalMachine, kUsers, kCurrentConfig}) {
    if (value == portable::rootHandleValue(root)) {
      return kSuccess;
    }
  }
  return portable::handles().close(key) ? kSuccess : kInvalidHandle;
}

Status queryInfoKey(Key key, std::uint32_t* subKeys, std::uint32_t* values) {
  return portable::guarded([&]() -> Status {
    Store& s = portable::theStore();
    std::shared_lock<RwLock> lock(s.treeLock);
    Node* node = nullptr;
    std::uint8_t rights = 0;
    const Status st = portable::resolve(s, key, &node, &rights);
    if (st != kSuccess) {
      return st;
    }
    if (subKeys != nullptr) {
      *subKeys = static_cast<std::uint32_t>(node->children.size());
    }
    if (values != nullptr) {
      *values = node->valueCount();
    }
    return kSuccess;
  });
}

Status queryValue(Key key, const char* name, std::uint32_t* type, std::uint8_t* data,
                  std::uint32_t* size) {
  return portable::guarded([&]() -> Status {
    if (data != nullptr && size == nullptr) {
      return kInvalidParameter;
    }
    Store& s = portable::theStore();
    const std::string_view valueName(name != nullptr ? name : "");
    std::shared_lock<RwLock> lock(s.treeLock);
    Node* node = nullptr;
    std::uint8_t rights = 0;
    const Status st = portable::resolve(s, key, &node, &rights);
    if (st != kSuccess) {
      return st;
    }
    // As on Windows, reading values needs KEY_QUERY_VALUE.
    if ((rights & portable::kMayQuery) == 0) {
      return kAccessDenied;
    }
    portable::ValueRef v;
    if (!node->values || !node->values->find(valueName, &v)) {
      return kFileNotFound;
    }
    const std::uint32_t extra = s.growActive() ? s.grownBy(node, valueName) : 0;
    const std::uint64_t total = static_cast<std::uint64_t>(v.size) + extra;
    if (type != nullptr) {
      *type = v.type;
    }
    if (data != nullptr) {
      if (*size < total) {
        *size = static_cast<std::uint32_t>(total);
        return kMoreData;
      }
      if (v.size != 0) {
        std::memcpy(data, v.data, v.size);
      }
      std::memset(data + v.size, 'X', extra);
      *size = static_cast<std::uint32_t>(total);
    } else if (size != nullptr) {
      *size = static_cast<std::uint32_t>(total);
      if (s.growActive()) {
        s.grow(node, valueName);  // test seam: the value grows after a size query
      }
    }
    return kSuccess;
  });
}

Status setValue(Key key, const char* name, std::uint32_t type, const std::uint8_t* data,
                std::uint32_t size) {
  return portable::guarded([&]() -> Status {
    // A value the store could not read back would lock every process out of it.
    if ((data == nullptr && size != 0) || size > portable::kMaxValueBytes) {
      return kInvalidParameter;
    }
    const std::string_view valueName(name != nullptr ? name : "");
    if (!portable::validValueName(valueName)) {
      return kInvalidParameter;
    }
    Store& s = portable::theStore();
    const auto target = [&s, key](Node** node) -> Status {
      std::uint8_t rights = 0;
      const Status st = portable::resolve(s, key, node, &rights);
      if (st != kSuccess) {
        return st;
      }
      return (rights & portable::kMaySet) != 0 ? kSuccess : kAccessDenied;
    };
    {
      // Fail fast, before any file work, on what the handle alone decides.
      std::shared_lock<RwLock> lock(s.treeLock);
      Node* node = nullptr;
      const Status st = target(&node);
      if (st != kSuccess) {
        return st;
      }
    }
    return s.setValue(target, valueName, type, data, size);
  });
}

}  // namespace vdz::registry
