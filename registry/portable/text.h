// Byte-level text helpers shared by the tree, the .reg reader and writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vdz::registry::portable {

// Names compare like the registry's, but with ASCII case folding only: bytes
// above 0x7F (UTF-8 sequences) compare exactly.
inline unsigned char foldByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

inline int compareFolded(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = foldByte(static_cast<unsigned char>(a[i]));
    const unsigned char y = foldByte(static_cast<unsigned char>(b[i]));
    if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  if (a.size() == b.size()) {
    return 0;
  }
  return a.size() < b.size() ? -1 : 1;
}

inline bool equalFolded(std::string_view a, std::string_view b) {
  return a.size() == b.size() && compareFolded(a, b) == 0;
}

inline std::uint64_t hashFolded(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (char c : s) {
    h ^= foldByte(static_cast<unsigned char>(c));
    h *= 1099511628211ull;
  }
  return h;
}

// The length Windows limits names by: UTF-16 code units. Counted on our
// UTF-8 bytes: one per sequence, two for 4-byte sequences.
inline std::size_t utf16Length(std::string_view s) {
  std::size_t n = 0;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c & 0xC0) != 0x80) {
      n += c >= 0xF0 ? 2 : 1;
    }
  }
  return n;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(const std::uint8_t* p, std::size_t n);

// UTF-16LE bytes to UTF-8. False (out untouched) when the bytes are not
// valid UTF-16: odd length or an unpaired surrogate.
bool utf16ToUtf8(const std::uint8_t* p, std::size_t n, std::string* out);

// UTF-16LE text of a whole file to UTF-8; unpaired surrogates become U+FFFD.
void utf16TextToUtf8(const std::uint8_t* p, std::size_t n, std::string* out);

// Characters (code points, by lead bytes) in [begin, end): error columns.
std::size_t countCharacters(const char* begin, const char* end);

}  // namespace vdz::registry::portable
