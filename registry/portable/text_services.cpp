// The store's text services for tools: the conversions between standard
// UTF-8 and the registry's text, and how a .reg file was read.
#include <fcntl.h>
#include <unistd.h>

#include "registry/portable/reg_format.h"
#include "registry/portable/store.h"
#include "registry/portable/text.h"

namespace vdz::registry::portable {
namespace {

class DiscardingSink : public ParseSink {
 public:
  bool key(int, const std::vector<std::string_view>&, bool) override { return true; }
  bool value(std::string_view, std::uint32_t, const std::uint8_t*, std::size_t, bool) override { return true; }
};

}  // namespace

bool toRegistryText(std::string_view utf8, std::string* out) { return utf8ToModified(utf8, out); }

bool fromRegistryText(std::string_view text, std::string* out) { return modifiedToUtf8(text, out); }

std::string readingNote(const std::string& path) {
  try {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return std::string();
    }
    DiscardingSink sink;
    int error = 0;
    const ParseOutcome outcome = parseRegFile(fd, path, &sink, &error);
    ::close(fd);
    return outcome.windows1252 ? path + ": not UTF-8; read as Windows-1252" : std::string();
  } catch (...) {
    return std::string();
  }
}

}  // namespace vdz::registry::portable
