// The compiled image beside the store: used when it vouches for the file,
// ignored (and the file parsed) after any change the store did not make, and
// refused whole when it is damaged or could not have come from a writer.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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

// A writer killed while it wrote an image leaves "<image>.tmp<pid>": the next
// image written removes it once that process is gone, and leaves alone what
// a live writer is writing and whatever else merely looks alike.
TEST_F(ImageTest, AKilledWritersTemporaryImageIsRemovedByTheNextWriter) {
  const auto goneProcess = [] {
    const pid_t child = fork();
    if (child == 0) {
      _exit(0);
    }
    waitpid(child, nullptr, 0);  // gone: its pid names no process
    return child;
  };
  const pid_t gone = goneProcess();
  const std::string dead = image_ + ".tmp" + std::to_string(gone);
  const std::string live = image_ + ".tmp" + std::to_string(getppid());
  const std::string other = image_ + ".tmpx" + std::to_string(gone);
  const std::string folder = image_ + ".tmp" + std::to_string(goneProcess());
  for (const std::string& path : {dead, live, other}) {
    writeFile(path, "half an image");
  }
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  makeImaged();
  struct stat st {};
  EXPECT_NE(::stat(dead.c_str(), &st), 0) << dead;
  EXPECT_EQ(::stat(live.c_str(), &st), 0) << live;
  EXPECT_EQ(::stat(other.c_str(), &st), 0) << other;
  EXPECT_EQ(::stat(folder.c_str(), &st), 0) << folder;
  ::unlink(live.c_str());
  ::unlink(other.c_str());
  ::rmdir(folder.c_str());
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

// What a reader answers from an image, looking up a few keys first and then
// walking the whole tree, and what it answers parsing the same file.
class LazyImageTest : public ImageTest {
 protected:
  // "path|name": a value (status, type, bytes); "path|": the key's subkeys
  // and values as enumeration lists them.
  static std::string answer(const std::string& probe) {
    const std::size_t bar = probe.find('|');
    const std::string path = probe.substr(0, bar);
    const std::string name = probe.substr(bar + 1);
    if (!name.empty()) {
      const Read r = get(hkcu(), path.c_str(), name.c_str());
      return std::to_string(r.status) + " " + std::to_string(r.type) + " " + text(r);
    }
    Key key = nullptr;
    Status status = openKey(hkcu(), path.c_str(), kKeyRead, &key);
    std::string out = std::to_string(status) + ":";
    for (std::uint32_t i = 0; status == kSuccess; ++i) {
      char buffer[256];
      std::uint32_t length = sizeof buffer;
      if (enumKey(key, i, buffer, &length) != kSuccess) {
        break;
      }
      out += " " + std::string(buffer, length);
    }
    for (std::uint32_t i = 0; status == kSuccess; ++i) {
      char buffer[256];
      std::uint32_t length = sizeof buffer;
      if (enumValue(key, i, buffer, &length, nullptr, nullptr, nullptr) != kSuccess) {
        break;
      }
      out += " =" + std::string(buffer, length);
    }
    if (key != nullptr) {
      closeKey(key);
    }
    return out;
  }

  static std::string answers(const std::vector<std::string>& probes) {
    std::string out;
    for (const std::string& probe : probes) {
      out += probe + " -> " + answer(probe) + "\n";
    }
    for (Key root : {hkcu(), hklm()}) {
      std::string exported;
      EXPECT_EQ(portable::exportKey(root, "", &exported), kSuccess);
      out += exported;
    }
    return out;
  }
};

std::string manySiblings() {
  std::string text = "REGEDIT4\n\n[HKEY_CURRENT_USER\\many]\n";
  for (int i = 0; i < 300; ++i) {
    text += "\n[HKEY_CURRENT_USER\\many\\" + std::string(i % 2 == 0 ? "Key" : "kEY") + std::to_string(i) +
            "]\n\"v\"=\"" + std::to_string(i) + "\"\n";
  }
  return text;
}

TEST_F(LazyImageTest, AnswersEqualAParseOfTheSameFile) {
  const std::string deep =
      "REGEDIT4\n\n[HKEY_CURRENT_USER\\d\\a\\b\\c\\e\\f]\n\"leaf\"=\"1\"\n"
      "\n[HKEY_CURRENT_USER\\d\\a\\b]\n\"mid\"=dword:00000002\n\"Mid2\"=hex:00\n"
      "\n[HKEY_CURRENT_USER\\d\\a\\x]\n";
  struct Case {
    const char* name;
    std::string store;
    std::function<void()> tail;  // writes after the image was made
    std::vector<std::string> probes;
  };
  const Case cases[] = {
      {"deep keys", deep, [] {},
       {"d\\A\\b\\C\\e\\F|leaf", "d\\a\\b|MID", "d\\a\\b|", "d\\a|", "d\\a\\b\\c\\e\\f\\g|", "d\\nothere|x"}},
      {"many siblings, any case", manySiblings(), [] {},
       {"many\\key150|v", "many\\KEY151|V", "many\\Key299|v", "many\\key300|v", "many\\KEY7|", "many|"}},
      {"a key deleted and made again, values changed after the image", manySiblings(),
       [] {
         EXPECT_EQ(deleteTree(hkcu(), "many\\key5"), kSuccess);
         Key made = nullptr;
         EXPECT_EQ(createKey(hkcu(), "many\\KEY5\\under", kKeyAllAccess, &made, nullptr), kSuccess);
         closeKey(made);
         EXPECT_EQ(set(hkcu(), "many\\key6", "v", kRegSz, bytesOf(std::string("six", 4))), kSuccess);
         EXPECT_EQ(set(hkcu(), "many\\key6", "w", kRegSz, bytesOf(std::string("new", 4))), kSuccess);
         Key key = open(hkcu(), "many\\key8", kKeyAllAccess);
         EXPECT_EQ(deleteValue(key, "v"), kSuccess);
         closeKey(key);
       },
       {"many\\key5|v", "many\\key5|", "many\\key6|v", "many\\key6|w", "many\\key8|", "many|"}},
      {"a subtree deleted after the image does not come back", deep,
       [] { EXPECT_EQ(deleteTree(hkcu(), "d\\a\\b"), kSuccess); },
       {"d\\a\\b\\c\\e\\f|leaf", "d\\a|", "d\\a\\b|mid"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(image_.c_str());
    install(c.store);
    ASSERT_EQ(answer("|"), answer("|"));  // this reader parses and leaves an image
    c.tail();
    reopen();
    const std::string fromImage = answers(c.probes);
    EXPECT_TRUE(portable::testing::loadedFromImage());
    // The same file parsed: a folder where the image would be, so none is made.
    ASSERT_EQ(::unlink(image_.c_str()), 0);
    ASSERT_EQ(::mkdir(image_.c_str(), 0700), 0);
    reopen();
    EXPECT_EQ(fromImage, answers(c.probes));
    EXPECT_FALSE(portable::testing::loadedFromImage());
    ASSERT_EQ(::rmdir(image_.c_str()), 0);
  }
}

// A byte flipped anywhere in a value block, at every place among the
// checksum's four lanes and its last bytes: the block is refused and the
// text answers.
TEST_F(LazyImageTest, AByteFlippedAnywhereInAValueBlockIsRefused) {
  std::string data;
  for (int i = 0; i < 75; ++i) {
    data.push_back(static_cast<char>('a' + i % 26));
  }
  const std::string store = "REGEDIT4\n\n[HKEY_CURRENT_USER\\x]\n\"v\"=\"" + data + "\"\n" +
                            "\n[HKEY_CURRENT_USER\\y]\n\"v\"=\"other\"\n";
  for (std::size_t flip = 0; flip < data.size(); ++flip) {
    SCOPED_TRACE(flip);
    ::unlink(image_.c_str());
    install(store);
    ASSERT_EQ(text(get(hkcu(), "y", "v")), std::string("other", 6));
    std::string bytes = readFile(image_);
    const std::size_t at = bytes.find(data);
    ASSERT_NE(at, std::string::npos);
    bytes[at + flip] ^= 0x04;
    writeFile(image_, bytes);
    reopen();
    ASSERT_EQ(text(get(hkcu(), "y", "v")), std::string("other", 6));
    ASSERT_TRUE(portable::testing::loadedFromImage());
    EXPECT_EQ(text(get(hkcu(), "x", "v")), data + '\0');
    EXPECT_FALSE(portable::testing::loadedFromImage());
  }
}

// A key whose record was damaged after the image was made: the call that
// meets it never answers from it but runs again on the text parsed, and
// leaves a sound image again; handles open before carry over.
TEST_F(LazyImageTest, ADamagedKeyIsFoundAtUseAndTheTextAnswers) {
  for (const char* damaged : {"Target", "payload"}) {
    SCOPED_TRACE(damaged);
    ::unlink(image_.c_str());
    install("REGEDIT4\n\n[HKEY_CURRENT_USER\\x\\Target]\n\"v\"=\"payload\"\n"
            "\n[HKEY_CURRENT_USER\\y]\n\"v\"=\"other\"\n");
    ASSERT_EQ(text(get(hkcu(), "y", "v")), std::string("other", 6));
    std::string bytes = readFile(image_);
    const std::size_t at = bytes.find(damaged);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(bytes.find(damaged, at + 1), std::string::npos);
    bytes[at + 2] ^= 0x01;
    writeFile(image_, bytes);
    reopen();
    ASSERT_EQ(text(get(hkcu(), "y", "v")), std::string("other", 6));  // an untouched key answers
    ASSERT_TRUE(portable::testing::loadedFromImage());
    const Key before = open(hkcu(), "y");
    EXPECT_EQ(text(get(hkcu(), "x\\Target", "v")), std::string("payload", 8));
    EXPECT_FALSE(portable::testing::loadedFromImage());
    std::uint32_t size = 0;
    EXPECT_EQ(queryValue(before, "v", nullptr, nullptr, &size), kSuccess);  // handles carried over
    EXPECT_EQ(size, 6u);
    closeKey(before);
    reopen();
    EXPECT_EQ(text(get(hkcu(), "x\\Target", "v")), std::string("payload", 8));
    EXPECT_TRUE(portable::testing::loadedFromImage());
    // A write that meets the damage is written once, from the text.
    writeFile(image_, bytes);
    reopen();
    ASSERT_EQ(set(hkcu(), "x\\Target", "w", kRegSz, bytesOf(std::string("once", 5))), kSuccess);
    EXPECT_EQ(text(get(hkcu(), "x\\Target", "w")), std::string("once", 5));
    const std::string file = readFile(path_);
    EXPECT_EQ(file.find("\"w\"="), file.rfind("\"w\"="));
  }
}

// Readers share the tree lock, so keys come in from the image under several
// threads at once: each thread's lookups and enumerations of the same
// siblings answer as a single thread's would.
TEST_F(LazyImageTest, ThreadsLoadingTheSameKeysAtOnceEachSeeThemWhole) {
  install(manySiblings());
  ASSERT_EQ(answer("many|").substr(0, 2), "0:");  // parsed; the image left
  const std::string whole = answer("many|");
  reopen();
  ASSERT_TRUE(portable::testing::loadedFromImage());
  std::vector<std::string> seen(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([t, &seen] {
      // Every key's values listed (read past the tree) while the others
      // load some of the same keys' values into it.
      for (int j = 0; j < 300; ++j) {
        const std::string name = "many\\key" + std::to_string((j + 75 * static_cast<int>(t)) % 300);
        if (answer(name + "|") != "0: =v") {
          seen[t] = "wrong listing of " + name;
          return;
        }
      }
      for (int i = static_cast<int>(t); i < 300; i += 7) {
        const std::string name = "many\\key" + std::to_string(i);
        if (text(get(hkcu(), name.c_str(), "v")) != std::to_string(i) + std::string(1, '\0')) {
          seen[t] = "wrong value under " + name;
          return;
        }
      }
      // A walk as reg query /s makes it: the children listed, then each
      // opened by name from the parent's handle, in order, its value read.
      Key parent = nullptr;
      if (openKey(hkcu(), "many", kKeyRead, &parent) != kSuccess) {
        seen[t] = "no many";
        return;
      }
      for (std::uint32_t i = 0;; ++i) {
        char child[64];
        std::uint32_t length = sizeof child;
        if (enumKey(parent, i, child, &length) != kSuccess) {
          break;
        }
        const Read r = get(parent, child, "v");
        if (r.status != kSuccess || text(r) != std::string(child + 3) + std::string(1, '\0')) {
          seen[t] = std::string("wrong value of the child ") + child;
          break;
        }
      }
      closeKey(parent);
      if (!seen[t].empty()) {
        return;
      }
      seen[t] = answer("many|");
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (const std::string& s : seen) {
    EXPECT_EQ(s, whole);
  }
}

// What an enumeration lists of one key's values, data and all.
std::string listedValues(const std::string& path) {
  Key key = nullptr;
  if (openKey(hkcu(), path.c_str(), kKeyRead, &key) != kSuccess) {
    return "no key";
  }
  std::string out;
  for (std::uint32_t i = 0;; ++i) {
    char name[64];
    std::uint32_t length = sizeof name;
    std::uint8_t data[256];
    std::uint32_t size = sizeof data;
    std::uint32_t type = 0;
    if (enumValue(key, i, name, &length, &type, data, &size) != kSuccess) {
      break;
    }
    out += std::string(name, length) + "=" + std::string(reinterpret_cast<const char*>(data), size) + ";";
  }
  closeKey(key);
  return out;
}

// An enumeration of every key's values (reg query /s, reg export) reads
// each key's values from the image and the tree keeps none of them: a walk
// over a big store holds one key's values at a time. A value read by name
// is kept, and a key written to lists what was written.
TEST_F(LazyImageTest, AWalkOverEveryKeysValuesLeavesThemInTheImage) {
  std::string file = "REGEDIT4\n\n[HKEY_CURRENT_USER\\walk]\n";
  for (int i = 0; i < 200; ++i) {
    file += "\n[HKEY_CURRENT_USER\\walk\\k" + std::to_string(i) + "]\n";
    for (int v = 0; v < 5; ++v) {
      file += "\"v" + std::to_string(v) + "\"=\"" + std::string(100, static_cast<char>('a' + v)) + std::to_string(i) + "\"\n";
    }
  }
  install(file);
  std::vector<std::string> parsed;
  for (int i = 0; i < 200; ++i) {
    parsed.push_back(listedValues("walk\\k" + std::to_string(i)));
  }
  reopen();
  ASSERT_EQ(listedValues("walk\\k0"), parsed[0]);
  ASSERT_TRUE(portable::testing::loadedFromImage());
  const std::size_t before = portable::testing::loadedTreeBytes();
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 200; ++i) {
      ASSERT_EQ(listedValues("walk\\k" + std::to_string(i)), parsed[i]) << "round " << round;
    }
  }
  const std::size_t walked = portable::testing::loadedTreeBytes();
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(get(hkcu(), ("walk\\k" + std::to_string(i)).c_str(), "v0").status, kSuccess);
  }
  const std::size_t read = portable::testing::loadedTreeBytes();
  // Each key's five values are about 530 bytes: kept, 200 keys' pass 100 KB.
  // The walk loads the keys themselves (about 250 bytes each), not those.
  EXPECT_GT(read - walked, 100u * 1000);
  EXPECT_LT(walked - before, (read - walked) / 2);
  EXPECT_EQ(listedValues("walk\\k7"), parsed[7]);
  ASSERT_EQ(set(hkcu(), "walk\\k8", "v1", kRegSz, bytesOf(std::string("new", 4))), kSuccess);
  const std::string written = listedValues("walk\\k8");
  EXPECT_NE(written.find("v1=new"), std::string::npos) << written;
  EXPECT_NE(written.find("v0=" + std::string(100, 'a') + "8"), std::string::npos) << written;
}

// Value blocks of every size, read in the image's order (one sibling after
// another, as a walk does: read ahead a window at a time, blocks straddling
// it and blocks bigger than it among them), backwards (each read alone) and
// in two runs in turn (a window each), answer as parsed.
TEST_F(LazyImageTest, ValueBlocksOfEverySizeReadInOrderOrNotAnswerAsParsed) {
  const std::size_t sizes[] = {1, 700, 40000, 5, 70000, 20000, 3, 33000, 0, 65000};
  std::string file = "REGEDIT4\n\n[HKEY_CURRENT_USER\\sizes]\n";
  std::vector<std::string> wanted;
  for (int i = 0; i < 40; ++i) {
    const std::string data(sizes[i % 10] + i % 3, static_cast<char>('a' + i % 26));
    wanted.push_back(data + '\0');
    file += "\n[HKEY_CURRENT_USER\\sizes\\k" + std::string(i < 10 ? "0" : "") + std::to_string(i) +
            "]\n\"a\"=\"x\"\n\"v\"=\"" + data + "\"\n";
  }
  install(file);
  ASSERT_EQ(answer("sizes|").substr(0, 2), "0:");  // parsed; the image left
  const auto path = [](int i) { return "sizes\\k" + std::string(i < 10 ? "0" : "") + std::to_string(i); };
  // Forwards, backwards, and two runs in turn (as a walk in name order over
  // an image whose blocks lie in an imported file's order).
  const std::function<int(int)> orders[] = {[](int n) { return n; }, [](int n) { return 39 - n; },
                                            [](int n) { return n % 2 == 0 ? n / 2 : 20 + n / 2; }};
  for (const auto& order : orders) {
    SCOPED_TRACE(order(1));
    reopen();
    for (int n = 0; n < 40; ++n) {
      const int i = order(n);
      const Read r = get(hkcu(), path(i).c_str(), "v");
      ASSERT_EQ(r.status, kSuccess) << i;
      ASSERT_EQ(text(r), wanted[i]) << i;
    }
    EXPECT_TRUE(portable::testing::loadedFromImage());
  }
}

// Whatever is in the store's folder besides the files a store keeps: what
// an import left behind.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> found;
  DIR* d = ::opendir(dir.c_str());
  while (const dirent* e = d != nullptr ? ::readdir(d) : nullptr) {
    const std::string name = e->d_name;
    if (name != "." && name != ".." && name != "registry.reg" && name != "registry.reg.image" &&
        name != "registry.reg.lock" && name != "import.reg") {
      found.push_back(name);
    }
  }
  if (d != nullptr) {
    ::closedir(d);
  }
  return found;
}

// An import into a store with no file puts each key's values into the image
// as it goes, and the store then answers from that image: the same answers,
// file and all, as the same import built in memory (no image), whatever
// order the script meets its keys in.
TEST_F(LazyImageTest, AnImportIntoNoFileAnswersFromItsImageAsFromMemory) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> probes;
  };
  const Case cases[] = {
      {"keys met once", "REGEDIT4\n\n[HKEY_CURRENT_USER\\s\\a]\n\"T\"=\"1\"\n\"n\"=dword:00000002\n@=hex:01,02\n"
                        "\n[HKEY_CURRENT_USER\\s\\b]\n\"x\"=hex(7):41,00,00,00\n",
       {"s\\a|t", "s\\a|", "s|"}},
      {"a key met again: merged, the later line wins, the first spelling stays",
       "REGEDIT4\n\n[HKEY_CURRENT_USER\\s\\a]\n\"Val\"=\"1\"\n\"w\"=\"x\"\n\"gone\"=\"g\"\n"
       "\n[HKEY_CURRENT_USER\\s\\b]\n\"v\"=\"b\"\n"
       "\n[HKEY_CURRENT_USER\\S\\A]\n\"VAL\"=\"2\"\n\"gone\"=-\n\"new\"=\"n\"\n"
       "\n[HKEY_CURRENT_USER\\s\\c]\n\"v\"=\"c\"\n"
       "\n[HKEY_CURRENT_USER\\s\\a]\n\"val\"=\"3\"\n\"Gone\"=\"back\"\n",
       {"s\\a|val", "s\\a|gone", "s\\a|", "s\\b|v"}},
      {"every value of a key met again removed", "REGEDIT4\n\n[HKEY_CURRENT_USER\\s\\k]\n\"x\"=\"1\"\n"
       "\n[HKEY_CURRENT_USER\\s\\j]\n\"y\"=\"2\"\n\n[HKEY_CURRENT_USER\\s\\k]\n\"x\"=-\n",
       {"s\\k|", "s\\k|x", "s|"}},
      {"keys deleted after their values went, one made again",
       "REGEDIT4\n\n[HKEY_CURRENT_USER\\p\\q]\n\"v\"=\"1\"\n\n[HKEY_CURRENT_USER\\p\\r]\n\"v\"=\"2\"\n"
       "\n[-HKEY_CURRENT_USER\\p\\q]\n\n[HKEY_CURRENT_USER\\p\\r]\n\"w\"=\"3\"\n"
       "\n[-HKEY_CURRENT_USER\\p]\n\n[HKEY_CURRENT_USER\\p\\q]\n\"w\"=\"4\"\n",
       {"p\\q|v", "p\\q|w", "p\\r|", "p|"}},
      {"REGEDIT4 that is not UTF-8, read again as Windows-1252",
       "REGEDIT4\n\n[HKEY_CURRENT_USER\\w]\n\"a\"=\"1\"\n\n[HKEY_CURRENT_USER\\w\\x]\n\"caf\xe9\"=\"\xe9t\xe9\"\n"
       "\n[HKEY_CURRENT_USER\\w]\n\"b\"=\"2\"\n",
       {"w|", "w\\x|", "w|a"}},
      {"many siblings", manySiblings(), {"many\\key150|v", "many\\KEY151|V", "many|"}},
  };
  const std::string import = dir_ + "/import.reg";
  const auto importFresh = [&](std::uint64_t imageThreshold) {
    ::unlink(path_.c_str());
    ::unlink(image_.c_str());
    portable::testing::setImageThreshold(imageThreshold);
    portable::useStore(path_);
    EXPECT_EQ(portable::importFile(import), kSuccess);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(import, c.script);
    importFresh(~std::uint64_t{0});
    const std::string file = readFile(path_);
    const std::string inMemory = answers(c.probes);
    importFresh(0);
    EXPECT_TRUE(portable::testing::loadedFromImage());
    EXPECT_EQ(readFile(path_), file);
    EXPECT_EQ(answers(c.probes), inMemory);
    EXPECT_EQ(leftovers(dir_), std::vector<std::string>{});
    reopen();
    EXPECT_EQ(answers(c.probes), inMemory);
    EXPECT_TRUE(portable::testing::loadedFromImage());
  }
}

// An import into no file that fails on the way makes no file and no image,
// and leaves nothing of either behind.
TEST_F(ImageTest, AFailedImportIntoNoFileLeavesNothing) {
  const std::string import = dir_ + "/import.reg";
  std::string script = "REGEDIT4\n";
  for (int i = 0; i < 3000; ++i) {
    script += "\n[HKEY_CURRENT_USER\\k" + std::to_string(i) + "]\n\"v\"=\"" + std::string(500, 'x') + "\"\n";
  }
  writeFile(import, script + "\"bad\"=\n");
  ::unlink(path_.c_str());
  portable::useStore(path_);
  EXPECT_EQ(portable::importFile(import), kBadDatabase);
  EXPECT_EQ(leftovers(dir_), std::vector<std::string>{});
  struct stat st {};
  EXPECT_NE(::stat(path_.c_str(), &st), 0);
  EXPECT_NE(::stat(image_.c_str(), &st), 0);
  EXPECT_EQ(get(hkcu(), "k1", "v").status, kFileNotFound);
}

// The same when a write fails on the way: the import says so, and one with
// room makes the file and its image whole.
TEST_F(ImageTest, AnImportIntoNoFileThatCannotWriteLeavesNothing) {
  std::string many = "REGEDIT4\n";
  for (int i = 0; i < 3000; ++i) {
    many += "\n[HKEY_CURRENT_USER\\k" + std::to_string(i) + "]\n\"v\"=\"" + std::string(500, 'x') + "\"\n";
  }
  // A key met again: its values go into the image twice, the file once.
  std::string again = "REGEDIT4\n\n[HKEY_CURRENT_USER\\k2999]\n";
  for (int i = 0; i < 600; ++i) {
    again += "\"w" + std::to_string(i) + "\"=\"" + std::string(1000, 'y') + "\"\n";
  }
  again += "\n[HKEY_CURRENT_USER\\b]\n\"v\"=\"1\"\n\n[HKEY_CURRENT_USER\\k2999]\n\"v\"=\"" + std::string(500, 'x') + "\"\n";
  struct Case {
    const char* name;
    std::string script;
    rlim_t most;  // the bytes a file may grow to
  };
  const Case cases[] = {
      {"the file's write fails", many, 512 * 1024},
      {"the image's fails once the file is written", again, 1024 * 1024},
  };
  const std::string import = dir_ + "/import.reg";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(import, c.script);
    ::unlink(path_.c_str());
    ::unlink(image_.c_str());
    portable::useStore(path_);
    const pid_t pid = spawn([&] {
      std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
      const struct rlimit limit = {c.most, c.most};
      return ::setrlimit(RLIMIT_FSIZE, &limit) != 0 || portable::importFile(import) != kWriteFault;
    });
    EXPECT_EQ(waitExit(pid), 0);
    EXPECT_EQ(leftovers(dir_), std::vector<std::string>{});
    struct stat st {};
    EXPECT_NE(::stat(path_.c_str(), &st), 0);
    EXPECT_NE(::stat(image_.c_str(), &st), 0);
    ASSERT_EQ(portable::importFile(import), kSuccess);
    EXPECT_TRUE(portable::testing::loadedFromImage());
    EXPECT_EQ(text(get(hkcu(), "k2999", "v")), std::string(500, 'x') + std::string(1, '\0'));
  }
}

// The owner cuts the image short or rewrites it in place under a running
// reader: the keys not yet loaded are refused where they are read (never a
// fault), and the text answers them.
TEST_F(LazyImageTest, AnImageCutShortOrRewrittenUnderItsReaderIsRefusedNotFaulted) {
  const std::vector<std::string> probes = {"many\\key150|v", "many\\KEY299|v", "many\\key3|", "many|"};
  struct Case {
    const char* name;
    std::function<void(const std::string& image)> change;
  };
  const Case cases[] = {
      {"cut to its header", [](const std::string& image) { ASSERT_EQ(::truncate(image.c_str(), 200), 0); }},
      {"cut to one page", [](const std::string& image) { ASSERT_EQ(::truncate(image.c_str(), 4096), 0); }},
      {"emptied", [](const std::string& image) { ASSERT_EQ(::truncate(image.c_str(), 0), 0); }},
      {"zeros written over it in place",
       [](const std::string& image) {
         struct stat st {};
         ASSERT_EQ(::stat(image.c_str(), &st), 0);
         const int fd = ::open(image.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         const std::string zeros(static_cast<std::size_t>(st.st_size) - 200, '\0');
         EXPECT_EQ(::pwrite(fd, zeros.data(), zeros.size(), 200), static_cast<ssize_t>(zeros.size()));
         ::close(fd);
       }},
  };
  install(manySiblings());
  ASSERT_EQ(answer("many|").substr(0, 2), "0:");  // parsed; the image left
  const std::string image = readFile(image_);
  ::unlink(image_.c_str());
  ASSERT_EQ(::mkdir(image_.c_str(), 0700), 0);  // a folder: this parse makes no image
  reopen();
  const std::string parsed = answers(probes);
  ASSERT_EQ(::rmdir(image_.c_str()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(image_, image);
    ASSERT_EQ(::chmod(image_.c_str(), 0600), 0);
    reopen();
    ASSERT_EQ(text(get(hkcu(), "many\\key0", "v")), std::string("0", 2));
    ASSERT_TRUE(portable::testing::loadedFromImage());
    c.change(image_);
    EXPECT_EQ(answers(probes), parsed);
    EXPECT_FALSE(portable::testing::loadedFromImage());
  }
}

// An image's bytes decoded as a load takes them; false when not taken.
bool decoded(const std::string& bytes, portable::image::Loaded* loaded) {
  portable::image::Stamp stamp;
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  return portable::image::decode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), loaded,
                                 &stamp, &head, &tail);
}

// The comments section ends with the file's key gap; an older image's
// (version 2, no gap: every key had a blank line unless told) is never read
// as this version's, and a gap no writer makes is refused.
TEST(ImageRecords, TheKeyGapIsReadOnlyFromThisVersion) {
  const auto image = [](const std::string& comments, std::uint32_t version) {
    const std::uint32_t sizes[4] = {static_cast<std::uint32_t>(comments.size()), kRootCount, 0, 0};
    std::string body(reinterpret_cast<const char*>(sizes), sizeof sizes);
    body += comments;
    const std::uint32_t top[14] = {portable::KeySource::kNoParent};
    for (int i = 0; i < kRootCount; ++i) {
      body.append(reinterpret_cast<const char*>(top), sizeof top);
    }
    std::string framed =
        portable::image::frame(reinterpret_cast<const std::uint8_t*>(body.data()), body.size(), version);
    for (std::uint32_t i = 0; i < kRootCount; ++i) {
      framed = portable::image::sealRecord(framed, i);
    }
    return framed;
  };
  // No entries, no trailing lines, then the gap (a 32-bit length and its bytes).
  const auto comments = [](const std::string& gap) {
    std::string c(12, '\0');
    if (gap != "none") {
      const auto n = static_cast<std::uint32_t>(gap.size());
      c.append(reinterpret_cast<const char*>(&n), sizeof n);
      c += gap;
    }
    return c;
  };
  const auto read = [](const std::string& bytes) -> std::string {
    portable::image::Loaded loaded;
    if (!decoded(bytes, &loaded)) {
      return "not taken";
    }
    return loaded.trivia->keyGap == "\n" ? "blank line" : loaded.trivia->keyGap.empty() ? "none" : "?";
  };
  struct Case {
    const char* name;
    std::string bytes;
    const char* met;
  };
  const Case cases[] = {
      {"a blank line", image(comments("\n"), 0), "blank line"},
      {"no gap", image(comments(""), 0), "none"},
      {"version 2's comments", image(comments("none"), 2), "not taken"},
      {"version 2's comments read as this version's", image(comments("none"), 0), "not taken"},
      {"this version's comments under version 2", image(comments(""), 2), "not taken"},
      {"a gap no writer makes", image(comments("; x\n"), 0), "not taken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(c.bytes), c.met);
  }
}

// Images no writer makes, with sound checksums: the header is taken, and the
// key records are refused where they are first used, their values when
// they are first read.
TEST(ImageRecords, RecordsNoWriterMakesAreRefusedAtUse) {
  struct Record {
    std::uint32_t parent, nameOffset, nameLength, depth, firstChild, childCount;
    std::uint64_t valueOffset;
    std::uint32_t valueCount, valueBytes;
    std::uint64_t valueChecksum, checksum;
  };
  static_assert(sizeof(Record) == 56, "as the image lays it out");
  const std::uint32_t none = portable::KeySource::kNoParent;
  // The five top-level keys, HKEY_CURRENT_USER with children "a" and "b",
  // "a" with one value; `edit` spoils one thing.
  const auto image = [&](const std::function<void(std::vector<Record>*, std::string*, std::string*)>& edit) {
    std::vector<Record> keys(7, Record{none, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    keys[1].firstChild = 5;
    keys[1].childCount = 2;
    keys[5] = Record{1, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0};
    keys[6] = Record{1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
    std::string names = "ab";
    std::string values;
    const std::uint32_t type = 1, size = 2;
    const std::uint16_t nameLength = 1;
    values.append(reinterpret_cast<const char*>(&type), 4);
    values.append(reinterpret_cast<const char*>(&size), 4);
    values.append(reinterpret_cast<const char*>(&nameLength), 2);
    values += "vz";
    values.push_back('\0');
    keys[5].valueBytes = static_cast<std::uint32_t>(values.size());
    edit(&keys, &names, &values);
    std::string body;
    const std::uint32_t sizes[4] = {16, static_cast<std::uint32_t>(keys.size()),
                                    static_cast<std::uint32_t>(names.size()),
                                    static_cast<std::uint32_t>(values.size())};
    body.append(reinterpret_cast<const char*>(sizes), sizeof sizes);
    body.append(16, '\0');  // no comments, no gap before keys
    body.append(reinterpret_cast<const char*>(keys.data()), keys.size() * sizeof(Record));
    body += names + values;
    std::string framed = portable::image::frame(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    for (std::uint32_t i = 0; i < keys.size(); ++i) {
      framed = portable::image::sealRecord(framed, i);
    }
    return framed;
  };
  // What a reader of the image meets: "ok v=z" or "refused".
  const auto read = [](const std::string& bytes) -> std::string {
    portable::image::Loaded loaded;
    if (!decoded(bytes, &loaded)) {
      return "not taken";
    }
    try {
      const portable::Node* a = loaded.tree->top(1)->findChild("A");
      portable::ValueRef v;
      const bool found = a != nullptr && a->values() != nullptr && a->values()->find("V", &v);
      std::string text;
      for (int i = 0; i < kRootCount; ++i) {
        portable::appendSubtree(&text, loaded.tree->top(i), [](std::string*) { return true; }, nullptr, false);
      }
      return found ? "ok v=" + std::string(reinterpret_cast<const char*>(v.data), 1) : "no a";
    } catch (const portable::BrokenImage&) {
      return "refused";
    }
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<Record>*, std::string*, std::string*)> edit;
    const char* met;
  };
  const Case cases[] = {
      {"sound", [](auto*, auto*, auto*) {}, "ok v=z"},
      {"a child naming another parent", [](auto* k, auto*, auto*) { (*k)[6].parent = 2; }, "refused"},
      {"a child two levels down", [](auto* k, auto*, auto*) { (*k)[5].depth = 2; }, "refused"},
      {"a name past the names", [](auto* k, auto*, auto*) { (*k)[6].nameOffset = 2; }, "refused"},
      {"an empty name", [](auto* k, auto*, auto*) { (*k)[6].nameLength = 0; }, "refused"},
      {"a name with a backslash", [](auto*, auto* n, auto*) { (*n)[1] = '\\'; }, "refused"},
      {"children out of order", [](auto*, auto* n, auto*) { *n = "ba"; }, "refused"},
      // Read one by one rather than as a run: still the same keys.
      {"children's names laid out the other way round",
       [](auto* k, auto* n, auto*) { *n = "ba"; (*k)[5].nameOffset = 1; (*k)[6].nameOffset = 0; }, "ok v=z"},
      {"children past the records", [](auto* k, auto*, auto*) { (*k)[1].childCount = 3; }, "refused"},
      {"a child before its parent (a cycle)", [](auto* k, auto*, auto*) { (*k)[5].firstChild = 1; (*k)[5].childCount = 1; }, "refused"},
      {"values past the block", [](auto* k, auto*, auto*) { (*k)[5].valueBytes = 99; }, "refused"},
      {"a value's size past its block", [](auto*, auto*, auto* v) { (*v)[4] = 9; }, "refused"},
      {"fewer than the five top-level keys", [](auto* k, auto*, auto*) { k->resize(4); }, "not taken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(image(c.edit)), c.met);
  }
  std::string damaged = image([](auto*, auto*, auto*) {});
  damaged.back() ^= 1;  // a value's byte after the records were sealed
  EXPECT_EQ(read(damaged), "refused");
}

}  // namespace
}  // namespace vdz::registry::testing
