// A reader/writer lock for the tree, cheap for readers on many cores.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace vdz::registry::portable {

// Readers write only a counter of their own thread's (a line each, threads
// spread over them), so reads on several cores do not bounce a shared line.
// A writer raises a flag, which keeps new readers out (writers are never
// starved), and waits for every counter to drain. Not recursive: a thread
// holding it shared must not take it again.
class RwLock {
 public:
  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;
  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  static constexpr std::size_t kSlots = 32;
  // 128: the adjacent-line prefetcher pairs 64-byte lines.
  struct alignas(128) Slot {
    std::atomic<std::uint32_t> readers{0};
  };
  static std::size_t mySlot();

  Slot slots_[kSlots];
  alignas(128) std::atomic<bool> writing_{false};
  std::mutex writers_;  // held by the writer; readers kept out queue on it
};

}  // namespace vdz::registry::portable
