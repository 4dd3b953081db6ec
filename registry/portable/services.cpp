// The portable registry's own services (services.h): which store, why it
// does not load, text conversions for tools, import and export, and the
// settings tests use.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <shared_mutex>
#include <string>
#include <unordered_set>

#include "registry/portable/context.h"
#include "registry/portable/journal.h"
#include "registry/portable/layout.h"
#include "registry/portable/lock_file.h"
#include "registry/portable/reg_format.h"
#include "registry/portable/resolve.h"
#include "registry/portable/services.h"
#include "registry/portable/store_file.h"
#include "registry/portable/text.h"

namespace vdz::registry::portable {
namespace {

// Does the tools' work on up to two stores, the user's and the machine's; oneStore() tells when a
// single file holds every root. An import is parsed through SplitSink into one buffer of lines per
// store, and no buffer reaches its store before the whole file has parsed. An export resolves a
// key and writes its subtree through RegFileWriter into a string, which the path variant then puts
// in a file. Trees and load errors are read with treeLock held shared. NullSink drops what it is
// given, for callers that want just the parse outcome.
class NullSink : public ParseSink {
 public:
  bool key(int, const std::vector<std::string_view>&, bool) override { return true; }
  bool value(std::string_view, std::uint32_t, const std::uint8_t*, std::size_t, bool) override { return true; }
};

// Hands each key of an import to the sink of the store that holds it;
// HKEY_USERS\<the user's hive> is written as HKEY_CURRENT_USER.
class SplitSink : public ParseSink {
 public:
  // Both sinks are borrowed: they must outlive this object, and neither may be null, since
  // restart() calls through both.
  SplitSink(ParseSink* user, ParseSink* machine) : user_(user), machine_(machine) {}
  bool key(int root, const std::vector<std::string_view>& names, bool remove) override {
    if (oneStore() || root == kUserRoot) {
      current_ = user_;
      return user_->key(root, names, remove);
    }
    // The hive's name is dropped and the rest kept: HKEY_USERS\<hive>\Software becomes
    // HKEY_CURRENT_USER with {"Software"}, and the hive alone becomes the root with no names.
    // Other hives fall through to the machine's sink.
    if (root == kUsersRoot && !names.empty() && equalFolded(names.front(), userHiveName())) {
      current_ = user_;
      return user_->key(kUserRoot, std::vector<std::string_view>(names.begin() + 1, names.end()), remove);
    }
    current_ = machine_;
    return machine_->key(root, names, remove);
  }
  bool value(std::string_view name, std::uint32_t type, const std::uint8_t* data, std::size_t size,
             bool remove) override {
    // A value does not say which key it belongs to, so it follows the last key's sink. Before the
    // first key there is none, and the value is dropped with true.
    return current_ == nullptr || current_->value(name, type, data, size, remove);
  }
  bool restart() override { return user_->restart() && machine_->restart(); }

 private:
  ParseSink* user_;
  ParseSink* machine_;
  ParseSink* current_ = nullptr;
};

ParseError readError(const std::string& path, int error) {
  return ParseError{path, 0, 0, std::string("cannot read the file: ") + std::strerror(error)};
}

// Counts what a parse merges, keeping nothing.
class CountingSink : public ParseSink {
 public:
  bool key(int, const std::vector<std::string_view>&, bool) override { return counted(); }
  bool value(std::string_view, std::uint32_t, const std::uint8_t*, std::size_t, bool) override {
    return counted();
  }
  bool restart() override {
    merges_ = 0;
    return true;
  }
  std::size_t merges() const { return merges_; }

 private:
  bool counted() {
    ++merges_;
    return true;
  }

  std::size_t merges_ = 0;
};

// A script read as regedit reads one: each line it cannot read is told and
// skipped; the rest goes on to the sink given.
class LenientSink : public ParseSink {
 public:
  LenientSink(ParseSink* to, const SkippedLine* told) : to_(to), told_(told) {}
  bool importing() const override { return true; }
  void skipped(std::uint64_t line, std::uint64_t column, const std::string& why) override {
    ++skipped_;
    if (*told_) {
      (*told_)(line, column, why);
    }
  }
  bool key(int root, const std::vector<std::string_view>& names, bool remove) override {
    return to_->key(root, names, remove);
  }
  bool value(std::string_view name, std::uint32_t type, const std::uint8_t* data, std::size_t size,
             bool remove) override {
    return to_->value(name, type, data, size, remove);
  }
  std::string failure() const override { return to_->failure(); }
  bool restart() override {
    skipped_ = 0;
    return to_->restart();
  }
  std::size_t skippedLines() const { return skipped_; }

 private:
  ParseSink* to_;
  const SkippedLine* told_;
  std::size_t skipped_ = 0;
};

// With two stores, one store's part of an import waits in an unlinked file
// of its own, in the store's strict form, while the other's is written: the
// text is never held whole.
class SpillSink : public ParseSink {
 public:
  explicit SpillSink(bool keepKeys) : fd_(openSpill()), keepKeys_(keepKeys) { appendFileHeader(&lines_); }
  bool key(int root, const std::vector<std::string_view>& names, bool remove) override {
    canonical_.key(root, names, remove);
    if (keepKeys_) {
      keep(root, names);
    }
    return spill();
  }
  bool value(std::string_view name, std::uint32_t type, const std::uint8_t* data, std::size_t size,
             bool remove) override {
    canonical_.value(name, type, data, size, remove);
    return spill();
  }
  std::string failure() const override {
    return std::string("cannot hold the file to import: ") + std::strerror(error_);
  }
  bool restart() override {
    lines_.clear();
    appendFileHeader(&lines_);
    canonical_ = CanonicalWriterSink(&lines_);
    keys_.clear();
    seen_.clear();
    at_ = 0;
    return fd_.get() >= 0 && ::ftruncate(fd_.get(), 0) == 0;
  }
  // The part whole in its file; false (errno) when it could not be written.
  bool finish() { return flush(); }
  int fd() const { return fd_.get(); }
  std::uint64_t size() const { return at_; }
  std::size_t merges() const { return canonical_.merges(); }
  // The keys named, in order, once each (with keepKeys).
  std::vector<std::string>* keys() { return &keys_; }

 private:
  static int openSpill() {
    const char* dir = std::getenv("TMPDIR");
    int fd = ::open(dir != nullptr && *dir != '\0' ? dir : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
      fd = ::memfd_create("reg-import", MFD_CLOEXEC);
    }
    return fd;
  }
  // A key as its line names it, without the brackets.
  void keep(int root, const std::vector<std::string_view>& names) {
    std::string path = rootName(root);
    appendNames(&path, names);
    std::string line;
    appendKeyLine(&line, path, false);
    std::string key = line.substr(1, line.size() - 3);
    if (seen_.insert(key).second) {
      keys_.push_back(std::move(key));
    }
  }
  bool spill() { return lines_.size() < kSpillBytes || flush(); }
  bool flush() {
    if (fd_.get() < 0 || !writeAll(fd_.get(), lines_.data(), lines_.size(), at_)) {
      error_ = errno;
      return false;
    }
    at_ += lines_.size();
    lines_.clear();
    return true;
  }

  static constexpr std::size_t kSpillBytes = 1u << 20;
  Fd fd_;
  bool keepKeys_;
  std::string lines_;
  CanonicalWriterSink canonical_{&lines_};
  std::uint64_t at_ = 0;
  int error_ = 0;
  std::vector<std::string> keys_;
  std::unordered_set<std::string> seen_;
};

using Input = Store::Feed;

// A file an import reads (the script, or a part spilled), from its start.
ParseOutcome readInput(int fd, const std::string& path, ParseSink* sink) {
  int error = 0;
  if (::lseek(fd, 0, SEEK_SET) != 0 && errno != ESPIPE) {
    ParseOutcome outcome;
    outcome.error = readError(path, errno);
    return outcome;
  }
  return parseRegFile(fd, path, sink, journal::framing(), &error);
}

// A part spilled, read back strictly as the store reads its own lines.
Input spilled(const SpillSink& part, const std::string& path) {
  const int fd = part.fd();
  return [fd, path](ParseSink* sink) { return readInput(fd, path, sink); };
}

// One store's import of bytes of input; when the store refused before
// reading, the input is read anyway, for what it would have said and merged.
Status importInto(Store& store, const Input& input, std::uint64_t bytes, ParseOutcome* outcome,
                  std::size_t* merges) {
  bool fed = false;
  const Status st = store.importStream(input, bytes, outcome, merges, &fed);
  if (!fed) {
    CountingSink counted;
    *outcome = input(&counted);
    *merges = counted.merges();
    if (!outcome->error && counted.merges() == 0) {
      return kSuccess;  // nothing to write, so nothing the store refused
    }
  }
  return outcome->error ? kBadDatabase : st;
}

// The merges input gives, each key in the store that holds it (the machine's
// part first). The machine's part that this user may not write is refused,
// key by key as named, and the user's own part imported all the same.
Status importMerges(const Input& input, std::uint64_t bytes, ParseOutcome* outcome, std::size_t* merges,
                    std::vector<std::string>* refused) {
  if (oneStore()) {
    return importInto(userStore(), input, bytes, outcome, merges);
  }
  SpillSink user(false);
  SpillSink machine(true);
  SplitSink split(&user, &machine);
  *outcome = input(&split);
  if (outcome->error) {
    return kBadDatabase;
  }
  *merges = user.merges() + machine.merges();
  if (!user.finish() || !machine.finish()) {
    setWriteFailure(std::string("cannot hold the file to import: ") + std::strerror(errno));
    return kOutOfMemory;
  }
  const auto importPart = [&](Store& store, const SpillSink& spill) {
    ParseOutcome part;
    std::size_t partMerges = 0;
    const Status st = importInto(store, spilled(spill, "the import"), spill.size(), &part, &partMerges);
    if (part.error) {
      outcome->error = part.error;  // our own lines refused: told rather than lost
    }
    return st;
  };
  if (machine.merges() != 0 && !machineStore().writable()) {
    if (refused != nullptr) {
      *refused = std::move(*machine.keys());
    }
    const Status st = user.merges() == 0 ? kSuccess : importPart(userStore(), user);
    return st != kSuccess ? st : kAccessDenied;
  }
  if (machine.merges() != 0) {
    const Status st = importPart(machineStore(), machine);
    if (st != kSuccess) {
      return st;
    }
  }
  return user.merges() == 0 ? kSuccess : importPart(userStore(), user);
}

// The file at path, opened for an import, read from its start by each feed.
Status openInput(const std::string& path, int* fd, ParseError* error) {
  *fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (*fd >= 0) {
    return kSuccess;
  }
  const int e = errno;
  if (error != nullptr) {
    *error = readError(path, e);
  }
  return e == ENOENT ? kFileNotFound : (e == EACCES ? kAccessDenied : kBadDatabase);
}

// What a regular file holds; 0 for anything else (a pipe).
std::uint64_t sizeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace

std::string lastWriteFailure() { return writeFailure(); }

bool toRegistryText(std::string_view utf8, std::string* out) { return utf8ToModified(utf8, out); }

bool fromRegistryText(std::string_view text, std::string* out) { return modifiedToUtf8(text, out); }

// Parses the whole file for its encoding alone. A file that cannot be opened gives an empty note,
// and a parse error is not mentioned; checkFile is the call that tells both.
std::string readingNote(const std::string& path) {
  try {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return std::string();
    }
    NullSink sink;
    int error = 0;
    const ParseOutcome outcome = parseRegFile(fd, path, &sink, journal::framing(), &error);
    ::close(fd);
    return outcome.windows1252 ? path + ": not UTF-8; read as Windows-1252" : std::string();
  } catch (...) {
    return std::string();
  }
}

std::string storePath() { return userStore().path(); }

std::string machinePath() { return oneStore() ? std::string() : machineStore().path(); }

std::vector<std::string> rootsLeftInUserStore() {
  std::vector<std::string> roots;
  // With one file every root belongs in it, so nothing can be left over.
  if (oneStore()) {
    return roots;
  }
  Store& s = userStore();
  s.refreshIfStale();
  std::shared_lock<RwLock> lock(s.treeLock);
  // The other roots need no look: HKEY_CURRENT_USER is the user's own, and HKEY_CLASSES_ROOT and
  // HKEY_CURRENT_CONFIG are views of keys under HKEY_LOCAL_MACHINE.
  for (int root : {kMachineRoot, kUsersRoot}) {
    bool holds = true;  // a damaged image: say so rather than hide the root
    try {
      holds = holdsData(s.tree()->top(root));
    } catch (const BrokenImage&) {
    }
    if (holds) {
      roots.push_back(rootName(root));
    }
  }
  return roots;
}

void useStore(const std::string& path) { context().useOneFile(path); }

void useDefaultStore() { context().useOneFile(std::string()); }

std::optional<ParseError> lastError() {
  for (Store* s : {&userStore(), &machineStore()}) {
    if (s == &machineStore() && oneStore()) {
      break;
    }
    try {
      s->refreshIfStale();
    } catch (...) {
      // Told, never thrown, as the calls do (guarded): the load ran out of memory.
      struct stat st {};
      const std::uint64_t size = ::stat(s->path().c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
      return ParseError{s->path(), 0, 0, memoryRefusal(size)};
    }
    std::shared_lock<RwLock> lock(s->treeLock);
    if (std::optional<ParseError> error = s->error()) {
      return error;
    }
  }
  return std::nullopt;
}

std::string whyStoreNotWritable() {
  // Cleared first, so that a reason found below comes from this writable() call and not from an
  // earlier write of the thread.
  clearWriteFailure();
  if (userStore().writable()) {
    return std::string();
  }
  const std::string why = lastWriteFailure();
  return why.empty() ? "Access is denied." : why;
}

std::optional<ParseError> damagedStore() {
  for (Store* s : {&userStore(), &machineStore()}) {
    if (s == &machineStore() && oneStore()) {
      break;
    }
    std::shared_lock<RwLock> lock(s->treeLock);
    // An error with status 0 marks a store that still answers reads; one with another status is
    // passed over here and left to lastError.
    if (s->errorStatus() == 0 && s->error()) {
      return s->error();
    }
  }
  return std::nullopt;
}

// Read piece by piece, so that a hostile file is refused without being held whole.
std::optional<ParseError> checkFile(const std::string& path) {
  try {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // errno is read straight after the failed open, before another call can change it.
      return readError(path, errno);
    }
    NullSink sink;
    int error = 0;
    const ParseOutcome outcome = parseRegFile(fd, path, &sink, journal::framing(), &error);
    ::close(fd);
    return outcome.error;
  } catch (...) {
    return ParseError{path, 0, 0, "out of memory reading the file"};
  }
}

Status importFile(const std::string& path, ParseError* error, std::vector<std::string>* refused) {
  clearWriteFailure();
  int raw = -1;
  const Status opened = openInput(path, &raw, error);
  const Fd fd(raw);
  if (opened != kSuccess) {
    return opened;
  }
  ParseOutcome outcome;
  std::size_t merges = 0;
  const Status st = guarded([&]() -> Status {
    return importMerges([&](ParseSink* sink) { return readInput(fd.get(), path, sink); }, sizeOf(fd.get()),
                        &outcome, &merges, refused);
  });
  if (outcome.error && error != nullptr) {
    *error = *outcome.error;
  }
  return st;
}

Status importScript(int fd, const std::string& path, const SkippedLine& skipped, ScriptImport* result) {
  clearWriteFailure();
  const Status st = guarded([&]() -> Status {
    *result = ScriptImport{};
    const Input lenient = [&](ParseSink* sink) {
      LenientSink read(sink, &skipped);
      const ParseOutcome outcome = readInput(fd, path, &read);
      result->skippedLines = read.skippedLines();
      return outcome;
    };
    return importMerges(lenient, sizeOf(fd), &result->outcome, &result->merges, &result->refused);
  });
  if (result->outcome.error) {
    result->error = *result->outcome.error;
  }
  return st;
}

Status exportKey(Key from, const char* subKey, std::string* out) {
  return guarded([&]() -> Status {
    KeyRef ref;
    const Status st = resolve(from, subKey, &ref);
    if (st != kSuccess) {
      return st;
    }
    // Cleared after resolve has succeeded, so a failed lookup leaves the caller's string as it
    // was.
    out->clear();
    RegFileWriter file(FileForm{}, [out](const std::string& bytes) {
      out->append(bytes);
      return true;
    });
    file.begin(true);
    file.subtree(ref.node);
    file.flush();
    return kSuccess;
  });
}

Status exportKey(Key from, const char* subKey, const std::string& outputPath) {
  // The text is complete before the output is opened, because O_TRUNC empties an existing file: a
  // key that does not resolve must not cost the caller the old export.
  std::string text;
  const Status st = exportKey(from, subKey, &text);
  if (st != kSuccess) {
    return st;
  }
  FILE* f = nullptr;
  // Mode 0600 applies just to a file made here; an existing one keeps its permissions.
  const int fd = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    f = ::fdopen(fd, "wb");
  }
  if (f == nullptr) {
    // Saved before close, which may overwrite errno. The descriptor is still ours to close when
    // fdopen failed; once it succeeds, fclose closes it.
    const int e = errno;
    if (fd >= 0) {
      ::close(fd);
    }
    return (e == EACCES || e == EPERM || e == EROFS) ? kAccessDenied : kWriteFault;
  }
  // The order matters: fflush moves the stream's buffer to the kernel, and only then can fsync put
  // it on disk.
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0 &&
                  ::fsync(::fileno(f)) == 0;
  // fclose stands first in the test so that it runs even when ok is false; the other way round, a
  // failed write would leave the stream open.
  return (std::fclose(f) == 0 && ok) ? kSuccess : kWriteFault;
}

namespace testing {

// Set on both stores, so a test sees the same threshold whichever store a key falls in.
void setCompactionThreshold(std::uint64_t bytes) {
  userStore().setCompactionThreshold(bytes);
  machineStore().setCompactionThreshold(bytes);
}

void setLoadChunkBytes(std::size_t bytes) {
  userStore().setLoadChunkBytes(bytes);
  machineStore().setLoadChunkBytes(bytes);
}

void setImageThreshold(std::uint64_t bytes) { store().setImageThreshold(bytes); }

std::size_t loadedTreeBytes() {
  Store& s = store();
  // Brings the tree up to date before it is measured; the shared lock then keeps writers out
  // during the count.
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
