/*
 * Carries .reg text between files, the parser and the store by way of strings. For import,
 * readWhole loads a file, parseScript reduces its bytes to a canonical script of merges, and
 * applyMerges passes that script to the store's importer. For export, appendKeyTree writes a tree
 * as text, exportBytes encodes it, and writeWhole puts the bytes on disk. readWhole leaves its
 * reason in errno, while writeWhole returns one as text.
 */
#include "tools/reg/scripts.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "registry/portable/journal.h"
#include "tools/reg/cli.h"

namespace vdz::reg {

namespace portable = registry::portable;

namespace {

class ImportSink : public portable::CanonicalWriterSink {
 public:
  ImportSink(std::string* out, std::string path) : CanonicalWriterSink(out), path_(std::move(path)) {}
  bool importing() const override { return true; }
  void skipped(std::uint64_t line, std::uint64_t column, const std::string& why) override {
    ++skipped_;
    // Flushes standard output first, so that the warning appears after what was already printed.
    std::fflush(stdout);
    std::fprintf(stderr, "WARNING: %s:%llu:%llu: %s; the line is skipped.\n", path_.c_str(),
                 static_cast<unsigned long long>(line), static_cast<unsigned long long>(column),
                 why.c_str());
  }
  std::size_t skippedLines() const { return skipped_; }

 private:
  std::string path_;
  std::size_t skipped_ = 0;
};

// An anonymous file holding text, for the store's import of a path.
class MemoryFile {
 public:
  explicit MemoryFile(const std::string& text) : fd_(::memfd_create("reg-import", MFD_CLOEXEC)) {
    std::size_t done = 0;
    while (fd_ >= 0 && done < text.size()) {
      // A write may take only part of the text or be interrupted by a signal, so it repeats from
      // done until all is held.
      const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        cannotHold();
      }
      done += static_cast<std::size_t>(n);
    }
    if (fd_ < 0) {
      cannotHold();
    }
  }
  ~MemoryFile() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  // Names the descriptor within this process, so the path is good only while this object lives.
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  [[noreturn]] void cannotHold() {
    // Saved first because close may change errno. The descriptor is closed here since a destructor
    // does not run for an object whose constructor throws.
    const int error = errno;
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    throw Failure{std::string("Cannot hold the file to import: ") + std::strerror(error) + "."};
  }

  int fd_;
};

}  // namespace

bool readWhole(const std::string& path, std::string* bytes) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return false;
  }
  // Opening a directory for reading can succeed on Linux, so it is refused here with a clear
  // errno.
  if (S_ISDIR(info.st_mode)) {
    errno = EISDIR;
    return false;
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return false;
  }
  std::ostringstream text;
  // Inserting an empty buffer sets the stream's fail state; the peek lets an empty file through as
  // success with no bytes.
  if (file.peek() != std::ifstream::traits_type::eof() && !(text << file.rdbuf())) {
    return false;
  }
  *bytes = text.str();
  return true;
}

bool writeWhole(const std::string& path, const std::string& bytes, std::string* reason) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    *reason = std::strerror(errno);
    return false;
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  const int error = errno;
  // fclose writes out what is still buffered, so a full disk may show only here. An earlier fwrite
  // error takes precedence, kept in error before fclose can replace errno.
  if (std::fclose(file) != 0 || !written) {
    *reason = std::strerror(written ? errno : error);
    return false;
  }
  return true;
}

// Writes a parent before its children, with a blank line after each key's values.
void appendKeyTree(const KeyTree& tree, const std::string& path, bool v5, std::string* text) {
  portable::appendKeyLine(text, path, false);
  for (const Value& value : tree.values) {
    portable::appendValueLine(text, value.name, value.type,
                              reinterpret_cast<const std::uint8_t*>(value.data.data()), value.data.size(),
                              v5);
  }
  text->push_back('\n');
  for (const KeyTree& child : tree.children) {
    appendKeyTree(child, path + "\\" + child.name, v5, text);
  }
}

std::string exportBytes(const std::string& text, bool v5) {
  std::string bytes;
  portable::RegFileWriter file(portable::FileForm{v5, v5, false, true}, [&bytes](const std::string& encoded) {
    bytes += encoded;
    return true;
  });
  file.begin(true);
  file.text()->append(text);
  file.flush();
  return bytes;
}

ParsedScript parseScript(const std::string& bytes, const std::string& path) {
  ParsedScript parsed;
  // Goes in before the sink appends anything, so that merges is a complete script even with no
  // merges in it.
  portable::appendFileHeader(&parsed.merges);
  ImportSink sink(&parsed.merges, path);
  parsed.outcome = portable::parseReg(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                      path, &sink, portable::journal::framing(), false);
  parsed.mergeCount = sink.merges();
  parsed.skippedLines = sink.skippedLines();
  return parsed;
}

registry::Status applyMerges(const std::string& merges, portable::ParseError* error,
                             std::vector<std::string>* refused) {
  // Must outlive the importFile call, which opens the text through its path.
  const MemoryFile clean(merges);
  return portable::importFile(clean.path(), error, refused);
}

}  // namespace vdz::reg
