// The .reg parser on hostile text, through the store's own check and through
// loading the text as the store: whatever the input, no crash, leak or hang,
// and a refusal always points into the file (a line and column, from 1, the
// line at most one past the last).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "registry/portable/store.h"
#include "registry/registry.h"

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
  static const bool cleanup = std::atexit([] {
    unlink(path.c_str());
    unlink((path + ".lock").c_str());
  }) == 0;
  (void)cleanup;
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size != 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);

  std::uint64_t lines = 1;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') ++lines;
  }
  auto checkError = [&](const vdz::registry::portable::ParseError& error) {
    const std::string shown = error.toString();
    check(error.line >= 1 && error.column >= 1, "no line and column", shown);
    check(error.line <= lines + 1, "a line past the end", shown);
    check(!error.message.empty(), "no message", shown);
    check(shown.rfind(path + ":" + std::to_string(error.line) + ":", 0) == 0, "the text omits file or line", shown);
  };
  if (const auto error = vdz::registry::portable::checkFile(path)) {
    checkError(*error);
  }

  // The same text as the store: it loads (roots open, counts answer) or is
  // refused with a parse error, like any process using the library would see.
  namespace reg = vdz::registry;
  vdz::registry::portable::useStore(path);
  reg::Key key = nullptr;
  const reg::Status status =
      reg::openKey(reg::rootKey(static_cast<std::int32_t>(reg::kCurrentUser)), "", reg::kKeyRead, &key);
  if (status == reg::kSuccess) {
    std::uint32_t subKeys = 0;
    std::uint32_t values = 0;
    check(reg::queryInfoKey(key, &subKeys, &values) == reg::kSuccess, "a loaded root cannot be counted", path);
    reg::closeKey(key);
  } else {
    const auto error = vdz::registry::portable::lastError();
    check(status == reg::kBadDatabase && error.has_value(), "a refusal without a parse error",
          std::to_string(status));
    checkError(*error);
  }
  return 0;
}
