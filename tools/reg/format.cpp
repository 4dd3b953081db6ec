/*
 * Converts registry values between their stored bytes and the text that reg prints or takes. On
 * the way out, valueLine joins name, type and data, and displayData chooses the rendering by type,
 * falling back to hex pairs when a number has an unexpected size. On the way in, parseData chooses
 * the parser by type and throws a Failure on text it cannot convert. Both directions share one
 * constant table of type names, pass text through fromRegistry or toRegistry, and treat numbers as
 * least significant byte first.
 */
#include "tools/reg/format.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>


namespace vdz::reg {

namespace {

struct TypeName {
  std::uint32_t type;
  const char* name;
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

std::string hexPairs(const std::string& data, bool upper, const char* separator) {
  std::string out;
  char pair[4];
  for (std::size_t i = 0; i < data.size(); ++i) {
    // The cast keeps bytes from 0x80 up from being sign-extended to int, which would print more
    // than two digits and be cut off by the small buffer.
    std::snprintf(pair, sizeof pair, upper ? "%02X" : "%02x",
                  static_cast<unsigned char>(data[i]));
    if (i != 0) {
      out += separator;
    }
    out += pair;
  }
  return out;
}

// Little-endian integer of size bytes.
std::uint64_t littleEndian(const std::string& data, std::size_t size) {
  std::uint64_t number = 0;
  // Starts at the last, most significant byte: 2A 00 00 00 gives 42. The data must hold at least
  // size bytes; displayData checks that before calling.
  for (std::size_t i = size; i-- > 0;) {
    number = number << 8 | static_cast<unsigned char>(data[i]);
  }
  return number;
}

std::string hexNumber(std::uint64_t number) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(number));
  return text;
}

// The strings of text data: up to the first NUL for REG_SZ and REG_EXPAND_SZ,
// each NUL-ended piece (the final empty one dropped) for REG_MULTI_SZ.
std::vector<std::string> strings(const std::string& data) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t end = data.find('\0', start);
    // Data without a closing NUL still yields its last piece, which runs to the end.
    if (end == std::string::npos) {
      end = data.size();
    }
    // An empty piece marks the end of the list, so whatever follows two NULs in a row is ignored.
    if (end == start) {
      break;
    }
    pieces.push_back(data.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

std::string firstString(const std::string& data) { return data.substr(0, data.find('\0')); }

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
  for (const TypeName& entry : kTypes) {
    if (entry.type == type) {
      return entry.name;
    }
  }
  // For example, a type of 0x20 without a table entry shows as "REG_0x20".
  char text[24];
  std::snprintf(text, sizeof text, "REG_0x%x", type);
  return text;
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

std::string displayData(const Value& value, const std::string& separator) {
  switch (value.type) {
    case registry::kRegSz:
    case registry::kRegExpandSz:
      return fromRegistry(firstString(value.data));
    case registry::kRegMultiSz: {
      std::string out;
      for (const std::string& piece : strings(value.data)) {
        out += (out.empty() ? "" : separator) + fromRegistry(piece);
      }
      return out;
    }
    // Both types show the same way: bytes 2A 00 00 00 give 0x2a. Any other length leaves the
    // switch and shows as hex pairs.
    case registry::kRegDword:
    case registry::kRegDwordBigEndian:
      // Read without a byte swap, as Wine's reg and the library's getValue read it.
      if (value.data.size() == 4) {
        return hexNumber(littleEndian(value.data, 4));
      }
      break;
    case registry::kRegQword:
      if (value.data.size() == 8) {
        return hexNumber(littleEndian(value.data, 8));
      }
      break;
    default:
      break;
  }
  return hexPairs(value.data, true, "");
}

std::string valueLine(const Value& value, const std::string& separator, bool typeNumbers) {
  const std::string name = value.name.empty() ? "(Default)" : fromRegistry(value.name);
  const std::string type = typeName(value.type) +
                           (typeNumbers ? " (" + std::to_string(value.type) + ")" : "");
  return "    " + name + "    " + type + "    " + displayData(value, separator);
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
