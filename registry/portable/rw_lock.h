// A reader/writer lock for the tree whose readers write nothing shared and
// take no atomic read-modify-write or fence.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace vdz::registry::portable {

// Each thread reading a lock counts in a slot of its own (a line each, from a
// process-wide pool never freed), with plain stores. A writer raises a flag,
// which keeps new readers out (writers are never starved), makes every thread
// of the process pass a memory barrier (membarrier(2); readers then need only
// a compiler barrier between their count and their look at the flag), and
// waits for every slot of this lock to drain. Where membarrier is missing,
// and until the lock has been read through thousands of times (registering
// membarrier costs a process of many threads milliseconds), readers fence
// instead. Not recursive: a thread holding it shared must not
// take it again.
//
// Every ordering of data a reader and a writer rely on comes from an acquire
// that reads a release (the slot's count going down, the flag going down, the
// writers' mutex); the fences and membarrier only make sure that of a reader
// counting and a writer raising the flag at once, one sees the other. So
// ThreadSanitizer, which sees neither fences nor membarrier, needs no mode of
// its own: were that store-load order ever lost, its run would hold a read
// and a write with no edge between them, and be reported.
class RwLock {
 public:
  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;
  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

  struct Slot;

 private:
  friend struct RwLockProbe;  // tests: forces the fenced or the light path

  // Registers the process for membarrier(2) on first use; whether it worked.
  static bool registerBarrier();
  Slot& mySlot();
  Slot& takeSlot();
  void waitForWriter(Slot& mine);
  void countFencedRead();

  alignas(64) std::atomic<bool> writing_{false};
  std::atomic<bool> light_{false};  // readers need no fence (see lock_shared)
  std::atomic<bool> stayFenced_{false};  // never made light (a test's probe sets it)
  std::mutex writers_;  // held by the writer; readers kept out queue on it
};

}  // namespace vdz::registry::portable
