// The .reg parser on hostile text, through the store's own check, through
// loading the text as the store, and read as reg import reads it (skipping
// what it cannot read): whatever the input, no crash, leak or hang; a refusal
// or a skipped line always points into the file (a line and column, from 1,
// the line at most one past the last); and what an import hands the store
// is a file the store's strict reading takes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "registry/portable/journal.h"
#include "registry/portable/reg_format.h"
#include "registry/portable/services.h"
#include "registry/registry.h"

namespace {

namespace portable = vdz::registry::portable;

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

class NullSink : public portable::ParseSink {
 public:
  bool key(int, const std::vector<std::string_view>&, bool) override { return true; }
  bool value(std::string_view, std::uint32_t, const std::uint8_t*, std::size_t, bool) override { return true; }
};

class ImportingSink : public portable::CanonicalWriterSink {
 public:
  ImportingSink(std::string* out, std::uint64_t lines) : CanonicalWriterSink(out), lines_(lines) {}
  bool importing() const override { return true; }
  void skipped(std::uint64_t line, std::uint64_t column, const std::string& why) override {
    const std::string shown = std::to_string(line) + ":" + std::to_string(column) + ": " + why;
    check(line >= 1 && column >= 1, "a skipped line without line and column", shown);
    check(line <= lines_ + 1, "a skipped line past the end", shown);
    check(!why.empty(), "a skipped line without a reason", shown);
  }

 private:
  std::uint64_t lines_;
};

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
    // An import also ends a line at a CR alone.
    if (data[i] == '\n' || (data[i] == '\r' && (i + 1 == size || data[i + 1] != '\n'))) ++lines;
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

  std::string merges;
  portable::appendFileHeader(&merges);
  ImportingSink importing(&merges, lines);
  const portable::ParseOutcome imported = portable::parseReg(data, size, path, &importing, portable::journal::framing(), false);
  if (imported.error) {
    checkError(*imported.error);
  } else {
    NullSink strict;
    const portable::ParseOutcome again = portable::parseReg(
        reinterpret_cast<const std::uint8_t*>(merges.data()), merges.size(), "merges", &strict, nullptr, false);
    check(!again.error, "an import hands the store what it refuses",
          again.error ? again.error->toString() + "\n" + merges : std::string());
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
