// Byte-level text helpers shared by the tree, the .reg reader and writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vdz::registry::portable {

// Names compare like the registry's, but with ASCII case folding only: bytes
// above 0x7F (UTF-8 sequences) compare exactly.
inline unsigned char foldByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Eight bytes at once with 'A'..'Z' folded to lower case (bytes above 0x7F
// untouched), as foldByte does one at a time.
inline std::uint64_t foldWord(std::uint64_t x) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  const std::uint64_t low7 = x & (kOnes * 0x7F);
  const std::uint64_t atLeastA = low7 + kOnes * (0x80 - 'A');
  const std::uint64_t pastZ = low7 + kOnes * (0x80 - 'Z' - 1);
  const std::uint64_t upper = atLeastA & ~pastZ & ~x & (kOnes * 0x80);
  return x | (upper >> 2);
}

// Up to eight bytes from p as one word, byte i in bits 8i..8i+7, zero above
// n. Short ends are read as two overlapping loads: no byte loop, nothing
// read outside [p, p + n).
inline std::uint64_t loadWord(const char* p, std::size_t n) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  }
  if (n >= 4) {
    std::uint32_t lo;
    std::uint32_t hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    return lo | static_cast<std::uint64_t>(hi) << (8 * (n - 4));
  }
  if (n >= 2) {
    std::uint16_t lo;
    std::uint16_t hi;
    std::memcpy(&lo, p, 2);
    std::memcpy(&hi, p + n - 2, 2);
    return lo | static_cast<std::uint64_t>(hi) << (8 * (n - 2));
  }
  return n == 1 ? static_cast<unsigned char>(p[0]) : 0;
#else
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < n && i < 8; ++i) {
    w |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  }
  return w;
#endif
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

// Appends text ASCII-folded, byte by byte as foldByte folds.
inline void appendFolded(std::string* out, std::string_view text) {
  for (char c : text) {
    out->push_back(static_cast<char>(foldByte(static_cast<unsigned char>(c))));
  }
}

inline std::string folded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendFolded(&out, text);
  return out;
}

// Whether nothing but spaces, tabs and CRs stands in [p, end): the rest of a
// line after what it had to hold.
inline bool restIsBlank(const char* p, const char* end) {
  for (; p < end; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\r') {
      return false;
    }
  }
  return true;
}

// Eight bytes at a time: a match reads every byte, so words beat bytes here.
inline bool equalFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); i += 8) {
    const std::size_t k = a.size() - i < 8 ? a.size() - i : 8;
    const std::uint64_t x = loadWord(a.data() + i, k);
    const std::uint64_t y = loadWord(b.data() + i, k);
    if (x != y && foldWord(x) != foldWord(y)) {
      return false;
    }
  }
  return true;
}

// Whether text, ASCII-folded, is `folded` (folded already): a word at a
// time, only text's folded; from eight bytes on, the last word is read
// overlapping the one before, so no short load.
inline bool matchesFolded(std::string_view folded, std::string_view text) {
  const std::size_t n = text.size();
  if (folded.size() != n) {
    return false;
  }
  if (n < 8) {
    return loadWord(folded.data(), n) == foldWord(loadWord(text.data(), n));
  }
#if defined(__SSE2__)
  if (n >= 16) {
    // Sixteen bytes at a time; bytes from 0x80 compare as negative, so only
    // 'A'..'Z' are folded.
    const auto same = [](const char* f, const char* t) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
      const __m128i upper =
          _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('A' - 1)), _mm_cmplt_epi8(x, _mm_set1_epi8('Z' + 1)));
      const __m128i lowered = _mm_or_si128(x, _mm_and_si128(upper, _mm_set1_epi8(0x20)));
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f));
      return _mm_movemask_epi8(_mm_cmpeq_epi8(lowered, y)) == 0xFFFF;
    };
    for (std::size_t i = 0; i + 16 < n; i += 16) {
      if (!same(folded.data() + i, text.data() + i)) {
        return false;
      }
    }
    return same(folded.data() + n - 16, text.data() + n - 16);
  }
#endif
  for (std::size_t i = 0; i + 8 < n; i += 8) {
    if (loadWord(folded.data() + i, 8) != foldWord(loadWord(text.data() + i, 8))) {
      return false;
    }
  }
  return loadWord(folded.data() + n - 8, 8) == foldWord(loadWord(text.data() + n - 8, 8));
}

// The high bit of each byte of w that equals c. Exact for the lowest such
// byte (one above it may be marked too), and 0 when there is none: what a
// search a word at a time needs (__builtin_ctzll(mask) / 8 is the first).
inline std::uint64_t bytesEqual(std::uint64_t w, unsigned char c) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  const std::uint64_t x = w ^ (kOnes * c);
  return (x - kOnes) & ~x & (kOnes * 0x80);
}

// How many bytes from p start a run of ASCII: the scans of text below pass
// over it a word at a time (most text is ASCII), then byte by byte.
inline std::size_t asciiPrefix(const char* p, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if ((w & 0x8080808080808080ull) != 0) {
      break;
    }
  }
  while (i < n && static_cast<unsigned char>(p[i]) < 0x80) {
    ++i;
  }
  return i;
}

// The length Windows limits names by: UTF-16 code units. Counted on our
// UTF-8 bytes: one per sequence, two for 4-byte sequences.
inline std::size_t utf16Length(std::string_view s) {
  std::size_t n = asciiPrefix(s.data(), s.size());
  for (char ch : s.substr(n)) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c & 0xC0) != 0x80) {
      n += c >= 0xF0 ? 2 : 1;
    }
  }
  return n;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(const std::uint8_t* p, std::size_t n);
// How many bytes from p start valid UTF-8 (n when all do).
std::size_t validUtf8Prefix(const std::uint8_t* p, std::size_t n);

// UTF-16LE text of a whole file to UTF-8; unpaired surrogates become U+FFFD.
void utf16TextToUtf8(const std::uint8_t* p, std::size_t n, std::string* out);

// Characters (code points, by lead bytes) in [begin, end): error columns.
std::size_t countCharacters(const char* begin, const char* end);

// The registry's text in memory is Java's modified UTF-8: U+0000 as C0 80, a
// supplementary character as its two surrogates, each a 3-byte sequence. The
// file holds standard UTF-8; these convert at that boundary.

// Whether standard UTF-8 text needs any conversion (holds a 4-byte sequence
// or a NUL), and the same for modified UTF-8 (holds C0 80 or a surrogate).
inline bool hasFourByteSequence(std::string_view s) {
  for (char c : s.substr(asciiPrefix(s.data(), s.size()))) {
    if (static_cast<unsigned char>(c) >= 0xF0) {
      return true;
    }
  }
  return false;
}
inline bool hasModifiedSequence(std::string_view s) {
  for (char c : s.substr(asciiPrefix(s.data(), s.size()))) {
    const auto b = static_cast<unsigned char>(c);
    if (b == 0xED || b == 0xC0) {
      return true;
    }
  }
  return false;
}

// Strict standard UTF-8 to modified UTF-8 (U+0000 becomes C0 80). False when
// the input is not valid UTF-8.
bool utf8ToModified(std::string_view utf8, std::string* out);

// Modified UTF-8 to standard UTF-8 (C0 80 becomes a NUL byte). False when
// the input is not valid modified UTF-8 or holds an unpaired surrogate.
bool modifiedToUtf8(std::string_view text, std::string* out);

// Modified UTF-8 to UTF-8 for a name or key path that must be written:
// anything that cannot be written (an unpaired surrogate, C0 80, a stray
// byte) becomes U+FFFD. Valid names never hit that.
void modifiedToUtf8Lossy(std::string_view text, std::string* out);

// UTF-16LE data of a text value (hex(1), hex(2), hex(7) under the 5.00
// header) to modified UTF-8, every unit kept: surrogates, paired or not,
// become 3-byte sequences. A zero unit followed by a non-zero one becomes
// C0 80 when interiorNul is set (REG_SZ and REG_EXPAND_SZ), else a NUL.
// False (out untouched) on an odd length.
bool utf16DataToModified(const std::uint8_t* p, std::size_t n, bool interiorNul, std::string* out);

// The reverse, to write such data: modified UTF-8 to UTF-16LE units, C0 80
// and NUL both to a zero unit; a byte that starts no valid sequence becomes
// U+FFFD (no Java string holds one).
void modifiedDataToUtf16(const std::uint8_t* p, std::size_t n, std::string* out);

// UTF-8 text to UTF-16LE (a file's text; invalid bytes become U+FFFD).
void utf8TextToUtf16(std::string_view utf8, std::string* out);
// The same with each LF written as CR LF, in one pass (exports' text).
void utf8TextToUtf16Crlf(std::string_view utf8, std::string* out);

// Windows-1252 bytes to UTF-8 (the five bytes 1252 leaves undefined map to
// the C1 controls of the same value, as Windows maps them).
void windows1252ToUtf8(std::string_view bytes, std::string* out);

}  // namespace vdz::registry::portable
