// A private store file per test, and small helpers over the registry calls.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "registry/portable/services.h"
#include "registry/registry.h"

namespace vdz::registry::testing {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string fixture(const std::string& name) { return std::string(VDZ_FIXTURES_DIR) + "/" + name; }

inline Key hkcu() { return rootKey(static_cast<std::int32_t>(kCurrentUser)); }
inline Key hklm() { return rootKey(static_cast<std::int32_t>(kLocalMachine)); }

inline std::vector<std::uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// Runs f in a child process; its exit status is the number of failures.
template <class F>
pid_t spawn(F&& f) {
  const pid_t pid = fork();
  if (pid == 0) {
    int failures = 0;
    try {
      failures = f();
    } catch (...) {
      failures = 100;
    }
    _exit(failures > 100 ? 100 : failures);
  }
  return pid;
}

inline int waitExit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline constexpr uid_t kNobody = 65534;

// Runs f in a child process as uid and gid 65534, with no other groups: its
// exit code (99: the switch failed; 100: it did not exit).
inline int asNobody(const std::function<int()>& f) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
      _exit(99);
    }
    _exit(f());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vdz-registry-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/registry.reg";
    portable::useStore(path_);
    portable::testing::setCompactionThreshold(64 * 1024);
    portable::testing::setLoadChunkBytes(4u << 20);
  }

  void TearDown() override {
    portable::useStore(dir_ + "/unused.reg");
    if (!HasFailure()) {
      std::string command = "rm -rf '" + dir_ + "'";
      EXPECT_EQ(std::system(command.c_str()), 0);
    } else {
      std::cerr << "store kept for a look: " << path_ << "\n";
    }
  }

  // Replaces the store file and makes this process read it afresh.
  void install(const std::string& bytes) {
    writeFile(path_, bytes);
    portable::useStore(path_);
  }

  static Key open(Key parent, const char* sub, std::uint32_t access = kKeyRead) {
    Key key = nullptr;
    const Status status = openKey(parent, sub, access, &key);
    EXPECT_EQ(status, kSuccess) << "opening " << (sub ? sub : "(null)");
    return key;
  }

  // Sets a value through a fresh write handle to root\sub.
  static Status set(Key root, const char* sub, const char* name, std::uint32_t type,
                    const std::vector<std::uint8_t>& data) {
    Key key = nullptr;
    Status status = openKey(root, sub, kKeySetValue, &key);
    if (status != kSuccess) {
      return status;
    }
    status = setValue(key, name, type, data.data(), static_cast<std::uint32_t>(data.size()));
    closeKey(key);
    return status;
  }

  struct Read {
    Status status = kFileNotFound;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
  };

  // Size query then data query, through a fresh read handle.
  static Read get(Key root, const char* sub, const char* name) {
    Read r;
    Key key = nullptr;
    r.status = openKey(root, sub, kKeyRead, &key);
    if (r.status != kSuccess) {
      return r;
    }
    std::uint32_t size = 0;
    r.status = queryValue(key, name, &r.type, nullptr, &size);
    if (r.status == kSuccess) {
      r.data.resize(size);
      r.status = queryValue(key, name, &r.type, r.data.data(), &size);
      r.data.resize(size);
    }
    closeKey(key);
    return r;
  }

  static std::string text(const Read& r) { return std::string(r.data.begin(), r.data.end()); }

  std::string dir_;
  std::string path_;
};

// A key a handle is opened on: its root and path.
struct KeyAt {
  Key root;
  const char* path;
};

// Threads call through a handle on `first` (its "id" 0, one value) while
// this thread closes it and opens `next` (another "id", two values), which
// takes the closed handle's slot: every call answers the first key or
// ERROR_INVALID_HANDLE, never the next key, its store or its view.
inline void callThroughReusedSlots(KeyAt first, KeyAt next, int rounds = 4000) {
  const auto open = [](KeyAt at) {
    Key key = nullptr;
    EXPECT_EQ(openKey(at.root, at.path, kKeyRead, &key), kSuccess) << at.path;
    return key;
  };
  std::atomic<Key> shared{nullptr};
  std::atomic<bool> stop{false};
  std::atomic<long> wrong{0};
  std::atomic<long> answered{0};
  std::atomic<long> invalid{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&] {
      while (!stop.load()) {
        const Key key = shared.load();
        if (key == nullptr) {
          continue;
        }
        std::uint32_t id = 0;
        std::uint32_t size = sizeof id;
        std::uint32_t subkeys = 0;
        std::uint32_t values = 0;
        const Status st = queryValue(key, "id", nullptr, reinterpret_cast<std::uint8_t*>(&id), &size);
        const Status info = queryInfoKey(key, &subkeys, &values);
        if (st == kSuccess) {
          wrong += id != 0;
          ++answered;
        } else {
          wrong += st != kInvalidHandle;
          ++invalid;
        }
        wrong += info == kSuccess ? values != 1 : info != kInvalidHandle;
      }
    });
  }
  // On a busy machine the callers may not run at all in the given rounds:
  // go on (for a while) until they have both answered and been refused.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int round = 0; round < rounds || ((answered.load() == 0 || invalid.load() == 0) &&
                                         std::chrono::steady_clock::now() < deadline);
       ++round) {
    const Key k0 = open(first);
    shared.store(k0);
    std::this_thread::yield();
    ASSERT_EQ(closeKey(k0), kSuccess);
    // This thread's closed slot is the next it hands out: K1 takes it while
    // the callers may still hold K0's handle.
    const Key k1 = open(next);
    EXPECT_NE(k1, k0);
    std::this_thread::yield();
    ASSERT_EQ(closeKey(k1), kSuccess);
  }
  stop = true;
  for (std::thread& caller : callers) {
    caller.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(answered.load(), 0);
  EXPECT_GT(invalid.load(), 0);
}

}  // namespace vdz::registry::testing
