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
#include <string>
#include <string_view>
#include <vector>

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
// KEY_ENUMERATE_SUB_KEYS, GENERIC_READ, GENERIC_EXECUTE, GENERIC_ALL.
constexpr std::uint32_t kEnumerateBits = 0x00000008 | 0x80000000 | 0x20000000 | 0x10000000;
constexpr std::uint32_t kMaximumAllowed = 0x02000000;

// What an open handle may do, from the access it was opened with.
enum Rights : std::uint8_t {
  kMaySet = 1,
  kMayQuery = 2,
  kMayEnumerate = 4,
  kAllRights = kMaySet | kMayQuery | kMayEnumerate
};

// A predefined root's index, from a handle's low 32 bits as 64-bit Windows
// compares them (so a zero-extended root is the root too); -1 for others.
int rootIndexOfHandle(Key key) {
  return rootIndexOfValue(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(key)));
}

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
    std::uint64_t generation = slot.tag.load(std::memory_order_relaxed) >> 1;
    // Roots are told apart by their low 32 bits alone: skip a generation
    // whose handle would look like one there.
    while (rootIndexOfValue(static_cast<std::uint32_t>(generation << kIndexBits | (index + 1))) >= 0) {
      generation = (generation + 1) & kGenerationMask;
    }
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
      const Slot* slot = at(top - 1);
      if (slot == nullptr) {
        return false;  // never so: only pushed slots are listed
      }
      const std::uint32_t next = slot->nextFree.load(std::memory_order_relaxed);
      const std::uint64_t fresh = ((head >> 32) + 1) << 32 | next;
      if (freeHead_.compare_exchange_weak(head, fresh, std::memory_order_acq_rel)) {
        *index = top - 1;
        return true;
      }
    }
  }

  void push(std::uint32_t index) {
    // Only slots that were handed out come back, and their chunk exists; an
    // index without one has nothing to free.
    Slot* slot = at(index);
    if (slot == nullptr) {
      return;
    }
    std::uint64_t head = freeHead_.load(std::memory_order_acquire);
    for (;;) {
      slot->nextFree.store(static_cast<std::uint32_t>(head), std::memory_order_relaxed);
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

// The key a handle or root names. The caller holds the tree lock (shared).
Status resolve(Store& s, Key key, Node** node, std::uint8_t* rights) {
  const int root = rootIndexOfHandle(key);
  if (root >= 0) {
    *node = s.tree()->root(root);
    *rights = kAllRights;
    return kSuccess;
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

// A subkey path as given, less what Windows ignores: the trailing backslash,
// and below HKEY_CLASSES_ROOT the leading ones too (elsewhere a leading one
// is kBadPathname).
Status trimPath(Key from, const char* subKey, std::string_view* out) {
  std::string_view rest(subKey != nullptr ? subKey : "");
  if (rootIndexOfHandle(from) == 0) {
    while (!rest.empty() && rest.front() == '\\') {
      rest.remove_prefix(1);
    }
  }
  if (!rest.empty() && rest.front() == '\\') {
    return kBadPathname;
  }
  *out = rest;
  return kSuccess;
}

// Takes the next name off the front of a trimmed subkey path; false once
// none is left. Backslashes in a row separate like one, as the registry
// reads them.
bool nextName(std::string_view* rest, std::string_view* name) {
  while (!rest->empty()) {
    const std::size_t cut = rest->find('\\');
    *name = rest->substr(0, cut);
    rest->remove_prefix(cut == std::string_view::npos ? rest->size() : cut + 1);
    if (!name->empty()) {
      return true;
    }
  }
  return false;
}

// The names of a trimmed subkey path.
std::vector<std::string_view> splitPath(std::string_view rest) {
  std::vector<std::string_view> names;
  std::string_view name;
  while (nextName(&rest, &name)) {
    names.push_back(name);
  }
  return names;
}

// Follows names as far as they exist: *out the last key found, the count of
// names found as the result.
std::size_t walkNames(Node* from, const std::vector<std::string_view>& names, Node** out) {
  Node* node = from;
  std::size_t found = 0;
  for (; found < names.size(); ++found) {
    Node* child = node->findChild(names[found]);
    if (child == nullptr) {
      break;
    }
    node = child;
  }
  *out = node;
  return found;
}

// The key a handle (or root) and subkey path name. The caller holds the tree
// lock (shared).
Status locate(Store& s, Key from, const char* subKey, Node** node, std::uint8_t* rights) {
  std::string_view path;
  Status st = trimPath(from, subKey, &path);
  if (st == kSuccess) {
    st = resolve(s, from, node, rights);
  }
  if (st != kSuccess) {
    return st;
  }
  // Name by name, with no list of them: every open passes here.
  std::string_view name;
  while (nextName(&path, &name)) {
    Node* child = (*node)->findChild(name);
    if (child == nullptr) {
      return kFileNotFound;
    }
    *node = child;
  }
  return kSuccess;
}

// The rights a handle opened with `access` gets.
std::uint8_t rightsOf(std::uint32_t access, bool mayWrite) {
  const bool maximum = (access & kMaximumAllowed) != 0;
  std::uint8_t rights = 0;
  if ((access & kSetValueBits) != 0 || (maximum && mayWrite)) {
    rights |= kMaySet;
  }
  if ((access & kQueryValueBits) != 0 || maximum) {
    rights |= kMayQuery;
  }
  if ((access & kEnumerateBits) != 0 || maximum) {
    rights |= kMayEnumerate;
  }
  return rights;
}

// Whether this access may be granted: asking for any write needs a writable store.
bool allowed(Store& s, std::uint32_t access, bool* mayWrite) {
  const bool wantWrite = (access & kWriteBits) != 0;
  *mayWrite = (wantWrite || (access & kMaximumAllowed) != 0) && s.writable();
  return !wantWrite || *mayWrite;
}

bool isStringType(std::uint32_t type) {
  return type == kRegSz || type == kRegExpandSz || type == kRegMultiSz;
}

// The most a value's data may take, as RegQueryInfoKeyA tells it: text as
// the registry keeps it (UTF-16) or as it is handed out, whichever is larger,
// so that a buffer of that size always holds it.
std::uint32_t reportedSize(const ValueRef& v) {
  if (!isStringType(v.type)) {
    return v.size;
  }
  const std::size_t wide =
      2 * utf16Length(std::string_view(reinterpret_cast<const char*>(v.data), v.size));
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(std::max<std::size_t>(wide, v.size), 0xFFFFFFFFu));
}

// Hands out a value's type and data as RegQueryValueExA does: size in, the
// size needed out; text that does not end in a NUL gets one after it when the
// buffer has room (not counted in the size). `extra` bytes of 'X' follow the
// data (the grow test seam).
Status copyValue(const ValueRef& v, std::uint32_t extra, std::uint32_t* type, std::uint8_t* data,
                 std::uint32_t* size) {
  const std::uint64_t total = static_cast<std::uint64_t>(v.size) + extra;
  // Read before the type is written: a caller may pass one variable for both.
  const std::uint32_t room = size != nullptr ? *size : 0;
  if (type != nullptr) {
    *type = v.type;
  }
  if (data != nullptr) {
    if (room < total) {
      *size = static_cast<std::uint32_t>(total);
      return kMoreData;
    }
    if (v.size != 0) {
      std::memcpy(data, v.data, v.size);
    }
    std::memset(data + v.size, 'X', extra);
    if (extra == 0 && room > total && isStringType(v.type) &&
        (v.size == 0 || v.data[v.size - 1] != 0)) {
      data[v.size] = 0;
    }
  }
  if (size != nullptr) {
    *size = static_cast<std::uint32_t>(total);
  }
  return kSuccess;
}

// A key name the store can hold: within Windows' 255 characters, on one line
// of the file.
bool validKeyName(std::string_view name) {
  return utf16Length(name) <= kMaxKeyNameLength && name.find_first_of("\r\n") == std::string_view::npos;
}

std::size_t depthOf(const Node* node) {
  std::size_t depth = 0;
  for (; node->parent != nullptr; node = node->parent) {
    ++depth;
  }
  return depth;
}

// Keys the calls never delete: the roots and the keys the views show.
bool isFixedKey(const Node* node) { return node->parent == nullptr || isViewKey(node); }

// A deletion whose .reg lines compose makes. It is tried first on the tree
// as loaded, so that what the handle and names decide fails without file
// work, then again under the file lock, where it is written.
Status deleteWith(Store& s, const std::function<Status(std::string*)>& compose) {
  s.refreshIfStale();
  {
    std::shared_lock<RwLock> lock(s.treeLock);
    if (s.errorStatus() != 0) {
      return s.errorStatus();
    }
    std::string unused;
    const Status st = compose(&unused);
    if (st != kSuccess) {
      return st;
    }
  }
  return s.writable() ? s.edit(compose, [] { return kSuccess; }) : kAccessDenied;
}

// For the calls that read through a handle alone: roots are used without an
// open first, so catch up with the file here; the tree lock is the caller's.
Status resolveFresh(Store& s, std::shared_lock<RwLock>* lock, Key key, Node** node,
                    std::uint8_t* rights) {
  s.refreshIfStale();
  *lock = std::shared_lock<RwLock>(s.treeLock);
  if (s.errorStatus() != 0) {
    return s.errorStatus();
  }
  return resolve(s, key, node, rights);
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
    // Frees the file's bytes; swap, not shrink_to_fit, which calls the
    // argumentless reserve() that GCC 11's runtime first brought.
    std::string().swap(bytes);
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
    const Status st = locate(s, from, subKey, &node, &rights);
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
    // As Windows: a null parent leaves the result alone, other failures null it.
    if (parent == nullptr) {
      return kInvalidHandle;
    }
    *result = nullptr;
    Store& s = portable::theStore();
    s.refreshIfStale();
    bool mayWrite = false;
    const bool granted = portable::allowed(s, access, &mayWrite);
    std::shared_lock<RwLock> lock(s.treeLock);
    if (s.errorStatus() != 0) {
      return s.errorStatus();
    }
    Node* node = nullptr;
    std::uint8_t unused = 0;
    const Status st = portable::locate(s, parent, subKey, &node, &unused);
    if (st != kSuccess) {
      return st;
    }
    if (!granted) {
      return kAccessDenied;
    }
    // A root opened with no subkey is the root's own handle.
    if (portable::rootIndexOfHandle(parent) >= 0 && (subKey == nullptr || *subKey == '\0')) {
      *result = parent;
      return kSuccess;
    }
    Key key = portable::handles().open(node, portable::rightsOf(access, mayWrite));
    if (key == nullptr) {
      return kOutOfMemory;
    }
    *result = key;
    return kSuccess;
  });
}

Status closeKey(Key key) {
  if (portable::rootIndexOfHandle(key) >= 0) {
    return kSuccess;
  }
  return portable::handles().close(key) ? kSuccess : kInvalidHandle;
}

Status queryInfoKey(Key key, std::uint32_t* subKeys, std::uint32_t* values) {
  return queryInfoKey(key, subKeys, nullptr, values, nullptr, nullptr);
}

Status queryInfoKey(Key key, std::uint32_t* subKeys, std::uint32_t* maxSubKeyLength,
                    std::uint32_t* values, std::uint32_t* maxValueNameLength,
                    std::uint32_t* maxValueLength) {
  return portable::guarded([&]() -> Status {
    Store& s = portable::theStore();
    std::shared_lock<RwLock> lock;
    Node* node = nullptr;
    std::uint8_t rights = 0;
    const Status st = portable::resolveFresh(s, &lock, key, &node, &rights);
    if (st != kSuccess) {
      return st;
    }
    if (subKeys != nullptr) {
      *subKeys = static_cast<std::uint32_t>(node->children.size());
    }
    if (values != nullptr) {
      *values = node->valueCount();
    }
    // Lengths in bytes of the names as handed out: what a buffer must hold.
    if (maxSubKeyLength != nullptr) {
      std::size_t longest = 0;
      for (const auto& child : node->children) {
        longest = std::max(longest, child->name.size());
      }
      *maxSubKeyLength = static_cast<std::uint32_t>(longest);
    }
    if (maxValueNameLength != nullptr || maxValueLength != nullptr) {
      std::size_t longestName = 0;
      std::uint32_t largest = 0;
      for (std::uint32_t i = 0; i < node->valueCount(); ++i) {
        const portable::ValueRef v = node->values->at(i);
        longestName = std::max(longestName, v.name.size());
        largest = std::max(largest, portable::reportedSize(v));
      }
      if (maxValueNameLength != nullptr) {
        *maxValueNameLength = static_cast<std::uint32_t>(longestName);
      }
      if (maxValueLength != nullptr) {
        *maxValueLength = largest;
      }
    }
    return kSuccess;
  });
}

Status enumKey(Key key, std::uint32_t index, char* name, std::uint32_t* nameLength) {
  return portable::guarded([&]() -> Status {
    if (name == nullptr || nameLength == nullptr) {
      return kInvalidParameter;
    }
    Store& s = portable::theStore();
    std::shared_lock<RwLock> lock;
    Node* node = nullptr;
    std::uint8_t rights = 0;
    const Status st = portable::resolveFresh(s, &lock, key, &node, &rights);
    if (st != kSuccess) {
      return st;
    }
    if ((rights & portable::kMayEnumerate) == 0) {
      return kAccessDenied;
    }
    // The children's own order: by name, ASCII case folded to lower, as Wine gives it.
    if (index >= node->children.size()) {
      return kNoMoreItems;
    }
    const std::string& found = node->children[index]->name;
    if (found.size() >= *nameLength) {
      return kMoreData;
    }
    std::memcpy(name, found.data(), found.size());
    name[found.size()] = '\0';
    *nameLength = static_cast<std::uint32_t>(found.size());
    return kSuccess;
  });
}

Status enumValue(Key key, std::uint32_t index, char* name, std::uint32_t* nameLength,
                 std::uint32_t* type, std::uint8_t* data, std::uint32_t* size) {
  return portable::guarded([&]() -> Status {
    if (name == nullptr || nameLength == nullptr || (data != nullptr && size == nullptr)) {
      return kInvalidParameter;
    }
    Store& s = portable::theStore();
    std::shared_lock<RwLock> lock;
    Node* node = nullptr;
    std::uint8_t rights = 0;
    const Status st = portable::resolveFresh(s, &lock, key, &node, &rights);
    if (st != kSuccess) {
      return st;
    }
    if ((rights & portable::kMayQuery) == 0) {
      return kAccessDenied;
    }
    if (index >= node->valueCount()) {
      return kNoMoreItems;
    }
    const portable::ValueRef v = node->values->at(index);
    // Data first: when it does not fit, the name is left alone.
    if (portable::copyValue(v, 0, type, data, size) != kSuccess) {
      return kMoreData;
    }
    const std::uint32_t room = *nameLength;
    if (v.name.size() >= room) {
      // As Windows: as much of the name as fits, terminated, and the length left alone.
      if (room != 0) {
        std::memcpy(name, v.name.data(), room - 1);
        name[room - 1] = '\0';
      }
      return kMoreData;
    }
    std::memcpy(name, v.name.data(), v.name.size());
    name[v.name.size()] = '\0';
    *nameLength = static_cast<std::uint32_t>(v.name.size());
    return kSuccess;
  });
}

Status createKey(Key parent, const char* subKey, std::uint32_t access, Key* result,
                 std::uint32_t* disposition) {
  return portable::guarded([&]() -> Status {
    if (result == nullptr) {
      return kInvalidParameter;
    }
    if (parent == nullptr) {
      return kInvalidHandle;
    }
    *result = nullptr;
    std::string_view path;
    const Status trimmed = portable::trimPath(parent, subKey, &path);
    if (trimmed != kSuccess) {
      return trimmed;
    }
    const std::vector<std::string_view> names = portable::splitPath(path);
    for (std::string_view name : names) {
      if (!portable::validKeyName(name)) {
        return kInvalidParameter;
      }
    }
    Store& s = portable::theStore();
    s.refreshIfStale();
    bool mayWrite = false;
    const bool granted = portable::allowed(s, access, &mayWrite);
    bool created = false;
    // Opens the key once it exists; the tree lock is held (shared).
    const auto open = [&]() -> Status {
      Node* node = nullptr;
      std::uint8_t unused = 0;
      Status st = portable::resolve(s, parent, &node, &unused);
      if (st != kSuccess) {
        return st;
      }
      if (portable::walkNames(node, names, &node) != names.size()) {
        return kFileNotFound;
      }
      if (!granted) {
        return kAccessDenied;
      }
      Key key = portable::handles().open(node, portable::rightsOf(access, mayWrite));
      if (key == nullptr) {
        return kOutOfMemory;
      }
      *result = key;
      if (disposition != nullptr) {
        *disposition = created ? kCreatedNewKey : kOpenedExistingKey;
      }
      return kSuccess;
    };
    {
      std::shared_lock<RwLock> lock(s.treeLock);
      if (s.errorStatus() != 0) {
        return s.errorStatus();
      }
      const Status st = open();
      if (st != kFileNotFound) {
        return st;
      }
    }
    if (!s.writable()) {
      return kAccessDenied;
    }
    const auto compose = [&](std::string* lines) -> Status {
      Node* node = nullptr;
      std::uint8_t unused = 0;
      const Status st = portable::resolve(s, parent, &node, &unused);
      if (st != kSuccess) {
        return st;
      }
      const std::size_t found = portable::walkNames(node, names, &node);
      if (found == names.size()) {
        return kSuccess;  // made meanwhile by another writer
      }
      if (portable::depthOf(node) + names.size() - found > portable::kMaxDepth) {
        return kInvalidParameter;
      }
      std::string full = portable::Tree::pathOf(node);
      for (std::size_t i = found; i < names.size(); ++i) {
        full.push_back('\\');
        full.append(names[i]);
      }
      portable::appendKeyLine(lines, full, false);
      created = true;
      return kSuccess;
    };
    return s.edit(compose, open);
  });
}

Status deleteKey(Key parent, const char* subKey) {
  return portable::guarded([&]() -> Status {
    if (parent == nullptr) {
      return kInvalidHandle;
    }
    Store& s = portable::theStore();
    const auto compose = [&](std::string* lines) -> Status {
      Node* node = nullptr;
      std::uint8_t unused = 0;
      const Status st = portable::locate(s, parent, subKey, &node, &unused);
      if (st != kSuccess) {
        return st;
      }
      // Windows deletes only keys without subkeys, and never a root.
      if (portable::isFixedKey(node) || !node->children.empty()) {
        return kAccessDenied;
      }
      portable::appendKeyLine(lines, portable::Tree::pathOf(node), true);
      return kSuccess;
    };
    return portable::deleteWith(s, compose);
  });
}

Status deleteTree(Key key, const char* subKey) {
  return portable::guarded([&]() -> Status {
    if (key == nullptr) {
      return kInvalidHandle;
    }
    Store& s = portable::theStore();
    const auto compose = [&](std::string* lines) -> Status {
      Node* node = nullptr;
      std::uint8_t unused = 0;
      const Status st = portable::locate(s, key, subKey, &node, &unused);
      if (st != kSuccess) {
        return st;
      }
      const std::string path = portable::Tree::pathOf(node);
      if (subKey != nullptr) {
        // The key goes too: refused up front for a root, rather than emptied.
        if (portable::isFixedKey(node)) {
          return kAccessDenied;
        }
        portable::appendKeyLine(lines, path, true);
        return kSuccess;
      }
      for (const auto& child : node->children) {
        portable::appendKeyLine(lines, path + "\\" + child->name, true);
      }
      if (node->valueCount() != 0) {
        portable::appendKeyLine(lines, path, false);
        for (std::uint32_t i = 0; i < node->valueCount(); ++i) {
          portable::appendValueRemoval(lines, node->values->at(i).name);
        }
      }
      return kSuccess;
    };
    return portable::deleteWith(s, compose);
  });
}

Status deleteValue(Key key, const char* name) {
  return portable::guarded([&]() -> Status {
    const std::string_view valueName(name != nullptr ? name : "");
    Store& s = portable::theStore();
    const auto compose = [&](std::string* lines) -> Status {
      Node* node = nullptr;
      std::uint8_t rights = 0;
      const Status st = portable::resolve(s, key, &node, &rights);
      if (st != kSuccess) {
        return st;
      }
      if ((rights & portable::kMaySet) == 0) {
        return kAccessDenied;
      }
      portable::ValueRef v;
      if (!node->values || !node->values->find(valueName, &v)) {
        return kFileNotFound;
      }
      portable::appendKeyLine(lines, portable::Tree::pathOf(node), false);
      portable::appendValueRemoval(lines, v.name);
      return kSuccess;
    };
    return portable::deleteWith(s, compose);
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
      // As Windows: the type read as 0, and a size query's size too.
      if (type != nullptr) {
        *type = 0;
      }
      if (data == nullptr && size != nullptr) {
        *size = 0;
      }
      return kFileNotFound;
    }
    const std::uint32_t extra = s.growActive() ? s.grownBy(node, valueName) : 0;
    const Status copied = portable::copyValue(v, extra, type, data, size);
    if (copied == kSuccess && data == nullptr && size != nullptr && s.growActive()) {
      s.grow(node, valueName);  // test seam: the value grows after a size query
    }
    return copied;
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
