// The table of open keys (see handles.h).
#include "registry/portable/handles.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <new>

#include "registry/portable/layout.h"
#include "registry/portable/store_file.h"

namespace vdz::registry::portable {
namespace {

void hookIntoStores();

// Handles are slots of a table that is never freed, so any pointer-sized
// value can be checked without trusting it: index in the low 24 bits, the
// slot's generation above (a closed handle no longer matches). The table
// grows in chunks that double (64 slots, then 128, ...), so a process that
// opens a few keys touches a page of it, not a megabyte.
class HandleTable {
 public:
  constexpr HandleTable() = default;
  static constexpr unsigned kIndexBits = 24;
  static constexpr unsigned kFirstChunkBits = 6;
  static constexpr std::size_t kChunks = kIndexBits - kFirstChunkBits + 1;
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
    // After the close that freed the slot, before its new key: a caller
    // still holding the old handle who reads the new key sees the close
    // when it looks at the tag again (see read).
    std::atomic_thread_fence(std::memory_order_release);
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

  // The key and rights of an open handle; false when key names none. The
  // tag is read again after them: between the first look and the reads,
  // another thread may close the handle and open another key in its slot,
  // and the reads must then not answer with that key. The release fence in
  // open pairs with the acquire fence here, so a node or rights stored by a
  // later open come with its close's tag.
  bool read(Key key, Node** node, std::uint8_t* rights) const {
    std::uint32_t index = 0;
    std::uint64_t tag = 0;
    const Slot* slot = find(key, &index, &tag);
    if (slot == nullptr) {
      return false;
    }
    *node = slot->node.load(std::memory_order_relaxed);
    *rights = slot->rights.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    return slot->tag.load(std::memory_order_relaxed) == tag;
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
  // Chunk k holds 64 << k slots from index 64 * (2^k - 1) on.
  static unsigned chunkOf(std::uint32_t index) {
    return 31 - static_cast<unsigned>(__builtin_clz((index >> kFirstChunkBits) + 1));
  }
  static std::uint32_t chunkStart(unsigned chunk) {
    return ((std::uint32_t{1} << chunk) - 1) << kFirstChunkBits;
  }

  Slot* at(std::uint32_t index) const {
    const unsigned k = chunkOf(index);
    Slot* chunk = chunks_[k].load(std::memory_order_acquire);
    return chunk != nullptr ? chunk + (index - chunkStart(k)) : nullptr;
  }

  bool ensureChunk(std::uint32_t index) {
    const unsigned k = chunkOf(index);
    std::atomic<Slot*>& cell = chunks_[k];
    Slot* chunk = cell.load(std::memory_order_acquire);
    if (chunk != nullptr) {
      return true;
    }
    hookIntoStores();  // before any slot of the table is handed out
    Slot* fresh = new (std::nothrow) Slot[std::size_t{1} << (k + kFirstChunkBits)];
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
// lines. Spills half to the shared list when full. Trivial, so that every
// open and close reaches it without a guard; its owner below hands all back
// when the thread ends.
struct FreeCache {
  static constexpr std::uint32_t kCapacity = 32;
  std::uint32_t count;
  bool owned;  // the owner below is made, so the slots go back at exit
  std::uint32_t indices[kCapacity];
};

thread_local FreeCache freeCache = {};

struct FreeCacheOwner {
  ~FreeCacheOwner();
};

thread_local FreeCacheOwner freeCacheOwner;

void rebindAll(const std::function<Node*(Node*)>* map);

// Constant-initialized and trivially destroyed: no guard on the way to it,
// and usable by threads that outlive the statics.
HandleTable table;

HandleTable& handles() { return table; }

// The store re-points open handles whenever it replaces the tree: told so
// before the first handle is handed out.
void hookIntoStores() {
  static const bool hooked = [] {
    userStore().setRebindHandles(&rebindAll);
    machineStore().setRebindHandles(&rebindAll);
    return true;
  }();
  (void)hooked;
}

void rebindAll(const std::function<Node*(Node*)>* map) { handles().rebind(map); }

FreeCacheOwner::~FreeCacheOwner() {
  FreeCache& own = freeCache;
  handles().release(own.indices, own.count);
  own.count = 0;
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
  if (!own.owned) {
    (void)&freeCacheOwner;  // made on first use: registers its destructor
    own.owned = true;
  }
  if (own.count == FreeCache::kCapacity) {
    const std::uint32_t spill = FreeCache::kCapacity / 2;
    release(own.indices, spill);  // the oldest half
    std::copy(own.indices + spill, own.indices + own.count, own.indices);
    own.count -= spill;
  }
  own.indices[own.count++] = index;
}

}  // namespace

Key openHandle(Node* node, std::uint8_t rights) { return handles().open(node, rights); }

bool closeHandle(Key key) { return handles().close(key); }

std::uint8_t handleRights(Key key) {
  Node* node = nullptr;
  std::uint8_t rights = 0;
  return handles().read(key, &node, &rights) ? rights : 0;
}

Status findHandle(Key key, Node** node, std::uint8_t* rights) {
  Node* n = nullptr;
  std::uint8_t r = 0;
  if (!handles().read(key, &n, &r)) {
    return kInvalidHandle;
  }
  // The caller holds the tree lock (shared): a tree is freed only after it
  // was replaced under the exclusive lock and every open handle re-pointed,
  // so n stays valid here even if the handle is closed right after.
  if (n == nullptr || n->deleted) {
    return kKeyDeleted;
  }
  *node = n;
  *rights = r;
  return kSuccess;
}

}  // namespace vdz::registry::portable
