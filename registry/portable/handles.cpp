// The table of open keys (see handles.h).
#include "registry/portable/handles.h"

#include <algorithm>
#include <new>

namespace vdz::registry::portable {
namespace {

// Slots this thread closed, reused by its next opens, so that a steady
// open/close loop touches neither the shared free list nor another thread's
// lines. Spills half to the shared list when full. Trivial, so that every
// open and close reaches it without a guard; its owner below hands all back
// to the table they came from when the thread ends.
struct FreeCache {
  static constexpr std::uint32_t kCapacity = 32;
  std::uint32_t count;
  bool owned;                // the owner below is made, so the slots go back at exit
  HandleTable* table;  // whose slots they are
  std::uint32_t indices[kCapacity];
};

thread_local FreeCache freeCache = {};

struct FreeCacheOwner {
  ~FreeCacheOwner() {
    FreeCache& own = freeCache;
    if (own.table != nullptr) {
      own.table->release(own.indices, own.count);
    }
    own.count = 0;
  }
};

thread_local FreeCacheOwner freeCacheOwner;

}  // namespace

Key HandleTable::open(const HandleEntry& entry) {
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
  slot.node.store(entry.node, std::memory_order_relaxed);
  slot.store.store(entry.store, std::memory_order_relaxed);
  slot.rights.store(entry.rights, std::memory_order_relaxed);
  slot.view.store(entry.view, std::memory_order_relaxed);
  std::uint64_t generation = slot.tag.load(std::memory_order_relaxed) >> 1;
  // Roots are told apart by their low 32 bits alone: skip a generation
  // whose handle would look like one there.
  while (rootIndexOfValue(static_cast<std::uint32_t>(generation << kIndexBits | (index + 1))) >= 0) {
    generation = (generation + 1) & kGenerationMask;
  }
  slot.tag.store(generation << 1 | 1, std::memory_order_release);
  return reinterpret_cast<Key>(static_cast<std::uintptr_t>(generation << kIndexBits | (index + 1)));
}

bool HandleTable::close(Key key) {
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

void HandleTable::release(const std::uint32_t* indices, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) {
    push(indices[i]);
  }
}

void HandleTable::rebind(const Store* s, const std::function<Node*(Node*)>* map) {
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
      // Only s's keys: another store's tree is not walked here. Store and
      // node are read as read() reads them, the tag looked at again: a slot
      // closed and reopened on the other store meanwhile is that store's, and
      // a reopen after the look changes the node, so the swap then fails.
      const Store* owner = slot->store.load(std::memory_order_relaxed);
      Node* old = slot->node.load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (owner != s || slot->tag.load(std::memory_order_relaxed) != tag) {
        continue;
      }
      slot->node.compare_exchange_strong(old, (*map)(old));
    }
  }
}

bool HandleTable::ensureChunk(std::uint32_t index) {
  const unsigned k = chunkOf(index);
  std::atomic<Slot*>& cell = chunks_[k];
  Slot* chunk = cell.load(std::memory_order_acquire);
  if (chunk != nullptr) {
    return true;
  }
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
bool HandleTable::pop(std::uint32_t* index) {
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

void HandleTable::push(std::uint32_t index) {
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

bool HandleTable::takeCached(std::uint32_t* index) {
  FreeCache& own = freeCache;
  if (own.count == 0) {
    return false;
  }
  *index = own.indices[--own.count];
  return true;
}

// A process has one table (the registry context's): a thread's cache holds
// that table's slots, recorded at the thread's first close.
void HandleTable::cache(std::uint32_t index) {
  FreeCache& own = freeCache;
  if (!own.owned) {
    (void)&freeCacheOwner;  // made on first use: registers its destructor
    own.owned = true;
    own.table = this;
  }
  if (own.count == FreeCache::kCapacity) {
    const std::uint32_t spill = FreeCache::kCapacity / 2;
    release(own.indices, spill);  // the oldest half
    std::copy(own.indices + spill, own.indices + own.count, own.indices);
    own.count -= spill;
  }
  own.indices[own.count++] = index;
}

}  // namespace vdz::registry::portable
