// The tree's reader/writer lock (see rw_lock.h).
#include "registry/portable/rw_lock.h"

#include <chrono>
#include <thread>

namespace vdz::registry::portable {

std::size_t RwLock::mySlot() {
  static std::atomic<std::size_t> threads{0};
  thread_local std::size_t slot = threads.fetch_add(1, std::memory_order_relaxed) % kSlots;
  return slot;
}

// seq_cst throughout: a reader's count and a writer's flag are a Dekker pair
// (each stores, then loads the other's), so one always sees the other.
void RwLock::lock_shared() {
  Slot& mine = slots_[mySlot()];
  for (;;) {
    mine.readers.fetch_add(1);
    if (!writing_.load()) {
      return;
    }
    mine.readers.fetch_sub(1);
    std::lock_guard<std::mutex> wait(writers_);  // blocks until the writer is done
  }
}

void RwLock::unlock_shared() { slots_[mySlot()].readers.fetch_sub(1); }

void RwLock::lock() {
  writers_.lock();
  writing_.store(true);
  for (Slot& slot : slots_) {
    // Readers hold it for a lookup or a copy: spin a little, then sleep.
    for (unsigned spins = 0; slot.readers.load() != 0; ++spins) {
      if (spins < 100) {
        std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    }
  }
}

void RwLock::unlock() {
  writing_.store(false);
  writers_.unlock();
}

}  // namespace vdz::registry::portable
