// Key paths: `ROOT\a\b` split into names and joined again, and the one hash
// of a name or path as the registry compares them (ASCII case folded).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "registry/portable/text.h"

namespace vdz::registry::portable {

inline constexpr std::size_t kMaxKeyNameLength = 255;      // UTF-16 units, as Windows
inline constexpr std::size_t kMaxValueNameLength = 16383;  // UTF-16 units, as Windows
inline constexpr std::size_t kMaxDepth = 512;              // levels below a root

// Takes the name before the first backslash (all of rest when there is none)
// off the front of rest, with that backslash; *more tells whether there was
// one. Empty names are the caller's to judge: a subkey path skips them (runs
// of backslashes separate like one), a .reg key line refuses them.
inline std::string_view cutName(std::string_view* rest, bool* more = nullptr) {
  const std::size_t cut = rest->find('\\');
  const std::string_view name = rest->substr(0, cut);
  rest->remove_prefix(cut == std::string_view::npos ? rest->size() : cut + 1);
  if (more != nullptr) {
    *more = cut != std::string_view::npos;
  }
  return name;
}

// The next name of a subkey path, empty ones skipped; false once none is left.
inline bool nextName(std::string_view* rest, std::string_view* name) {
  while (!rest->empty()) {
    *name = cutName(rest);
    if (!name->empty()) {
      return true;
    }
  }
  return false;
}

// A subkey path's names, as nextName takes them.
std::vector<std::string_view> splitPath(std::string_view path);

// Whether a path is spelled as the tree's folded paths are, but for case:
// names joined by single backslashes, none at either end.
inline bool isPlainPath(std::string_view path) {
  return !path.empty() && path.front() != '\\' && path.back() != '\\' &&
         path.find("\\\\") == std::string_view::npos;
}

// Whether text is one name: no backslash in it.
inline bool isOneName(std::string_view text) { return text.find('\\') == std::string_view::npos; }

// Joins: name after path's last, one backslash between (none before the
// first). Folded: the name ASCII-folded, as the path index spells paths.
inline void appendName(std::string* path, std::string_view name, bool fold = false) {
  if (!path->empty()) {
    path->push_back('\\');
  }
  if (fold) {
    appendFolded(path, name);
  } else {
    path->append(name);
  }
}
template <class Names>
void appendNames(std::string* path, const Names& names) {
  for (const auto& name : names) {
    appendName(path, name);
  }
}

// The hash of a name or path as compareFolded sees it: texts equal but for
// ASCII case hash alike. Bit 5 is set in every byte (so a few others, such as
// '[' and '{', also hash alike, which costs them a probe); words are mixed
// in, the last 1 to 8 bytes from a load that ends with the text, then its
// length. The seed tells tables apart (a path index seeds with the path's
// top-level key).
inline std::uint64_t mixHashWord(std::uint64_t h, std::uint64_t w) {
  h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 31);
}
inline constexpr std::uint64_t kNameSeed = 0x6A09E667F3BCC908ull;
inline std::uint64_t hashFolded(std::string_view text, std::uint64_t seed = kNameSeed) {
  constexpr std::uint64_t kCase = 0x2020202020202020ull;
  std::uint64_t h = seed;
  const char* p = text.data();
  const std::size_t size = text.size();
  if (size <= 8) {
    h = mixHashWord(h, loadWord(p, size) | kCase);
  } else {
    const char* const last = p + size - 8;
    for (; p < last; p += 8) {
      h = mixHashWord(h, loadWord(p, 8) | kCase);
    }
    h = mixHashWord(h, (loadWord(last, 8) >> (8 * static_cast<std::size_t>(p - last))) | kCase);
  }
  h = (h ^ (static_cast<std::uint64_t>(size) * 0x9E3779B97F4A7C15ull)) * 0x94D049BB133111EBull;
  return h ^ (h >> 32);
}
// The same, cut to the 32 bits a child or value table keeps.
inline std::uint32_t nameHash(std::string_view name) { return static_cast<std::uint32_t>(hashFolded(name)); }

}  // namespace vdz::registry::portable
