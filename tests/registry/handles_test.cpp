// Handles stay exact when many threads open and close at once: slots kept
// per thread, spilled to and taken from the shared list, handed back when a
// thread ends, closed on another thread than the one that opened them.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store_fixture.h"

namespace vdz::registry::testing {
namespace {

class HandlesTest : public StoreTest {};

std::string keyName(int k) { return "Software\\K" + std::to_string(k); }

TEST_F(HandlesTest, ManyThreadsOpeningAndClosingKeepEveryHandleExact) {
  constexpr int kKeys = 5;
  std::string text = "REGEDIT4\n\n";
  for (int k = 0; k < kKeys; ++k) {
    text += "[HKEY_CURRENT_USER\\" + keyName(k) + "]\n\"id\"=dword:0000000" + std::to_string(k) + "\n\n";
  }
  install(text);

  constexpr int kThreads = 4;
  constexpr int kRounds = 3;
  constexpr int kSteps = 4000;
  constexpr std::size_t kHeld = 45;  // more than a thread keeps to itself
  std::atomic<int> failures{0};
  std::mutex mutex;
  std::set<Key> liveEverywhere;  // open handles of all threads at once
  std::vector<std::pair<Key, int>> leftOpenKeys;  // closed by the main thread later

  const auto idOf = [](Key key) -> std::int64_t {
    std::uint32_t id = 0;
    std::uint32_t size = sizeof id;
    const Status st = queryValue(key, "id", nullptr, reinterpret_cast<std::uint8_t*>(&id), &size);
    return st == kSuccess ? static_cast<std::int64_t>(id) : -static_cast<std::int64_t>(st);
  };

  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::vector<std::pair<Key, int>> held;
        std::vector<Key> closed;
        unsigned seed = static_cast<unsigned>(t * 7919 + round * 104729 + 1);
        for (int step = 0; step < kSteps; ++step) {
          seed = seed * 1103515245u + 12345u;
          const bool grow = held.size() < kHeld && ((seed >> 16) % 3 != 0 || held.empty());
          if (grow) {
            const int k = static_cast<int>((seed >> 8) % kKeys);
            Key key = nullptr;
            if (openKey(hkcu(), keyName(k).c_str(), kKeyRead, &key) != kSuccess || key == nullptr) {
              ++failures;
              continue;
            }
            held.emplace_back(key, k);
          } else {
            const std::size_t at = (seed >> 4) % held.size();
            const auto [key, k] = held[at];
            held[at] = held.back();
            held.pop_back();
            if (idOf(key) != k || closeKey(key) != kSuccess) {
              ++failures;
            }
            closed.push_back(key);
          }
          // Every held handle names its own key; recently closed ones are dead.
          if (step % 64 == 0) {
            for (const auto& [key, k] : held) {
              if (idOf(key) != k) {
                ++failures;
              }
            }
            for (Key key : closed) {
              if (idOf(key) != -kInvalidHandle || closeKey(key) != kInvalidHandle) {
                ++failures;
              }
            }
            closed.clear();
          }
        }
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& [key, k] : held) {
          if (!liveEverywhere.insert(key).second) {
            ++failures;  // two open handles alike
          }
          leftOpenKeys.emplace_back(key, k);
        }
      });
    }
    for (auto& thread : threads) {
      thread.join();
    }
    // Handles outlive the thread that opened them and close from another.
    for (std::size_t i = 0; i < leftOpenKeys.size(); i += 2) {
      const auto [key, k] = leftOpenKeys[i];
      EXPECT_EQ(idOf(key), k);
      EXPECT_EQ(closeKey(key), kSuccess);
      EXPECT_EQ(closeKey(key), kInvalidHandle);
      EXPECT_EQ(idOf(key), -kInvalidHandle);
      liveEverywhere.erase(key);
    }
    std::vector<std::pair<Key, int>> kept;
    for (std::size_t i = 1; i < leftOpenKeys.size(); i += 2) {
      kept.push_back(leftOpenKeys[i]);
    }
    leftOpenKeys.swap(kept);
  }
  EXPECT_EQ(failures.load(), 0);
  for (const auto& [key, k] : leftOpenKeys) {
    EXPECT_EQ(idOf(key), k);
    EXPECT_EQ(closeKey(key), kSuccess);
  }
  // A switch of store closes whatever is open; the slots serve again.
  Key last = open(hkcu(), keyName(1).c_str());
  portable::useStore(path_);
  EXPECT_EQ(idOf(last), -kInvalidHandle);
  Key fresh = open(hkcu(), keyName(2).c_str());
  EXPECT_EQ(idOf(fresh), 2);
  EXPECT_EQ(closeKey(fresh), kSuccess);
}

// A thread's closed slots go back when it ends: threads that come and go
// reuse them instead of growing the table.
TEST_F(HandlesTest, SlotsKeptByAThreadGoBackWhenItEnds) {
  install("REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\K0]\n\n");
  std::uintptr_t highest = 0;
  for (int round = 0; round < 200; ++round) {
    std::thread([&] {
      std::vector<Key> keys;
      for (int i = 0; i < 40; ++i) {  // more than a thread keeps
        keys.push_back(open(hkcu(), "Software\\K0"));
      }
      for (Key key : keys) {
        highest = std::max(highest, reinterpret_cast<std::uintptr_t>(key) & 0xFFFFFF);
        EXPECT_EQ(closeKey(key), kSuccess);
      }
    }).join();
  }
  EXPECT_LT(highest, 1000u) << "slots of ended threads were not reused";
}

// Tens of thousands open at once fill the table's growing chunks; every
// handle stays its own key's, across a reload that re-points them all, and
// a switch of store closes every one of them.
TEST_F(HandlesTest, TensOfThousandsOpenAtOnceEachKeepTheirKey) {
  install("REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\K0]\n\"id\"=dword:00000000\n\n"
          "[HKEY_CURRENT_USER\\Software\\K1]\n\"id\"=dword:00000001\n\n");
  const auto idOf = [](Key key) -> std::int64_t {
    std::uint32_t id = 0;
    std::uint32_t size = sizeof id;
    const Status st = queryValue(key, "id", nullptr, reinterpret_cast<std::uint8_t*>(&id), &size);
    return st == kSuccess ? static_cast<std::int64_t>(id) : -static_cast<std::int64_t>(st);
  };
  constexpr int kOpen = 40000;  // past the first nine chunks
  std::vector<Key> keys;
  std::set<Key> distinct;
  for (int i = 0; i < kOpen; ++i) {
    keys.push_back(open(hkcu(), keyName(i % 2).c_str()));
    distinct.insert(keys.back());
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kOpen));
  // A hand edit, seen on the next call: the whole tree is read again.
  writeFile(path_,
            "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\K0]\n\"id\"=dword:0000000a\n\n"
            "[HKEY_CURRENT_USER\\Software\\K1]\n\"id\"=dword:0000000b\n\n");
  sleep(1);
  int wrong = 0;
  for (int i = 0; i < kOpen; ++i) {
    wrong += idOf(keys[static_cast<std::size_t>(i)]) != 10 + i % 2;
  }
  EXPECT_EQ(wrong, 0);
  portable::useStore(path_);
  int stillOpen = 0;
  for (Key key : keys) {
    stillOpen += idOf(key) != -kInvalidHandle;
  }
  EXPECT_EQ(stillOpen, 0);
}

// A handle closed while other threads call through it, its slot at once
// given to another key: each call answers the closed handle's key or
// ERROR_INVALID_HANDLE, never the other key, and nothing crashes.
TEST_F(HandlesTest, AHandleClosedAndItsSlotReusedWhileOthersCallThroughIt) {
  install("REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\K0]\n\"id\"=dword:00000000\n\n"
          "[HKEY_CURRENT_USER\\Software\\K1]\n\"id\"=dword:00000001\n\"more\"=\"\"\n\n");
  callThroughReusedSlots({hkcu(), "Software\\K0"}, {hkcu(), "Software\\K1"});
}

}  // namespace
}  // namespace vdz::registry::testing
