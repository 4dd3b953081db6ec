#include "tools/reg/scripts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "registry/portable/journal.h"
#include "tools/reg/cli.h"

namespace vdz::reg {

namespace portable = registry::portable;

namespace {

void warnSkipped(const std::string& path, std::uint64_t line, std::uint64_t column, const std::string& why) {
  std::fflush(stdout);
  std::fprintf(stderr, "WARNING: %s:%llu:%llu: %s; the line is skipped.\n", path.c_str(),
               static_cast<unsigned long long>(line), static_cast<unsigned long long>(column), why.c_str());
}

struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

}  // namespace

bool writeWhole(const std::string& path, const std::string& bytes, std::string* reason) {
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

ImportedScript importScript(const std::string& path) {
  ImportedScript imported;
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    imported.folder = true;
    return imported;
  }
  const Descriptor fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (fd.fd < 0) {
    imported.openError = errno;
    return imported;
  }
  const portable::SkippedLine skipped = [&path](std::uint64_t line, std::uint64_t column, const std::string& why) {
    warnSkipped(path, line, column, why);
  };
  imported.status = portable::importScript(fd.fd, path, skipped, &imported.read);
  return imported;
}

}  // namespace vdz::reg
