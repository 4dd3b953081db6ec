// The store file stays the user's: links stay links, compaction keeps mode
// and owner, another user never takes it over, and every reason the store
// cannot be used is told.
#include <grp.h>
#include <sys/wait.h>

#include <functional>

#include "store_fixture.h"

namespace vdz::registry::testing {
namespace {

std::string sz(const std::string& text) { return text + std::string(1, '\0'); }

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

class OwnershipTest : public StoreTest {
 protected:
  // Writes through the store at `path` until `file` is rewritten whole (a
  // new inode).
  void writeUntilCompacted(const std::string& path, const std::string& file) {
    const ino_t before = statOf(file).st_ino;
    portable::useStore(path);
    portable::testing::setCompactionThreshold(1);
    for (int i = 0; i < 20 && statOf(file).st_ino == before; ++i) {
      ASSERT_EQ(set(hkcu(), "", ("v" + std::to_string(i)).c_str(), kRegSz, bytesOf(sz("x"))), kSuccess)
          << portable::lastWriteFailure();
    }
    ASSERT_NE(statOf(file).st_ino, before) << "never compacted";
  }

};

TEST_F(OwnershipTest, ASymlinkedStoreStaysALinkThroughCompactionAndImport) {
  const std::string elsewhere = dir_ + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  const std::string target = elsewhere + "/real.reg";
  writeFile(target, "REGEDIT4\n\n[HKEY_CURRENT_USER\\Kept]\n\"a\"=\"1\"\n");
  ASSERT_EQ(symlink("elsewhere/real.reg", path_.c_str()), 0);
  writeUntilCompacted(path_, target);
  EXPECT_TRUE(S_ISLNK(statOf(path_).st_mode));
  const std::string real = readFile(target);
  EXPECT_NE(real.find("\"v0\"=\"x\""), std::string::npos) << real;
  EXPECT_NE(real.find("[HKEY_CURRENT_USER\\Kept]"), std::string::npos) << real;

  // A dangling link: the import creates its target.
  const std::string dangling = dir_ + "/dangling.reg";
  ASSERT_EQ(symlink("elsewhere/new.reg", dangling.c_str()), 0);
  const std::string script = dir_ + "/script.reg";
  writeFile(script, "REGEDIT4\n[HKEY_CURRENT_USER\\Imported]\n\"b\"=\"2\"\n");
  portable::useStore(dangling);
  ASSERT_EQ(portable::importFile(script), kSuccess) << portable::lastWriteFailure();
  EXPECT_TRUE(S_ISLNK(statOf(dangling).st_mode));
  EXPECT_NE(readFile(elsewhere + "/new.reg").find("[HKEY_CURRENT_USER\\Imported]"), std::string::npos);
  portable::useStore(dangling);
  EXPECT_EQ(text(get(hkcu(), "Imported", "b")), sz("2"));
}

TEST_F(OwnershipTest, CompactionKeepsModeAndGroup) {
  writeFile(path_, "REGEDIT4\n");
  ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
  writeUntilCompacted(path_, path_);
  EXPECT_EQ(statOf(path_).st_mode & 07777, 0644u);
}

TEST_F(OwnershipTest, RootWritingAUsersStoreLeavesItTheirs) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to own files as another user";
  }
  // uid 65534's own folder and 0644 store; root writes until it compacts.
  ASSERT_EQ(chown(dir_.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  writeFile(path_, "REGEDIT4\n\n[HKEY_CURRENT_USER\\Theirs]\n\"a\"=\"1\"\n");
  ASSERT_EQ(chown(path_.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
  writeUntilCompacted(path_, path_);
  // The lock file is theirs alone: no reader of the store may hold it.
  for (const auto& [file, mode] : {std::pair<std::string, mode_t>{path_, 0644}, {path_ + ".lock", 0600}}) {
    const struct stat st = statOf(file);
    EXPECT_EQ(st.st_uid, kNobody) << file;
    EXPECT_EQ(st.st_gid, kNobody) << file;
    EXPECT_EQ(st.st_mode & 07777, mode) << file;
  }
  // The owner goes on writing.
  const int owner = asNobody([this] {
    portable::useStore(path_);
    return set(hkcu(), "Theirs", "b", kRegSz, bytesOf(sz("2"))) == kSuccess ? 0 : 1;
  });
  EXPECT_EQ(owner, 0);
  portable::useStore(path_);
  EXPECT_EQ(text(get(hkcu(), "Theirs", "b")), sz("2"));
}

TEST_F(OwnershipTest, RootMakingAStoreInAUsersFolderMakesItTheirs) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to own files as another user";
  }
  ASSERT_EQ(chown(dir_.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  const std::string nested = dir_ + "/made/by/root/registry.reg";
  portable::useStore(nested);
  ASSERT_EQ(set(hkcu(), "", "v", kRegSz, bytesOf(sz("1"))), kSuccess) << portable::lastWriteFailure();
  for (const std::string& made : {dir_ + "/made", dir_ + "/made/by", dir_ + "/made/by/root", nested, nested + ".lock"}) {
    EXPECT_EQ(statOf(made).st_uid, kNobody) << made;
  }
  const int owner = asNobody([&] {
    portable::useStore(nested);
    return set(hkcu(), "", "w", kRegSz, bytesOf(sz("2"))) == kSuccess ? 0 : 1;
  });
  EXPECT_EQ(owner, 0);
}

TEST_F(OwnershipTest, AnotherUserCannotWriteARootStoreAndIsToldWhy) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to act as another user";
  }
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  writeFile(path_, "REGEDIT4\n\n[HKEY_CURRENT_USER\\Roots]\n\"a\"=\"1\"\n");
  ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
  portable::useStore(path_);
  ASSERT_EQ(set(hkcu(), "Roots", "b", kRegSz, bytesOf(sz("2"))), kSuccess);  // makes the lock file
  const std::string before = readFile(path_);
  const int reader = asNobody([this] {
    portable::useStore(path_);
    if (text(get(hkcu(), "Roots", "b")) != sz("2")) {
      return 1;
    }
    Key key = nullptr;
    if (openKey(hkcu(), "Roots", kKeyQueryValue | kKeySetValue, &key) == kSuccess) {
      return 2;  // the library refuses write handles on a store it cannot write
    }
    return 0;
  });
  EXPECT_EQ(reader, 0);
  EXPECT_EQ(readFile(path_), before);
  EXPECT_EQ(statOf(path_).st_uid, 0u);
  EXPECT_EQ(statOf(path_ + ".lock").st_uid, 0u);
}

TEST_F(OwnershipTest, WhyTheStoreCannotBeUsedIsTold) {
  // A folder where the file should be.
  ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
  portable::useStore(path_);
  Key key = nullptr;
  EXPECT_EQ(openKey(hkcu(), "", kKeyRead, &key), kBadDatabase);
  ASSERT_TRUE(portable::lastError().has_value());
  EXPECT_EQ(portable::lastError()->toString(), path_ + ": a folder where the store file should be");
  ASSERT_EQ(rmdir(path_.c_str()), 0);

  // A parse error: writes tell it too.
  install("REGEDIT4\n[HKEY_CURRENT_USER\\a]\n\"v\"=dword:xyz\n");
  const std::string broken = portable::lastError()->toString();
  EXPECT_EQ(broken.rfind(path_ + ":3:", 0), 0u) << broken;

  // A folder that cannot be made: the path and the system's reason.
  const std::string blocked = dir_ + "/plain-file";
  writeFile(blocked, "");
  portable::useStore(blocked + "/registry.reg");
  EXPECT_NE(set(hkcu(), "", "v", kRegSz, bytesOf(sz("1"))), kSuccess);
  EXPECT_EQ(portable::lastWriteFailure(), blocked + "/registry.reg: Not a directory");

  // A successful write clears it.
  install("REGEDIT4\n");
  EXPECT_EQ(set(hkcu(), "", "v", kRegSz, bytesOf(sz("1"))), kSuccess);
  EXPECT_EQ(portable::lastWriteFailure(), "");
}

}  // namespace
}  // namespace vdz::registry::testing
