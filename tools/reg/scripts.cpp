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
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  [[noreturn]] void cannotHold() {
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
  if (S_ISDIR(info.st_mode)) {
    errno = EISDIR;
    return false;
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return false;
  }
  std::ostringstream text;
  if (file.peek() != std::ifstream::traits_type::eof() && !(text << file.rdbuf())) {
    return false;
  }
  *bytes = text.str();
  return true;
}

ExportFile::ExportFile(std::string path, bool v5)
    : path_(std::move(path)),
      writer_(portable::FileForm{v5, v5, false, true}, [this](const std::string& bytes) { return put(bytes); }) {}

ExportFile::~ExportFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

namespace {

bool sameFile(const struct stat& a, const std::string& path) {
  struct stat b {};
  return !path.empty() && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The registry's own files: an export is written while the registry is read,
// so one truncating them would read a registry cut short and lose its keys.
bool registryFile(const std::string& path) {
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) {
    return false;
  }
  for (const std::string& store : {portable::storePath(), portable::machinePath()}) {
    if (!store.empty() && (sameFile(target, store) || sameFile(target, store + ".image") ||
                           sameFile(target, store + ".lock"))) {
      return true;
    }
  }
  return false;
}

}  // namespace

void ExportFile::create() {
  if (registryFile(path_)) {
    throw WriteError{"it is one of the registry's own files"};
  }
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    failed();
  }
}

void ExportFile::begin() {
  if (!begun_) {
    begun_ = true;
    if (!writer_.begin(true)) {
      failed();
    }
  }
}

void ExportFile::add(registry::Key key, const std::string& path, const std::string& skipChild) {
  begin();
  std::string walked = path;
  addKey(key, &walked, skipChild);
}

void ExportFile::finish() {
  begin();
  if (!writer_.flush()) {
    failed();
  }
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    failed();
  }
}

void ExportFile::addKey(registry::Key key, std::string* path, const std::string& skipChild) {
  std::string* text = writer_.text();
  portable::appendKeyLine(text, *path, false);
  const bool v5 = writer_.form().v5;
  values_.forEach(key, [text, v5](const ValueView& v) {
    portable::appendValueLine(text, v.name, v.type, v.data, v.size, v5);
  });
  text->push_back('\n');
  if (!writer_.flushWhenFull()) {
    failed();
  }
  const std::size_t length = path->size();
  for (const std::string& name : readSubkeyNames(key)) {
    if (!skipChild.empty() && sameName(name, skipChild)) {
      continue;
    }
    ScopedKey child;
    check(registry::openKey(key, name.c_str(), registry::kKeyRead, child.out()));
    path->push_back('\\');
    path->append(name);
    addKey(child.get(), path, "");
    path->resize(length);
  }
}

bool ExportFile::put(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      error_ = n < 0 ? errno : EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void ExportFile::failed() {
  throw WriteError{std::strerror(error_ != 0 ? error_ : errno)};
}

ParsedScript parseScript(const std::string& bytes, const std::string& path) {
  ParsedScript parsed;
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
  const MemoryFile clean(merges);
  return portable::importFile(clean.path(), error, refused);
}

}  // namespace vdz::reg
