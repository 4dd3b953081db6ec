// Two stores: which file each root's keys reach, HKEY_USERS, keys an older
// one-file store holds, imports split by root, handles across reloads, and
// the machine's rights for a user who may not write its file.
#include <grp.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/registry/store_fixture.h"

namespace vdz::registry::testing {
namespace {

Key root(std::uint32_t value) { return rootKey(static_cast<std::int32_t>(value)); }

std::string hive() { return "S-1-22-1-" + std::to_string(geteuid()); }

std::vector<std::uint8_t> sz(const std::string& s) {
  std::vector<std::uint8_t> out(s.begin(), s.end());
  out.push_back(0);
  return out;
}

class LayoutTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    machine_ = dir_ + "/machine/machine.reg";
    const char* old = std::getenv("VUREDEDOVUZUZIV_REGISTRY");
    if (old != nullptr) {
      oldUser_ = old;
    }
    setenv("VUREDEDOVUZUZIV_REGISTRY", path_.c_str(), 1);
    setenv("VUREDEDOVUZUZIV_MACHINE_REGISTRY", machine_.c_str(), 1);
    portable::useDefaultStore();
  }

  void TearDown() override {
    // The machine's segment stays until removed: this one is a scratch store's.
    const int segment = portable::testing::sharedSegmentKey(machine_ + ".lock");
    if (segment >= 0) {
      shmctl(segment, IPC_RMID, nullptr);
    }
    unsetenv("VUREDEDOVUZUZIV_MACHINE_REGISTRY");
    if (oldUser_) {
      setenv("VUREDEDOVUZUZIV_REGISTRY", oldUser_->c_str(), 1);
    } else {
      unsetenv("VUREDEDOVUZUZIV_REGISTRY");
    }
    portable::useDefaultStore();
    StoreTest::TearDown();
  }

  static Status createAndSet(Key from, const char* sub, const char* name, const std::string& text) {
    Key key = nullptr;
    Status st = createKey(from, sub, kKeyAllAccess, &key, nullptr);
    if (st != kSuccess) {
      return st;
    }
    const std::vector<std::uint8_t> data = sz(text);
    st = setValue(key, name, kRegSz, data.data(), static_cast<std::uint32_t>(data.size()));
    closeKey(key);
    return st;
  }

  std::string machine_;
  std::optional<std::string> oldUser_;
};

TEST_F(LayoutTest, EachRootReachesItsStore) {
  struct Case {
    std::uint32_t root;
    std::string sub;
    bool inMachine;
    std::string line;  // the key line its file holds
  };
  const std::vector<Case> cases = {
      {kCurrentUser, "Software\\A", false, "[HKEY_CURRENT_USER\\Software\\A]"},
      {kLocalMachine, "Software\\B", true, "[HKEY_LOCAL_MACHINE\\Software\\B]"},
      {kClassesRoot, ".layout", true, "[HKEY_LOCAL_MACHINE\\Software\\Classes\\.layout]"},
      {kCurrentConfig, "Cc",
       true, "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Hardware Profiles\\Current\\Cc]"},
      {kUsers, ".DEFAULT\\Software\\C", true, "[HKEY_USERS\\.DEFAULT\\Software\\C]"},
      {kUsers, hive() + "\\Software\\D", false, "[HKEY_CURRENT_USER\\Software\\D]"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(createAndSet(root(c.root), c.sub.c_str(), "v", c.sub), kSuccess)
        << c.sub << ": " << portable::lastWriteFailure();
    const Read r = get(root(c.root), c.sub.c_str(), "v");
    EXPECT_EQ(r.status, kSuccess) << c.sub;
    EXPECT_EQ(r.data, sz(c.sub)) << c.sub;
  }
  const std::string user = readFile(path_);
  const std::string machine = readFile(machine_);
  for (const Case& c : cases) {
    EXPECT_NE((c.inMachine ? machine : user).find(c.line), std::string::npos) << c.line;
    EXPECT_EQ((c.inMachine ? user : machine).find(c.line), std::string::npos) << c.line;
  }
  // The user's hive under HKEY_USERS is HKEY_CURRENT_USER itself.
  EXPECT_EQ(get(hkcu(), "Software\\D", "v").data, sz(hive() + "\\Software\\D"));
  EXPECT_EQ(get(root(kUsers), (hive() + "\\Software\\A").c_str(), "v").data, sz("Software\\A"));
  EXPECT_EQ(get(hklm(), "Software\\A", "v").status, kFileNotFound);
}

TEST_F(LayoutTest, UsersListsTheMachinesKeysAndTheUsersHive) {
  ASSERT_EQ(createAndSet(root(kUsers), ".DEFAULT", "v", "x"), kSuccess);
  std::uint32_t subKeys = 0;
  std::uint32_t longest = 0;
  ASSERT_EQ(queryInfoKey(root(kUsers), &subKeys, &longest, nullptr, nullptr, nullptr), kSuccess);
  EXPECT_EQ(subKeys, 2u);
  EXPECT_EQ(longest, hive().size());
  std::vector<std::string> names;
  for (std::uint32_t i = 0;; ++i) {
    char name[256];
    std::uint32_t length = sizeof name;
    const Status st = enumKey(root(kUsers), i, name, &length);
    if (st != kSuccess) {
      EXPECT_EQ(st, kNoMoreItems);
      break;
    }
    names.emplace_back(name, length);
  }
  EXPECT_EQ(names, (std::vector<std::string>{".DEFAULT", hive()}));
}

// The user's classes show over the machine's, and writes to a key the user
// has go to the user's store.
TEST_F(LayoutTest, ClassesRootShowsTheUsersClassesOverTheMachines) {
  const Key hkcr = root(kClassesRoot);
  ASSERT_EQ(createAndSet(hkcu(), "Software\\Classes\\.txt", "", "user-txt"), kSuccess);
  ASSERT_EQ(createAndSet(hklm(), "Software\\Classes\\.txt", "", "machine-txt"), kSuccess);
  ASSERT_EQ(createAndSet(hklm(), "Software\\Classes\\.pdf", "", "machine-pdf"), kSuccess);
  EXPECT_EQ(get(hkcr, ".txt", "").data, sz("user-txt"));
  EXPECT_EQ(get(hkcr, "\\.txt", "").data, sz("user-txt"));
  EXPECT_EQ(get(hkcr, ".pdf", "").data, sz("machine-pdf"));
  ASSERT_EQ(createAndSet(hkcr, ".txt", "w", "to-user"), kSuccess);
  ASSERT_EQ(createAndSet(hkcr, ".new", "w", "to-machine"), kSuccess);
  EXPECT_EQ(get(hkcu(), "Software\\Classes\\.txt", "w").data, sz("to-user"));
  EXPECT_EQ(get(hklm(), "Software\\Classes\\.new", "w").data, sz("to-machine"));
  EXPECT_EQ(get(hklm(), "Software\\Classes\\.txt", "w").status, kFileNotFound);
}

// A value read through HKEY_CLASSES_ROOT that only the machine's key holds
// is copied while both stores' locks are held: a writer rewriting it on
// another thread never hands the reader freed or half-written bytes.
TEST_F(LayoutTest, AClassesValueOnlyTheMachineHoldsIsReadWholeWhileRewritten) {
  ASSERT_EQ(createAndSet(hkcu(), "Software\\Classes\\.race", "mine", "user"), kSuccess);
  ASSERT_EQ(createAndSet(hklm(), "Software\\Classes\\.race", "v", "a"), kSuccess);
  const Key classes = open(root(kClassesRoot), ".race");
  const Key machine = open(hklm(), "Software\\Classes\\.race", kKeyAllAccess);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 400; ++i) {
      // Each text one letter repeated, its length changing: a torn or freed
      // copy shows as mixed letters.
      const std::vector<std::uint8_t> text = sz(std::string(1 + (i * 37) % 200, static_cast<char>('a' + i % 26)));
      EXPECT_EQ(setValue(machine, "v", kRegSz, text.data(), static_cast<std::uint32_t>(text.size())), kSuccess);
    }
    done = true;
  });
  int reads = 0;
  while (!done || reads == 0) {
    char data[256] = {};
    std::uint32_t size = sizeof data;
    ASSERT_EQ(queryValue(classes, "v", nullptr, reinterpret_cast<std::uint8_t*>(data), &size), kSuccess);
    const std::string text(data);
    ASSERT_EQ(size, text.size() + 1);
    ASSERT_EQ(text.find_first_not_of(text[0]), std::string::npos) << text;
    ++reads;
  }
  writer.join();
  closeKey(classes);
  closeKey(machine);
}

// Subkey names and value names (with data) a key lists, in order.
struct Listed {
  std::vector<std::string> subkeys;
  std::vector<std::string> values;  // "name=data"
  std::uint32_t subkeyCount = 0;
  std::uint32_t valueCount = 0;
  std::uint32_t longestSubkey = 0;
  std::uint32_t longestValueName = 0;
};

Listed listOf(Key key) {
  Listed out;
  EXPECT_EQ(queryInfoKey(key, &out.subkeyCount, &out.longestSubkey, &out.valueCount, &out.longestValueName,
                         nullptr),
            kSuccess);
  char name[256];
  for (std::uint32_t i = 0;; ++i) {
    std::uint32_t length = sizeof name;
    if (enumKey(key, i, name, &length) != kSuccess) {
      break;
    }
    out.subkeys.emplace_back(name, length);
  }
  for (std::uint32_t i = 0;; ++i) {
    std::uint32_t length = sizeof name;
    char data[256] = {};
    std::uint32_t size = sizeof data;
    if (enumValue(key, i, name, &length, nullptr, reinterpret_cast<std::uint8_t*>(data), &size) != kSuccess) {
      break;
    }
    out.values.push_back(std::string(name, length) + "=" + data);
  }
  return out;
}

// A key seen through HKEY_CLASSES_ROOT lists the user's and the machine's
// subkeys and values each once, the user's over the machine's; below it
// relative opens see the merge too; the machine's own key lists its own.
TEST_F(LayoutTest, ClassesRootListsTheUsersAndTheMachinesClassesMerged) {
  writeFile(path_,
            "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Classes\\.TXT]\n@=\"user-txt\"\n\"u\"=\"1\"\n"
            "\"Shared\"=\"user\"\n\n[HKEY_CURRENT_USER\\Software\\Classes\\.txt\\ShellNew]\n\n"
            "[HKEY_CURRENT_USER\\Software\\Classes\\.user-only]\n");
  ASSERT_EQ(mkdir((dir_ + "/machine").c_str(), 0755), 0);
  writeFile(machine_,
            "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Classes\\.txt]\n@=\"machine-txt\"\n"
            "\"m\"=\"2\"\n\"shared\"=\"machine\"\n\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Classes\\.txt\\OpenWithProgids]\n\"x\"=\"3\"\n\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Classes\\.txt\\shellnew]\n\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Classes\\.pdf]\n");
  portable::useDefaultStore();
  const Key hkcr = root(kClassesRoot);

  const Listed top = listOf(hkcr);
  EXPECT_EQ(top.subkeys, (std::vector<std::string>{".pdf", ".TXT", ".user-only"}));
  EXPECT_EQ(top.subkeyCount, 3u);
  EXPECT_EQ(top.longestSubkey, std::string(".user-only").size());
  // Any index, in any order, names the same key as in a walk from the start.
  for (std::uint32_t index : {2u, 1u, 2u, 0u, 2u, 3u}) {
    char name[64];
    std::uint32_t length = sizeof name;
    const Status st = enumKey(hkcr, index, name, &length);
    EXPECT_EQ(index < 3 ? std::string(name, length) : "", index < 3 ? top.subkeys[index] : "") << index;
    EXPECT_EQ(st, index < 3 ? kSuccess : kNoMoreItems) << index;
  }

  const Key txt = open(hkcr, ".txt");
  const Listed merged = listOf(txt);
  EXPECT_EQ(merged.subkeys, (std::vector<std::string>{"OpenWithProgids", "ShellNew"}));
  EXPECT_EQ(merged.values, (std::vector<std::string>{"=user-txt", "m=2", "Shared=user", "u=1"}));
  EXPECT_EQ(merged.subkeyCount, 2u);
  EXPECT_EQ(merged.valueCount, 4u);
  EXPECT_EQ(merged.longestSubkey, std::string("OpenWithProgids").size());
  EXPECT_EQ(merged.longestValueName, std::string("Shared").size());
  // What the listing names opens and reads through the handle, from either store.
  EXPECT_EQ(get(txt, "OpenWithProgids", "x").data, sz("3"));
  EXPECT_EQ(get(txt, "", "m").data, sz("2"));
  EXPECT_EQ(get(txt, "", "shared").data, sz("user"));
  EXPECT_EQ(get(hkcr, ".txt", "missing").status, kFileNotFound);
  const Key shellNew = open(txt, "ShellNew");
  EXPECT_EQ(listOf(shellNew).subkeyCount, 0u);

  // The machine's own key, and the user's, list their own alone.
  const Key machineTxt = open(hklm(), "Software\\Classes\\.txt");
  EXPECT_EQ(listOf(machineTxt).values, (std::vector<std::string>{"=machine-txt", "m=2", "shared=machine"}));
  EXPECT_EQ(listOf(open(hkcu(), "Software\\Classes")).subkeys,
            (std::vector<std::string>{".TXT", ".user-only"}));

  // A later write to either store shows through the open handle at once.
  ASSERT_EQ(createAndSet(hklm(), "Software\\Classes\\.txt\\Added", "later", "4"), kSuccess);
  EXPECT_EQ(listOf(txt).subkeys, (std::vector<std::string>{"Added", "OpenWithProgids", "ShellNew"}));
  ASSERT_EQ(createAndSet(hkcu(), "Software\\Classes\\.txt", "m", "user-m"), kSuccess);
  EXPECT_EQ(listOf(txt).values, (std::vector<std::string>{"=user-txt", "m=user-m", "Shared=user", "u=1"}));
  // A key made below the user's goes to the user's store.
  ASSERT_EQ(createAndSet(txt, "Made", "n", "5"), kSuccess);
  EXPECT_EQ(get(hkcu(), "Software\\Classes\\.txt\\Made", "n").data, sz("5"));
  // Deleted through the handle from the store that shows it.
  EXPECT_EQ(deleteKey(txt, "Made"), kSuccess);
  EXPECT_EQ(get(hkcu(), "Software\\Classes\\.txt\\Made", "n").status, kFileNotFound);
  for (Key key : {txt, shellNew, machineTxt}) {
    closeKey(key);
  }
}

// Deletions through HKEY_CLASSES_ROOT act on what the view shows: a value or
// key only the machine holds is deleted from the machine's store where this
// process may write it, and refused (ERROR_ACCESS_DENIED, nothing deleted)
// where it may not; the user's own go from the user's store either way.
struct ClassesDeletion {
  const char* what;
  std::function<Status(Key hkcr, Key both)> call;
  Status writable;  // the answer when the machine's store may be written
  Status readOnly;  // and when it may not
};

// Deletes a value through a handle opened below from with these rights.
Status deleteValueBelow(Key from, const char* path, std::uint32_t access, const char* name) {
  Key key = nullptr;
  Status st = openKey(from, path, access, &key);
  if (st == kSuccess) {
    st = deleteValue(key, name);
    closeKey(key);
  }
  return st;
}

const std::vector<ClassesDeletion>& classesDeletions() {
  static const std::vector<ClassesDeletion> cases = {
      {"a value only the machine holds, through a handle on a key both hold",
       [](Key, Key both) { return deleteValue(both, "theirs"); }, kSuccess, kAccessDenied},
      {"a value only the machine holds, through a handle on the machine's key",
       [](Key hkcr, Key) { return deleteValueBelow(hkcr, ".machine-only", kKeyAllAccess, "v"); },
       kSuccess, kAccessDenied},
      {"a value both hold: the user's goes", [](Key, Key both) { return deleteValue(both, "shared"); }, kSuccess,
       kSuccess},
      {"a value only the user holds", [](Key, Key both) { return deleteValue(both, "mine"); }, kSuccess, kSuccess},
      {"a value neither holds", [](Key, Key both) { return deleteValue(both, "missing"); }, kFileNotFound,
       kFileNotFound},
      {"a key only the machine holds, below a handle on a key both hold",
       [](Key, Key both) { return deleteKey(both, "MachineSub"); }, kSuccess, kAccessDenied},
      {"a key only the machine holds, from the root", [](Key hkcr, Key) { return deleteKey(hkcr, ".gone"); },
       kSuccess, kAccessDenied},
      {"a value, through a handle that may only read",
       [](Key hkcr, Key) { return deleteValueBelow(hkcr, ".both", kKeyRead, "theirs"); },
       kAccessDenied, kAccessDenied},
  };
  return cases;
}

// Runs every case on the stores as they stand, then checks what is left;
// the failures, each named on standard error.
int deleteThroughClasses(bool machineWritable) {
  int failures = 0;
  const auto expect = [&failures](bool ok, const std::string& what) {
    if (!ok) {
      std::fprintf(stderr, "%s\n", what.c_str());
      ++failures;
    }
  };
  std::vector<std::uint8_t> user = {'u', 's', 'e', 'r', 0};
  for (const char* name : {"mine", "shared"}) {
    Key key = nullptr;
    expect(createKey(hkcu(), "Software\\Classes\\.both", kKeyAllAccess, &key, nullptr) == kSuccess &&
               setValue(key, name, kRegSz, user.data(), static_cast<std::uint32_t>(user.size())) == kSuccess,
           std::string("setting the user's ") + name);
    closeKey(key);
  }
  const Key hkcr = rootKey(static_cast<std::int32_t>(kClassesRoot));
  Key both = nullptr;
  expect(openKey(hkcr, ".both", kKeyAllAccess, &both) == kSuccess, "opening .both");
  for (const ClassesDeletion& c : classesDeletions()) {
    const Status want = machineWritable ? c.writable : c.readOnly;
    const Status got = c.call(hkcr, both);
    expect(got == want, std::string(c.what) + ": " + std::to_string(got) + ", expected " + std::to_string(want));
  }
  closeKey(both);
  const auto value = [](Key root, const char* sub, const char* name) {
    Key key = nullptr;
    if (openKey(root, sub, kKeyRead, &key) != kSuccess) {
      return std::string("(no key)");
    }
    char data[64] = {};
    std::uint32_t size = sizeof data;
    const Status st = queryValue(key, name, nullptr, reinterpret_cast<std::uint8_t*>(data), &size);
    closeKey(key);
    return st == kSuccess ? std::string(data) : std::string("(none)");
  };
  const std::string kept = machineWritable ? "(none)" : "machine";
  expect(value(hklm(), "Software\\Classes\\.both", "theirs") == kept, "the machine's value left as it should be");
  expect(value(hklm(), "Software\\Classes\\.machine-only", "v") == kept, "the machine-only key's value");
  expect(value(hklm(), "Software\\Classes\\.both", "shared") == "machine", "the machine's shared value kept");
  // The user's shared value gone, the machine's shows through the view.
  expect(value(hkcr, ".both", "shared") == "machine", "the machine's shared value seen through the view");
  expect(value(hkcu(), "Software\\Classes\\.both", "mine") == "(none)", "the user's own value deleted");
  Key key = nullptr;
  const Status left = openKey(hklm(), "Software\\Classes\\.both\\MachineSub", kKeyRead, &key);
  closeKey(key);
  expect(left == (machineWritable ? kFileNotFound : kSuccess), "the machine's subkey left as it should be");
  const Status gone = openKey(hklm(), "Software\\Classes\\.gone", kKeyRead, &key);
  closeKey(key);
  expect(gone == (machineWritable ? kFileNotFound : kSuccess), "the machine's key left as it should be");
  return failures;
}

TEST_F(LayoutTest, DeletionsThroughClassesRootActOnTheStoreThatHoldsWhatTheViewShows) {
  ASSERT_EQ(mkdir((dir_ + "/machine").c_str(), 0755), 0);
  const std::string machineText =
      "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Classes\\.both]\n\"theirs\"=\"machine\"\n"
      "\"shared\"=\"machine\"\n\n[HKEY_LOCAL_MACHINE\\Software\\Classes\\.both\\MachineSub]\n\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Classes\\.machine-only]\n\"v\"=\"machine\"\n\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Classes\\.gone]\n";
  writeFile(machine_, machineText);
  ASSERT_EQ(chmod(machine_.c_str(), 0644), 0);
  portable::useDefaultStore();
  EXPECT_EQ(deleteThroughClasses(true), 0);

  // A user who may not write the machine's store: the machine's are refused.
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to switch users for the read-only half";
  }
  writeFile(machine_, machineText);
  const std::string home = dir_ + "/nobody";
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
  EXPECT_EQ(asNobody([&] {
              setenv("VUREDEDOVUZUZIV_REGISTRY", (home + "/registry.reg").c_str(), 1);
              portable::useDefaultStore();
              return deleteThroughClasses(false);
            }),
            0);
  const std::string after = readFile(machine_);
  EXPECT_EQ(after, machineText);
}

// A handle's slot names its store and view: a handle closed while other
// threads call through it, its slot at once given to a key of the other
// store or of the other view, never answers with that key.
TEST_F(LayoutTest, AHandleClosedAndItsSlotReusedOnTheOtherStoreOrView) {
  writeFile(path_,
            "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\K0]\n\"id\"=dword:00000000\n\n"
            "[HKEY_CURRENT_USER\\Software\\K1]\n\"id\"=dword:00000001\n\"more\"=\"\"\n\n"
            "[HKEY_CURRENT_USER\\Software\\Classes\\.k0]\n\"id\"=dword:00000000\n\n");
  ASSERT_EQ(mkdir((dir_ + "/machine").c_str(), 0755), 0);
  writeFile(machine_,
            "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\K0]\n\"id\"=dword:00000000\n\n"
            "[HKEY_LOCAL_MACHINE\\Software\\K1]\n\"id\"=dword:00000002\n\"more\"=\"\"\n\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Classes\\.k1]\n\"id\"=dword:00000003\n\"more\"=\"\"\n\n");
  portable::useDefaultStore();
  const Key hkcr = root(kClassesRoot);
  const std::vector<std::pair<KeyAt, KeyAt>> cases = {
      {{hkcu(), "Software\\K0"}, {hklm(), "Software\\K1"}},  // user's, then the machine's
      {{hklm(), "Software\\K0"}, {hkcu(), "Software\\K1"}},  // the machine's, then the user's
      {{hkcr, ".k0"}, {hklm(), "Software\\K1"}},             // merged view (user's key), then the machine's own
      {{hklm(), "Software\\K0"}, {hkcr, ".k1"}},             // own view, then merged (machine's key)
  };
  for (const auto& [first, next] : cases) {
    SCOPED_TRACE(std::string(first.path) + " then " + next.path);
    callThroughReusedSlots(first, next, 1000);
  }
}

TEST_F(LayoutTest, AnOlderOneFileStoreKeepsItsMachineKeys) {
  writeFile(path_,
            "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Old]\n\"kept\"=\"1\"\n\n"
            "[HKEY_CURRENT_USER\\Software\\Mine]\n\"a\"=\"1\"\n");
  portable::useDefaultStore();
  EXPECT_EQ(get(hklm(), "Software\\Old", "kept").status, kFileNotFound);
  EXPECT_EQ(get(hkcu(), "Software\\Mine", "a").status, kSuccess);
  EXPECT_EQ(portable::rootsLeftInUserStore(), std::vector<std::string>{"HKEY_LOCAL_MACHINE"});
  // Rewrites of the user's store keep them.
  portable::testing::setCompactionThreshold(1);
  struct stat before {};
  ASSERT_EQ(stat(path_.c_str(), &before), 0);
  struct stat after = before;
  for (int i = 0; i < 20 && after.st_ino == before.st_ino; ++i) {
    ASSERT_EQ(set(hkcu(), "Software\\Mine", ("v" + std::to_string(i)).c_str(), kRegSz, sz("x")), kSuccess);
    ASSERT_EQ(stat(path_.c_str(), &after), 0);
  }
  EXPECT_NE(after.st_ino, before.st_ino) << "never compacted";
  EXPECT_NE(readFile(path_).find("[HKEY_LOCAL_MACHINE\\Software\\Old]\n\"kept\"=\"1\""), std::string::npos);
  // One file for every root shows them again.
  portable::useStore(path_);
  EXPECT_EQ(get(hklm(), "Software\\Old", "kept").status, kSuccess);
  EXPECT_TRUE(portable::rootsLeftInUserStore().empty());
}

TEST_F(LayoutTest, AnImportGoesToTheStoreOfEachKey) {
  const std::string script = dir_ + "/in.reg";
  writeFile(script, "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\I]\n\"u\"=\"1\"\n\n"
                    "[HKEY_LOCAL_MACHINE\\Software\\I]\n\"m\"=\"2\"\n\n"
                    "[HKEY_USERS\\" + hive() + "\\Software\\J]\n\"h\"=\"3\"\n\n"
                    "[HKEY_CLASSES_ROOT\\.imp]\n@=\"4\"\n");
  ASSERT_EQ(portable::importFile(script), kSuccess) << portable::lastWriteFailure();
  EXPECT_EQ(get(hkcu(), "Software\\I", "u").data, sz("1"));
  EXPECT_EQ(get(hklm(), "Software\\I", "m").data, sz("2"));
  EXPECT_EQ(get(hkcu(), "Software\\J", "h").data, sz("3"));
  EXPECT_EQ(get(root(kClassesRoot), ".imp", "").data, sz("4"));
  const std::string user = readFile(path_);
  const std::string machine = readFile(machine_);
  EXPECT_NE(user.find("[HKEY_CURRENT_USER\\Software\\J]"), std::string::npos);
  EXPECT_EQ(user.find("HKEY_LOCAL_MACHINE\\Software\\I"), std::string::npos);
  EXPECT_NE(machine.find("\\.imp]"), std::string::npos);
  EXPECT_EQ(user.find(".imp"), std::string::npos);
  EXPECT_EQ(machine.find("HKEY_CURRENT_USER"), std::string::npos);
}

TEST_F(LayoutTest, HandlesKeepTheirStoreWhenTheOtherReloads) {
  ASSERT_EQ(createAndSet(hkcu(), "Software\\H", "v", "user"), kSuccess);
  ASSERT_EQ(createAndSet(hklm(), "Software\\H", "v", "machine"), kSuccess);
  const Key user = open(hkcu(), "Software\\H", kKeyAllAccess);
  const Key machine = open(hklm(), "Software\\H", kKeyAllAccess);
  // A hand edit of the machine's file: its store loads it whole again.
  writeFile(machine_, "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\H]\n\"v\"=\"edited\"\n");
  sleep(2);  // hand edits are seen within a second
  std::uint8_t data[64];
  std::uint32_t size = sizeof data;
  ASSERT_EQ(queryValue(machine, "v", nullptr, data, &size), kSuccess);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data)), "edited");
  size = sizeof data;
  ASSERT_EQ(queryValue(user, "v", nullptr, data, &size), kSuccess);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data)), "user");
  // Writes through each handle reach its own file.
  const std::vector<std::uint8_t> text = sz("again");
  ASSERT_EQ(setValue(machine, "w", kRegSz, text.data(), static_cast<std::uint32_t>(text.size())), kSuccess);
  ASSERT_EQ(setValue(user, "w", kRegSz, text.data(), static_cast<std::uint32_t>(text.size())), kSuccess);
  EXPECT_NE(readFile(machine_).find("\"w\"=\"again\""), std::string::npos);
  EXPECT_NE(readFile(path_).find("\"w\"=\"again\""), std::string::npos);
  closeKey(user);
  closeKey(machine);
}

// Root makes the machine's store readable by all; uid 65534 reads it and is
// refused writing it, as a standard user is on Windows.
TEST_F(LayoutTest, AUserWhoMayNotWriteTheMachinesFileReadsIt) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to switch users";
  }
  ASSERT_EQ(createAndSet(hklm(), "Software\\Vendor\\App", "InstallDir", "/opt/app"), kSuccess);
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/machine").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat(machine_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  const std::string home = dir_ + "/nobody";
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
      _exit(99);
    }
    setenv("VUREDEDOVUZUZIV_REGISTRY", (home + "/registry.reg").c_str(), 1);
    portable::useDefaultStore();
    int failures = 0;
    Key key = nullptr;
    failures += openKey(hklm(), "Software\\Vendor\\App", kKeySetValue, &key) != kAccessDenied;
    failures += createKey(hklm(), "Software\\Vendor\\New", kKeyAllAccess, &key, nullptr) != kAccessDenied;
    failures += get(hklm(), "Software\\Vendor\\App", "InstallDir").data != sz("/opt/app");
    failures += deleteKey(hklm(), "Software\\Vendor\\App") != kAccessDenied;
    failures += createAndSet(hkcu(), "Software\\Mine", "v", "x") != kSuccess;
    _exit(failures);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(stat((home + "/registry.reg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(get(hklm(), "Software\\Vendor\\App", "InstallDir").data, sz("/opt/app"));
}

// A user importing a file that holds the machine's keys too: the user's keys
// are imported, the machine's refused and named, and the import says so.
TEST_F(LayoutTest, AUsersImportKeepsItsOwnKeysAndNamesTheMachinesRefused) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to switch users";
  }
  ASSERT_EQ(createAndSet(hklm(), "Software\\Vendor", "v", "machine"), kSuccess);
  const std::string home = dir_ + "/nobody";
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
  const std::string script = dir_ + "/mixed.reg";
  writeFile(script,
            "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Mine]\n\"a\"=\"1\"\n\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Vendor]\n\"v\"=\"user\"\n\n[-HKEY_LOCAL_MACHINE\\Software\\Old]\n\n"
            "[HKEY_CURRENT_USER\\Software\\Mine\\Sub]\n");
  ASSERT_EQ(chmod(script.c_str(), 0644), 0);
  EXPECT_EQ(asNobody([&] {
              setenv("VUREDEDOVUZUZIV_REGISTRY", (home + "/registry.reg").c_str(), 1);
              portable::useDefaultStore();
              std::vector<std::string> refused;
              int failures = portable::importFile(script, nullptr, &refused) != kAccessDenied;
              failures += refused != std::vector<std::string>{"HKEY_LOCAL_MACHINE\\Software\\Vendor",
                                                              "HKEY_LOCAL_MACHINE\\Software\\Old"};
              failures += get(hkcu(), "Software\\Mine", "a").data != sz("1");
              failures += get(hkcu(), "Software\\Mine\\Sub", "").status != kFileNotFound;  // there, no default value
              Key sub = nullptr;
              failures += openKey(hkcu(), "Software\\Mine\\Sub", kKeyRead, &sub) != kSuccess;
              return failures;
            }),
            0);
  EXPECT_EQ(get(hklm(), "Software\\Vendor", "v").data, sz("machine"));
}

// A user's store whose folder cannot be made: a write names the file, the
// folder that is missing, the system's reason and the variable to set; a
// home from the account, never "/" or an empty path, when HOME names none.
TEST_F(LayoutTest, AStoreThatCannotBeMadeNamesWhereItsPathCameFrom) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to switch users";
  }
  struct Case {
    const char* variable;  // set, or null: HOME unset
    const char* value;
    const char* path;  // the store's path then
    std::vector<const char*> told;
  };
  const std::vector<Case> cases = {
      {"HOME", "/nonexistent", "/nonexistent/.local/share/VureDedovuzuZiv/registry.reg",
       {"/nonexistent does not exist", "Permission denied", "comes from HOME", "XDG_DATA_HOME"}},
      {"HOME", "", "/nonexistent/.local/share/VureDedovuzuZiv/registry.reg",
       {"/nonexistent does not exist", "the account's home folder"}},
      {nullptr, nullptr, "/nonexistent/.local/share/VureDedovuzuZiv/registry.reg",
       {"/nonexistent does not exist", "the account's home folder"}},
      {"XDG_DATA_HOME", "/proc/none", "/proc/none/VureDedovuzuZiv/registry.reg",
       {"/proc/none does not exist", "comes from XDG_DATA_HOME"}},
      {"VUREDEDOVUZUZIV_REGISTRY", "/proc/none/registry.reg", "/proc/none/registry.reg",
       {"/proc/none does not exist", "comes from VUREDEDOVUZUZIV_REGISTRY"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable != nullptr ? std::string(c.variable) + "=" + c.value : "HOME unset");
    const pid_t pid = fork();
    if (pid == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
        _exit(99);
      }
      unsetenv("VUREDEDOVUZUZIV_REGISTRY");
      unsetenv("XDG_DATA_HOME");
      unsetenv("HOME");
      if (c.variable != nullptr) {
        setenv(c.variable, c.value, 1);
      }
      portable::useDefaultStore();
      int failures = portable::storePath() != c.path;
      failures += createAndSet(hkcu(), "Software\\S", "a", "b") == kSuccess;
      const std::string told = portable::lastWriteFailure();
      failures += told.rfind(std::string(c.path) + ": ", 0) != 0;
      for (const char* part : c.told) {
        failures += told.find(part) == std::string::npos;
      }
      if (failures != 0) {
        std::fprintf(stderr, "store %s, told: %s\n", portable::storePath().c_str(), told.c_str());
      }
      _exit(failures);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// The machine's readers read without the lock, so its writers never write
// over a killed writer's torn block (bytes a reader may have read): the next
// block goes after it, and every load skips it.
TEST_F(LayoutTest, TheMachinesWritersAppendAfterATornBlock) {
  const std::string base = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\T]\n\"v\"=\"1\"\n";
  const std::string torn = "\n;@append\n[HKEY_LOCAL_MACHINE\\Software\\T]\n\"v\"=dword:000";
  ASSERT_EQ(mkdir((dir_ + "/machine").c_str(), 0755), 0);
  writeFile(machine_, base + torn);
  portable::useDefaultStore();
  EXPECT_EQ(get(hklm(), "Software\\T", "v").data, sz("1"));
  ASSERT_EQ(createAndSet(hklm(), "Software\\T", "w", "2"), kSuccess) << portable::lastWriteFailure();
  EXPECT_EQ(readFile(machine_).rfind(base + torn + "\n;@append\n", 0), 0u) << readFile(machine_);
  portable::useDefaultStore();
  EXPECT_EQ(get(hklm(), "Software\\T", "v").data, sz("1"));
  EXPECT_EQ(get(hklm(), "Software\\T", "w").data, sz("2"));
  EXPECT_EQ(portable::lastError(), std::nullopt);
}

// A reader that started before any writer since the machine started (the
// page file names a segment that is gone) sees each of root's writes on its
// very next call all the same, and shares the page once a writer made it.
TEST_F(LayoutTest, AReaderWithoutTheWritersPageSeesEachWriteAtOnce) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to switch users";
  }
  const auto rootWrites = [&](const char* data) {
    return waitExit(spawn([&] {
      portable::useDefaultStore();
      return createAndSet(hklm(), "Software\\Fresh", "v", data) == kSuccess ? 0 : 1;
    }));
  };
  ASSERT_EQ(rootWrites("0"), 0);
  // As after a restart: the segment is gone with its last user.
  const int segment = portable::testing::sharedSegmentKey(machine_ + ".lock");
  ASSERT_GE(segment, 0);
  ASSERT_EQ(shmctl(segment, IPC_RMID, nullptr), 0);
  int toReader[2];
  int toTest[2];
  ASSERT_EQ(pipe(toReader), 0);
  ASSERT_EQ(pipe(toTest), 0);
  const std::string home = dir_ + "/nobody";
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
  const pid_t reader = spawn([&] {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
      return 99;
    }
    setenv("VUREDEDOVUZUZIV_REGISTRY", (home + "/registry.reg").c_str(), 1);
    portable::useDefaultStore();
    const Key key = open(hklm(), "Software\\Fresh");
    int failures = 0;
    for (char want = '0'; want <= '3'; ++want) {
      char go = 0;
      if (want != '0' && read(toReader[0], &go, 1) != 1) {
        return 98;
      }
      std::uint8_t data[8] = {};
      std::uint32_t size = sizeof data;
      failures += queryValue(key, "v", nullptr, data, &size) != kSuccess || data[0] != want;
      if (write(toTest[1], &want, 1) != 1) {
        return 97;
      }
    }
    return failures;
  });
  for (const char* next : {"1", "2", "3"}) {
    char seen = 0;
    ASSERT_EQ(read(toTest[0], &seen, 1), 1);
    ASSERT_EQ(rootWrites(next), 0);
    ASSERT_EQ(write(toReader[1], next, 1), 1);
  }
  char seen = 0;
  ASSERT_EQ(read(toTest[0], &seen, 1), 1);
  EXPECT_EQ(waitExit(reader), 0) << "the reader missed a write";
  for (int fd : {toReader[0], toReader[1], toTest[0], toTest[1]}) {
    close(fd);
  }
}

// Root refuses a machine's store in a folder another user may change.
TEST_F(LayoutTest, RootRefusesAMachineStoreAnotherUserControls) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root";
  }
  ASSERT_EQ(mkdir((dir_ + "/machine").c_str(), 0755), 0);
  ASSERT_EQ(chown((dir_ + "/machine").c_str(), 65534, 65534), 0);
  EXPECT_EQ(createAndSet(hklm(), "Software\\X", "v", "x"), kAccessDenied);
  EXPECT_NE(portable::lastWriteFailure().find("another user may change"), std::string::npos)
      << portable::lastWriteFailure();
  EXPECT_NE(access(machine_.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace vdz::registry::testing
