// The table of open keys: a handle (a pointer-sized value like HKEY) to the
// key it names, the store that key is in, the view it was opened through and
// what it may do. Lock-free, never freed, so any value a caller passes can be
// checked without trusting it. Knows stores only by address: which store and
// view a handle gets is the registry context's rule (context.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "registry/portable/tree.h"
#include "registry/registry.h"

namespace vdz::registry::portable {

class Store;

// What an open handle may do, from the access it was opened with.
enum Rights : std::uint8_t {
  kMaySet = 1,
  kMayQuery = 2,
  kMayEnumerate = 4,
  kAllRights = kMaySet | kMayQuery | kMayEnumerate
};

// How a key was reached: as its store holds it, or through
// HKEY_CLASSES_ROOT with two stores (the user's classes merged over the
// machine's, at the key and below it).
enum class View : std::uint8_t { kOwn, kClasses };

// What a handle names.
struct HandleEntry {
  Node* node = nullptr;  // null once its key is gone
  Store* store = nullptr;
  std::uint8_t rights = 0;
  View view = View::kOwn;
};

// Handles are slots of a table that is never freed, so any pointer-sized
// value can be checked without trusting it: index in the low 24 bits, the
// slot's generation above (a closed handle no longer matches). The table
// grows in chunks that double (64 slots, then 128, ...), so a process that
// opens a few keys touches a page of it, not a megabyte. Constant-initialized
// and trivially destroyed: no guard on the way to it, and usable by threads
// that outlive the statics.
class HandleTable {
 public:
  constexpr HandleTable() = default;

  // A new handle; null when the table is full or memory short. The caller
  // holds the tree lock of entry.store (shared), so the node stays valid
  // while published.
  Key open(const HandleEntry& entry);
  // False when key names no open handle.
  bool close(Key key);
  // What an open handle names; false when key names none (*out may then be
  // written). The caller holds the tree lock of the entry's store (shared)
  // to use its node.
  bool read(Key key, HandleEntry* out) const;
  // The key, rights and view of an open handle, as a call answers it:
  // kInvalidHandle when key names no open handle, kKeyDeleted when its key
  // is gone. The caller holds the tree lock of the handle's store (shared);
  // the store is not read again, since a slot keeps its store while open.
  Status lookup(Key key, Node** node, std::uint8_t* rights, View* view) const;
  // The store of an open handle's key, null for no handle; no lock needed.
  Store* storeOf(Key key) const;
  // Under the exclusive tree lock of s: every open handle on s's keys
  // re-pointed by map; a null map (a store switched to another file) closes
  // every handle, as the stores behind the roots may have changed with it.
  void rebind(const Store* s, const std::function<Node*(Node*)>* map);
  // Hands back what a finished thread kept.
  void release(const std::uint32_t* indices, std::uint32_t count);

 private:
  static constexpr unsigned kIndexBits = 24;
  static constexpr unsigned kFirstChunkBits = 6;
  static constexpr std::size_t kChunks = kIndexBits - kFirstChunkBits + 1;
  static constexpr unsigned kGenerationBits = sizeof(std::uintptr_t) * 8 - kIndexBits - 1;
  static constexpr std::uint64_t kGenerationMask = (std::uint64_t{1} << kGenerationBits) - 1;

  // A line each: threads reuse their own slots (see the free cache in
  // handles.cpp) without sharing a cache line. The store and view are the
  // slot's own, read and checked like its node (see read).
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> tag{0};  // generation << 1 | open
    std::atomic<Node*> node{nullptr};   // null once its key is gone
    std::atomic<Store*> store{nullptr};
    std::atomic<std::uint8_t> rights{0};
    std::atomic<View> view{View::kOwn};
    std::atomic<std::uint32_t> nextFree{0};
  };

  // Chunk k holds 64 << k slots from index 64 * (2^k - 1) on.
  static unsigned chunkOf(std::uint32_t index) {
    return 31 - static_cast<unsigned>(__builtin_clz((index >> kFirstChunkBits) + 1));
  }
  static std::uint32_t chunkStart(unsigned chunk) { return ((std::uint32_t{1} << chunk) - 1) << kFirstChunkBits; }

  Slot* find(Key key, std::uint32_t* indexOut, std::uint64_t* tagOut) const;
  Slot* at(std::uint32_t index) const {
    const unsigned k = chunkOf(index);
    Slot* chunk = chunks_[k].load(std::memory_order_acquire);
    return chunk != nullptr ? chunk + (index - chunkStart(k)) : nullptr;
  }
  bool ensureChunk(std::uint32_t index);
  bool pop(std::uint32_t* index);
  void push(std::uint32_t index);
  bool takeCached(std::uint32_t* index);
  void cache(std::uint32_t index);

  std::atomic<Slot*> chunks_[kChunks] = {};
  std::atomic<std::uint32_t> used_{0};
  alignas(64) std::atomic<std::uint64_t> freeHead_{0};
};

// Every call reads its handle's slot twice (for its store, then under that
// store's lock for its key): these stay inline.

// The open slot a handle names, or null.
inline HandleTable::Slot* HandleTable::find(Key key, std::uint32_t* indexOut, std::uint64_t* tagOut) const {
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
  *indexOut = index;
  *tagOut = tag;
  return slot;
}

// The tag is read again after the slot's fields: between the first look and
// the reads, another thread may close the handle and open another key in its
// slot, and the reads must then not answer with that key, its store or its
// view. The release fence in open pairs with the acquire fence here, so
// fields stored by a later open come with its close's tag.
inline bool HandleTable::read(Key key, HandleEntry* out) const {
  std::uint32_t index = 0;
  std::uint64_t tag = 0;
  const Slot* slot = find(key, &index, &tag);
  if (slot == nullptr) {
    return false;
  }
  out->node = slot->node.load(std::memory_order_relaxed);
  out->store = slot->store.load(std::memory_order_relaxed);
  out->rights = slot->rights.load(std::memory_order_relaxed);
  out->view = slot->view.load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  return slot->tag.load(std::memory_order_relaxed) == tag;
}

inline Status HandleTable::lookup(Key key, Node** node, std::uint8_t* rights, View* view) const {
  std::uint32_t index = 0;
  std::uint64_t tag = 0;
  const Slot* slot = find(key, &index, &tag);
  if (slot == nullptr) {
    return kInvalidHandle;
  }
  Node* n = slot->node.load(std::memory_order_relaxed);
  *rights = slot->rights.load(std::memory_order_relaxed);
  *view = slot->view.load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  if (slot->tag.load(std::memory_order_relaxed) != tag) {
    return kInvalidHandle;
  }
  // The caller holds the tree lock of the handle's store (shared): a tree is
  // freed only after it was replaced under the exclusive lock and every open
  // handle on it re-pointed, so the node stays valid here even if the
  // handle is closed right after.
  if (n == nullptr || n->deleted) {
    return kKeyDeleted;
  }
  *node = n;
  return kSuccess;
}

// The store is read without looking at the tag again: a slot's store is
// some store that is never freed, and a call that read the store of a slot
// reused meanwhile finds the handle closed when it reads the key under that
// store's lock (lookup).
inline Store* HandleTable::storeOf(Key key) const {
  std::uint32_t index = 0;
  std::uint64_t tag = 0;
  const Slot* slot = find(key, &index, &tag);
  return slot != nullptr ? slot->store.load(std::memory_order_relaxed) : nullptr;
}

}  // namespace vdz::registry::portable
