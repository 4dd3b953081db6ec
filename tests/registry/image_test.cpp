// The compiled image beside the store: used when it vouches for the file,
// ignored (and the file parsed) after any change the store did not make, and
// refused whole when it is damaged or could not have come from a writer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "registry/portable/image.h"
#include "store_fixture.h"

namespace vdz::registry::testing {
namespace {

const char* const kStore =
    "REGEDIT4\n"
    "; kept by hand\n"
    "\n[HKEY_CURRENT_USER\\a]\n\"v\"=\"old\"\n\"n\"=dword:00000007\n"
    "\n[HKEY_CURRENT_USER\\a\\b\\c]\n@=hex:01,02,03\n"
    "\n[HKEY_LOCAL_MACHINE\\Software\\Classes\\.x]\n@=\"cls\"\n";

class ImageTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    portable::testing::setImageThreshold(0);
    image_ = path_ + ".image";
  }
  void TearDown() override {
    portable::testing::setImageThreshold(64 * 1024);
    StoreTest::TearDown();
  }

  // The store as a fresh process finds it, with an image made by a writer
  // that had to parse it and one block appended since.
  void makeImaged() {
    install(kStore);
    ASSERT_EQ(set(hkcu(), "a", "w", kRegSz, bytesOf(std::string("1", 2))), kSuccess);
    struct stat st {};
    ASSERT_EQ(::stat(image_.c_str(), &st), 0);
    reopen();
    ASSERT_TRUE(portable::testing::loadedFromImage());
  }

  void reopen() { portable::useStore(path_); }

  // The values a fresh load finds.
  void expectStore(const std::string& v, bool fromImage) {
    reopen();
    EXPECT_EQ(text(get(hkcu(), "a", "v")), std::string(v.c_str(), v.size() + 1));
    EXPECT_EQ(portable::testing::loadedFromImage(), fromImage);
  }

  std::string image_;
};

TEST_F(ImageTest, AFreshLoadTakesTheImageAndTheBlocksAppendedAfterIt) {
  makeImaged();
  EXPECT_EQ(text(get(hkcu(), "a", "v")), std::string("old", 4));
  EXPECT_EQ(text(get(hkcu(), "a", "w")), std::string("1", 2));
  EXPECT_EQ(get(hkcu(), "a\\b\\c", "").data, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(text(get(rootKey(static_cast<std::int32_t>(kClassesRoot)), ".x", "")), std::string("cls", 4));
  // More writes keep it vouching; a compaction keeps the hand's comment.
  ASSERT_EQ(set(hkcu(), "a", "v", kRegSz, bytesOf(std::string("two", 4))), kSuccess);
  expectStore("two", true);
  portable::testing::setCompactionThreshold(0);
  ASSERT_EQ(set(hkcu(), "a", "v", kRegSz, bytesOf(std::string("three", 6))), kSuccess);
  portable::testing::setCompactionThreshold(64 * 1024);
  expectStore("three", true);
  ASSERT_EQ(set(hkcu(), "a", "x", kRegSz, bytesOf(std::string("y", 2))), kSuccess);
  portable::testing::setCompactionThreshold(0);
  ASSERT_EQ(set(hkcu(), "a", "x", kRegSz, bytesOf(std::string("z", 2))), kSuccess);
  EXPECT_NE(readFile(path_).find("; kept by hand\n"), std::string::npos);
}

// Every change the store did not make is seen by the next process, which
// parses the file rather than trust the image.
TEST_F(ImageTest, AnyChangeBehindTheStoreIsSeenAndTheImageIgnored) {
  const auto replaceInPlace = [](const std::string& path, const std::string& from, const std::string& to) {
    const std::string bytes = readFile(path);
    const std::size_t at = bytes.find(from);
    ASSERT_NE(at, std::string::npos);
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, to.data(), to.size(), static_cast<off_t>(at)), static_cast<ssize_t>(to.size()));
    ::close(fd);
  };
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;
    const char* seen;
  };
  const Case cases[] = {
      {"same-size edit in place",
       [&](const std::string& path) { replaceInPlace(path, "\"old\"", "\"new\""); }, "new"},
      {"a block appended by hand",
       [](const std::string& path) {
         const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
         const std::string block = "\n[HKEY_CURRENT_USER\\a]\n\"v\"=\"hand\"\n";
         ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
         ::close(fd);
       },
       "hand"},
      {"an editor's save by rename",
       [](const std::string& path) {
         std::string bytes = readFile(path);
         bytes.replace(bytes.find("\"old\""), 5, "\"saved\"");
         writeFile(path + ".new", bytes);
         ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
       },
       "saved"},
      {"the image deleted", [](const std::string& path) { ::unlink((path + ".image").c_str()); }, "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeImaged();
    c.change(path_);
    expectStore(c.seen, false);
  }
}

TEST_F(ImageTest, AnOlderCopyRestoredWithItsTimesIsSeen) {
  install(kStore);
  const std::string older = readFile(path_);
  struct stat before {};
  ASSERT_EQ(::stat(path_.c_str(), &before), 0);
  ASSERT_EQ(set(hkcu(), "a", "v", kRegSz, bytesOf(std::string("newer", 6))), kSuccess);
  reopen();
  ASSERT_EQ(text(get(hkcu(), "a", "v")), std::string("newer", 6));
  // cp -p of the older copy over it: its bytes, its size and its mtime.
  writeFile(path_, older);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  expectStore("old", false);
}

// A write after a hand edit reparses, and the image it leaves holds the edit.
TEST_F(ImageTest, AWriteAfterAHandEditLeavesAnImageOfTheEditedFile) {
  makeImaged();
  std::string bytes = readFile(path_);
  bytes.replace(bytes.find("\"old\""), 5, "\"new\"");
  const int fd = ::open(path_.c_str(), O_WRONLY);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  ASSERT_EQ(set(hkcu(), "a", "later", kRegSz, bytesOf(std::string("1", 2))), kSuccess);
  expectStore("new", true);
  EXPECT_EQ(text(get(hkcu(), "a", "later")), std::string("1", 2));
}

TEST_F(ImageTest, TheImageIsTheStoresOwnersWithItsModeAndADamagedOneIsIgnored) {
  install(kStore);
  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
  ASSERT_EQ(set(hkcu(), "a", "w", kRegSz, bytesOf(std::string("1", 2))), kSuccess);
  struct stat st {};
  ASSERT_EQ(::stat(image_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  const std::string good = readFile(image_);
  struct Damage {
    const char* name;
    std::function<void()> apply;
  };
  const Damage damages[] = {
      {"a byte of the body flipped",
       [&] {
         std::string b = good;
         b[b.size() - 3] ^= 0x20;
         writeFile(image_, b);
       }},
      {"a byte of the header flipped",
       [&] {
         std::string b = good;
         b[20] ^= 1;
         writeFile(image_, b);
       }},
      {"cut short", [&] { writeFile(image_, good.substr(0, good.size() / 2)); }},
      {"empty", [&] { writeFile(image_, ""); }},
      {"writable by others than the store's writers",
       [&] {
         writeFile(image_, good);
         ::chmod(image_.c_str(), 0666);
       }},
      {"a symbolic link", [&] {
         writeFile(path_ + ".other", good);
         ::unlink(image_.c_str());
         ASSERT_EQ(::symlink((path_ + ".other").c_str(), image_.c_str()), 0);
       }},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    ::unlink(image_.c_str());
    reopen();
    ASSERT_EQ(text(get(hkcu(), "a", "v")), std::string("old", 4));  // a reader remakes it
    ASSERT_EQ(readFile(image_).empty(), false);
    d.apply();
    ::chmod(image_.c_str(), 0640);
    if (std::string(d.name).find("writable") != std::string::npos) {
      ::chmod(image_.c_str(), 0666);
    }
    reopen();
    EXPECT_EQ(text(get(hkcu(), "a", "w")), std::string("1", 2));
    EXPECT_FALSE(portable::testing::loadedFromImage());
  }
}

// Images no writer makes: every bound is checked before it is followed.
TEST(ImageDecode, RefusesBodiesNoWriterMakes) {
  const auto u8 = [](std::string* b, std::uint8_t v) { b->push_back(static_cast<char>(v)); };
  const auto u16 = [](std::string* b, std::uint16_t v) { b->append(reinterpret_cast<const char*>(&v), 2); };
  const auto u32 = [](std::string* b, std::uint32_t v) { b->append(reinterpret_cast<const char*>(&v), 4); };
  const auto u64 = [](std::string* b, std::uint64_t v) { b->append(reinterpret_cast<const char*>(&v), 8); };
  const auto noTrivia = [&] {
    std::string b;
    u64(&b, 0);
    u32(&b, 0);
    return b;
  };
  const auto key = [&](std::string* b, std::uint8_t root, std::uint16_t depth, const std::string& name) {
    u8(b, 1);
    u8(b, root);
    u16(b, depth);
    u32(b, static_cast<std::uint32_t>(name.size()));
    b->append(name);
  };
  const auto value = [&](std::string* b, const std::string& name, std::uint32_t size, const std::string& data) {
    u8(b, 2);
    u32(b, 1);
    u32(b, static_cast<std::uint32_t>(name.size()));
    b->append(name);
    u32(b, size);
    b->append(data);
  };
  struct Case {
    const char* name;
    std::function<std::string()> body;
    bool sound;
  };
  const Case cases[] = {
      {"a root, a key, a value",
       [&] {
         std::string b = noTrivia();
         key(&b, 1, 0, "");
         key(&b, 1, 1, "k");
         value(&b, "v", 2, "ab");
         return b;
       },
       true},
      {"a value before any key",
       [&] {
         std::string b = noTrivia();
         value(&b, "v", 2, "ab");
         return b;
       },
       false},
      {"a depth that skips a level",
       [&] {
         std::string b = noTrivia();
         key(&b, 1, 0, "");
         key(&b, 1, 2, "k");
         return b;
       },
       false},
      {"a key name with a backslash",
       [&] {
         std::string b = noTrivia();
         key(&b, 1, 0, "");
         key(&b, 1, 1, "a\\b");
         return b;
       },
       false},
      {"an empty key name",
       [&] {
         std::string b = noTrivia();
         key(&b, 1, 0, "");
         key(&b, 1, 1, "");
         return b;
       },
       false},
      {"a root past the five",
       [&] {
         std::string b = noTrivia();
         key(&b, 9, 0, "");
         return b;
       },
       false},
      {"data longer than the body",
       [&] {
         std::string b = noTrivia();
         key(&b, 1, 0, "");
         value(&b, "v", 0xFFFFFFF0u, "ab");
         return b;
       },
       false},
      {"a trivia count past the body",
       [&] {
         std::string b;
         u64(&b, ~0ull);
         return b;
       },
       false},
      {"an unknown record", [&] {
         std::string b = noTrivia();
         u8(&b, 7);
         return b;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = c.body();
    const std::string framed =
        portable::image::frame(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    portable::image::Loaded loaded;
    portable::image::Stamp stamp;
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    EXPECT_EQ(portable::image::decode(reinterpret_cast<const std::uint8_t*>(framed.data()), framed.size(),
                                      &loaded, &stamp, &head, &tail),
              c.sound);
  }
}

}  // namespace
}  // namespace vdz::registry::testing
