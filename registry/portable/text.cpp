/*
 * Converts text between standard UTF-8, modified UTF-8, UTF-16LE and Windows-1252, one code point
 * at a time. The decoders share one contract: they take a position inside the input, store a code
 * point and return the length consumed, with 0 meaning unreadable. The append helpers turn a code
 * point back into bytes, so most conversions are a decode loop feeding one of them. The strict
 * conversions stop at a length of 0 and return false, while the lossy ones write U+FFFD, step over
 * one byte or unit and go on.
 */
#include "registry/portable/text.h"

#include <cstring>

namespace vdz::registry::portable {
namespace {

// Picks the length from the value alone and checks nothing, so surrogates pass through as 3-byte
// sequences, which the modified form relies on. Example: 0x20AC falls in the third range and gives
// E2 82 AC.
void appendUtf8(std::uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes one UTF-16LE code point at p[i..]; returns units used (0: unpaired).
std::size_t decodeUtf16(const std::uint8_t* p, std::size_t units, std::size_t i, std::uint32_t* cp) {
  const auto unit = [p](std::size_t k) {
    return static_cast<std::uint32_t>(p[2 * k] | (p[2 * k + 1] << 8));
  };
  const std::uint32_t u = unit(i);
  // Outside D800..DFFF a unit is a whole code point by itself.
  if (u < 0xD800 || u > 0xDFFF) {
    *cp = u;
    return 1;
  }
  // The bound is tested before the second unit is read, so a high surrogate at the very end counts
  // as unpaired.
  if (u <= 0xDBFF && i + 1 < units) {
    const std::uint32_t v = unit(i + 1);
    if (v >= 0xDC00 && v <= 0xDFFF) {
      *cp = 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00);
      return 2;
    }
  }
  // Nothing is consumed here. The caller replaces one unit only, so the unit after a lone high
  // surrogate is still decoded on its own.
  return 0;
}

// One code point of standard UTF-8 at p[i..n): its length, 0 if invalid.
std::size_t decodeUtf8(const std::uint8_t* p, std::size_t n, std::size_t i, std::uint32_t* cp) {
  const std::uint8_t c = p[i];
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  std::size_t len;
  std::uint32_t v;
  // C0 and C1 are left out because they could only start overlong forms of values below 0x80;
  // likewise F5 and up would exceed U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    v = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    v = c & 0x0Fu;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    v = c & 0x07u;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input is invalid. This must come before the loop, which
  // reads up to p[i + len - 1].
  if (n - i < len) {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if ((p[i + k] & 0xC0) != 0x80) {
      return 0;
    }
    v = (v << 6) | (p[i + k] & 0x3Fu);
  }
  // The lead byte alone does not rule out every bad form: E0 80 80 decodes to 0 and is overlong,
  // ED A0 80 is the surrogate D800, and F4 90 80 80 is 0x110000.
  if ((len == 3 && (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF))) || (len == 4 && (v < 0x10000 || v > 0x10FFFF))) {
    return 0;
  }
  *cp = v;
  return len;
}

// One unit of modified UTF-8 at p[i..n): C0 80 (and a bare NUL) is U+0000,
// a 3-byte sequence may be a surrogate; no 4-byte sequences. 0 if invalid.
std::size_t decodeModified(const std::uint8_t* p, std::size_t n, std::size_t i, std::uint32_t* cp) {
  const std::uint8_t c = p[i];
  if (c == 0xC0 && n - i >= 2 && p[i + 1] == 0x80) {
    *cp = 0;
    return 2;
  }
  // Must run before decodeUtf8, which rejects surrogates. The second byte's mask accepts A0..BF,
  // exactly D800..DFFF: ED A0 BD gives D83D, while ED 9F BF (U+D7FF) falls through to the ordinary
  // path.
  if (c == 0xED && n - i >= 3 && (p[i + 1] & 0xE0) == 0xA0 && (p[i + 2] & 0xC0) == 0x80) {
    *cp = 0xD000u | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu);
    return 3;
  }
  const std::size_t len = decodeUtf8(p, n, i, cp);
  // cp may already be set when a 4-byte sequence is turned down, so callers have to look at the
  // length first.
  return len == 4 ? 0 : len;
}

bool isHighSurrogate(std::uint32_t cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
bool isLowSurrogate(std::uint32_t cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

// A supplementary character as modified UTF-8: two 3-byte surrogates.
void appendSurrogatePair(std::uint32_t cp, std::string* out) {
  // Example: U+1F600 leaves 0xF600, whose top ten bits give D83D and low ten DE00, written as ED
  // A0 BD ED B8 80.
  const std::uint32_t v = cp - 0x10000;
  appendUtf8(0xD800 + (v >> 10), out);
  appendUtf8(0xDC00 + (v & 0x3FF), out);
}

// appendUtf8 writes surrogates as 3-byte sequences too (CESU form).
void appendModified(std::uint32_t cp, std::string* out) {
  if (cp == 0) {
    out->append("\xC0\x80");
  } else if (cp >= 0x10000) {
    appendSurrogatePair(cp, out);
  } else {
    appendUtf8(cp, out);
  }
}

void appendUtf16(std::uint32_t cp, std::string* out) {
  const auto unit = [out](std::uint32_t u) {
    out->push_back(static_cast<char>(u & 0xFF));
    out->push_back(static_cast<char>(u >> 8));
  };
  if (cp >= 0x10000) {
    unit(0xD800 + ((cp - 0x10000) >> 10));
    unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
  } else {
    unit(cp);
  }
}

// Each code point of the n units from p as decode reads them, to emit:
// U+FFFD, one unit, for what decode cannot read.
using Decoder = std::size_t (*)(const std::uint8_t*, std::size_t, std::size_t, std::uint32_t*);
// n and the returned lengths are in the decoder's own measure: bytes for the UTF-8 decoders,
// 16-bit units for decodeUtf16. Replacing a length of 0 by 1 is also what keeps the loop moving.
template <class Emit>
void eachCodePoint(const std::uint8_t* p, std::size_t n, Decoder decode, Emit emit) {
  for (std::size_t i = 0; i < n;) {
    std::uint32_t cp = 0;
    std::size_t len = decode(p, n, i, &cp);
    if (len == 0) {
      cp = 0xFFFD;
      len = 1;
    }
    emit(cp);
    i += len;
  }
}

// As UTF-16LE (surrogates of modified UTF-8 one unit at a time).
void toUtf16(const std::uint8_t* p, std::size_t n, Decoder decode, std::string* out) {
  out->clear();
  // Enough for any input: no byte yields more than one unit, and a 4-byte sequence yields only
  // two.
  out->reserve(2 * n);
  eachCodePoint(p, n, decode, [out](std::uint32_t cp) { appendUtf16(cp, out); });
}

const std::uint8_t* bytesOf(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

}  // namespace

bool utf8ToModified(std::string_view utf8, std::string* out) {
  const std::uint8_t* p = bytesOf(utf8);
  const std::size_t n = utf8.size();
  // Built aside and moved at the end, so a failure leaves *out as it was.
  std::string result;
  result.reserve(n + n / 8);
  for (std::size_t i = 0; i < n;) {
    std::uint32_t cp = 0;
    const std::size_t len = decodeUtf8(p, n, i, &cp);
    if (len == 0) {
      return false;
    }
    appendModified(cp, &result);
    i += len;
  }
  *out = std::move(result);
  return true;
}

bool modifiedToUtf8(std::string_view text, std::string* out) {
  const std::uint8_t* p = bytesOf(text);
  const std::size_t n = text.size();
  std::string result;
  result.reserve(n);
  for (std::size_t i = 0; i < n;) {
    std::uint32_t cp = 0;
    std::size_t len = decodeModified(p, n, i, &cp);
    // A low surrogate seen here has no high one before it, since a proper pair is consumed whole
    // below.
    if (len == 0 || isLowSurrogate(cp)) {
      return false;
    }
    if (isHighSurrogate(cp)) {
      std::uint32_t low = 0;
      // The decoder reads its first byte unchecked, so the position has to be tested before the
      // call.
      const std::size_t more = i + len < n ? decodeModified(p, n, i + len, &low) : 0;
      if (more == 0 || !isLowSurrogate(low)) {
        return false;
      }
      // Example: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      len += more;
    }
    if (cp == 0) {
      result.push_back('\0');
    } else {
      appendUtf8(cp, &result);
    }
    i += len;
  }
  *out = std::move(result);
  return true;
}

void modifiedToUtf8Lossy(std::string_view text, std::string* out) {
  // The strict conversion serves when it succeeds without producing a NUL. Otherwise the text is
  // decoded again from the start, replacing what cannot be kept.
  if (modifiedToUtf8(text, out) && out->find('\0') == std::string::npos) {
    return;
  }
  const std::uint8_t* p = bytesOf(text);
  const std::size_t n = text.size();
  out->clear();
  for (std::size_t i = 0; i < n;) {
    std::uint32_t cp = 0;
    std::size_t len = decodeModified(p, n, i, &cp);
    if (len != 0 && isHighSurrogate(cp) && i + len < n) {
      std::uint32_t low = 0;
      const std::size_t more = decodeModified(p, n, i + len, &low);
      if (more != 0 && isLowSurrogate(low)) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        len += more;
      }
    }
    // A lone surrogate keeps its length of 3 and becomes a single U+FFFD, whereas an unreadable
    // byte is replaced by itself. What follows a lone high surrogate was not consumed and gets its
    // own turn.
    if (len == 0 || cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) {
      cp = 0xFFFD;
      len = len == 0 ? 1 : len;
    }
    appendUtf8(cp, out);
    i += len;
  }
}

bool utf16DataToModified(const std::uint8_t* p, std::size_t n, bool interiorNul, std::string* out) {
  if (n % 2 != 0) {
    return false;
  }
  const std::size_t units = n / 2;
  const auto unit = [p](std::size_t k) { return static_cast<std::uint32_t>(p[2 * k] | (p[2 * k + 1] << 8)); };
  std::size_t end = units;  // zero units from here on are the terminator
  // Example: units 41 0 42 0 0 give end = 3, so with interiorNul the zero at index 1 becomes C0 80
  // and the last two become plain NUL bytes. Data of zeros alone gives end = 0, all terminator.
  while (end > 0 && unit(end - 1) == 0) {
    --end;
  }
  std::string result;
  result.reserve(units + units / 2);
  for (std::size_t i = 0; i < units; ++i) {
    const std::uint32_t u = unit(i);
    if (u == 0) {
      if (interiorNul && i < end) {
        result.append("\xC0\x80");
      } else {
        result.push_back('\0');
      }
    } else {
      appendUtf8(u, &result);  // a surrogate unit as its own 3-byte sequence
    }
  }
  *out = std::move(result);
  return true;
}

void modifiedDataToUtf16(const std::uint8_t* p, std::size_t n, std::string* out) {
  toUtf16(p, n, decodeModified, out);
}

void utf8TextToUtf16(std::string_view utf8, std::string* out) { toUtf16(bytesOf(utf8), utf8.size(), decodeUtf8, out); }

namespace {

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "spreadToUnits lays out UTF-16LE units for a little-endian machine"
#endif

// Four ASCII bytes as four UTF-16LE units, in memory order.
std::uint64_t spreadToUnits(std::uint32_t four) {
  // Each step doubles the gaps: 0x44434241 ("ABCD") becomes 0x0000444300004241, then
  // 0x0044004300420041, which lies in memory as 41 00 42 00 43 00 44 00.
  std::uint64_t x = four;
  x = (x | x << 16) & 0x0000FFFF0000FFFFull;
  return (x | x << 8) & 0x00FF00FF00FF00FFull;
}

}  // namespace

void utf8TextToUtf16Crlf(std::string_view utf8, std::string* out) {
  const std::uint8_t* p = bytesOf(utf8);
  const std::size_t n = utf8.size();
  // Four bytes a byte at most: a LF's CR LF, or a 4-byte sequence's surrogate pair.
  out->resize(4 * n);
  char* o = out->data();
  const auto unit = [&o](std::uint32_t u) {
    *o++ = static_cast<char>(u & 0xFF);
    *o++ = static_cast<char>(u >> 8);
  };
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  for (std::size_t i = 0; i < n;) {
    // Eight ASCII bytes without a LF (most of any .reg text) widen as they are.
    if (n - i >= 8) {
      std::uint64_t w = 0;
      std::memcpy(&w, p + i, 8);
      if ((w & kHighBits) == 0) {
        // Written whole, then kept up to the first LF if there is one (the
        // room for four bytes a byte leaves space for the rest).
        const std::uint64_t low = spreadToUnits(static_cast<std::uint32_t>(w));
        const std::uint64_t high = spreadToUnits(static_cast<std::uint32_t>(w >> 32));
        std::memcpy(o, &low, 8);
        std::memcpy(o + 8, &high, 8);
        const std::uint64_t lfs = bytesEqual(w, '\n');
        if (lfs == 0) {
          o += 16;
          i += 8;
          continue;
        }
        // The lowest mark is bit 8k+7 for byte k, so dividing by 8 gives k. For "abc\ndefg" it is
        // 3: six output bytes are kept, four input bytes are passed, and CR LF overwrites the
        // units spread beyond them.
        const auto before = static_cast<std::size_t>(__builtin_ctzll(lfs) / 8);
        o += 2 * before;
        i += before + 1;
        unit('\r');
        unit('\n');
        continue;
      }
    }
    // Reached for the last bytes, fewer than eight, and for blocks holding a non-ASCII byte; one
    // character is handled, then the block test is tried again.
    const std::uint8_t c = p[i];
    if (c < 0x80) {
      if (c == '\n') {
        unit('\r');
      }
      unit(c);
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    std::size_t len = decodeUtf8(p, n, i, &cp);
    if (len == 0) {
      cp = 0xFFFD;
      len = 1;
    }
    if (cp >= 0x10000) {
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      unit(cp);
    }
    i += len;
  }
  // Cuts the buffer back to what was written; until here its size is only the upper bound.
  out->resize(static_cast<std::size_t>(o - out->data()));
}

void windows1252ToUtf8(std::string_view bytes, std::string* out) {
  // 0x80..0x9F; the rest of the upper half is Latin-1.
  static constexpr std::uint16_t kHigh[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  out->clear();
  out->reserve(bytes.size() + bytes.size() / 4);
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    // Example: 0x80 maps to U+20AC and becomes three bytes, while 0xE9 is its own code point and
    // becomes C3 A9.
    appendUtf8(c >= 0x80 && c < 0xA0 ? kHigh[c - 0x80] : c, out);
  }
}

std::size_t validUtf8Prefix(const std::uint8_t* p, std::size_t n) {
  std::uint32_t cp = 0;
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      // The byte at i is ASCII, so this advances by at least one and the loop cannot stall.
      i += asciiPrefix(reinterpret_cast<const char*>(p) + i, n - i);
      continue;
    }
    const std::size_t len = decodeUtf8(p, n, i, &cp);
    if (len == 0) {
      // The offset where the bad sequence starts, also when it is merely cut short by the end of
      // the input.
      return i;
    }
    i += len;
  }
  return n;
}

bool isValidUtf8(const std::uint8_t* p, std::size_t n) { return validUtf8Prefix(p, n) == n; }

void utf16TextToUtf8(const std::uint8_t* p, std::size_t n, std::string* out) {
  const std::size_t units = n / 2;
  out->clear();
  out->reserve(units + units / 8);
  eachCodePoint(p, units, decodeUtf16, [out](std::uint32_t cp) { appendUtf8(cp, out); });
  // A leftover odd byte is half a unit, so it is reported as one replacement character instead of
  // being dropped.
  if (n % 2 != 0) {
    appendUtf8(0xFFFD, out);
  }
}

std::size_t countCharacters(const char* begin, const char* end) {
  std::size_t n = 0;
  for (const char* p = begin; p < end; ++p) {
    // Continuation bytes (10xxxxxx) are skipped, so a sequence counts once, at its lead byte;
    // nothing is validated.
    if ((static_cast<unsigned char>(*p) & 0xC0) != 0x80) {
      ++n;
    }
  }
  return n;
}

}  // namespace vdz::registry::portable
