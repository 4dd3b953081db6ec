// Loading a store's file into a tree: whole (from its image when that vouches
// for the file, else parsed; a damaged file salvaged line by line), or a
// writer's appended tail on top of the tree; and what is said of a file that
// cannot be used.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "registry/portable/image.h"
#include "registry/portable/journal.h"
#include "registry/portable/layout.h"
#include "registry/portable/store_file.h"
#include "registry/portable/tree_sinks.h"

namespace vdz::registry::portable {
namespace {

constexpr std::uint64_t kMaxImageTail = 4u << 20;  // more appended since the image: parse whole

std::atomic<bool> gLoadNotices{true};

// Said on standard error, as the system logs a hive it could not load:
// the program's user may be the only one who can fix the file.
void announce(const std::string& text) {
  if (!gLoadNotices.load(std::memory_order_relaxed)) {
    return;
  }
  const std::string line = "VureDedovuzuZiv: " + text + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0 && errno != EINTR) {
      return;
    }
    done += n > 0 ? static_cast<std::size_t>(n) : 0;
  }
}

}  // namespace

void setLoadNotices(bool on) { gLoadNotices.store(on, std::memory_order_relaxed); }

void Store::loadWhole() {
  Fd fd(folder_.openFile(fileName_, O_RDONLY));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    const int e = errno;
    if (e == ENOENT) {
      installTree(std::make_unique<Tree>());
      file_ = FileState{};
      forgetFile();
      return;
    }
    cannotUse(statusOfErrno(e) == kAccessDenied ? kAccessDenied : kBadDatabase,
             ParseError{path_, 0, 0, std::string("cannot read the file: ") + std::strerror(e)});
    file_ = FileState{};
    return;
  }
  const FileState state = stateOf(st);
  if (!S_ISREG(st.st_mode)) {
    cannotUse(kBadDatabase, ParseError{path_, 0, 0,
                                       S_ISDIR(st.st_mode) ? "a folder where the store file should be"
                                                           : "not a regular file"});
    file_ = state;
    return;
  }
  if (state.size > kMaxFileSize) {
    cannotUse(kBadDatabase, ParseError{path_, 0, 0, "file larger than 4 GiB"});
    file_ = state;
    return;
  }
  bool outOfMemory = false;
  try {
    fromImage_ = loadImage(fd.get(), st);
    if (!fromImage_) {
      parseWhole(fd.get(), state, st);
    }
  } catch (const std::bad_alloc&) {
    outOfMemory = true;  // told below, once what the load held is freed
  }
  if (fromImage_ && !outOfMemory) {
    file_ = state;
    return;
  }
#if defined(__GLIBC__)
  malloc_trim(0);  // give back what the load used on the way
#endif
  if (outOfMemory) {
    fromImage_ = false;
    this->outOfMemory(state);
  }
}

// Read, not mapped: a hand edit truncating the file under a mapping would
// fault. Throws bad_alloc when the process's memory runs out.
void Store::parseWhole(int fd, const FileState& state, const struct stat& st) {
  BuilderSink sink(16 * static_cast<std::size_t>(state.size) + (16u << 20));
  int readError = 0;
  const ParseOutcome outcome = parseRegFile(fd, path_, &sink, journal::framing(), &readError, loadChunkBytes_);
  if (outcome.error) {
    file_ = state;
    salvage(fd, state, *outcome.error, readError == 0 && !outcome.notScript);
    return;
  }
  installTree(sink.finish());
  file_ = state;
  trivia_ = sink.takeTrivia();
  committedEnd_ = outcome.committedEnd;
  compactedSize_ = outcome.size;
  appendable_ = outcome.appendable;
  form_ = outcome.form;
  imageEpoch_ = 0;
  writeImageAfterParse(fd, st);
}

// The file is too big for what this process may take: calls fail with
// ERROR_OUTOFMEMORY rather than answer from a tree that is not the file's,
// the load is tried again when the file is next looked at, and the user is
// told what to do.
void Store::outOfMemory(const FileState& state) {
  file_ = FileState{};
  const std::string why = memoryRefusal(state.size);
  setError(kOutOfMemory, ParseError{path_, 0, 0, why});
  tell("registry file " + path_ + " cannot be loaded: " + why +
       ". Nothing is read from it or written to it until a load fits; it is tried again on a later call.");
}

// One bad line costs only itself: the file is read again skipping the lines
// that do not parse, and reads answer from what did; writes are refused with
// the first error until the file parses (it is never rewritten meanwhile).
// A file whose header or encoding is wrong, or that cannot be read, cannot be
// used at all.
void Store::salvage(int fd, const FileState& state, const ParseError& error, bool lineByLine) {
  std::unique_ptr<Tree> partial;
  if (lineByLine && ::lseek(fd, 0, SEEK_SET) == 0) {
    SalvageSink sink(16 * static_cast<std::size_t>(state.size) + (16u << 20));
    int readError = 0;
    if (!parseRegFile(fd, path_, &sink, journal::framing(), &readError, loadChunkBytes_).error && readError == 0) {
      partial = sink.finish();
    }
  }
  if (partial) {
    installTree(std::move(partial));
    forgetFile();  // appends nothing, rewrites nothing
    file_ = state;
    setError(0, error);
    tell("registry file " + path_ + " is damaged: " + error.toString() +
         ". Its other lines are read; nothing is written to it until it is fixed. "
         "`reg check` shows where it fails; correct that line in a text editor.");
    return;
  }
  cannotUse(kBadDatabase, error);
}

void Store::cannotUse(Status status, const ParseError& error) {
  setError(status, error);
  const std::string hint = storePathHint(path_);
  tell("registry file " + path_ + " cannot be used: " + error.toString() +
       ". Nothing is read from it or written to it until it is fixed; `reg check` shows why" +
       (hint.empty() ? "." : "; " + hint + "."));
}

// Once per process for each reason: every load meets it again.
void Store::tell(const std::string& text) {
  if (text != told_) {
    told_ = text;
    announce(text);
  }
}

// The image beside the file, when it vouches for the file as it stands, and
// on top of it the blocks appended since it was made. False: parse the file.
bool Store::loadImage(int fd, const struct stat& st) {
  image::Loaded loaded;
  if (!image::load(folder_, imageName_, fd, st, &loaded, refusedEpoch_)) {
    return false;
  }
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t tailEnd = 0;
  if (size - loaded.covered > kMaxImageTail) {
    return false;  // edits of a live tree cost more than a parse past this
  }
  if (size > loaded.covered) {
    const std::size_t n = static_cast<std::size_t>(size - loaded.covered);
    std::unique_ptr<std::uint8_t[]> bytes(new (std::nothrow) std::uint8_t[n]);
    std::size_t got = 0;
    if (!bytes || !readRange(fd, loaded.covered, n, bytes.get(), &got) || got != n) {
      return false;
    }
    LiveSink sink(loaded.tree.get());
    ParseOutcome outcome;
    try {
      outcome = parseTail(bytes.get(), n, path_, &sink, journal::framing(), loaded.form);
    } catch (const BrokenImage&) {
      refusedEpoch_ = loaded.epoch;
      return false;
    }
    if (outcome.error) {
      return false;  // the whole parse tells where
    }
    tailEnd = outcome.committedEnd;
  }
  installTree(std::move(loaded.tree));
  trivia_ = std::move(loaded.trivia);
  committedEnd_ = loaded.covered + tailEnd;
  compactedSize_ = loaded.compactedSize;
  appendable_ = true;
  form_ = loaded.form;
  imageEpoch_ = loaded.epoch;
  return true;
}

// A process that had to parse a big file and may write the store leaves an
// image of what it parsed, unless the file moved meanwhile.
void Store::writeImageAfterParse(int fd, const struct stat& before) {
  struct stat now {};
  if (!appendable_ || file_.size < imageThreshold_ || ::fstat(fd, &now) != 0 ||
      image::stampOf(now, 0).ctimeNs != image::stampOf(before, 0).ctimeNs || stateOf(now) != file_ ||
      ::faccessat(folder_.fd(), ".", W_OK, AT_EACCESS) != 0) {
    return;
  }
  try {
    writeImage(fd, now);
  } catch (const std::bad_alloc&) {
    imageEpoch_ = 0;  // the tree is whole; only its image could not be written
  }
}

std::string memoryRefusal(std::uint64_t fileBytes) {
  std::string why = "out of memory loading the file (" + std::to_string((fileBytes + (1u << 20) - 1) >> 20) + " MB";
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    why += "; this process's address space is limited to " + std::to_string(limit.rlim_cur >> 20) + " MB";
  }
  return why +
         "): raise the process's memory limit (ulimit -v), or make the file smaller: in a process with more "
         "memory, `reg export` a branch to a file of its own, `reg delete` it, and `reg import` it into the "
         "registry that needs it";
}

void Store::writeImage(int fd, const struct stat& st) {
  const image::Source source{tree_.get(), trivia_.get(), form_, committedEnd_, compactedSize_};
  imageEpoch_ = image::write(folder_, imageName_, fd, st, source, ownershipFor(folder_, fileName_));
}

bool Store::loadTail(const FileState& st) {
  Fd fd(folder_.openFile(fileName_, O_RDONLY));
  struct stat now {};
  if (fd.get() < 0 || ::fstat(fd.get(), &now) != 0 || stateOf(now) != st) {
    return false;
  }
  const std::size_t size = static_cast<std::size_t>(st.size - committedEnd_);
  std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[size]);
  std::size_t got = 0;
  if (!readRange(fd.get(), committedEnd_, size, bytes.get(), &got) || got != size) {
    return false;
  }
  std::unique_lock<RwLock> lock(treeLock);
  LiveSink sink(tree_.get());
  const ParseOutcome outcome = parseTail(bytes.get(), size, path_, &sink, journal::framing(), form_);
  if (outcome.error) {
    return false;  // a whole reload tells where
  }
  committedEnd_ += outcome.committedEnd;
  file_ = st;
  return true;
}

}  // namespace vdz::registry::portable
