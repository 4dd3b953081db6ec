// Root with another user's environment and files: store paths the
// environment names are used only when they are root's; a user's store is
// worked on with the user's rights (its links lead root nowhere the user could
// not go); no image is mapped (another user could truncate it); lock files stay their
// store owner's alone.
#include <grp.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <functional>

#include "registry/portable/posix.h"
#include "store_fixture.h"

namespace vdz::registry::testing {
namespace {

std::string sz(const std::string& text) { return text + std::string(1, '\0'); }

std::string dirOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

class SecurityTest : public StoreTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "needs root to act for another user";
    }
    StoreTest::SetUp();
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    user_ = dir_ + "/user";
    ASSERT_EQ(mkdir(user_.c_str(), 0755), 0);
    ASSERT_EQ(chown(user_.c_str(), kNobody, kNobody), 0);
    root_ = dir_ + "/root";
    ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
  }
  void TearDown() override {
    if (geteuid() != 0) {
      return;
    }
    for (const char* name : {"VUREDEDOVUZUZIV_REGISTRY", "VUREDEDOVUZUZIV_MACHINE_REGISTRY"}) {
      unsetenv(name);
    }
    portable::testing::setImageThreshold(64 * 1024);
    StoreTest::TearDown();
  }


  static void giveAway(const std::string& path) { ASSERT_EQ(lchown(path.c_str(), kNobody, kNobody), 0) << path; }

  static bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
  }

  static bool mapped(const std::string& path) {
    return readFile("/proc/self/maps").find(path) != std::string::npos;
  }

  std::string user_;  // a folder of uid 65534's
  std::string root_;  // a folder of root's alone
};

// A store path from the environment, given to a process run as root: one
// that is not root's alone is refused, named, never opened, locked or
// written; HKEY_LOCAL_MACHINE never comes from it.
TEST_F(SecurityTest, RootRefusesStorePathsTheEnvironmentNamesThatAreNotRoots) {
  const std::string text = "REGEDIT4\n\n[HKEY_CURRENT_USER\\Theirs]\n\"v\"=\"1\"\n"
                           "\n[HKEY_LOCAL_MACHINE\\Software\\Theirs]\n\"v\"=\"1\"\n";
  struct Case {
    const char* name;
    std::function<std::string(const std::string& tag)> place;  // makes the file (names ending in tag); its path
    bool refused;
  };
  const std::vector<Case> cases = {
      {"a file of the user's in a folder of root's",
       [&](const std::string& t) {
         writeFile(root_ + "/theirs" + t + ".reg", text);
         giveAway(root_ + "/theirs" + t + ".reg");
         return root_ + "/theirs" + t + ".reg";
       },
       true},
      {"a file of root's in a folder of the user's",
       [&](const std::string& t) {
         writeFile(user_ + "/roots" + t + ".reg", text);
         return user_ + "/roots" + t + ".reg";
       },
       true},
      {"a missing file in a folder of the user's", [&](const std::string& t) { return user_ + "/missing" + t + "/machine.reg"; }, true},
      {"a file of root's in a folder all may write",
       [&](const std::string& t) {
         const std::string open = root_ + "/open" + t;
         EXPECT_EQ(mkdir(open.c_str(), 0777), 0);
         EXPECT_EQ(chmod(open.c_str(), 0777), 0);
         writeFile(open + "/roots" + t + ".reg", text);
         return open + "/roots" + t + ".reg";
       },
       true},
      {"a link of the user's to a file of root's",
       [&](const std::string& t) {
         writeFile(root_ + "/real" + t + ".reg", text);
         EXPECT_EQ(symlink((root_ + "/real" + t + ".reg").c_str(), (root_ + "/link" + t + ".reg").c_str()), 0);
         giveAway(root_ + "/link" + t + ".reg");
         return root_ + "/link" + t + ".reg";
       },
       true},
      {"a link of root's to a file of the user's",
       [&](const std::string& t) {
         writeFile(user_ + "/target" + t + ".reg", text);
         giveAway(user_ + "/target" + t + ".reg");
         EXPECT_EQ(symlink((user_ + "/target" + t + ".reg").c_str(), (root_ + "/to-user" + t + ".reg").c_str()), 0);
         return root_ + "/to-user" + t + ".reg";
       },
       true},
      {"a file of root's in folders of root's",
       [&](const std::string& t) {
         writeFile(root_ + "/mine" + t + ".reg", text);
         return root_ + "/mine" + t + ".reg";
       },
       false},
  };
  for (const char* variable : {"VUREDEDOVUZUZIV_REGISTRY", "VUREDEDOVUZUZIV_MACHINE_REGISTRY"}) {
    const bool machine = std::string(variable) == "VUREDEDOVUZUZIV_MACHINE_REGISTRY";
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(variable) + ": " + c.name);
      const std::string path = c.place(machine ? "-m" : "-u");
      const std::string before = readFile(path);
      setenv(variable, path.c_str(), 1);
      // Root's own store for the other one, so that nothing reaches the real machine store.
      setenv(machine ? "VUREDEDOVUZUZIV_REGISTRY" : "VUREDEDOVUZUZIV_MACHINE_REGISTRY",
             (root_ + (machine ? "/registry.reg" : "/machine.reg")).c_str(), 1);
      portable::useDefaultStore();
      const Key top = machine ? hklm() : hkcu();
      Key key = nullptr;
      const Status opened = openKey(top, machine ? "Software\\Theirs" : "Theirs", kKeyRead, &key);
      const Status written = set(top, machine ? "Software\\Theirs" : "Theirs", "w", kRegSz, bytesOf(sz("x")));
      if (c.refused) {
        EXPECT_EQ(opened, kAccessDenied);
        EXPECT_EQ(written, kAccessDenied);
        ASSERT_TRUE(portable::lastError().has_value());
        EXPECT_NE(portable::lastError()->toString().find(variable), std::string::npos)
            << portable::lastError()->toString();
        EXPECT_EQ(readFile(path), before);
        for (const char* sidecar : {".lock", ".page", ".image"}) {
          EXPECT_FALSE(exists(path + sidecar)) << sidecar;
        }
      } else {
        EXPECT_EQ(opened, kSuccess);
        EXPECT_EQ(written, kSuccess) << portable::lastWriteFailure();
      }
      if (opened == kSuccess) {
        closeKey(key);
      }
      unsetenv("VUREDEDOVUZUZIV_REGISTRY");
      unsetenv("VUREDEDOVUZUZIV_MACHINE_REGISTRY");
    }
  }
  // Named alone, a file root may not use does not hold every root: the
  // machine's keys come from the machine's store.
  writeFile(user_ + "/alone.reg", text);
  giveAway(user_ + "/alone.reg");
  setenv("VUREDEDOVUZUZIV_REGISTRY", (user_ + "/alone.reg").c_str(), 1);
  portable::useDefaultStore();
  EXPECT_EQ(portable::machinePath(), "/var/lib/VureDedovuzuZiv/machine.reg");
}

// Root writing a store in a user's folders does it with the user's rights: a
// link or folder the user swapped in leads nowhere the user could not write,
// and nothing is chowned by its path; the user's own store, through the
// user's own link too, is written and stays theirs.
TEST_F(SecurityTest, RootWritesAUsersStoreOnlyWithTheUsersRights) {
  const std::string rootOnly = root_ + "/only";
  ASSERT_EQ(mkdir(rootOnly.c_str(), 0700), 0);
  // Open to root's group too: root's groups are not the user's.
  const std::string rootsGroup = dir_ + "/group";
  ASSERT_EQ(mkdir(rootsGroup.c_str(), 0770), 0);
  ASSERT_EQ(chmod(rootsGroup.c_str(), 0770), 0);
  ASSERT_EQ(chown(rootsGroup.c_str(), 0, 0), 0);
  const std::string data = user_ + "/data";
  ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
  giveAway(data);
  struct Case {
    const char* name;
    std::function<void()> plant;  // the user's doing, under data
    std::string store;
  };
  const std::vector<Case> cases = {
      {"the store a link to a root-only folder's file",
       [&] { ASSERT_EQ(symlink((rootOnly + "/evil").c_str(), (data + "/registry.reg").c_str()), 0); },
       data + "/registry.reg"},
      {"the store's folder a link to a root-only folder",
       [&] { ASSERT_EQ(symlink(rootOnly.c_str(), (data + "/VureDedovuzuZiv").c_str()), 0); },
       data + "/VureDedovuzuZiv/registry.reg"},
      {"the store's folder a link to a folder root's group may write",
       [&] { ASSERT_EQ(symlink(rootsGroup.c_str(), (data + "/VureDedovuzuZiv").c_str()), 0); },
       data + "/VureDedovuzuZiv/registry.reg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    std::string link = c.store;
    for (std::string up = c.store; up != data; up = dirOf(up)) {
      if (exists(up)) {
        link = up;
      }
    }
    giveAway(link);
    portable::useStore(c.store);
    EXPECT_NE(set(hkcu(), "", "* * * * * root /x #", kRegSz, bytesOf(sz("x"))), kSuccess);
    struct stat st {};
    ASSERT_EQ(stat(rootOnly.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    for (const std::string& closed : {rootOnly, rootsGroup}) {
      EXPECT_EQ(std::system(("test -z \"$(ls -A '" + closed + "')\"").c_str()), 0) << "root made files in " << closed;
    }
    ASSERT_EQ(unlink(link.c_str()), 0);
  }

  // The user's own store, made by root: folders and files the user's, the
  // lock file the user's alone; and through the user's own link.
  const std::string store = data + "/VureDedovuzuZiv/registry.reg";
  portable::useStore(store);
  ASSERT_EQ(set(hkcu(), "", "v", kRegSz, bytesOf(sz("1"))), kSuccess) << portable::lastWriteFailure();
  for (const std::string& made : {dirOf(store), store, store + ".lock"}) {
    struct stat st {};
    ASSERT_EQ(lstat(made.c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_uid, kNobody) << made;
  }
  struct stat lock {};
  ASSERT_EQ(stat((store + ".lock").c_str(), &lock), 0);
  EXPECT_EQ(lock.st_mode & 07777, 0600u);
  const std::string real = user_ + "/real.reg";
  ASSERT_EQ(rename(store.c_str(), real.c_str()), 0);
  ASSERT_EQ(symlink(real.c_str(), store.c_str()), 0);
  giveAway(store);
  portable::useStore(store);
  ASSERT_EQ(set(hkcu(), "", "w", kRegSz, bytesOf(sz("2"))), kSuccess) << portable::lastWriteFailure();
  EXPECT_NE(readFile(real).find("\"w\"=\"2\""), std::string::npos);
}

// A store's files are opened relative to its folder, opened once for the
// file operation and checked: a folder the user swaps for a link between two
// opens is not where the next one lands (opens by path followed the link).
TEST_F(SecurityTest, AFolderSwappedForALinkAfterItsCheckIsNotWhereFilesLand) {
  const std::string folder = user_ + "/store";
  const std::string moved = user_ + "/moved";
  const std::string elsewhere = user_ + "/elsewhere";
  for (const std::string& made : {folder, elsewhere}) {
    ASSERT_EQ(mkdir(made.c_str(), 0700), 0);
    giveAway(made);
  }
  const portable::Identity user{kNobody, kNobody, {}};
  portable::Folder opened;
  {
    const portable::ActAs as(user);
    ASSERT_TRUE(as.ok());
    ASSERT_TRUE(opened.open(folder)) << opened.problem();
  }
  ASSERT_EQ(rename(folder.c_str(), moved.c_str()), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), folder.c_str()), 0);
  giveAway(folder);
  {
    const portable::ActAs as(user);
    ASSERT_TRUE(as.ok());
    const int fd = opened.openFile("registry.reg.tmp", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << strerror(errno);
    close(fd);
    ASSERT_TRUE(opened.rename("registry.reg.tmp", "registry.reg")) << strerror(errno);
  }
  EXPECT_TRUE(exists(moved + "/registry.reg"));
  EXPECT_EQ(std::system(("test -z \"$(ls -A '" + elsewhere + "')\"").c_str()), 0) << "a file landed through the link";
}

// Root follows a user's links only to folders of the user's (or root's),
// and keeps no store in a folder every user may change: a link into a folder
// another user opened to all was followed before, and root wrote a store
// there for the link's maker.
TEST_F(SecurityTest, RootFollowsAUsersLinksOnlyIntoTheUsersFolders) {
  const std::string others = dir_ + "/others";  // another user's, open to all
  ASSERT_EQ(mkdir(others.c_str(), 0700), 0);
  ASSERT_EQ(chmod(others.c_str(), 01777), 0);
  ASSERT_EQ(chown(others.c_str(), 12345, 12345), 0);
  const std::string data = user_ + "/data";
  ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
  giveAway(data);
  const std::string mine = user_ + "/mine";
  ASSERT_EQ(mkdir(mine.c_str(), 0700), 0);
  giveAway(mine);
  struct Case {
    const char* name;
    std::string link;    // made by the user, or empty
    std::string target;  // where it leads
    std::string store;
    const char* refusal;  // in lastWriteFailure; null: written
  };
  const std::vector<Case> cases = {
      {"the store a link into another user's folder", data + "/registry.reg", others + "/registry.reg",
       data + "/registry.reg", "not followed"},
      {"the store's folder a link to another user's folder", data + "/VureDedovuzuZiv", others,
       data + "/VureDedovuzuZiv/registry.reg", "not followed"},
      {"the store's folder one every user may change", "", "", data + "/open/registry.reg",
       "a folder every user may change"},
      {"the store's folder a link to a folder of the user's", data + "/VureDedovuzuZiv", mine,
       data + "/VureDedovuzuZiv/registry.reg", nullptr},
  };
  const std::string open = data + "/open";
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  giveAway(open);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.link.empty()) {
      ASSERT_EQ(symlink(c.target.c_str(), c.link.c_str()), 0);
      giveAway(c.link);
    }
    portable::useStore(c.store);
    const Status written = set(hkcu(), "", "v", kRegSz, bytesOf(sz("1")));
    if (c.refusal == nullptr) {
      EXPECT_EQ(written, kSuccess) << portable::lastWriteFailure();
      EXPECT_TRUE(exists(mine + "/registry.reg"));
    } else {
      EXPECT_EQ(written, kAccessDenied);
      EXPECT_NE(portable::lastWriteFailure().find(c.refusal), std::string::npos) << portable::lastWriteFailure();
    }
    for (const std::string& closed : {others, open}) {
      EXPECT_EQ(std::system(("test -z \"$(ls -A '" + closed + "')\"").c_str()), 0) << "root made files in " << closed;
    }
    if (!c.link.empty()) {
      ASSERT_EQ(unlink(c.link.c_str()), 0);
    }
  }
}

// A lock file is its store owner's alone, 0600 whatever the store's mode,
// so no other user can open it to hold the store up; one found wider is
// narrowed, one of another user's is not used.
TEST_F(SecurityTest, LockFilesAreTheStoreOwnersAlone) {
  writeFile(path_, "REGEDIT4\n");
  ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
  const std::string lock = path_ + ".lock";
  writeFile(lock, "");
  ASSERT_EQ(chmod(lock.c_str(), 0644), 0);  // as an older version left it
  portable::useStore(path_);
  ASSERT_EQ(set(hkcu(), "", "v", kRegSz, bytesOf(sz("1"))), kSuccess) << portable::lastWriteFailure();
  struct stat st {};
  ASSERT_EQ(stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Another user reads the store without being able to lock it.
  EXPECT_EQ(asNobody([this, lock] {
              const int fd = ::open(lock.c_str(), O_RDONLY);
              if (fd >= 0) {
                return 1;  // could flock it and hold root's writes up
              }
              portable::useStore(path_);
              return text(get(hkcu(), "", "v")) == sz("1") ? 0 : 2;
            }),
            0);
  // A lock file of another user's beside root's store is not used.
  ASSERT_EQ(unlink(lock.c_str()), 0);
  writeFile(lock, "");
  giveAway(lock);
  portable::useStore(path_);
  EXPECT_EQ(set(hkcu(), "", "v", kRegSz, bytesOf(sz("2"))), kAccessDenied);
  EXPECT_NE(portable::lastWriteFailure().find("owned by uid 65534"), std::string::npos)
      << portable::lastWriteFailure();
  EXPECT_EQ(text(get(hkcu(), "", "v")), sz("1"));
}

// A process maps an image only when no one else can truncate it under it:
// its own; root reading a user's store reads the user's image instead.
// An image another user can truncate must never be mapped: none is, its
// owner's included (keys are read with pread from the open file).
TEST_F(SecurityTest, AnotherUsersImageIsReadNotMapped) {
  portable::testing::setImageThreshold(0);
  const std::string store = user_ + "/registry.reg";
  ASSERT_EQ(asNobody([&] {
              portable::useStore(store);
              if (set(hkcu(), "", "v", kRegSz, bytesOf(sz("1"))) != kSuccess) {
                return 1;
              }
              portable::testing::setCompactionThreshold(0);  // a rewrite leaves an image
              if (set(hkcu(), "", "v", kRegSz, bytesOf(sz("2"))) != kSuccess || !exists(store + ".image")) {
                return 2;
              }
              portable::useStore(store);
              if (text(get(hkcu(), "", "v")) != sz("2") || !portable::testing::loadedFromImage()) {
                return 3;
              }
              return mapped(store + ".image") ? 4 : 0;
            }),
            0);
  portable::useStore(store);
  EXPECT_EQ(text(get(hkcu(), "", "v")), sz("2"));
  EXPECT_TRUE(portable::testing::loadedFromImage());
  EXPECT_FALSE(mapped(store + ".image"));
}

}  // namespace
}  // namespace vdz::registry::testing
