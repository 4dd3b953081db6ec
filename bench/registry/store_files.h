// Store files of a given number of values, made once per process.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace vdz::registry::bench {

// HKEY_CURRENT_USER\Bench\a<i>\b<j>, up to 1000 values a key, a mix of text,
// dword and binary values; "target" sits in Bench\a0\b0, three keys deep.
inline std::string storeText(std::size_t values) {
  std::string text = "REGEDIT4\n\n";
  text.reserve(values * 52 + 64);
  const std::size_t keys = values / 1000 + 1;
  const std::size_t perKey = values / keys + 1;
  std::size_t made = 0;
  char line[160];
  for (std::size_t k = 0; k < keys && made < values; ++k) {
    std::snprintf(line, sizeof line, "[HKEY_CURRENT_USER\\Bench\\a%zu\\b%zu]\n", k / 32, k % 32);
    text += line;
    if (k == 0) {
      text += "\"target\"=\"the value the benchmark reads back\"\n";
      ++made;
    }
    for (std::size_t i = 0; i < perKey && made < values; ++i, ++made) {
      switch (made % 3) {
        case 0:
          std::snprintf(line, sizeof line, "\"value%07zu\"=\"some text of value number %07zu\"\n", made, made);
          break;
        case 1:
          std::snprintf(line, sizeof line, "\"value%07zu\"=dword:%08zx\n", made, made);
          break;
        default:
          std::snprintf(line, sizeof line, "\"value%07zu\"=hex:%02zx,01,02,03,04,05,06,07,08,09,0a,0b\n", made,
                        made & 0xFF);
      }
      text += line;
    }
    text += '\n';
  }
  return text;
}

inline const std::string& benchDir() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/vdz-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    return std::string(pattern);
  }();
  return dir;
}

// A fresh copy of the store of that many values, at a path of its own.
inline std::string storeFile(std::size_t values, const std::string& name) {
  const std::string path = benchDir() + "/" + name + ".reg";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << storeText(values);
  return path;
}

}  // namespace vdz::registry::bench
