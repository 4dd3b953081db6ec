// Many threads, many processes, killed writers, hand edits, permissions.
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <atomic>
#include <cstring>
#include <random>
#include <set>
#include <thread>

#include "store_fixture.h"

namespace vdz::registry::testing {
namespace {

// A payload that says what it should be: its length and a fill derived from
// a seed, so a reader can tell a whole value from a mixed one.
std::vector<std::uint8_t> payload(std::uint32_t seed) {
  // Lengths run from 4 to 203, so there is always room for the seed copied in front. Seed 7, for
  // example, gives 11 bytes: four for the seed, then the values 11 to 17 at positions 4 to 10.
  const std::uint32_t length = 4 + seed % 200;
  std::vector<std::uint8_t> data(length);
  std::memcpy(data.data(), &seed, 4);
  for (std::uint32_t i = 4; i < length; ++i) {
    // The cast keeps the low eight bits, so large seeds simply wrap.
    data[i] = static_cast<std::uint8_t>(seed + i);
  }
  return data;
}

bool isWholePayload(const std::vector<std::uint8_t>& data) {
  // Too short to hold a seed, so it cannot have come from payload().
  if (data.size() < 4) {
    return false;
  }
  std::uint32_t seed = 0;
  std::memcpy(&seed, data.data(), 4);
  // Builds the value again from the seed found in the data and compares length and bytes. Bytes
  // from two writes would disagree with the seed in front. Even a nonsense seed costs little, as
  // payload() makes at most 203 bytes.
  return payload(seed) == data;
}

class DurabilityTest : public StoreTest {};

// dir/big.reg: 100,000 keys of one 60-byte value (about 10 MB), big enough
// to kill an import of it midway.
std::string writeBigImport(const std::string& dir) {
  std::string script = "REGEDIT4\n\n";
  for (int i = 0; i < 100000; ++i) {
    script += "[HKEY_CURRENT_USER\\big\\k" + std::to_string(i) + "]\n\"v\"=\"" + std::string(60, 'x') + "\"\n";
  }
  const std::string import = dir + "/big.reg";
  writeFile(import, script);
  return import;
}

TEST_F(DurabilityTest, ThreadsReadAndWriteAtOnce) {
  install("REGEDIT4\n\n[HKEY_CURRENT_USER\\t]\n");
  constexpr int kWriters = 2;
  constexpr int kWrites = 150;
  constexpr int kReaders = 3;
  // Shared by all the threads below, hence atomic.
  std::atomic<bool> done{false};
  std::atomic<int> badReads{0};
  std::atomic<long> reads{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      while (!done.load()) {
        Key key = nullptr;
        if (openKey(hkcu(), "t", kKeyRead, &key) != kSuccess) {
          ++badReads;
          // Skips the read count too, so reads covers only rounds that got a handle.
          continue;
        }
        std::uint32_t size = 0;
        // The size and the data are asked for in two calls with nothing held in between, so a
        // writer can replace the value after the first.
        const Status st = queryValue(key, "shared", nullptr, nullptr, &size);
        if (st == kSuccess) {
          std::vector<std::uint8_t> data(size);
          const Status got = queryValue(key, "shared", nullptr, data.data(), &size);
          // On success size is the length actually copied, which may be shorter than the buffer.
          // The spare bytes must go before the check, because isWholePayload compares lengths as
          // well.
          data.resize(size);
          // It may have changed size in between, never be a mix.
          if ((got != kSuccess && got != kMoreData) || (got == kSuccess && !isWholePayload(data))) {
            ++badReads;
          }
        } else if (st != kFileNotFound) {
          ++badReads;
        }
        closeKey(key);
        ++reads;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // w is copied because the loop changes it while the thread runs; the rest outlives the threads
    // and is taken by reference.
    writers.emplace_back([&, w] {
      Key key = nullptr;
      // A failed ASSERT in here returns from this lambda only, so the other threads carry on and
      // the joins below still finish.
      ASSERT_EQ(openKey(hkcu(), "t", kKeySetValue, &key), kSuccess);
      for (int i = 0; i < kWrites; ++i) {
        const std::string name = "w" + std::to_string(w) + "_" + std::to_string(i);
        // The factor keeps the two writers' seeds apart, as i stays below 150. Each value under
        // its own name can then be told from every other.
        const auto own = payload(static_cast<std::uint32_t>(w * 100000 + i));
        // The step of 13 changes the length from one write to the next: writer 0 stores 4 bytes,
        // then 17, then 30. Readers therefore meet growing values, not just changed bytes.
        const auto shared = payload(static_cast<std::uint32_t>(w * 7 + i * 13));
        ASSERT_EQ(setValue(key, name.c_str(), kRegBinary, own.data(), static_cast<std::uint32_t>(own.size())),
                  kSuccess);
        ASSERT_EQ(setValue(key, "shared", kRegBinary, shared.data(), static_cast<std::uint32_t>(shared.size())),
                  kSuccess);
      }
      closeKey(key);
    });
  }
  // The writers must be done before the flag is set, or the readers would stop while there is
  // still something to race with.
  for (auto& t : writers) {
    t.join();
  }
  done = true;
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(badReads.load(), 0);
  // Without this the test would pass even if no reader had ever completed a round.
  EXPECT_GT(reads.load(), 0);
  // Runs twice, first on the live store and then after a reload, so a write that reached memory
  // but not the file is caught by the second run.
  const auto check = [&](const std::string& when) {
    for (int w = 0; w < kWriters; ++w) {
      for (int i = 0; i < kWrites; ++i) {
        const std::string name = "w" + std::to_string(w) + "_" + std::to_string(i);
        const Read r = get(hkcu(), "t", name.c_str());
        ASSERT_EQ(r.status, kSuccess) << when << " " << name;
        EXPECT_EQ(r.data, payload(static_cast<std::uint32_t>(w * 100000 + i))) << when << " " << name;
      }
    }
    EXPECT_TRUE(isWholePayload(get(hkcu(), "t", "shared").data)) << when;
  };
  check("live");
  portable::useStore(path_);
  check("reloaded");
}

TEST_F(DurabilityTest, ProcessesWritingAtOnceLoseNothing) {
  install("REGEDIT4\n\n[HKEY_CURRENT_USER\\p]\n");
  constexpr int kChildren = 3;
  constexpr int kWrites = 120;
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    children.push_back(spawn([c] {
      // Small compactions so rewrites and appends interleave across processes.
      portable::testing::setCompactionThreshold(2048);
      // An EXPECT failing in the child would not reach the parent's results, so failures are
      // counted and returned as the exit status. At most 120 are possible, which fits the eight
      // bits a status has.
      int failures = 0;
      for (int i = 0; i < kWrites; ++i) {
        const std::string name = "c" + std::to_string(c) + "_" + std::to_string(i);
        const auto data = payload(static_cast<std::uint32_t>(c * 1000 + i));
        failures += set(hkcu(), "p", name.c_str(), kRegBinary, data) != kSuccess;
      }
      return failures;
    }));
  }
  for (pid_t pid : children) {
    EXPECT_EQ(waitExit(pid), 0);
  }
  const auto check = [&](const std::string& when) {
    std::uint32_t values = 0;
    Key key = open(hkcu(), "p");
    queryInfoKey(key, nullptr, &values);
    closeKey(key);
    // Exactly 3 * 120 = 360, so a lost value and a stray one both show up, before the contents are
    // compared one by one.
    EXPECT_EQ(values, static_cast<std::uint32_t>(kChildren * kWrites)) << when;
    for (int c = 0; c < kChildren; ++c) {
      for (int i = 0; i < kWrites; ++i) {
        const std::string name = "c" + std::to_string(c) + "_" + std::to_string(i);
        EXPECT_EQ(get(hkcu(), "p", name.c_str()).data, payload(static_cast<std::uint32_t>(c * 1000 + i)))
            << when << " " << name;
      }
    }
  };
  check("seen on the next open");  // no reload asked for
  portable::useStore(path_);
  check("reloaded");
  EXPECT_EQ(portable::checkFile(path_), std::nullopt);
}

TEST_F(DurabilityTest, AnotherProcessesWriteIsSeenOnTheNextOpen) {
  install("REGEDIT4\n\n[HKEY_CURRENT_USER\\a]\n\"v\"=\"old\"\n");
  // Opened before the other process does anything and kept to the end, where its key is gone.
  Key held = open(hkcu(), "a");
  EXPECT_EQ(text(get(hkcu(), "a", "v")), std::string("old", 4));
  for (int round = 0; round < 5; ++round) {
    const std::string value = "new" + std::to_string(round);
    // The comparison turns success into exit status 0. Each child has ended before the parent
    // reads, so the parent has no excuse to see an older value.
    ASSERT_EQ(waitExit(spawn([&] { return set(hkcu(), "a", "v", kRegSz, bytesOf(value + '\0')) != kSuccess; })), 0);
    EXPECT_EQ(text(get(hkcu(), "a", "v")), value + '\0') << "round " << round;
  }
  // A key removed by the other process: the old handle reports it.
  const std::string removal = dir_ + "/remove.reg";
  writeFile(removal, "REGEDIT4\n[-HKEY_CURRENT_USER\\a]\n");
  ASSERT_EQ(waitExit(spawn([&] { return portable::importFile(removal) != kSuccess; })), 0);
  Key probe = nullptr;
  EXPECT_EQ(openKey(hkcu(), "a", kKeyRead, &probe), kFileNotFound);
  EXPECT_EQ(queryValue(held, "v", nullptr, nullptr, nullptr), kKeyDeleted);
  closeKey(held);
}

TEST_F(DurabilityTest, HandEditIsSeenWithinASecond) {
  install("REGEDIT4\n\n[HKEY_CURRENT_USER\\a]\n\"v\"=\"old\"\n");
  ASSERT_EQ(text(get(hkcu(), "a", "v")), std::string("old", 4));
  // In place, the same size (only the time stamp tells), then by rename as
  // editors do.
  writeFile(path_, "REGEDIT4\n\n[HKEY_CURRENT_USER\\a]\n\"v\"=\"ed1\"\n");
  // The new text is as long as the old one ("old" and "ed1"), so the file size gives no hint of
  // the change.
  sleep(1);
  EXPECT_EQ(text(get(hkcu(), "a", "v")), std::string("ed1", 4));
  const std::string temp = dir_ + "/edit.tmp";
  writeFile(temp, "REGEDIT4\n\n[HKEY_CURRENT_USER\\a]\n\"v\"=\"by rename\"\n");
  // After the rename the path names a different file, so a store that watched only the one it had
  // opened would miss the edit.
  ASSERT_EQ(rename(temp.c_str(), path_.c_str()), 0);
  sleep(1);
  EXPECT_EQ(text(get(hkcu(), "a", "v")), std::string("by rename", 10));
  // And a write after the edit builds on it.
  ASSERT_EQ(set(hkcu(), "a", "w", kRegBinary, {1}), kSuccess);
  // Loading from disk shows that the write of "w" was added to the edited text and did not bring
  // back the older contents.
  portable::useStore(path_);
  EXPECT_EQ(text(get(hkcu(), "a", "v")), std::string("by rename", 10));
  EXPECT_EQ(get(hkcu(), "a", "w").status, kSuccess);
}

// A writer killed at random moments (appends, compactions) leaves a file that
// loads and holds every write it had acknowledged.
TEST_F(DurabilityTest, KilledWritersLoseNoAcknowledgedWrite) {
  install("REGEDIT4\n\n[HKEY_CURRENT_USER\\k]\n");
  // A fixed seed repeats the same delays on every run, though where in the writer's work a kill
  // lands still depends on the machine.
  std::mt19937 random(7);
  std::vector<std::pair<int, int>> acknowledged;
  constexpr int kRounds = 25;
  for (int round = 0; round < kRounds; ++round) {
    int pipeFds[2];
    // The pipe carries the acknowledgements. The child sends a number only after set() has
    // succeeded, and what it sent stays readable after it is killed.
    ASSERT_EQ(pipe(pipeFds), 0);
    // The child loops until it is killed and must not return into the test code, so each way out
    // of its block is an _exit.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(pipeFds[0]);
      // A small threshold makes compactions frequent, so that some of the kills can land inside
      // one.
      portable::testing::setCompactionThreshold(1024);
      for (int i = 0;; ++i) {
        const std::string name = "r" + std::to_string(round) + "_" + std::to_string(i);
        if (set(hkcu(), "k", name.c_str(), kRegBinary, payload(static_cast<std::uint32_t>(round * 100000 + i))) !=
            kSuccess) {
          _exit(1);
        }
        // A kill between set() and this write leaves a value that is stored but not acknowledged.
        // The test asks nothing about such a value; it only requires the acknowledged ones to
        // exist.
        if (write(pipeFds[1], &i, sizeof i) != static_cast<ssize_t>(sizeof i)) {
          _exit(2);
        }
      }
    }
    // The parent must give up its own write end. Otherwise the pipe would never report its end
    // after the child dies, and the draining loop below would block.
    close(pipeFds[1]);
    // The kill lands at a random moment after the first acknowledgement, so a
    // loaded machine that is slow to start the writer cannot make a round idle.
    int first = 0;
    ASSERT_EQ(read(pipeFds[0], &first, sizeof first), static_cast<ssize_t>(sizeof first));
    acknowledged.emplace_back(round, first);
    // Waits 5 to 44 milliseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 40));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // Tells a writer ended by the signal from one that left through _exit(1) or _exit(2), which
    // would mean a failed write.
    EXPECT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;
    int i = 0;
    // Collects the acknowledgements still in the pipe. The loop ends when the pipe is empty and
    // its last writer is gone.
    while (read(pipeFds[0], &i, sizeof i) == static_cast<ssize_t>(sizeof i)) {
      acknowledged.emplace_back(round, i);
    }
    close(pipeFds[0]);
  }
  // Each round adds at least its first acknowledgement, which makes 25. More than that proves that
  // some kill came after further writes.
  ASSERT_GT(acknowledged.size(), static_cast<std::size_t>(kRounds));
  portable::useStore(path_);
  // The file as the last kill left it must load without an error.
  EXPECT_EQ(portable::lastError(), std::nullopt);
  for (const auto& [round, i] : acknowledged) {
    const std::string name = "r" + std::to_string(round) + "_" + std::to_string(i);
    const Read r = get(hkcu(), "k", name.c_str());
    ASSERT_EQ(r.status, kSuccess) << name;
    EXPECT_EQ(r.data, payload(static_cast<std::uint32_t>(round * 100000 + i))) << name;
  }
}

// An import killed megabytes before its end leaves the store as it was:
// killed while its block goes into the file (the block is skipped, and the
// next write cuts it off), or, bigger than the store, while the file is
// written anew beside it from the tree the import built.
TEST_F(DurabilityTest, AnImportKilledMidwayChangesNothing) {
  const std::string import = writeBigImport(dir_);
  for (const bool appended : {true, false}) {
    SCOPED_TRACE(appended ? "killed in its block" : "killed in the rewrite");
    install("REGEDIT4\n\n[HKEY_CURRENT_USER\\a]\n\"keep\"=\"1\"\n");
    // Below the import's size, the threshold of a rewrite has the import rewrite the store.
    portable::testing::setCompactionThreshold(appended ? 1ull << 40 : 64 * 1024);
    const std::string before = readFile(path_);
    const std::string watched = appended ? path_ : path_ + ".tmp";
    const std::size_t from = appended ? before.size() : 0;
    const pid_t pid = spawn([&] { return portable::importFile(import) != kSuccess; });
    bool grown = false;
    for (int i = 0; i < 100000 && !grown; ++i) {
      struct stat st {};
      grown = ::stat(watched.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) > from + (1u << 20);
      if (!grown) {
        usleep(100);
      }
    }
    kill(pid, SIGKILL);
    waitExit(pid);
    ASSERT_TRUE(grown) << "the import never reached " << watched;
    const std::string torn = readFile(path_);
    ASSERT_EQ(torn.find(";@commit", before.size()), std::string::npos) << "killed after its end";
    if (!appended) {
      EXPECT_EQ(torn, before);
    }

    portable::useStore(path_);
    EXPECT_EQ(get(hkcu(), "a", "keep").status, kSuccess);
    Key big = nullptr;
    EXPECT_EQ(openKey(hkcu(), "big", kKeyRead, &big), kFileNotFound);
    ASSERT_EQ(set(hkcu(), "a", "w", kRegBinary, {1}), kSuccess);
    const std::string after = readFile(path_);
    EXPECT_EQ(after.rfind(before, 0), 0u);
    EXPECT_LT(after.size(), before.size() + 200) << "the torn block is cut off";
    EXPECT_EQ(portable::checkFile(path_), std::nullopt);
  }
}

// An import into no file killed while it writes the file and begins its
// image: no file, no keys; the image it began is swept away by the next
// import, which then makes both whole.
TEST_F(DurabilityTest, AnImportIntoNoFileKilledMidwayLeavesNoFile) {
  const std::string import = writeBigImport(dir_);
  ::unlink(path_.c_str());
  portable::useStore(path_);
  const pid_t pid = spawn([&] { return portable::importFile(import) != kSuccess; });
  const std::string draft = path_ + ".image.tmp" + std::to_string(pid);
  bool grown = false;
  for (int i = 0; i < 100000 && !grown; ++i) {
    struct stat st {};
    grown = ::stat(draft.c_str(), &st) == 0 && st.st_size > (1 << 20);
    if (!grown) {
      usleep(100);
    }
  }
  kill(pid, SIGKILL);
  waitExit(pid);
  ASSERT_TRUE(grown) << "the import never reached " << draft;
  struct stat st {};
  EXPECT_NE(::stat(path_.c_str(), &st), 0) << "killed after the file was in place";
  portable::useStore(path_);
  Key big = nullptr;
  EXPECT_EQ(openKey(hkcu(), "big", kKeyRead, &big), kFileNotFound);

  ASSERT_EQ(portable::importFile(import), kSuccess);
  EXPECT_NE(::stat(draft.c_str(), &st), 0) << "the killed import's image is left";
  EXPECT_EQ(::stat((path_ + ".image").c_str(), &st), 0);
  EXPECT_EQ(text(get(hkcu(), "big\\k99999", "v")), std::string(60, 'x') + std::string(1, '\0'));
  portable::useStore(path_);
  EXPECT_EQ(text(get(hkcu(), "big\\k5", "v")), std::string(60, 'x') + std::string(1, '\0'));
}

// Keys made and deleted by another process, seen here on the next open; a
// handle held on a key it deleted reports so.
TEST_F(DurabilityTest, AnotherProcessesCreatesAndDeletesAreSeen) {
  install("REGEDIT4\n\n[HKEY_CURRENT_USER\\a\\held]\n\"v\"=\"x\"\n[HKEY_CURRENT_USER\\a\\tree\\deep]\n");
  Key held = open(hkcu(), "a\\held");
  // The child makes one subtree and removes two. The parent then checks that "made" is the only
  // subkey left below "a".
  ASSERT_EQ(waitExit(spawn([&] {
              Key made = nullptr;
              int failures = createKey(hkcu(), "a\\made\\below", kKeyAllAccess, &made, nullptr) != kSuccess;
              closeKey(made);
              failures += deleteKey(hkcu(), "a\\held") != kSuccess;
              failures += deleteTree(hkcu(), "a\\tree") != kSuccess;
              return failures;
            })),
            0);
  Key a = open(hkcu(), "a");
  char name[16];
  // length goes in as the room in name and comes back as the length of the key's name.
  std::uint32_t length = sizeof name;
  EXPECT_EQ(enumKey(a, 0, name, &length), kSuccess);
  EXPECT_EQ(std::string(name, length), "made");
  // Set back to the full room, because the call before left 4 in it, the length of "made".
  length = sizeof name;
  EXPECT_EQ(enumKey(a, 1, name, &length), kNoMoreItems);
  EXPECT_EQ(queryValue(held, "v", nullptr, nullptr, nullptr), kKeyDeleted);
  closeKey(held);
  // And the other way: a delete here is what the other process finds.
  ASSERT_EQ(deleteTree(a, nullptr), kSuccess);
  closeKey(a);
  EXPECT_EQ(waitExit(spawn([&] {
              // The forked child starts with a copy of the parent's memory. Loading the store
              // again makes it answer from the file.
              portable::useStore(path_);
              Key probe = nullptr;
              return openKey(hkcu(), "a\\made", kKeyRead, &probe) != kFileNotFound;
            })),
            0);
}

// Root writes anything, so the check runs in a child that is not root.
TEST_F(DurabilityTest, UnwritableStoreRefusesWritesButReads) {
  install("REGEDIT4\n\n[HKEY_CURRENT_USER\\a]\n\"v\"=\"x\"\n");
  // Others may enter the folder and read the file, but not write to either. The child needs the
  // first and must be stopped by the second.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
  const std::string missingDir = dir_ + "/locked";
  ASSERT_EQ(mkdir(missingDir.c_str(), 0755), 0);
  const auto asNobody = [&](auto&& check) {
    return waitExit(spawn([&] {
      if (getuid() == 0 && setuid(65534) != 0) {
        // A status of 90 cannot be confused with the count of failed checks, which stays far below
        // it.
        return 90;
      }
      return check();
    }));
  };
  EXPECT_EQ(asNobody([&] {
              int failures = 0;
              Key key = nullptr;
              // Write access is refused when the key is opened, not at the first write, and no
              // handle is given out.
              failures += openKey(hkcu(), "a", kKeySetValue, &key) != kAccessDenied;
              failures += key != nullptr;
              failures += openKey(hkcu(), "a", kKeyRead, &key) != kSuccess;
              std::uint8_t buffer[8];
              std::uint32_t size = sizeof buffer;
              failures += queryValue(key, "v", nullptr, buffer, &size) != kSuccess;
              failures += setValue(key, "v", kRegSz, buffer, 1) != kAccessDenied;
              // A root is used without an open, so here the refusal has to come from the write
              // itself.
              failures += setValue(hkcu(), "v", kRegSz, buffer, 1) != kAccessDenied;
              closeKey(key);
              // Creating and deleting are writes too; opening an existing key
              // through createKey for reading is not.
              std::uint32_t disposition = 0;
              failures += createKey(hkcu(), "a\\new", kKeyRead, &key, nullptr) != kAccessDenied;
              failures += createKey(hkcu(), "a", kKeyRead, &key, &disposition) != kSuccess;
              failures += disposition != kOpenedExistingKey;
              closeKey(key);
              failures += createKey(hkcu(), "a", kKeyAllAccess, &key, nullptr) != kAccessDenied;
              // The value does not exist, and that is reported ahead of the refused access, since
              // there is nothing to delete.
              failures += deleteValue(hkcu(), "nothing") != kFileNotFound;
              failures += deleteKey(hkcu(), "a") != kAccessDenied;
              failures += deleteTree(hkcu(), "a") != kAccessDenied;
              return failures;
            }),
            0);
  // Not there yet and its folder closed to us: the same.
  EXPECT_EQ(asNobody([&] {
              portable::useStore(missingDir + "/sub/registry.reg");
              Key key = nullptr;
              int failures = openKey(hkcu(), "", kKeySetValue, &key) != kAccessDenied;
              // A store file that does not exist yet reads as an empty registry, so opening the
              // root for reading works even where the file could not be made.
              failures += openKey(hkcu(), "", kKeyRead, &key) != kSuccess;
              return failures;
            }),
            0);
  // Byte for byte the same: none of the refused calls left a trace.
  EXPECT_EQ(readFile(path_), "REGEDIT4\n\n[HKEY_CURRENT_USER\\a]\n\"v\"=\"x\"\n");
}

TEST_F(DurabilityTest, ASharedSegmentAnotherUserMadeIsNotTrusted) {
  // Changing to another user ID needs root, and without that the segment would belong to the same
  // user.
  if (getuid() != 0) {
    GTEST_SKIP() << "acting as another user needs root";
  }
  install("REGEDIT4\n\n[HKEY_CURRENT_USER\\a]\n");
  // Another user makes a segment, writable by all, and the lock file names it.
  int channel[2];
  ASSERT_EQ(pipe(channel), 0);
  ASSERT_EQ(waitExit(spawn([&] {
              if (setuid(65534) != 0) {
                return 90;
              }
              // IPC_PRIVATE always makes a new segment, and it stays after its creator exits, so
              // the ID sent through the pipe is still good in the parent.
              const int id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0666);
              return id < 0 || write(channel[1], &id, sizeof id) != sizeof id ? 91 : 0;
            })),
            0);
  int planted = -1;
  ASSERT_EQ(read(channel[0], &planted, sizeof planted), static_cast<ssize_t>(sizeof planted));
  close(channel[0]);
  close(channel[1]);
  ASSERT_GE(planted, 0);
  const std::string lockPath = path_ + ".lock";
  // Written to the lock file as raw bytes, so the order and width of the fields matter: 8 + 8 + 8
  // = 24 bytes, with no padding between them.
  struct {
    char magic[8] = {'V', 'D', 'Z', 'S', 'H', 'M', '1', '\n'};
    std::int64_t id;
    std::uint64_t token = 0;
  } record;
  record.id = planted;
  writeFile(lockPath, std::string(reinterpret_cast<const char*>(&record), sizeof record));
  // A new segment is filled with zeros. Attached read-only here, it lets the check on words[0]
  // show whether the store wrote to it.
  auto* words = static_cast<std::uint64_t*>(shmat(planted, nullptr, SHM_RDONLY));
  // shmat reports failure as -1 cast to a pointer, not as null.
  ASSERT_NE(words, reinterpret_cast<std::uint64_t*>(-1));
  portable::useStore(path_);
  ASSERT_EQ(set(hkcu(), "a", "v", kRegSz, bytesOf(std::string("mine", 5))), kSuccess);
  // After the first write the lock file must name another segment than the one put there.
  EXPECT_NE(portable::testing::sharedSegmentKey(lockPath), planted);
  // Still shared with this user's other processes, through a segment of its own.
  ASSERT_EQ(waitExit(spawn([&] { return set(hkcu(), "a", "v", kRegSz, bytesOf(std::string("child", 6))) != kSuccess; })), 0);
  EXPECT_EQ(text(get(hkcu(), "a", "v")), std::string("child", 6));
  EXPECT_EQ(words[0], 0u) << "the store wrote into a segment another user made";
  shmdt(words);
  // The kernel keeps a segment until it is removed, so the test removes the one it had made.
  shmctl(planted, IPC_RMID, nullptr);
}

TEST_F(DurabilityTest, NoSharedSegmentOutlivesTheProcessesUsingTheStore) {
  std::vector<int> ids;
  for (int i = 0; i < 3; ++i) {
    const std::string path = dir_ + "/fresh" + std::to_string(i) + ".reg";
    // Each store is used by one child and by nothing else, so once that child has ended no process
    // is using it.
    ASSERT_EQ(waitExit(spawn([&] {
                portable::useStore(path);
                return set(hkcu(), "", "v", kRegSz, bytesOf(std::string("x", 2))) != kSuccess;
              })),
              0);
    ids.push_back(portable::testing::sharedSegmentKey(path + ".lock"));
    // Needed for the check below to mean anything: shmctl also fails for an ID of -1, which would
    // look like a segment that is gone.
    ASSERT_GE(ids.back(), 0) << "no segment recorded for " << path;
  }
  for (int id : ids) {
    struct shmid_ds info {};
    // IPC_STAT fails once the segment no longer exists.
    EXPECT_NE(shmctl(id, IPC_STAT, &info), 0) << "segment " << id << " outlived its store's processes";
  }
}

// Pointing the store at the same file again and again (tests, tools, a
// fuzzer) reuses the one attachment of its segment instead of adding a
// mapping each time, which would end at the process's map limit.
TEST_F(DurabilityTest, ReloadingOneStoreDoesNotAddMappings) {
  install("REGEDIT4\n\n[HKEY_CURRENT_USER\\a]\n\"v\"=\"x\"\n");
  // Linux lists one mapping per line in this file, so counting line ends counts the mappings.
  const auto mappings = [] {
    std::ifstream maps("/proc/self/maps");
    return std::count(std::istreambuf_iterator<char>(maps), std::istreambuf_iterator<char>(), '\n');
  };
  // The store is loaded and used once before the first count, so its one lasting attachment is
  // already included.
  portable::useStore(path_);
  ASSERT_EQ(get(hkcu(), "a", "v").status, kSuccess);
  const auto before = mappings();
  for (int i = 0; i < 500; ++i) {
    portable::useStore(path_);
    // The read makes sure that each round really uses the store after pointing at it.
    ASSERT_EQ(get(hkcu(), "a", "v").status, kSuccess);
  }
  // One mapping per reload would add 500. The allowance of 50 leaves room for what the allocator
  // maps meanwhile.
  EXPECT_LT(mappings() - before, 50) << "each reload added a mapping";
}

TEST_F(DurabilityTest, CreatedFilesAndFoldersAreTheOwnersOnly) {
  const mode_t old = umask(0);  // the modes must come from the creation itself
  // Neither x nor y exists yet, so the store has to make both folders as well as the file.
  const std::string nested = dir_ + "/x/y/registry.reg";
  portable::useStore(nested);
  // A rewrite by rename puts a new file in place, which must get the owner-only mode again;
  // checking after the first write alone would not show that.
  portable::testing::setCompactionThreshold(0);
  for (int i = 0; i < 20; ++i) {  // several rewrites by rename
    ASSERT_EQ(set(hkcu(), "", ("v" + std::to_string(i)).c_str(), kRegBinary, {1, 2, 3}), kSuccess);
  }
  // The mask applies to the whole process, so it is put back before anything else creates files.
  umask(old);
  const auto modeOf = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    // Keeps the permission bits together with setuid, setgid and sticky, and drops the file type,
    // so a stray special bit would fail the comparison too.
    return st.st_mode & 07777;
  };
  EXPECT_EQ(modeOf(dir_ + "/x"), 0700u);
  EXPECT_EQ(modeOf(dir_ + "/x/y"), 0700u);
  EXPECT_EQ(modeOf(nested), 0600u);
  EXPECT_EQ(modeOf(nested + ".lock"), 0600u);
  portable::useStore(nested);
  EXPECT_EQ(get(hkcu(), "", "v19").status, kSuccess);
}

// The lock file outlives a store file that was deleted (by hand, by a test
// starting afresh): the next process must still write, not fail on the lock.
TEST_F(DurabilityTest, ALockFileLeftWithoutItsStoreIsReused) {
  install("REGEDIT4\n\n[HKEY_CURRENT_USER\\a]\n");
  ASSERT_EQ(set(hkcu(), "a", "v", kRegSz, bytesOf(std::string("one", 4))), kSuccess);
  // Removes the store file alone; the lock file that the write above used stays beside it.
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  portable::useStore(path_);  // as a new process: nothing attached yet
  const int status = waitExit(spawn([&] {
    Key key = nullptr;
    if (createKey(hkcu(), "b", kKeyWrite, &key, nullptr) != kSuccess) {
      // Status 1 means that the key could not be made, 2 that the value could not be stored.
      return 1;
    }
    closeKey(key);
    return set(hkcu(), "b", "v", kRegSz, bytesOf(std::string("two", 4))) != kSuccess ? 2 : 0;
  }));
  EXPECT_EQ(status, 0) << portable::lastWriteFailure();
  // The parent last looked when there was no store file, so this also shows that it picks up the
  // one the child made.
  EXPECT_EQ(text(get(hkcu(), "b", "v")), std::string("two", 4));
}

TEST_F(DurabilityTest, StorePathComesFromTheEnvironment) {
  struct Case {
    const char* registry;
    const char* xdg;
    const char* home;
    std::string expected;
  };
  // The rows go down the order of precedence: the store's own variable, then XDG_DATA_HOME, then
  // HOME. In the last row the first variable is set but empty, which counts as not set.
  const Case cases[] = {
      {"/r/explicit.reg", "/x", "/h", "/r/explicit.reg"},
      {nullptr, "/x", "/h", "/x/VureDedovuzuZiv/registry.reg"},
      {nullptr, nullptr, "/h", "/h/.local/share/VureDedovuzuZiv/registry.reg"},
      {"", "relative", "/h", "/h/.local/share/VureDedovuzuZiv/registry.reg"},  // relative XDG is ignored
  };
  // Null removes the variable while "" sets it to nothing. The cases need both, as these are
  // different states of the environment.
  const auto put = [](const char* name, const char* value) {
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  };
  // Copied into a string because the pointer from getenv may stop being valid once the loop
  // changes HOME.
  const std::string savedHome = getenv("HOME") ? getenv("HOME") : "";
  for (const Case& c : cases) {
    put("VUREDEDOVUZUZIV_REGISTRY", c.registry);
    put("XDG_DATA_HOME", c.xdg);
    put("HOME", c.home);
    // Called after the variables are in place for each case, because this is where they are read.
    portable::useDefaultStore();
    EXPECT_EQ(portable::storePath(), c.expected);
  }
  unsetenv("VUREDEDOVUZUZIV_REGISTRY");
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", savedHome.c_str(), 1);
  // Points the store back at the test's own file, so that nothing afterwards uses a path taken
  // from the environment.
  portable::useStore(path_);
}

}  // namespace
}  // namespace vdz::registry::testing
