// reg export (reg.exe's file: UTF-16LE with a BOM, "Windows Registry Editor
// Version 5.00", CRLF), reg import, and our own reg check of a .reg file.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "registry/portable/reg_format.h"
#include "registry/portable/store.h"
#include "tools/reg/access.h"
#include "tools/reg/verbs.h"

namespace vdz::reg {

namespace portable = registry::portable;

namespace {

// A key and its subtree as regedit exports them, through the store's own
// writer (text and paths in the registry's text, lines ending LF).
void appendKey(const KeyTree& tree, const std::string& path, std::string* text) {
  portable::appendKeyLine(text, path, false);
  for (const Value& value : tree.values) {
    portable::appendValueLine(text, value.name, value.type,
                              reinterpret_cast<const std::uint8_t*>(value.data.data()),
                              value.data.size(), true);
  }
  text->push_back('\n');
  for (const KeyTree& child : tree.children) {
    appendKey(child, path + "\\" + child.name, text);
  }
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

Failure cannotOpen(const std::string& path, int error) {
  return Failure{"Cannot open " + path + ": " + std::strerror(error) + "."};
}

void refuseFolder(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    throw Failure{path + " is a folder, not a registry script."};
  }
}

// The file whole; throws Failure when it cannot be read or is a folder.
std::string readScript(const std::string& path) {
  refuseFolder(path);
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw cannotOpen(path, errno);
  }
  std::ostringstream bytes;
  if (file.peek() != std::ifstream::traits_type::eof() && !(bytes << file.rdbuf())) {
    throw cannotOpen(path, errno);
  }
  return bytes.str();
}

Failure notAScript(const std::string& path, const char* verb) {
  return Failure{std::string("Cannot ") + verb + " " + path + ": The specified file is not a registry script. "
                 "You can only import binary registry files from within the registry editor."};
}

// What the parse found, in reg's words; nothing when it went through.
void raise(const portable::ParseOutcome& outcome, const std::string& path, const char* verb) {
  if (outcome.notScript) {
    throw notAScript(path, verb);
  }
  if (outcome.error) {
    throw Failure{outcome.error->toString()};
  }
}

void printNote(const portable::ParseOutcome& outcome, const std::string& path) {
  if (outcome.windows1252) {
    std::printf("NOTE: %s: not UTF-8; read as Windows-1252\n", path.c_str());
  }
}

// A file read as regedit imports it, into the store's form of its merges;
// each line skipped is a warning on stderr.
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

class DiscardingSink : public portable::ParseSink {
 public:
  // asStore: a blank file is the store's empty registry, not a script missing its header.
  explicit DiscardingSink(bool asStore = false) : asStore_(asStore) {}
  bool acceptsBlank() const override { return asStore_; }
  bool key(int, const std::vector<std::string_view>&, bool) override { return true; }
  bool value(std::string_view, std::uint32_t, const std::uint8_t*, std::size_t, bool) override {
    return true;
  }

 private:
  bool asStore_;
};

// An anonymous file holding text, closed once.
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
        throw Failure{std::string("Cannot hold the file to import: ") + std::strerror(errno) + "."};
      }
      done += static_cast<std::size_t>(n);
    }
    if (fd_ < 0) {
      throw Failure{std::string("Cannot hold the file to import: ") + std::strerror(errno) + "."};
    }
  }
  ~MemoryFile() { ::close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

}  // namespace

int exportKey(const Args& args) {
  const Arguments parsed(args, {}, {"y"});
  if (parsed.positional().size() != 2) {
    throw syntax();
  }
  const KeyName name = parseKeyName(parsed.positional()[0]);
  const std::string& path = parsed.positional()[1];
  ScopedKey key;
  openKey(name, registry::kKeyRead, &key);
  const KeyTree tree = readTree(key.get(), registryPath(name), true);
  key.reset();
  if (!parsed.has("y") && exists(path) &&
      !confirm("File " + path + " already exists. Overwrite (Yes/No)? ")) {
    return 1;
  }
  std::string text;
  portable::appendFileHeader(&text, true);
  appendKey(tree, name.path.empty() ? name.rootName : name.rootName + "\\" + tree.name, &text);
  std::string bytes;
  portable::encodeForm(text, portable::FileForm{true, true, false, true}, &bytes);
  bytes.insert(0, "\xFF\xFE");
  std::FILE* file = std::fopen(path.c_str(), "wb");
  const bool written = file != nullptr &&
                       std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  const int error = errno;
  if (file == nullptr || std::fclose(file) != 0 || !written) {
    throw Failure{"Cannot write " + path + ": " + std::strerror(written ? errno : error) + "."};
  }
  std::puts(kDone);
  return 0;
}

// The file is read here, leniently as regedit reads it, and what it merges is
// handed to the store as a strict file of the store's own form: one durable
// write, and the store never reads a line it would refuse.
int importFile(const Args& args) {
  const Arguments parsed(args, {}, {});
  if (parsed.positional().size() != 1) {
    throw syntax();
  }
  const std::string& path = parsed.positional()[0];
  const std::string bytes = readScript(path);
  std::string merges;
  portable::appendFileHeader(&merges);
  ImportSink sink(&merges, path);
  const portable::ParseOutcome outcome =
      portable::parseReg(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), path,
                         &sink, false);
  printNote(outcome, path);
  raise(outcome, path, "import");
  // Skipped lines and nothing else: a script that did nothing must not say it worked.
  if (sink.merges() == 0 && sink.skippedLines() != 0) {
    throw Failure{"Nothing was imported: no line of " + path + " could be read (see the warnings above)."};
  }
  if (sink.merges() != 0) {
    const MemoryFile clean(merges);
    portable::ParseError error;
    std::vector<std::string> refused;
    const registry::Status status = portable::importFile(clean.path(), &error, &refused);
    // Partly imported: each key refused is named, and the import fails as reg.exe's does.
    if (status == registry::kAccessDenied && !refused.empty()) {
      std::fflush(stdout);
      for (const std::string& key : refused) {
        std::fprintf(stderr, "WARNING: %s: Access is denied; the key is not imported.\n", key.c_str());
      }
      throw Failure{"Error accessing the registry."};
    }
    if (status != registry::kSuccess) {
      throw Failure{!error.message.empty() ? error.toString() : describe(status)};
    }
  }
  std::puts(kDone);
  return 0;
}

namespace {

// The machine's store, and keys a user's store made when one file held
// every root: still there and kept, but no longer what those roots show.
void checkLayout() {
  const std::string machine = portable::machinePath();
  if (machine.empty()) {
    return;
  }
  if (!exists(machine)) {
    std::printf("The machine's registry file %s does not exist yet: HKEY_LOCAL_MACHINE is empty.\n",
                machine.c_str());
  } else if (const std::optional<portable::ParseError> error = portable::checkFile(machine)) {
    throw Failure{error->toString()};
  } else {
    std::printf("The machine's registry file %s is valid.\n", machine.c_str());
  }
  for (const std::string& root : portable::rootsLeftInUserStore()) {
    std::printf(
        "%s: keys under %s are kept in this file but no longer shown; %s is now %s. To move them, "
        "run `reg export %s old.reg` with VUREDEDOVUZUZIV_REGISTRY=%s alone set, then `reg import old.reg` as "
        "root.\n",
        portable::storePath().c_str(), root.c_str(), root.c_str(), machine.c_str(), root.c_str(),
        portable::storePath().c_str());
  }
}

}  // namespace

int checkFile(const Args& args) {
  const Arguments parsed(args, {}, {});
  if (parsed.positional().size() > 1) {
    throw syntax();
  }
  // The store's own file is checked as the store reads it.
  const bool store = parsed.positional().empty() || parsed.positional()[0] == portable::storePath();
  const std::string path = parsed.positional().empty() ? portable::storePath() : parsed.positional()[0];
  const std::string hint = store ? portable::storePathHint(path) : std::string();
  if (path.empty()) {
    throw Failure{"The registry cannot be used: " + hint + "."};
  }
  if (store && !exists(path) && errno == ENOENT) {
    const std::string why = portable::whyStoreNotWritable();
    if (!why.empty()) {
      throw Failure{"The registry file cannot be made: " + why};
    }
    std::printf("The registry file %s does not exist yet: the registry is empty.\n",
                path.c_str());
    return 0;
  }
  refuseFolder(path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    throw Failure{"Cannot open " + path + ": " + std::strerror(e) + (hint.empty() ? "." : "; " + hint + ".")};
  }
  DiscardingSink sink(store);
  int readError = 0;
  const portable::ParseOutcome outcome = portable::parseRegFile(fd, path, &sink, &readError);
  ::close(fd);
  printNote(outcome, path);
  raise(outcome, path, "check");
  std::printf("The registry file %s is valid.\n", path.c_str());
  if (store) {
    checkLayout();
  }
  return 0;
}

}  // namespace vdz::reg
