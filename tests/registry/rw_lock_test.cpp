// The tree lock: readers never see a writer's half-done change, whether they
// keep their slot or come and go, and a writer is never starved by them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "registry/portable/rw_lock.h"

namespace vdz::registry::portable {

// Forces one path of the lock, which otherwise turns light on its own once
// read through often enough.
struct RwLockProbe {
  static void keepFenced(RwLock& lock) { lock.stayFenced_.store(true); }
  static bool makeLight(RwLock& lock) {
    if (!RwLock::registerBarrier()) {
      return false;
    }
    std::lock_guard<std::mutex> hold(lock.writers_);
    lock.light_.store(true);
    return true;
  }
  static bool light(const RwLock& lock) { return lock.light_.load(); }
  static const void* slotOf(RwLock& lock) { return &lock.mySlot(); }
};

}  // namespace vdz::registry::portable

namespace vdz::registry::testing {
namespace {

using portable::RwLock;

// Writes in two steps under the lock while steady readers and short-lived
// ones (their slots handed back and taken again) read both: no reader may
// see the steps apart.
void expectWholeWrites(RwLock& lock) {
  // Written only under the lock, in two steps a reader must never see apart.
  volatile long first = 0;
  volatile long second = 0;
  std::atomic<bool> stop{false};
  std::atomic<long> torn{0};
  std::atomic<long> reads{0};
  const auto read = [&] {
    lock.lock_shared();
    const long a = first;
    const long b = second;
    lock.unlock_shared();
    torn += a != b;
    ++reads;
  };
  std::vector<std::thread> steady;
  for (int t = 0; t < 3; ++t) {
    steady.emplace_back([&] {
      while (!stop.load()) {
        read();
      }
    });
  }
  std::thread churn([&] {
    while (!stop.load()) {
      std::thread([&] { read(); }).join();
    }
  });
  long writes = 0;
  for (; writes < 2000; ++writes) {
    lock.lock();
    first = first + 1;
    std::this_thread::yield();
    second = second + 1;
    lock.unlock();
  }
  stop = true;
  for (auto& t : steady) {
    t.join();
  }
  churn.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(first, writes);
  EXPECT_EQ(second, writes);
}

TEST(RwLockTest, ReadersSeeWholeWritesWhileThreadsComeAndGo) {
  RwLock lock;
  expectWholeWrites(lock);
}

// Each of the readers' two paths held for a whole run: fencing (before
// membarrier is registered, or where it is missing) and light (a compiler
// barrier, the writer making every thread pass a barrier).
TEST(RwLockTest, EachReadPathAloneKeepsWritesWhole) {
  enum class Path { kFenced, kLight };
  for (const Path path : {Path::kFenced, Path::kLight}) {
    SCOPED_TRACE(path == Path::kFenced ? "fenced" : "light");
    RwLock lock;
    if (path == Path::kFenced) {
      portable::RwLockProbe::keepFenced(lock);
    } else if (!portable::RwLockProbe::makeLight(lock)) {
      std::printf("membarrier(2) is missing here: the light path is not run\n");
      continue;
    }
    expectWholeWrites(lock);
    EXPECT_EQ(portable::RwLockProbe::light(lock), path == Path::kLight);
  }
}

// Threads that start reading at once each count in a slot of their own,
// fresh slots included (a slot counted by two threads loses counts, and a
// writer waits for it for ever).
TEST(RwLockTest, ThreadsStartingAtOnceNeverShareASlot) {
  constexpr int kRounds = 80;
  constexpr int kThreads = 8;
  RwLock lock;
  std::vector<const void*> slots(kRounds * kThreads);
  std::atomic<int> ready{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int round = 0; round < kRounds; ++round) {
    // Every earlier thread keeps its slot, so this round's threads take
    // fresh ones while the others scan.
    std::atomic<bool> go{false};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, index = round * kThreads + t] {
        while (!go.load()) {
        }
        lock.lock_shared();
        slots[index] = portable::RwLockProbe::slotOf(lock);
        lock.unlock_shared();
        ++ready;
        while (!done.load()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    }
    go = true;
    while (ready.load() < (round + 1) * kThreads) {
      std::this_thread::yield();
    }
  }
  done = true;
  for (auto& t : threads) {
    t.join();
  }
  std::vector<const void*> sorted = slots;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end())
      << "two live threads count in one slot";
}

// A thread that has read more locks than it keeps slots for still holds the
// one it has not let go: a writer of that lock waits for it.
TEST(RwLockTest, AHeldLockKeepsItsCountWhileTheThreadReadsManyOthers) {
  RwLock held;
  std::vector<RwLock> others(12);
  held.lock_shared();
  for (int round = 0; round < 3; ++round) {
    for (RwLock& other : others) {
      other.lock_shared();
      other.unlock_shared();
    }
  }
  std::atomic<bool> written{false};
  std::thread writer([&] {
    held.lock();
    written = true;
    held.unlock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(written.load()) << "the writer went in while a reader held the lock";
  held.unlock_shared();
  writer.join();
  EXPECT_TRUE(written.load());
}

}  // namespace
}  // namespace vdz::registry::testing
