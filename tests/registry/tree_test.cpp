// The hashed indexes of a key's children and values must find exactly what
// a search of the sorted children and values finds, through every edit and
// reload.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "registry/portable/probe_table.h"
#include "registry/portable/text.h"
#include "registry/portable/tree.h"
#include "registry/portable/tree_builder.h"
#include "store_fixture.h"

namespace vdz::registry::testing {
namespace {

using portable::Node;
using portable::Tree;
using portable::TreeBuilder;

std::string folded(const std::string& s) {
  std::string out(s);
  for (char& c : out) {
    c = static_cast<char>(portable::foldByte(static_cast<unsigned char>(c)));
  }
  return out;
}

// A spelling of `name` with the case of each ASCII letter flipped at random.
std::string variant(const std::string& name, std::mt19937& rng) {
  std::string out(name);
  for (char& c : out) {
    if (((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) && (rng() & 1) != 0) {
      c = static_cast<char>(c ^ 0x20);
    }
  }
  return out;
}

// Names of every length around the hash's 8-byte steps, and bytes above 0x7F
// whose low seven bits are letters (they must not fold).
std::string nameOf(std::size_t i) {
  std::string name = "Key" + std::to_string(i);
  name.append(i % 13, static_cast<char>('A' + i % 26));
  if (i % 7 == 0) {
    name += "\xc1\xda";
  } else if (i % 7 == 1) {
    name += "\xe1\xfa";
  }
  return name;
}

// Every child is found under every spelling; the missing are not; the
// children stay sorted.
void expectConsistent(const Node* parent, const std::map<std::string, std::string>& live,
                      const std::vector<std::string>& gone, std::mt19937& rng) {
  ASSERT_EQ(parent->children().size(), live.size());
  for (std::size_t i = 1; i < parent->children().size(); ++i) {
    ASSERT_LT(portable::compareFolded(parent->children()[i - 1]->name, parent->children()[i]->name), 0);
  }
  for (const auto& [key, spelling] : live) {
    const Node* found = parent->findChild(variant(spelling, rng));
    ASSERT_NE(found, nullptr) << spelling;
    EXPECT_EQ(found->name, spelling);
    EXPECT_EQ(found->parent, parent);
  }
  for (const std::string& name : gone) {
    if (live.count(folded(name)) == 0) {
      EXPECT_EQ(parent->findChild(variant(name, rng)), nullptr) << name;
    }
  }
}

TEST(ChildIndexTest, FollowsEnsureAndDeleteThroughGrowthAndShrinking) {
  std::mt19937 rng(12345);
  Tree tree;
  Node* top = tree.ensureKey(tree.root(1), {"Software", "Many"});
  std::map<std::string, std::string> live;  // folded name -> first spelling
  std::vector<std::string> gone;
  std::vector<std::size_t> order(3000);
  for (std::size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }
  std::shuffle(order.begin(), order.end(), rng);
  for (std::size_t step = 0; step < order.size(); ++step) {
    const std::string name = variant(nameOf(order[step]), rng);
    Node* made = tree.ensureKey(top, {name});
    live.emplace(folded(name), name);
    ASSERT_EQ(tree.ensureKey(top, {variant(name, rng)}), made) << "a case variant is the same key";
    if (step % 500 == 0 || step < 20) {
      expectConsistent(top, live, gone, rng);
    }
  }
  expectConsistent(top, live, gone, rng);

  // Delete down to nothing in random order, checking on the way (the index
  // is dropped below a few children and comes back as they grow again).
  std::vector<std::string> names;
  for (const auto& entry : live) {
    names.push_back(entry.second);
  }
  std::shuffle(names.begin(), names.end(), rng);
  for (std::size_t step = 0; step < names.size(); ++step) {
    Node* node = top->findChild(variant(names[step], rng));
    ASSERT_NE(node, nullptr) << names[step];
    tree.deleteKey(node);
    EXPECT_TRUE(node->deleted);
    live.erase(folded(names[step]));
    gone.push_back(names[step]);
    if (step % 400 == 0 || names.size() - step < 20) {
      expectConsistent(top, live, gone, rng);
    }
  }
  for (std::size_t i = 0; i < 40; ++i) {
    const std::string name = variant(nameOf(i * 3), rng);
    tree.ensureKey(top, {name});
    live.emplace(folded(name), name);
    expectConsistent(top, live, gone, rng);
  }
}

TEST(ChildIndexTest, BuilderIndexesWhatItKeeps) {
  std::mt19937 rng(777);
  TreeBuilder builder(std::size_t{1} << 30);
  std::map<std::string, std::string> live;
  std::vector<std::string> gone;
  for (std::size_t i = 0; i < 2000; ++i) {
    const std::string name = variant(nameOf(i), rng);
    ASSERT_TRUE(builder.key(1, {"Software", "Many", name}, false));
    ASSERT_TRUE(builder.key(1, {"Software", "Many", variant(name, rng)}, false));
    live.emplace(folded(name), name);
  }
  for (std::size_t i = 0; i < 2000; i += 3) {
    const std::string name = variant(nameOf(i), rng);
    ASSERT_TRUE(builder.key(1, {"Software", "Many", name}, true));
    live.erase(folded(name));
    gone.push_back(name);
  }
  // Those left are still found after the removals moved entries of their
  // runs: met again, they are not made twice.
  for (const auto& [key, spelling] : live) {
    ASSERT_TRUE(builder.key(1, {"Software", "Many", variant(spelling, rng)}, false));
  }
  std::unique_ptr<Tree> tree = builder.finish();
  Node* top = tree->findKey(tree->root(1), {"software", "MANY"});
  ASSERT_NE(top, nullptr);
  expectConsistent(top, live, gone, rng);
}

// A key's children come out in name order whatever order the file gave
// them in: sorted, in a few sorted runs (merged), or in many (sorted).
TEST(TreeBuilderTest, ChildrenComeOutInNameOrderFromAnyInputOrder) {
  const auto numbered = [](std::size_t from, std::size_t to, std::size_t width) {
    std::vector<std::string> names;
    for (std::size_t i = from; i < to; ++i) {
      std::string digits = std::to_string(i);
      names.push_back("k" + std::string(width > digits.size() ? width - digits.size() : 0, '0') + digits);
    }
    return names;
  };
  const auto joined = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (auto& part : parts) {
      all.insert(all.end(), part.begin(), part.end());
    }
    return all;
  };
  // Runs of three names each, every run after the first starting below the last.
  const auto runs = [](std::size_t count) {
    std::vector<std::string> names;
    for (std::size_t r = count; r-- > 0;) {
      for (std::size_t i = 0; i < 3; ++i) {
        names.push_back("r" + std::to_string(r) + "-" + std::to_string(i));
      }
    }
    return names;
  };
  std::vector<std::string> shuffled = numbered(0, 500, 4);
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(5));
  struct Case {
    const char* name;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"one", {"only"}},
      {"sorted", numbered(0, 300, 4)},
      {"numbered without padding: two runs", joined({numbered(0, 1000, 4), numbered(10000, 10300, 5)})},
      {"seventeen runs (sixteen breaks), the most merged", runs(17)},
      {"eighteen runs: sorted", runs(18)},
      {"reversed", [&] {
         std::vector<std::string> r = numbered(0, 300, 4);
         std::reverse(r.begin(), r.end());
         return r;
       }()},
      {"shuffled", shuffled},
      {"cases mixed", {"b", "A", "c", "B2", "a2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TreeBuilder builder(std::size_t{1} << 30);
    for (const std::string& name : c.names) {
      ASSERT_TRUE(builder.key(1, {"Software", "Order", name}, false));
    }
    std::unique_ptr<Tree> tree = builder.finish();
    const Node* parent = tree->findKey(tree->root(1), {"Software", "Order"});
    ASSERT_NE(parent, nullptr);
    std::vector<std::string> expected = c.names;
    std::sort(expected.begin(), expected.end(),
              [](const std::string& a, const std::string& b) { return portable::compareFolded(a, b) < 0; });
    std::vector<std::string> got;
    for (const auto& child : parent->children()) {
      got.push_back(child->name);
      EXPECT_EQ(tree->findKey(tree->root(1), {"Software", "Order", child->name}), child.get());
    }
    EXPECT_EQ(got, expected);
  }
}

// The probe table under every index, on a table small enough that runs
// wrap past its end and entries sit far from home: whatever is added and
// removed, in any order, exactly the live keys are found, and the removed
// slots are empty again (no entry lost or left behind by the backward shift).
struct CrowdedSlots {
  using Slot = std::uint32_t;  // key + 1; 0: empty
  static std::uint32_t occupant(Slot s) { return s; }
  static bool held(Slot s) { return s != 0; }
  // Four keys to a home, the homes 13, 14, 15, 0, 1, 2 of sixteen slots.
  static std::uint64_t home(Slot s) { return (s - 1) / 4 + 13; }
  static void vacate(Slot& s) { s = 0; }
};

TEST(ProbeTableTest, AddsAndRemovalsInAnyOrderKeepExactlyTheLiveKeysFindable) {
  std::mt19937 rng(99);
  constexpr std::uint32_t kKeys = 24;
  for (int round = 0; round < 300; ++round) {
    std::vector<std::uint32_t> slots(16, 0);
    const portable::ProbeTable<CrowdedSlots> table(slots.data(), slots.size() - 1);
    std::set<std::uint32_t> live;
    for (int step = 0; step < 100; ++step) {
      const auto key = static_cast<std::uint32_t>(rng() % kKeys);
      const std::uint64_t hash = CrowdedSlots::home(key + 1);
      if (live.count(key) != 0) {
        ASSERT_TRUE(table.remove(hash, [key](std::uint32_t s) { return s == key + 1; }));
        live.erase(key);
      } else if (live.size() < 13) {
        slots[table.vacant(hash)] = key + 1;
        live.insert(key);
      }
      for (std::uint32_t k = 0; k < kKeys; ++k) {
        const std::uint32_t found =
            table.find(CrowdedSlots::home(k + 1), [k](std::uint32_t, std::uint32_t s) { return s == k + 1; });
        ASSERT_EQ(found == k + 1, live.count(k) == 1) << "round " << round << " step " << step << " key " << k;
      }
      ASSERT_EQ(static_cast<std::size_t>(std::count_if(slots.begin(), slots.end(), CrowdedSlots::held)), live.size());
    }
  }
}

// Values: the hash of a key's offsets follows set (new, same size, other
// size), erase, repacking and a load's finalize.
void expectValues(const portable::ValueTable& table, const std::map<std::string, std::string>& live,
                  const std::map<std::string, std::string>& spelling, const std::vector<std::string>& gone,
                  std::mt19937& rng) {
  ASSERT_EQ(table.count(), live.size());
  for (const auto& [key, data] : live) {
    portable::ValueRef v;
    ASSERT_TRUE(table.find(variant(spelling.at(key), rng), &v)) << key;
    EXPECT_EQ(v.name, spelling.at(key));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.data), v.size), data) << key;
  }
  for (const std::string& name : gone) {
    if (live.count(folded(name)) == 0) {
      EXPECT_FALSE(table.find(variant(name, rng), nullptr)) << name;
    }
  }
}

TEST(ValueHashTest, FollowsSetEraseRepackAndFinalize) {
  std::mt19937 rng(4242);
  portable::ValueTable table;
  std::map<std::string, std::string> live;      // folded name -> data
  std::map<std::string, std::string> spelling;  // folded name -> first spelling
  std::vector<std::string> gone;
  const auto set = [&](const std::string& name, const std::string& data) {
    ASSERT_TRUE(table.set(name, 1, reinterpret_cast<const std::uint8_t*>(data.data()),
                          static_cast<std::uint32_t>(data.size())));
    live[folded(name)] = data;
    spelling.emplace(folded(name), name);
  };
  for (std::size_t i = 0; i < 2500; ++i) {
    set(variant(nameOf(i), rng), "data" + std::to_string(i));
    if (i < 40 || i % 500 == 0) {
      expectValues(table, live, spelling, gone, rng);
    }
  }
  for (std::size_t i = 0; i < 2500; i += 3) {
    set(variant(nameOf(i), rng), std::string(i % 2 == 0 ? 6 : 300, 'x'));  // same size or moved
  }
  expectValues(table, live, spelling, gone, rng);
  // Erase most of them (big records first, so the buffer repacks on the way).
  std::vector<std::string> names;
  for (const auto& entry : spelling) {
    names.push_back(entry.second);
  }
  std::shuffle(names.begin(), names.end(), rng);
  for (std::size_t k = 0; k + 5 < names.size(); ++k) {
    ASSERT_TRUE(table.erase(variant(names[k], rng))) << names[k];
    live.erase(folded(names[k]));
    spelling.erase(folded(names[k]));
    gone.push_back(names[k]);
    if (k % 300 == 0 || names.size() - k < 30) {
      expectValues(table, live, spelling, gone, rng);
    }
  }
  for (std::size_t i = 0; i < 60; ++i) {
    set(variant(nameOf(i * 7), rng), "again" + std::to_string(i));
    expectValues(table, live, spelling, gone, rng);
  }

  // A load: appends with removals, then finalize.
  portable::ValueTable loaded;
  std::map<std::string, std::string> loadedLive;
  std::map<std::string, std::string> loadedSpelling;
  for (std::size_t i = 0; i < 1500; ++i) {
    const std::string name = variant(nameOf(i), rng);
    const std::string data = "v" + std::to_string(i);
    ASSERT_TRUE(loaded.append(name, 1, reinterpret_cast<const std::uint8_t*>(data.data()),
                              static_cast<std::uint32_t>(data.size()), false));
    loadedLive[folded(name)] = data;
    loadedSpelling.emplace(folded(name), name);
  }
  std::vector<std::string> loadedGone;
  for (std::size_t i = 0; i < 1500; i += 4) {
    const std::string name = nameOf(i);
    ASSERT_TRUE(loaded.append(name, 0, nullptr, 0, true));
    loadedLive.erase(folded(name));
    loadedSpelling.erase(folded(name));
    loadedGone.push_back(name);
  }
  loaded.finalize();
  expectValues(loaded, loadedLive, loadedSpelling, loadedGone, rng);
}

class ChildIndexStoreTest : public StoreTest {};

TEST_F(ChildIndexStoreTest, ManyChildrenFoundByAnyCaseAcrossImportDeleteAndReload) {
  std::string text = "REGEDIT4\n\n";
  for (int i = 0; i < 3000; ++i) {
    text += "[HKEY_CURRENT_USER\\Software\\Many\\Key" + std::to_string(i) + "]\n\"v\"=dword:" +
            std::to_string(i % 10) + "\n\n";
  }
  install(text);
  const auto expectKey = [&](const std::string& sub, bool there, const std::string& when) {
    Key key = nullptr;
    const Status st = openKey(hkcu(), sub.c_str(), kKeyRead, &key);
    EXPECT_EQ(st, there ? kSuccess : kFileNotFound) << when << " " << sub;
    if (st == kSuccess) {
      closeKey(key);
    }
  };
  for (int i = 0; i < 3000; i += 7) {
    expectKey("SOFTWARE\\many\\kEY" + std::to_string(i), true, "loaded");
  }
  expectKey("Software\\Many\\Key3000", false, "loaded");

  // A live import adds keys (one of them a case variant of an existing one)
  // and removes others.
  std::string import = "REGEDIT4\n\n";
  for (int i = 3000; i < 3100; ++i) {
    import += "[HKEY_CURRENT_USER\\Software\\Many\\NEW" + std::to_string(i) + "]\n\n";
  }
  import += "[HKEY_CURRENT_USER\\Software\\Many\\KEY5]\n\"w\"=dword:1\n\n";
  for (int i = 0; i < 3000; i += 10) {
    import += "[-HKEY_CURRENT_USER\\Software\\Many\\kEy" + std::to_string(i) + "]\n\n";
  }
  const std::string importPath = dir_ + "/import.reg";
  writeFile(importPath, import);
  ASSERT_EQ(portable::importFile(importPath), kSuccess);

  const auto check = [&](const std::string& when) {
    for (int i = 0; i < 3000; ++i) {
      expectKey("Software\\Many\\key" + std::to_string(i), i % 10 != 0, when);
    }
    for (int i = 3000; i < 3100; ++i) {
      expectKey("Software\\Many\\new" + std::to_string(i), true, when);
    }
    std::uint32_t subKeys = 0;
    Key many = open(hkcu(), "Software\\Many");
    ASSERT_EQ(queryInfoKey(many, &subKeys, nullptr), kSuccess);
    EXPECT_EQ(subKeys, 3000u - 300u + 100u) << when;
    closeKey(many);
    EXPECT_EQ(get(hkcu(), "Software\\Many\\key5", "w").status, kSuccess) << when;
  };
  check("live");
  portable::useStore(path_);
  check("reloaded");
}

// A walk opens each child by name from its parent's handle, in order, as
// reg query /s and reg export do; the lookup may guess the next child from
// the last. Keys deleted and added between the opens, names in any case,
// walks from the middle, backwards and started over: each open finds the key
// its name says (its "v" tells) or none.
TEST_F(ChildIndexStoreTest, ChildrenOpenedOneAfterAnotherFromTheirParentAreTheKeysNamed) {
  const auto hex8 = [](int i) {
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(i));
    return std::string(digits);
  };
  std::string text = "REGEDIT4\n\n";
  for (int i = 0; i < 200; ++i) {
    text += "[HKEY_CURRENT_USER\\Software\\Walk\\K" + std::string(i < 10 ? "00" : i < 100 ? "0" : "") +
            std::to_string(i) + "]\n\"v\"=dword:" + hex8(i) + "\n\n";
  }
  install(text);
  const auto name = [](int i) {
    return "k" + std::string(i < 10 ? "00" : i < 100 ? "0" : "") + std::to_string(i);
  };
  std::set<int> gone;
  const auto expectChild = [&](Key parent, int i, const char* when) {
    Key key = nullptr;
    const Status st = openKey(parent, name(i).c_str(), kKeyRead, &key);
    ASSERT_EQ(st, gone.count(i) != 0 ? kFileNotFound : kSuccess) << when << " " << i;
    if (st == kSuccess) {
      std::uint32_t type = 0;
      std::uint32_t v = 0;
      std::uint32_t size = sizeof v;
      ASSERT_EQ(queryValue(key, "v", &type, reinterpret_cast<std::uint8_t*>(&v), &size), kSuccess);
      EXPECT_EQ(v, static_cast<std::uint32_t>(i)) << when;
      closeKey(key);
    }
  };
  Key walk = open(hkcu(), "Software\\Walk", kKeyRead | kKeySetValue | kKeyCreateSubKey);
  for (int i = 0; i < 200; ++i) {
    expectChild(walk, i, "in order");
  }
  for (int i = 199; i >= 0; --i) {
    expectChild(walk, i, "backwards");
  }
  for (int i = 0; i < 200; ++i) {
    expectChild(walk, i, "as keys go and come");
    if (i % 20 == 5) {
      ASSERT_EQ(deleteKey(walk, name(i + 1).c_str()), kSuccess);
      gone.insert(i + 1);
      Key made = nullptr;
      ASSERT_EQ(createKey(walk, ("k" + std::to_string(i) + "a").c_str(), kKeyRead, &made, nullptr), kSuccess);
      closeKey(made);
    }
  }
  for (int i = 100; i < 200; ++i) {
    expectChild(walk, i, "from the middle");
  }
  expectChild(walk, 0, "started over");
  expectChild(walk, 1, "started over");
  closeKey(walk);
}

// The path index: from any key, a subkey path finds exactly the key a walk
// name by name finds, however the names are spelt (ASCII case only: bytes
// above 0x7F, whose low seven bits may be letters, never fold), through
// builds, additions, deletions and re-creations; and with every path hash
// colliding, where only the comparison of names tells keys apart.
std::string joined(const std::vector<std::string>& names, const char* separator) {
  std::string path;
  for (const std::string& name : names) {
    path += path.empty() ? "" : separator;
    path += name;
  }
  return path;
}

void expectPaths(Tree& tree, const std::vector<std::vector<std::string>>& live,
                 const std::vector<std::vector<std::string>>& gone, std::mt19937& rng) {
  Node* root = tree.root(1);
  for (const auto& names : live) {
    const std::vector<std::string_view> views(names.begin(), names.end());
    Node* walked = tree.findKey(root, views);
    ASSERT_NE(walked, nullptr) << joined(names, "\\");
    std::vector<std::string> spelt;
    for (const std::string& name : names) {
      spelt.push_back(variant(name, rng));
    }
    ASSERT_EQ(tree.findPath(root, joined(spelt, "\\")), walked) << joined(names, "\\");
    EXPECT_EQ(tree.findPath(root, joined(spelt, "\\\\\\") + "\\"), walked) << "runs of backslashes";
    EXPECT_EQ(tree.findPath(root, "\\\\" + joined(spelt, "\\")), walked) << "leading backslashes";
    // From keys in the middle, as through a handle: their own paths end on
    // and off the hash's eight-byte steps.
    for (std::size_t depth = 1; depth < names.size(); ++depth) {
      Node* middle = tree.findKey(root, {views.begin(), views.begin() + static_cast<std::ptrdiff_t>(depth)});
      std::vector<std::string> rest(spelt.begin() + static_cast<std::ptrdiff_t>(depth), spelt.end());
      EXPECT_EQ(tree.findPath(middle, joined(rest, "\\")), walked) << depth;
      EXPECT_EQ(tree.findPath(middle, joined(rest, "\\\\") + "\\"), walked) << depth;
    }
  }
  for (const auto& names : gone) {
    const std::vector<std::string_view> views(names.begin(), names.end());
    if (tree.findKey(root, views) == nullptr) {
      EXPECT_EQ(tree.findPath(root, joined(names, "\\")), nullptr) << joined(names, "\\");
    }
  }
}

// The word-at-a-time compare and hash against the byte-wise reference, at
// every length around the word sizes (8 and 16 bytes): bytes that differ
// only in bit 5 but are no letters ('[' and '{', '\\' and '|', UTF-8
// continuation bytes) are different names.
TEST(PathIndexTest, WordWiseCompareAndHashAgreeWithByteWiseFolding) {
  const std::string alphabet = "aAzZ[{\\|@`\xc3\xa9\x89";
  std::mt19937 rng(7);
  portable::PathIndex index;
  Node top;
  top.pathHash = 12345;
  for (std::size_t length = 0; length <= 40; ++length) {
    for (int round = 0; round < 400; ++round) {
      std::string a(length, 'a');
      for (char& c : a) {
        c = alphabet[rng() % alphabet.size()];
      }
      std::string b = a;
      // Mostly one byte changed (often the last, which is read overlapping).
      if (length != 0 && round % 4 != 0) {
        const std::size_t at = round % 3 == 0 ? length - 1 : rng() % length;
        b[at] = alphabet[rng() % alphabet.size()];
      }
      const bool same = portable::compareFolded(a, b) == 0;
      SCOPED_TRACE(a + " / " + b);
      EXPECT_EQ(portable::matchesFolded(folded(a), b), same);
      if (same) {
        EXPECT_EQ(index.hashOf(&top, a), index.hashOf(&top, b));
      }
    }
  }
  EXPECT_NE(index.hashOf(&top, "abc"), index.hashOf(&top, "abcd"));
}

TEST(PathIndexTest, FindsWhatAWalkFindsThroughEveryEditAndCollision) {
  // All ones: real hashes; 0: every path collides; 0xF: a few buckets.
  for (const std::uint64_t mask : {~0ull, 0ull, 0xFull}) {
    SCOPED_TRACE(mask);
    portable::setPathHashMaskForTesting(mask);
    std::mt19937 rng(99);
    std::vector<std::vector<std::string>> live;
    std::vector<std::vector<std::string>> gone;
    TreeBuilder builder(std::size_t{1} << 30);
    for (std::size_t i = 0; i < (mask == 0 ? 150u : 1500u); ++i) {
      std::vector<std::string> names{"Software", nameOf(i % 37), nameOf(i)};
      if (i % 5 == 0) {
        names.push_back(nameOf(i * 7));
      }
      const std::vector<std::string_view> views(names.begin(), names.end());
      ASSERT_TRUE(builder.key(1, views, false));
      live.push_back(names);
    }
    std::unique_ptr<Tree> tree = builder.finish();
    expectPaths(*tree, live, gone, rng);

    // Names that differ only above 0x7F are other keys; ASCII case is not.
    Node* root = tree->root(1);
    Node* upper = tree->ensureKey(root, {"Software", "Caf\xc3\x89"});
    Node* lower = tree->ensureKey(root, {"Software", "Caf\xc3\xa9"});
    EXPECT_NE(upper, lower);
    EXPECT_EQ(tree->findPath(root, "SOFTWARE\\cAF\xc3\x89"), upper);
    EXPECT_EQ(tree->findPath(root, "software\\CAF\xc3\xa9"), lower);
    EXPECT_EQ(tree->findPath(root, "Software\\Caf\xe3\x89"), nullptr);
    EXPECT_EQ(tree->findPath(root, "Software\\Caf"), nullptr) << "a prefix is no key";
    EXPECT_EQ(tree->findPath(root, "Software\\xCaf\xc3\x89"), nullptr);
    EXPECT_EQ(tree->findPath(root, ""), root);
    // The same path below another root is another key (every path collides
    // under mask 0).
    Node* machineRoot = tree->root(2);
    Node* machineTwin = tree->ensureKey(machineRoot, {"Software", "Caf\xc3\x89"});
    EXPECT_NE(machineTwin, upper);
    EXPECT_EQ(tree->findPath(machineRoot, "software\\caf\xc3\x89"), machineTwin);
    EXPECT_EQ(tree->findPath(root, "software\\caf\xc3\x89"), upper);

    // Paths longer than a lookup spells on its stack: from the root, from a
    // key below it, and with runs of backslashes to respell.
    std::vector<std::string> deep{"Software"};
    for (char c = 'a'; c < 'm'; ++c) {
      deep.push_back(std::string(60, c));
    }
    const std::vector<std::string_view> deepViews(deep.begin(), deep.end());
    Node* far = tree->ensureKey(root, deepViews);
    const std::vector<std::string> below(deep.begin() + 1, deep.end());
    EXPECT_EQ(tree->findPath(root, joined(deep, "\\")), far);
    EXPECT_EQ(tree->findPath(root, joined(deep, "\\\\") + "\\"), far);
    EXPECT_EQ(tree->findPath(tree->findKey(root, {"Software"}), joined(below, "\\")), far);
    EXPECT_EQ(tree->findPath(tree->findKey(root, {"Software"}), "\\" + joined(below, "\\\\")), far);
    EXPECT_EQ(tree->findPath(root, joined(deep, "\\") + "x"), nullptr);

    // Delete subtrees, then make some again: the old nodes stay gone.
    std::vector<Node*> removed;
    for (std::size_t i = 0; i < 37; i += 4) {
      std::vector<std::string> names{"Software", nameOf(i)};
      Node* node = tree->findKey(root, {names[0], names[1]});
      ASSERT_NE(node, nullptr);
      tree->deleteKey(node);
      removed.push_back(node);
      EXPECT_EQ(tree->findPath(root, joined(names, "\\")), nullptr);
      gone.push_back(names);
    }
    live.erase(std::remove_if(live.begin(), live.end(),
                              [&](const std::vector<std::string>& names) {
                                return tree->findKey(root, {names[0], names[1]}) == nullptr;
                              }),
               live.end());
    for (std::size_t i = 0; i < 37; i += 8) {
      std::vector<std::string> names{"Software", nameOf(i), "Again"};
      Node* made = tree->ensureKey(root, {names[0], names[1], names[2]});
      EXPECT_FALSE(made->deleted);
      EXPECT_EQ(std::count(removed.begin(), removed.end(), made->parent), 0) << "a new key";
      EXPECT_EQ(tree->findPath(root, joined(names, "\\")), made);
      live.push_back(names);
    }
    expectPaths(*tree, live, gone, rng);
    portable::setPathHashMaskForTesting(~0ull);
  }
}

}  // namespace
}  // namespace vdz::registry::testing
