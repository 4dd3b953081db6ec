// Checks a store through the C++ API alone, with no JVM: quick enough to run
// after every one of hundreds of kills.
//
//   store_probe expect KEY FILE   lines "NAME\tALLOWED..." as the Java Driver
//                                 writes them (s:TEXT in UTF-8, d:NUMBER, - for
//                                 missing); prints "holds NAME INDEX" where more
//                                 than one is allowed; exit 1 on any mismatch
//   store_probe open KEY          opens HKCU\KEY for reading; exit 0 when it opens
//   store_probe load FILE         loads FILE as the store: "loaded", or "refused: "
//                                 and the parse error (exit 1); then "peak_rss_kb N"
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "registry/portable/services.h"
#include "registry/registry.h"

namespace reg = vdz::registry;

namespace {

// What GetStringUTFChars gives for a Java String decoded from this UTF-8: the
// same bytes, except that characters beyond U+FFFF become two 3-byte surrogates.
std::string modifiedUtf8(const std::string& utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c >= 0xF0 && i + 3 < utf8.size()) {
      std::uint32_t cp = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu) << 12) |
                         ((static_cast<unsigned char>(utf8[i + 2]) & 0x3Fu) << 6) |
                         (static_cast<unsigned char>(utf8[i + 3]) & 0x3Fu);
      cp -= 0x10000;
      for (std::uint32_t unit : {0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF)}) {
        out += static_cast<char>(0xE0 | (unit >> 12));
        out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (unit & 0x3F));
      }
      i += 4;
    } else {
      out += utf8[i++];
    }
  }
  return out;
}

std::vector<std::string> split(const std::string& line, char separator) {
  std::vector<std::string> parts;
  std::stringstream stream(line);
  for (std::string part; std::getline(stream, part, separator);) parts.push_back(part);
  return parts;
}

// The value in the form the expectations use.
std::string found(reg::Key key, const std::string& name) {
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  if (reg::queryValue(key, name.c_str(), &type, nullptr, &size) != reg::kSuccess) return "-";
  std::vector<std::uint8_t> data(size + 1u);
  if (reg::queryValue(key, name.c_str(), &type, data.data(), &size) != reg::kSuccess) return "?query failed";
  if (type == reg::kRegDword && size == 4) {
    std::uint32_t bits = 0;
    for (int i = 3; i >= 0; --i) {
      bits = bits << 8 | data[static_cast<std::size_t>(i)];
    }
    return "d:" + std::to_string(static_cast<std::int32_t>(bits));
  }
  if (type == reg::kRegSz) {
    std::string text(reinterpret_cast<const char*>(data.data()), size);
    const auto nul = text.find('\0');
    return "s:" + (nul == std::string::npos ? text : text.substr(0, nul));
  }
  return "?type " + std::to_string(type) + " size " + std::to_string(size);
}

int expect(reg::Key key, const char* file) {
  std::ifstream in(file);
  if (!in) {
    std::cout << "FAIL cannot read " << file << "\n";
    return 1;
  }
  int bad = 0;
  int lines = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    ++lines;
    auto parts = split(line, '\t');
    const std::string value = found(key, parts[0]);
    int index = -1;
    for (std::size_t i = 1; i < parts.size(); ++i) {
      const std::string& form = parts[i];
      if ((form.rfind("s:", 0) == 0 ? "s:" + modifiedUtf8(form.substr(2)) : form) == value) {
        index = static_cast<int>(i - 1);
        break;
      }
    }
    if (index < 0) {
      ++bad;
      std::cout << "FAIL " << parts[0] << " holds " << value.substr(0, 100) << "\n";
    } else if (parts.size() > 2) {
      std::cout << "holds " << parts[0] << " " << index << "\n";
    }
  }
  std::cout << "checked " << lines << " values, " << bad << " wrong\n";
  return bad == 0 ? 0 : 1;
}

long peakResidentKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Loads a file as the store, the way any process using the library would.
int load(const char* file) {
  vdz::registry::portable::useStore(file);
  reg::Key key = nullptr;
  const reg::Status status =
      reg::openKey(reg::rootKey(static_cast<std::int32_t>(reg::kCurrentUser)), "", reg::kKeyRead, &key);
  if (status == reg::kSuccess) {
    reg::closeKey(key);
    // Read from the lines that parse: the store's error still names the bad one.
    if (const auto damaged = vdz::registry::portable::damagedStore()) {
      std::cout << "refused: " << damaged->toString() << " (the other lines read)\nline " << damaged->line
                << " column " << damaged->column << "\npeak_rss_kb " << peakResidentKb() << "\n";
      return 3;
    }
    std::cout << "loaded\npeak_rss_kb " << peakResidentKb() << "\n";
    return 0;
  }
  // Said before asking why, in case asking is what fails.
  std::cerr << "open status " << status << std::endl;
  const auto error = vdz::registry::portable::lastError();
  if (!error) {
    std::cout << "FAIL open gave status " << status << " and no parse error\n";
    return 2;
  }
  std::cout << "refused: " << error->toString() << "\nline " << error->line << " column " << error->column
            << "\npeak_rss_kb " << peakResidentKb() << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: store_probe expect KEY FILE | open KEY | load FILE\n"
                 "load exits 0: loaded; 1: refused; 3: read from the lines that parse, the bad one named\n";
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "load") {
    return load(argv[2]);
  }
  reg::Key key = nullptr;
  const reg::Status status =
      reg::openKey(reg::rootKey(static_cast<std::int32_t>(reg::kCurrentUser)), argv[2], reg::kKeyRead, &key);
  if (status != reg::kSuccess) {
    std::cout << "FAIL cannot open HKEY_CURRENT_USER\\" << argv[2] << ": status " << status << "\n";
    return 1;
  }
  int result = 0;
  if (mode == "expect" && argc == 4) {
    result = expect(key, argv[3]);
  } else if (mode != "open") {
    std::cerr << "unknown mode " << mode << "\n";
    result = 2;
  }
  reg::closeKey(key);
  return result;
}
