// The portable registry's own services of store.h: which store, why it
// does not load, text conversions for tools, import and export, and the
// test seams.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <shared_mutex>
#include <string>

#include "registry/portable/lock_file.h"
#include "registry/portable/reg_format.h"
#include "registry/portable/resolve.h"
#include "registry/portable/store.h"
#include "registry/portable/store_file.h"
#include "registry/portable/text.h"

namespace vdz::registry::portable {
namespace {

class NullSink : public ParseSink {
 public:
  bool key(int, const std::vector<std::string_view>&, bool) override { return true; }
  bool value(std::string_view, std::uint32_t, const std::uint8_t*, std::size_t, bool) override { return true; }
};

ParseError readError(const std::string& path, int error) {
  return ParseError{path, 0, 0, std::string("cannot read the file: ") + std::strerror(error)};
}

}  // namespace

std::string lastWriteFailure() { return writeFailure(); }

bool toRegistryText(std::string_view utf8, std::string* out) { return utf8ToModified(utf8, out); }

bool fromRegistryText(std::string_view text, std::string* out) { return modifiedToUtf8(text, out); }

std::string readingNote(const std::string& path) {
  try {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return std::string();
    }
    NullSink sink;
    int error = 0;
    const ParseOutcome outcome = parseRegFile(fd, path, &sink, &error);
    ::close(fd);
    return outcome.windows1252 ? path + ": not UTF-8; read as Windows-1252" : std::string();
  } catch (...) {
    return std::string();
  }
}

std::string ParseError::toString() const {
  if (line == 0) {
    return file + ": " + message;
  }
  return file + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + message;
}

std::string storePath() { return store().path(); }

void useStore(const std::string& path) { store().useStore(path); }

void useDefaultStore() { store().useStore(std::string()); }

std::optional<ParseError> lastError() {
  Store& s = store();
  try {
    s.refreshIfStale();
  } catch (...) {
    // Told, never thrown, as the calls do (guarded): the load ran out of memory.
    return ParseError{s.path(), 0, 0, "out of memory loading the file"};
  }
  std::shared_lock<RwLock> lock(s.treeLock);
  return s.error();
}

// Read piece by piece, so that a hostile file is refused without being held whole.
std::optional<ParseError> checkFile(const std::string& path) {
  try {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return readError(path, errno);
    }
    NullSink sink;
    int error = 0;
    const ParseOutcome outcome = parseRegFile(fd, path, &sink, &error);
    ::close(fd);
    return outcome.error;
  } catch (...) {
    return ParseError{path, 0, 0, "out of memory reading the file"};
  }
}

Status importFile(const std::string& path, ParseError* error) {
  clearWriteFailure();
  return guarded([&]() -> Status {
    std::string bytes;
    int e = 0;
    if (!readWholeFile(path, &bytes, &e)) {
      if (error != nullptr) {
        *error = readError(path, e);
      }
      return e == ENOENT ? kFileNotFound : (e == EACCES ? kAccessDenied : kBadDatabase);
    }
    std::string lines;
    CanonicalWriterSink sink(&lines);
    const ParseOutcome outcome =
        parseReg(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), path, &sink, false);
    if (outcome.error) {
      if (error != nullptr) {
        *error = *outcome.error;
      }
      return kBadDatabase;
    }
    if (sink.merges() == 0) {
      return kSuccess;
    }
    // Frees the file's bytes; swap, not shrink_to_fit, which calls the
    // argumentless reserve() that GCC 11's runtime first brought.
    std::string().swap(bytes);
    return store().importLines(lines, sink.merges());
  });
}

Status exportKey(Key from, const char* subKey, std::string* out) {
  return guarded([&]() -> Status {
    KeyRef ref;
    const Status st = resolve(from, subKey, &ref);
    if (st != kSuccess) {
      return st;
    }
    out->clear();
    appendFileHeader(out);
    appendSubtree(out, ref.node, [](std::string*) { return true; });
    return kSuccess;
  });
}

Status exportKey(Key from, const char* subKey, const std::string& outputPath) {
  std::string text;
  const Status st = exportKey(from, subKey, &text);
  if (st != kSuccess) {
    return st;
  }
  FILE* f = nullptr;
  const int fd = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    f = ::fdopen(fd, "wb");
  }
  if (f == nullptr) {
    const int e = errno;
    if (fd >= 0) {
      ::close(fd);
    }
    return (e == EACCES || e == EPERM || e == EROFS) ? kAccessDenied : kWriteFault;
  }
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0 &&
                  ::fsync(::fileno(f)) == 0;
  return (std::fclose(f) == 0 && ok) ? kSuccess : kWriteFault;
}

namespace testing {

void setGrowAfterSizeQuery(std::optional<std::string> valueName) {
  store().growSeam.setName(std::move(valueName));
}

void setCompactionThreshold(std::uint64_t bytes) { store().setCompactionThreshold(bytes); }

void setLoadChunkBytes(std::size_t bytes) { store().setLoadChunkBytes(bytes); }

void setImageThreshold(std::uint64_t bytes) { store().setImageThreshold(bytes); }

std::size_t loadedTreeBytes() {
  Store& s = store();
  s.refreshIfStale();
  std::shared_lock<RwLock> lock(s.treeLock);
  return s.tree()->memoryBytes();
}

bool loadedFromImage() {
  Store& s = store();
  s.refreshIfStale();
  return s.loadedFromImage();
}

int sharedSegmentKey(const std::string& lockPath) { return segmentIdOf(lockPath); }

}  // namespace testing
}  // namespace vdz::registry::portable
