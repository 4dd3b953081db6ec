#include "tools/reg/format.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "registry/portable/services.h"
#include "registry/portable/text.h"

namespace vdz::reg {

namespace portable = registry::portable;

namespace {

struct TypeName {
  std::uint32_t type;
  std::string_view name;
};

// Searched from the top by both typeName and typeByName. Names must be upper case here, because
// typeByName upper-cases its input before comparing.
constexpr TypeName kTypes[] = {
    {registry::kRegNone, "REG_NONE"},
    {registry::kRegSz, "REG_SZ"},
    {registry::kRegExpandSz, "REG_EXPAND_SZ"},
    {registry::kRegBinary, "REG_BINARY"},
    {registry::kRegDword, "REG_DWORD"},
    {registry::kRegDwordBigEndian, "REG_DWORD_BIG_ENDIAN"},
    {registry::kRegLink, "REG_LINK"},
    {registry::kRegMultiSz, "REG_MULTI_SZ"},
    {registry::kRegQword, "REG_QWORD"},
};

// The first eight are at their number, so putTypeName finds them at once.
constexpr bool typesInOrder() {
  for (std::uint32_t i = 0; i < 8; ++i) {
    if (kTypes[i].type != i) {
      return false;
    }
  }
  return true;
}
static_assert(typesInOrder());

char* putText(char* at, std::string_view text) {
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

char* putHexPairs(char* at, const std::uint8_t* data, std::size_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < size; ++i) {
    *at++ = kDigits[data[i] >> 4];
    *at++ = kDigits[data[i] & 15];
  }
  return at;
}

// Little-endian integer of size bytes.
std::uint64_t littleEndian(const std::uint8_t* data, std::size_t size) {
  std::uint64_t number = 0;
  for (std::size_t i = size; i-- > 0;) {
    number = number << 8 | data[i];
  }
  return number;
}

// "0x" and lowercase hex digits, no leading zeros: printf's "0x%llx".
char* putHexNumber(char* at, std::uint64_t number) {
  char digits[16];
  std::size_t count = 0;
  do {
    digits[count++] = "0123456789abcdef"[number & 15];
    number >>= 4;
  } while (number != 0);
  *at++ = '0';
  *at++ = 'x';
  while (count > 0) {
    *at++ = digits[--count];
  }
  return at;
}

char* putDecimal(char* at, std::uint32_t number) {
  char digits[10];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0);
  while (count > 0) {
    *at++ = digits[--count];
  }
  return at;
}

// The longest: "REG_DWORD_BIG_ENDIAN" (20), "REG_0xffffffff" (14).
constexpr std::size_t kTypeNameRoom = 20;
// " (4294967295)".
constexpr std::size_t kTypeNumberRoom = 13;

// The name of a type that has one (REG_NONE up to REG_QWORD), else empty.
std::string_view knownTypeName(std::uint32_t type) {
  for (const TypeName& entry : kTypes) {
    if (entry.type == type) {
      return entry.name;
    }
  }
  return std::string_view();
}

char* putTypeName(char* at, std::uint32_t type) {
  const std::string_view name = type < 8 ? kTypes[type].name : knownTypeName(type);
  return name.empty() ? putHexNumber(putText(at, "REG_"), type) : putText(at, name);
}

// Standard UTF-8 of the registry's text is never longer than the text: its
// NUL takes two bytes there and one here, a character past U+FFFF six there
// and four here, the rest the same. So text.size() is room enough. Out of
// line, so the common path, ASCII, takes no frame for the string.
[[gnu::noinline]] char* putConverted(char* at, std::string_view text) {
  std::string utf8;
  // The registry only holds text it took as valid; shown raw should it not be.
  return putText(at, portable::fromRegistryText(text, &utf8) ? std::string_view(utf8) : text);
}

char* putFromRegistry(char* at, std::string_view text) {
  return portable::asciiPrefix(text.data(), text.size()) == text.size() ? putText(at, text)
                                                                       : putConverted(at, text);
}

std::string_view textOf(const ValueView& value) {
  return std::string_view(reinterpret_cast<const char*>(value.data), value.size);
}

// A number as reg add takes it: blanks, then '+' (or, where negative is
// true, '-': the number's two's complement), then decimal digits or 0x and hex
// digits (a leading 0 is no octal), up to limit.
bool parseNumber(const std::string& text, std::uint64_t limit, bool negative, std::uint64_t* number) {
  std::size_t at = text.find_first_not_of(" \t");
  at = at == std::string::npos ? text.size() : at;
  // Where negative is false a '-' is not skipped, so it reaches the digit loop and fails there.
  // Where it is true, "-1" becomes 0xFFFFFFFFFFFFFFFF.
  const bool minus = negative && at < text.size() && text[at] == '-';
  if (at < text.size() && (text[at] == '+' || minus)) {
    ++at;
  }
  // Needs a character after the prefix: a bare "0x" is read as decimal and refused at the 'x'.
  const bool hex = text.size() > at + 2 && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X');
  const std::string digits = text.substr(hex ? at + 2 : at);
  // 20 digits is the length of the largest 64-bit decimal number. Leading zeros count towards it.
  if (digits.empty() || digits.size() > 20) {
    return false;
  }
  std::uint64_t value = 0;
  for (char c : digits) {
    const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                      : hex && std::isxdigit(static_cast<unsigned char>(c))
                          ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                          : -1;
    const std::uint64_t base = hex ? 16 : 10;
    // Tests against the limit before multiplying, so value cannot wrap. With limit 4294967295 and
    // value 429496729, a next digit 5 passes (4294967290 / 10 = 429496729) and a 6 is refused
    // (4294967289 / 10 = 429496728).
    if (digit < 0 || value > (limit - static_cast<std::uint64_t>(digit)) / base) {
      return false;
    }
    value = value * base + static_cast<std::uint64_t>(digit);
  }
  *number = minus ? 0 - value : value;
  return true;
}

// The reverse of littleEndian: 42 in 4 bytes is 2A 00 00 00. Size may be 8 at most, or the shift
// would exceed the number's width.
std::string numberBytes(std::uint64_t number, std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>(number >> (8 * i) & 0xFF);
  }
  return bytes;
}

Failure badData(const char* what) {
  return syntax(std::string("Invalid syntax. Specify valid ") + what + " for '/d'.");
}

// "abc" becomes "0abc" and so the bytes 0A BC; empty text gives no bytes.
std::string parseBinary(const std::string& text) {
  // An odd count of digits reads as if a leading 0 were there.
  const std::string digits = text.size() % 2 == 0 ? text : "0" + text;
  std::string bytes;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const std::string pair = digits.substr(i, 2);
    // Checked before std::stoi, which would take a pair such as "+1" or stop quietly after the
    // first digit of "1g".
    if (!std::isxdigit(static_cast<unsigned char>(pair[0])) ||
        !std::isxdigit(static_cast<unsigned char>(pair[1]))) {
      throw badData("hexadecimal value");
    }
    bytes.push_back(static_cast<char>(std::stoi(pair, nullptr, 16)));
  }
  return bytes;
}

// Each string gets its own NUL and one more ends the list: "a,b" with separator "," gives a NUL b
// NUL NUL. Empty text is an empty list, a single NUL.
std::string parseMulti(const std::string& text, const std::string& separator) {
  std::string bytes;
  if (text.empty()) {
    return std::string(1, '\0');
  }
  // Must come before the loop, which would refuse the empty first piece.
  if (text == separator) {
    return std::string(2, '\0');  // one empty string
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    const std::string piece = text.substr(start, end == std::string::npos ? end : end - start);
    const bool last = end == std::string::npos;
    // reg refuses an empty string inside the list; a trailing separator ends it.
    if (piece.empty() && !(last && start != 0)) {
      throw badData("data");
    }
    if (!piece.empty()) {
      bytes += toRegistry(piece, "data") + '\0';
    }
    if (last) {
      break;
    }
    start = end + separator.size();
  }
  return bytes + '\0';
}

}  // namespace

std::string typeName(std::uint32_t type) {
  char text[kTypeNameRoom];
  return std::string(text, putTypeName(text, type));
}

// The name may be in any case. REG_LINK is left out, so it can be shown but not asked for, and the
// REG_0x... form of typeName does not read back either.
std::optional<std::uint32_t> typeByName(const std::string& name) {
  std::string upper = name;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  for (const TypeName& entry : kTypes) {
    if (upper == entry.name && entry.type != registry::kRegLink) {
      return entry.type;
    }
  }
  if (upper == "REG_DWORD_LITTLE_ENDIAN") {  // another name of REG_DWORD
    return registry::kRegDword;
  }
  return std::nullopt;
}

ValueView viewOf(const Value& value) {
  return ValueView{value.name, value.type, reinterpret_cast<const std::uint8_t*>(value.data.data()),
                   static_cast<std::uint32_t>(value.data.size())};
}

namespace {

// The most bytes the data column of value takes.
std::size_t displayRoom(const ValueView& value, const std::string& separator) {
  const std::size_t size = value.size;  // counted in size_t: twice 2 GiB does not wrap
  switch (value.type) {
    case registry::kRegMultiSz:
      // At most one separator for each NUL-ended piece.
      return size * (1 + separator.size());
    default:
      // Text no longer than its bytes, a number at most "0x" and 16 digits.
      return std::max<std::size_t>(size * 2, 18);
  }
}

char* putDisplayData(char* at, const ValueView& value, const std::string& separator) {
  const std::string_view data = textOf(value);
  switch (value.type) {
    case registry::kRegSz:
    case registry::kRegExpandSz:
      // Up to the first NUL.
      return putFromRegistry(at, data.substr(0, data.find('\0')));
    case registry::kRegMultiSz: {
      // Each NUL-ended piece; the first empty one ends the list.
      bool first = true;
      for (std::size_t start = 0; start < data.size();) {
        const std::size_t end = std::min(data.find('\0', start), data.size());
        if (end == start) {
          break;
        }
        if (!first) {
          at = putText(at, separator);
        }
        first = false;
        at = putFromRegistry(at, data.substr(start, end - start));
        start = end + 1;
      }
      return at;
    }
    case registry::kRegDword:
    case registry::kRegDwordBigEndian:
      // Read without a byte swap, as Wine's reg and the library's getValue read it.
      if (value.size == 4) {
        return putHexNumber(at, littleEndian(value.data, 4));
      }
      break;
    case registry::kRegQword:
      if (value.size == 8) {
        return putHexNumber(at, littleEndian(value.data, 8));
      }
      break;
    default:
      break;
  }
  return putHexPairs(at, value.data, value.size);
}

// Room for what put writes made at the end of out, then cut to what it wrote:
// one step of the string for the whole of it, not one for each piece.
template <class Put>
void appendInPlace(std::string* out, std::size_t room, Put&& put) {
  const std::size_t start = out->size();
  out->resize(start + room);
  char* const begin = out->data();
  out->resize(static_cast<std::size_t>(put(begin + start) - begin));
}

}  // namespace

void appendDisplayData(std::string* out, const ValueView& value, const std::string& separator) {
  appendInPlace(out, displayRoom(value, separator),
                [&](char* at) { return putDisplayData(at, value, separator); });
}

std::string displayData(const Value& value, const std::string& separator) {
  std::string out;
  appendDisplayData(&out, viewOf(value), separator);
  return out;
}

std::size_t valueLineRoom(const ValueView& value, const std::string& separator) {
  // Three gaps, the name or "(Default)", the type with its number, the data, the line break.
  return 3 * 4 + std::max<std::size_t>(value.name.size(), 9) + kTypeNameRoom + kTypeNumberRoom +
         displayRoom(value, separator) + 1;
}

char* putValueLine(char* at, const ValueView& value, const std::string& separator, bool typeNumbers) {
  constexpr std::string_view kGap = "    ";
  at = putText(at, kGap);
  at = value.name.empty() ? putText(at, "(Default)") : putFromRegistry(at, value.name);
  at = putTypeName(putText(at, kGap), value.type);
  if (typeNumbers) {
    at = putText(putDecimal(putText(at, " ("), value.type), ")");
  }
  at = putDisplayData(putText(at, kGap), value, separator);
  *at++ = '\n';
  return at;
}

void appendValueLine(std::string* out, const ValueView& value, const std::string& separator, bool typeNumbers) {
  appendInPlace(out, valueLineRoom(value, separator),
                [&](char* at) { return putValueLine(at, value, separator, typeNumbers); });
}

std::string valueLine(const Value& value, const std::string& separator, bool typeNumbers) {
  std::string line;
  appendValueLine(&line, viewOf(value), separator, typeNumbers);
  line.pop_back();
  return line;
}

std::string parseData(std::uint32_t type, const std::string& text, const std::string& separator) {
  // Stays 0 when the text is empty, so a number type given empty data stores zero bytes of its
  // full width.
  std::uint64_t number = 0;
  switch (type) {
    case registry::kRegSz:
    case registry::kRegExpandSz:
    case registry::kRegNone:
      // Adding the char '\0' makes the terminator part of the stored bytes; adding the literal
      // "\0" would append nothing.
      return toRegistry(text, "data") + '\0';
    case registry::kRegMultiSz:
      return parseMulti(text, separator);
    case registry::kRegDword:
    case registry::kRegDwordBigEndian:
      if (!text.empty() && !parseNumber(text, 0xFFFFFFFFull, false, &number)) {
        throw badData("numeric value");
      }
      return numberBytes(number, 4);
    case registry::kRegQword:
      // Only REG_QWORD takes a minus sign; the two REG_DWORD types refuse it.
      if (!text.empty() && !parseNumber(text, ~0ull, true, &number)) {
        throw badData("numeric value");
      }
      return numberBytes(number, 8);
    default:
      return parseBinary(text);
  }
}

}  // namespace vdz::reg
