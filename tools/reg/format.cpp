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

void appendHexPairs(std::string* out, const std::uint8_t* data, std::size_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  const std::size_t start = out->size();
  out->resize(start + size * 2);
  char* at = out->data() + start;
  for (std::size_t i = 0; i < size; ++i) {
    *at++ = kDigits[data[i] >> 4];
    *at++ = kDigits[data[i] & 15];
  }
}

// Little-endian integer of size bytes.
std::uint64_t littleEndian(const std::uint8_t* data, std::size_t size) {
  std::uint64_t number = 0;
  for (std::size_t i = size; i-- > 0;) {
    number = number << 8 | data[i];
  }
  return number;
}

void appendHexNumber(std::string* out, std::uint64_t number) {
  char text[24];
  const int n = std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(number));
  out->append(text, static_cast<std::size_t>(n));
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
  const bool minus = negative && at < text.size() && text[at] == '-';
  if (at < text.size() && (text[at] == '+' || minus)) {
    ++at;
  }
  const bool hex = text.size() > at + 2 && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X');
  const std::string digits = text.substr(hex ? at + 2 : at);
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
    if (digit < 0 || value > (limit - static_cast<std::uint64_t>(digit)) / base) {
      return false;
    }
    value = value * base + static_cast<std::uint64_t>(digit);
  }
  *number = minus ? 0 - value : value;
  return true;
}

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

std::string parseBinary(const std::string& text) {
  // An odd count of digits reads as if a leading 0 were there.
  const std::string digits = text.size() % 2 == 0 ? text : "0" + text;
  std::string bytes;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const std::string pair = digits.substr(i, 2);
    if (!std::isxdigit(static_cast<unsigned char>(pair[0])) ||
        !std::isxdigit(static_cast<unsigned char>(pair[1]))) {
      throw badData("hexadecimal value");
    }
    bytes.push_back(static_cast<char>(std::stoi(pair, nullptr, 16)));
  }
  return bytes;
}

std::string parseMulti(const std::string& text, const std::string& separator) {
  std::string bytes;
  if (text.empty()) {
    return std::string(1, '\0');
  }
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
  char text[24];
  std::snprintf(text, sizeof text, "REG_0x%x", type);
  return text;
}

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

void appendDisplayData(std::string* out, const ValueView& value, const std::string& separator) {
  const std::string_view data = textOf(value);
  switch (value.type) {
    case registry::kRegSz:
    case registry::kRegExpandSz:
      // Up to the first NUL.
      appendFromRegistry(out, data.substr(0, data.find('\0')));
      return;
    case registry::kRegMultiSz: {
      // Each NUL-ended piece; the first empty one ends the list.
      bool first = true;
      for (std::size_t start = 0; start < data.size();) {
        const std::size_t end = std::min(data.find('\0', start), data.size());
        if (end == start) {
          break;
        }
        if (!first) {
          out->append(separator);
        }
        first = false;
        appendFromRegistry(out, data.substr(start, end - start));
        start = end + 1;
      }
      return;
    }
    case registry::kRegDword:
    case registry::kRegDwordBigEndian:
      // Read without a byte swap, as Wine's reg and the library's getValue read it.
      if (value.size == 4) {
        appendHexNumber(out, littleEndian(value.data, 4));
        return;
      }
      break;
    case registry::kRegQword:
      if (value.size == 8) {
        appendHexNumber(out, littleEndian(value.data, 8));
        return;
      }
      break;
    default:
      break;
  }
  appendHexPairs(out, value.data, value.size);
}

std::string displayData(const Value& value, const std::string& separator) {
  std::string out;
  appendDisplayData(&out, viewOf(value), separator);
  return out;
}

void appendValueLine(std::string* out, const ValueView& value, const std::string& separator, bool typeNumbers) {
  out->append("    ");
  if (value.name.empty()) {
    out->append("(Default)");
  } else {
    appendFromRegistry(out, value.name);
  }
  out->append("    ");
  out->append(typeName(value.type));
  if (typeNumbers) {
    out->append(" (" + std::to_string(value.type) + ")");
  }
  out->append("    ");
  appendDisplayData(out, value, separator);
  out->push_back('\n');
}

std::string valueLine(const Value& value, const std::string& separator, bool typeNumbers) {
  std::string line;
  appendValueLine(&line, viewOf(value), separator, typeNumbers);
  line.pop_back();
  return line;
}

std::string parseData(std::uint32_t type, const std::string& text, const std::string& separator) {
  std::uint64_t number = 0;
  switch (type) {
    case registry::kRegSz:
    case registry::kRegExpandSz:
    case registry::kRegNone:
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
      if (!text.empty() && !parseNumber(text, ~0ull, true, &number)) {
        throw badData("numeric value");
      }
      return numberBytes(number, 8);
    default:
      return parseBinary(text);
  }
}

}  // namespace vdz::reg
