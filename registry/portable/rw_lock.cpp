// The tree's reader/writer lock (see rw_lock.h).
#include "registry/portable/rw_lock.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

namespace vdz::registry::portable {

// One thread's count for one lock. Only its owner writes `readers`.
struct alignas(64) RwLock::Slot {
  std::atomic<const RwLock*> lock{nullptr};
  std::atomic<std::uint32_t> readers{0};
  std::atomic<bool> taken{false};
};

// In a process of many threads (a JVM) registering waits for an RCU grace
// period, several milliseconds, so no lock asks for it before a thread has
// read through it kReadsBeforeRegistering times: a process that reads a
// little (a JVM's first answer, a reg query) fences instead.
bool RwLock::registerBarrier() {
  static const bool registered =
      ::syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
  return registered;
}

namespace {

constexpr std::uint32_t kReadsBeforeRegistering = 4096;

// Slots of every thread, in chunks made on demand and never freed, so a
// writer may scan them while threads come and go.
class SlotPool {
 public:
  static constexpr std::size_t kChunkSize = 64;
  static constexpr std::size_t kChunks = 1024;

  // A slot is a thread's once it wins the slot's `taken`, fresh ones too: a
  // fresh slot is in the scanned range from the moment its index is counted,
  // so another thread's scan may win it first (two threads counting in one
  // slot lose counts, and a writer then waits for ever).
  RwLock::Slot* take(const RwLock* lock) {
    for (;;) {
      RwLock::Slot* slot = freeSlot();
      if (slot == nullptr) {
        slot = freshSlot();
      }
      bool expected = false;
      if (!slot->taken.load(std::memory_order_relaxed) &&
          slot->taken.compare_exchange_strong(expected, true)) {
        slot->lock.store(lock);
        return slot;
      }
    }
  }

  std::size_t used() const {
    const std::size_t n = used_.load(std::memory_order_acquire);
    return n < kChunkSize * kChunks ? n : kChunkSize * kChunks;
  }
  // Null while its chunk is being made (its slot then counts nothing yet).
  RwLock::Slot* at(std::size_t index) const {
    RwLock::Slot* chunk = chunks_[index / kChunkSize].load(std::memory_order_acquire);
    return chunk != nullptr ? chunk + index % kChunkSize : nullptr;
  }

 private:
  // One handed back by the thread that had it, or null.
  RwLock::Slot* freeSlot() {
    const std::size_t used = used_.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < used; ++i) {
      RwLock::Slot* slot = at(i);
      if (slot != nullptr && !slot->taken.load(std::memory_order_relaxed)) {
        return slot;
      }
    }
    return nullptr;
  }

  // One never used, its chunk made if need be.
  RwLock::Slot* freshSlot() {
    const std::size_t index = used_.fetch_add(1);
    if (index >= kChunkSize * kChunks) {
      std::abort();  // 65,536 threads reading at once
    }
    std::atomic<RwLock::Slot*>& cell = chunks_[index / kChunkSize];
    RwLock::Slot* chunk = cell.load(std::memory_order_acquire);
    if (chunk == nullptr) {
      RwLock::Slot* fresh = new RwLock::Slot[kChunkSize];
      if (cell.compare_exchange_strong(chunk, fresh)) {
        chunk = fresh;
      } else {
        delete[] fresh;
      }
    }
    return chunk + index % kChunkSize;
  }

  std::atomic<RwLock::Slot*> chunks_[kChunks] = {};
  std::atomic<std::size_t> used_{0};
};

SlotPool& pool() {
  static SlotPool* made = new SlotPool();  // never destroyed: threads outlive statics
  return *made;
}

// This thread's slots, by lock (the user's and the machine's stores, and a
// tree's own lock for keys still in its image); handed back when the thread
// ends.
struct ThreadSlots {
  static constexpr std::size_t kMax = 6;
  RwLock::Slot* slots[kMax] = {};
  std::size_t count = 0;
  ~ThreadSlots();
};

thread_local ThreadSlots threadSlots;
// The same slots by lock in one trivial thread-local, which needs no guard
// on the way and one address lookup: what every lock_shared and
// unlock_shared reads.
struct CachedSlots {
  const RwLock* locks[ThreadSlots::kMax];
  RwLock::Slot* slots[ThreadSlots::kMax];
  std::uint32_t fencedReads;  // reads this thread took through locks not yet light
};
thread_local CachedSlots cached = {};

void mirror(const ThreadSlots& own) {
  CachedSlots& c = cached;
  for (std::size_t i = 0; i < ThreadSlots::kMax; ++i) {
    c.locks[i] = i < own.count ? own.slots[i]->lock.load(std::memory_order_relaxed) : nullptr;
    c.slots[i] = i < own.count ? own.slots[i] : nullptr;
  }
}

ThreadSlots::~ThreadSlots() {
  for (std::size_t i = 0; i < count; ++i) {
    slots[i]->lock.store(nullptr);
    slots[i]->taken.store(false, std::memory_order_release);
  }
  count = 0;
  mirror(*this);
}

}  // namespace

RwLock::Slot& RwLock::mySlot() {
  // The search alone, so that it needs no stack frame; the first use of a
  // lock by a thread goes out of line.
  const CachedSlots& c = cached;
  for (std::size_t i = 0; i < ThreadSlots::kMax; ++i) {
    if (c.locks[i] == this) {
      return *c.slots[i];
    }
  }
  return takeSlot();
}

[[gnu::noinline]] RwLock::Slot& RwLock::takeSlot() {
  ThreadSlots& own = threadSlots;
  Slot* slot = pool().take(this);
  if (own.count == ThreadSlots::kMax) {
    // More locks than kept: the oldest slot this thread holds no count in
    // goes back (one it holds stays, or its count would be lost).
    std::size_t drop = 0;
    while (drop < own.count && own.slots[drop]->readers.load(std::memory_order_relaxed) != 0) {
      ++drop;
    }
    if (drop == own.count) {
      std::abort();  // more locks held at once than a call ever takes
    }
    own.slots[drop]->lock.store(nullptr);
    own.slots[drop]->taken.store(false, std::memory_order_release);
    for (std::size_t i = drop + 1; i < own.count; ++i) {
      own.slots[i - 1] = own.slots[i];
    }
    --own.count;
  }
  own.slots[own.count++] = slot;
  mirror(own);
  return *slot;
}

// Counts a read taken with a fence; from the thread's
// kReadsBeforeRegistering-th on, the lock is made light.
[[gnu::noinline]] void RwLock::countFencedRead() {
  CachedSlots& c = cached;
  if (c.fencedReads < kReadsBeforeRegistering) {
    ++c.fencedReads;
    return;
  }
  if (!stayFenced_.load(std::memory_order_relaxed) && registerBarrier()) {
    // Under the writers' mutex: a writer sees the change whole, before or after.
    std::lock_guard<std::mutex> hold(writers_);
    light_.store(true, std::memory_order_relaxed);
  }
}

void RwLock::lock_shared() {
  // Light (set only under the writers' mutex, once membarrier is registered):
  // every writer since makes all threads pass a barrier, so a compiler
  // barrier is enough here; until then readers fence.
  const bool light = light_.load(std::memory_order_relaxed);
  if (!light) {
    countFencedRead();
  }
  Slot& mine = mySlot();
  mine.readers.store(mine.readers.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  // Count, then look at the flag: a writer's membarrier (or this fence)
  // orders the two for the writer, who raised the flag, then reads counts.
  if (light) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
  } else {
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
  if (writing_.load(std::memory_order_acquire)) {
    waitForWriter(mine);
  }
}

// Steps back out of the writer's way until it is done, then counts again.
[[gnu::noinline]] void RwLock::waitForWriter(Slot& mine) {
  do {
    mine.readers.store(mine.readers.load(std::memory_order_relaxed) - 1, std::memory_order_release);
    {
      std::lock_guard<std::mutex> wait(writers_);  // blocks until the writer is done
    }
    mine.readers.store(mine.readers.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
  } while (writing_.load(std::memory_order_acquire));
}

void RwLock::unlock_shared() {
  Slot& mine = mySlot();
  mine.readers.store(mine.readers.load(std::memory_order_relaxed) - 1, std::memory_order_release);
}

void RwLock::lock() {
  writers_.lock();
  writing_.store(true, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (light_.load(std::memory_order_relaxed)) {
    // Every running thread passes a full barrier: a reader's count stored
    // before it is seen below, and a reader's look at the flag after it sees it.
    // Registered, it fails only on bad arguments; without it readers would race.
    if (::syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0) {
      std::abort();
    }
  }
  SlotPool& slots = pool();
  const std::size_t used = slots.used();
  for (std::size_t i = 0; i < used; ++i) {
    const Slot* slot = slots.at(i);
    // Acquire: a slot handed back (its thread ended, or it went to another
    // lock) was let go after its last count went down, and what that reader
    // read must come before what this writer writes.
    if (slot == nullptr || slot->lock.load(std::memory_order_acquire) != this) {
      continue;
    }
    // Readers hold it for a lookup or a copy: spin a little, then sleep.
    for (unsigned spins = 0; slot->readers.load(std::memory_order_acquire) != 0; ++spins) {
      if (spins < 100) {
        std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    }
  }
}

void RwLock::unlock() {
  writing_.store(false, std::memory_order_release);
  writers_.unlock();
}

}  // namespace vdz::registry::portable
