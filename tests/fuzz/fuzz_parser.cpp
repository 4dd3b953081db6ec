// The .reg parser on hostile text, through the store's own check: whatever the
// input, no crash, leak or hang, and a refusal always points into the file (a
// line and column, from 1, the line at most one past the last).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "registry/portable/store.h"

namespace {

std::string scratchFile() {
  char path[] = "/tmp/vdz-fuzz-parser-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) std::abort();
  close(fd);
  return path;
}

void check(bool ok, const char* what, const std::string& detail) {
  if (!ok) {
    std::fprintf(stderr, "broken: %s: %s\n", what, detail.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = scratchFile();
  static const bool cleanup = std::atexit([] { unlink(path.c_str()); }) == 0;
  (void)cleanup;
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size != 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);

  std::uint64_t lines = 1;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') ++lines;
  }
  const auto error = vdz::registry::portable::checkFile(path);
  if (error) {
    const std::string shown = error->toString();
    check(error->line >= 1 && error->column >= 1, "no line and column", shown);
    check(error->line <= lines + 1, "a line past the end", shown);
    check(!error->message.empty(), "no message", shown);
    check(shown.find(std::to_string(error->line)) != std::string::npos, "the text omits the line", shown);
  }
  return 0;
}
