#include "tools/regedit/script.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "registry/portable/layout.h"
#include "registry/portable/reg_format.h"
#include "registry/portable/store.h"
#include "tools/reg/access.h"
#include "tools/reg/cli.h"

namespace vdz::regedit {

namespace portable = registry::portable;
using reg::Failure;

namespace {

void say(const std::string& line) { std::puts(line.c_str()); }

void complain(const std::string& line) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", line.c_str());
}

// The file whole, or nothing when it cannot be read (or is a folder).
bool readFile(const std::string& path, std::string* bytes) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) {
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

// What a file merges, in the store's strict form; each skipped line a warning.
class ImportSink : public portable::CanonicalWriterSink {
 public:
  ImportSink(std::string* out, std::string path) : CanonicalWriterSink(out), path_(std::move(path)) {}
  bool importing() const override { return true; }
  void skipped(std::uint64_t line, std::uint64_t column, const std::string& why) override {
    std::fflush(stdout);
    std::fprintf(stderr, "WARNING: %s:%llu:%llu: %s; the line is skipped.\n", path_.c_str(),
                 static_cast<unsigned long long>(line), static_cast<unsigned long long>(column),
                 why.c_str());
  }

 private:
  std::string path_;
};

// An anonymous file holding text, for the store's import of a path.
class MemoryFile {
 public:
  explicit MemoryFile(const std::string& text) : fd_(::memfd_create("regedit-import", MFD_CLOEXEC)) {
    for (std::size_t done = 0; fd_ >= 0 && done < text.size();) {
      const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        ::close(fd_);
        fd_ = -1;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  ~MemoryFile() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  bool ok() const { return fd_ >= 0; }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

// regedit takes a root's full name only (HKEY_CURRENT_USER, not HKCU).
reg::KeyName parseFullKeyName(const std::string& text) {
  reg::KeyName name;
  try {
    name = reg::parseKeyName(text);
  } catch (const Failure&) {
    name.rootName.clear();
  }
  if (name.rootName.empty() || strncasecmp(text.c_str(), name.rootName.c_str(), name.rootName.size()) != 0) {
    throw Failure{"Invalid key name " + text +
                  ": it must start with a root key's full name, such as HKEY_CURRENT_USER."};
  }
  return name;
}

// A key and its subtree in regedit's layout (the registry's text, LF).
void appendKey(const reg::KeyTree& tree, const std::string& path, bool v5, std::string* text) {
  portable::appendKeyLine(text, path, false);
  for (const reg::Value& value : tree.values) {
    portable::appendValueLine(text, value.name, value.type,
                              reinterpret_cast<const std::uint8_t*>(value.data.data()),
                              value.data.size(), v5);
  }
  text->push_back('\n');
  for (const reg::KeyTree& child : tree.children) {
    appendKey(child, path + "\\" + child.name, v5, text);
  }
}

// skipChild: a subkey left out (the user's hive under HKEY_USERS, written
// once, as HKEY_CURRENT_USER).
void appendExport(const reg::KeyName& name, bool v5, std::string* text, const std::string& skipChild = "") {
  ScopedKey key;
  reg::openKey(name, registry::kKeyRead, &key);
  reg::KeyTree tree = reg::readTree(key.get(), reg::registryPath(name), true);
  tree.children.erase(std::remove_if(tree.children.begin(), tree.children.end(),
                                     [&](const reg::KeyTree& child) { return reg::sameName(child.name, skipChild); }),
                      tree.children.end());
  appendKey(tree, name.path.empty() ? name.rootName : name.rootName + "\\" + tree.name, v5, text);
}

bool writeFile(const std::string& path, const std::string& bytes, std::string* reason) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    *reason = std::strerror(errno);
    return false;
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  const int error = errno;
  if (std::fclose(file) != 0 || !written) {
    *reason = std::strerror(written ? errno : error);
    return false;
  }
  return true;
}

}  // namespace

bool importScript(const std::string& path, bool silent) {
  const std::string cannot = "Cannot import " + path + ": ";
  std::string bytes;
  if (!readFile(path, &bytes)) {
    complain(cannot + "Error opening the file. There may be a disk or file system error.");
    return false;
  }
  std::string merges;
  portable::appendFileHeader(&merges);
  ImportSink sink(&merges, path);
  const portable::ParseOutcome outcome =
      portable::parseReg(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), path, &sink, false);
  if (outcome.notScript) {
    complain(cannot + "The specified file is not a registry script. You can only import binary registry "
                      "files from within the registry editor.");
    return false;
  }
  if (outcome.error) {
    complain(cannot + outcome.error->toString());
    return false;
  }
  if (sink.merges() != 0) {
    const MemoryFile clean(merges);
    portable::ParseError error;
    const registry::Status status =
        clean.ok() ? portable::importFile(clean.path(), &error) : registry::kOutOfMemory;
    if (status != registry::kSuccess) {
      complain(cannot + "Not all data was successfully written to the registry. Some keys are open by the "
                        "system or other processes, or you have insufficient privileges to perform this "
                        "operation.");
      complain(!error.message.empty() ? error.toString() : reg::describe(status));
      return false;
    }
  }
  if (!silent) {
    say("The keys and values contained in " + path + " have been successfully added to the registry.");
  }
  return true;
}

bool exportKeys(const std::string& path, const std::string& key, bool regedit4) {
  std::string text;
  portable::appendFileHeader(&text, !regedit4);
  try {
    if (!key.empty()) {
      appendExport(parseFullKeyName(key), !regedit4, &text);
    } else {
      // Every key once: HKEY_CLASSES_ROOT and HKEY_CURRENT_CONFIG are views of
      // HKEY_LOCAL_MACHINE's keys, and the user's hive under HKEY_USERS is
      // HKEY_CURRENT_USER.
      appendExport(reg::parseKeyName("HKEY_LOCAL_MACHINE"), !regedit4, &text);
      appendExport(reg::parseKeyName("HKEY_CURRENT_USER"), !regedit4, &text);
      appendExport(reg::parseKeyName("HKEY_USERS"), !regedit4, &text, portable::userHiveName());
    }
  } catch (const Failure& failure) {
    complain("Cannot export " + path + ": " + failure.message);
    return false;
  }
  std::string bytes;
  if (regedit4) {
    portable::encodeForm(text, portable::FileForm{false, false, false, true}, &bytes);
  } else {
    portable::encodeForm(text, portable::FileForm{true, true, false, true}, &bytes);
    bytes.insert(0, "\xFF\xFE");
  }
  std::string reason;
  if (!writeFile(path, bytes, &reason)) {
    complain("Cannot export " + path + ": Error writing the file. There may be a disk or file system error. (" +
             reason + ")");
    return false;
  }
  return true;
}

bool deleteKey(const std::string& key) {
  try {
    const reg::KeyName name = parseFullKeyName(key);
    if (name.path.empty()) {
      throw Failure{"a root key cannot be deleted."};
    }
    reg::check(registry::deleteTree(name.rootKey(), reg::registryPath(name).c_str()));
  } catch (const Failure& failure) {
    complain("Cannot delete " + key + ": " + failure.message);
    return false;
  }
  return true;
}

}  // namespace vdz::regedit
