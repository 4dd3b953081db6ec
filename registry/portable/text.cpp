#include "registry/portable/text.h"

namespace vdz::registry::portable {
namespace {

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
  if (u < 0xD800 || u > 0xDFFF) {
    *cp = u;
    return 1;
  }
  if (u <= 0xDBFF && i + 1 < units) {
    const std::uint32_t v = unit(i + 1);
    if (v >= 0xDC00 && v <= 0xDFFF) {
      *cp = 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00);
      return 2;
    }
  }
  return 0;
}

}  // namespace

bool isValidUtf8(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07u;
    } else {
      return false;
    }
    if (n - i < len) {
      return false;
    }
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) {
        return false;
      }
      cp = (cp << 6) | (p[i + k] & 0x3Fu);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    i += len;
  }
  return true;
}

bool utf16ToUtf8(const std::uint8_t* p, std::size_t n, std::string* out) {
  if (n % 2 != 0) {
    return false;
  }
  const std::size_t units = n / 2;
  std::string result;
  result.reserve(units);
  for (std::size_t i = 0; i < units;) {
    std::uint32_t cp = 0;
    const std::size_t used = decodeUtf16(p, units, i, &cp);
    if (used == 0) {
      return false;
    }
    appendUtf8(cp, &result);
    i += used;
  }
  *out = std::move(result);
  return true;
}

void utf16TextToUtf8(const std::uint8_t* p, std::size_t n, std::string* out) {
  const std::size_t units = n / 2;
  out->clear();
  out->reserve(units + units / 8);
  for (std::size_t i = 0; i < units;) {
    std::uint32_t cp = 0;
    std::size_t used = decodeUtf16(p, units, i, &cp);
    if (used == 0) {
      cp = 0xFFFD;
      used = 1;
    }
    appendUtf8(cp, out);
    i += used;
  }
  if (n % 2 != 0) {
    appendUtf8(0xFFFD, out);
  }
}

std::size_t countCharacters(const char* begin, const char* end) {
  std::size_t n = 0;
  for (const char* p = begin; p < end; ++p) {
    if ((static_cast<unsigned char>(*p) & 0xC0) != 0x80) {
      ++n;
    }
  }
  return n;
}

}  // namespace vdz::registry::portable
