// How the store keeps its file.
//
// Format: regedit's .reg text in the form the file was found in (header,
// UTF-8 with or without BOM or UTF-16LE, CRLF or LF); a new file is UTF-8
// under "REGEDIT4" (every hex(n) value is then its exact bytes). A write
// appends one block, in that form,
//     \n;@append\n[key]\n"name"=value\n;@commit\n
// and fdatasyncs it before returning. A block without its ";@commit" before
// the next ";@append" or the end of the file was torn by a killed writer:
// readers ignore it and the next writer cuts it off (under the lock) before
// appending, or, in a shared store whose readers do not lock, appends after it. Once the appended
// part outgrows the compacted part the file is rewritten whole, in its form,
// with the comments a person wrote, mode, owner and group: temp file beside
// the symlinked path's target, fsync, rename, fsync of the folder. A blank
// file, or one read as Windows-1252, is rewritten that way (as UTF-8) before
// the first append.
//
// Processes share a sidecar "<store>.lock" (lock_file.h): writers hold
// flock(LOCK_EX) from catching up with the file to the end of their write;
// readers that reload hold LOCK_SH. A page shared by all carries a
// generation counter writers bump after each write, so readers notice
// changes with a memory read. Hand edits are caught by a stat() at most once
// a second, timed with the vDSO's coarse clock. A grown file as the last writer recorded it is
// read only from where this process stopped; anything else is reloaded whole.
//
// A file that does not parse is never written: reads answer from the lines
// that do, writes are refused with the first error (Store::salvage).
#include "registry/portable/store_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <shared_mutex>

#include "registry/portable/image.h"
#include "registry/portable/journal.h"
#include "registry/portable/services.h"
#include "registry/portable/text.h"

namespace vdz::registry::portable {
namespace {

constexpr std::int64_t kPromisedNs = 1000000000;  // a hand edit is seen within it
constexpr std::uint64_t kMaxTail = 64 * 1024;    // bigger tails reload whole
constexpr std::size_t kLiveImportMerges = 4096;  // bigger imports reload whole
constexpr std::uint64_t kMaxImageTail = 4u << 20;  // more appended since the image: parse whole

// How long after one look at the file the next is due. The coarse clock
// reads up to a tick late, its second may end a few nanoseconds short
// (clock adjustment), and it stands still while the CPU that keeps time is
// held up (a busy virtual machine's lagged 6 ms here, more than a tick): two
// ticks and 100 ms are kept in hand. A look costs one stat().
constexpr std::int64_t kClockLagAllowanceNs = 100000000;
std::int64_t statIntervalNs() { return kPromisedNs - kClockLagAllowanceNs - 2 * coarseResolutionNs(); }

class BuilderSink : public ParseSink {
 public:
  explicit BuilderSink(std::size_t budgetBytes)
      : budget_(budgetBytes), builder_(std::make_unique<TreeBuilder>(budgetBytes)) {}
  bool key(int root, const std::vector<std::string_view>& names, bool remove) override {
    path_ = rootName(root);
    for (std::string_view name : names) {
      path_.push_back('\\');
      path_.append(name);
    }
    if (pendingForKey_ && !remove && pending_ != "\n") {
      trivia_->before.emplace(triviaKey(path_), std::move(pending_));  // the first spelling's wins
    }
    pending_.clear();
    pendingForKey_ = false;
    return builder_->key(root, names, remove);
  }
  bool value(std::string_view name, std::uint32_t type, const std::uint8_t* data, std::size_t size,
             bool remove) override {
    if (!pending_.empty()) {
      trivia_->before.emplace(triviaKey(path_, name), std::move(pending_));
      pending_.clear();
    }
    return builder_->value(name, type, data, size, remove);
  }
  bool restart() override {
    builder_ = std::make_unique<TreeBuilder>(budget_);
    trivia_ = std::make_unique<Trivia>();
    pending_.clear();
    pendingForKey_ = false;
    return true;
  }
  bool acceptsBlank() const override { return true; }  // the store's empty registry
  bool wantsTrivia() const override { return true; }
  void trivia(std::string_view lines, bool beforeKey) override {
    pending_.assign(lines);
    pendingForKey_ = beforeKey;
  }
  void trailingTrivia(std::string_view lines) override { trivia_->trailing.assign(lines); }
  std::unique_ptr<Tree> finish() { return builder_->finish(); }
  std::unique_ptr<Trivia> takeTrivia() { return std::move(trivia_); }

 private:
  std::size_t budget_;
  std::unique_ptr<TreeBuilder> builder_;
  std::unique_ptr<Trivia> trivia_ = std::make_unique<Trivia>();
  std::string path_;  // of the last key line
  std::string pending_;
  bool pendingForKey_ = false;
};

// A store file that does not parse, read as an import reads a file: the
// lines that cannot be read are skipped, the rest kept.
class SalvageSink : public BuilderSink {
 public:
  using BuilderSink::BuilderSink;
  bool importing() const override { return true; }
  bool wantsTrivia() const override { return false; }
};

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

// Applies merges to a live (sorted) tree.
class LiveSink : public ParseSink {
 public:
  explicit LiveSink(Tree* tree) : tree_(tree) {}
  bool key(int root, const std::vector<std::string_view>& names, bool remove) override {
    current_ = nullptr;
    if (remove) {
      Node* node = tree_->findKey(tree_->root(root), names);
      if (node != nullptr) {
        tree_->deleteKey(node);
      }
      return true;
    }
    current_ = tree_->ensureKey(tree_->root(root), names);
    return true;
  }
  bool value(std::string_view name, std::uint32_t type, const std::uint8_t* data, std::size_t size,
             bool remove) override {
    if (current_ == nullptr) {
      return true;
    }
    if (remove) {
      if (current_->values() != nullptr) {
        current_->editValues()->erase(name);
      }
      return true;
    }
    return size <= 0xFFFFFFFFu &&
           current_->editValues()->set(name, type, data, static_cast<std::uint32_t>(size));
  }
  std::string failure() const override { return "a key's values would pass 4 GiB"; }
  bool restart() override { return false; }

 private:
  Tree* tree_;
  Node* current_ = nullptr;
};

// Whether .reg text can hold a value name as it is: valid modified UTF-8
// without an unpaired surrogate or a NUL.
bool writableName(std::string_view name) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(name.data());
  if (validUtf8Prefix(p, name.size()) == name.size()) {
    return !hasFourByteSequence(name);  // modified UTF-8 has none
  }
  std::string utf8;
  return modifiedToUtf8(name, &utf8) && utf8.find('\0') == std::string::npos;
}

// What a stat says of the file, in one word a reader compares without a lock.
std::uint64_t stampOf(const FileState& st, bool statFailed) {
  std::uint64_t h = statFailed ? 0x9e3779b97f4a7c15ull : st.exists ? 1 : 0;
  for (std::uint64_t field : {st.dev, st.ino, st.size, st.mtimeNs}) {
    h = (h ^ field) * 0x100000001b3ull;
    h ^= h >> 29;
  }
  return h;
}

// Held while a store replaces its tree (see installTree).
std::mutex& treeSwapMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

}  // namespace

Store::Store(DefaultPath defaultPath, bool shared)
    : defaultPath_(defaultPath), shared_(shared), tree_(std::make_unique<Tree>()) {
  std::string variable;
  const std::string path = defaultPath_(&variable);
  resetLocked(path, std::move(variable));
}

void Store::resetLocked(const std::string& path, std::string variable) {
  lock_.detach();
  path_ = path;
  variable_ = std::move(variable);
  target_ = linkTarget(path);
  lockPath_ = target_ + ".lock";
  // A path seen before is watched through its first copy, so that a process
  // switching between a few stores (tests, tools) keeps a few strings.
  const std::unique_ptr<const std::string>* known = nullptr;
  for (const auto& watched : watchedPaths_) {
    if (*watched == path) {
      known = &watched;
    }
  }
  if (known == nullptr) {
    watchedPaths_.push_back(std::make_unique<const std::string>(path));
    known = &watchedPaths_.back();
  }
  watchedPath_.store(known->get(), std::memory_order_release);
  imagePath_ = image::pathFor(target_);
  dir_ = dirOf(target_);
  fileName_ = baseOf(target_);
  imageName_ = baseOf(imagePath_);
  file_ = FileState{};
  forgetFile();
  loadedLineage_ = 0;
  refusedEpoch_ = 0;
  errorStatus_ = 0;
  error_.reset();
  loaded_.store(false);
  seenGeneration_.store(~0ull);
  nextStatNs_.store(0);
  statEachCall_.store(true);
  growSeam.setNameFromEnvironment();
}

void Store::useStore(const std::string& path) {
  std::lock_guard<std::mutex> io(ioMutex_);
  std::lock_guard<std::mutex> swap(treeSwapMutex());
  std::unique_ptr<Tree> old;
  {
    std::unique_lock<RwLock> lock(treeLock);
    rebind(nullptr);
    old = std::move(tree_);
    tree_ = std::make_unique<Tree>();
    std::string variable;
    const std::string chosen = path.empty() ? defaultPath_(&variable) : path;
    resetLocked(chosen, std::move(variable));
  }
}

std::string Store::path() {
  std::lock_guard<std::mutex> io(ioMutex_);
  return path_;
}

void Store::rebind(const std::function<Node*(Node*)>* map) {
  const RebindHandles rebindHandles = rebindHandles_.load();
  if (rebindHandles != nullptr) {
    rebindHandles(map);
  }
}

bool Store::attachLockFile(bool forWriting) {
  if (forked_.exchange(false)) {
    lock_.detach();  // the parent's open file: its flock would be shared with ours
  }
  if (lock_.attached(forWriting)) {
    return true;
  }
  if (path_.empty() || !lock_.attach(folder_, lockPath_, target_, forWriting, shared_)) {
    return false;
  }
  seenGeneration_.store(~0ull);  // look at the file once through the new page
  statEachCall_.store(!lock_.sharesPage());
  return true;
}

// Opens the store's folder for one file operation; false when it is refused
// (folderProblem_ says why). A store path that is a link is followed only
// when the link and the folder it leads to are who's or root's.
bool Store::openFolder(uid_t who) {
  folderProblem_.clear();
  struct stat st {};
  if (path_ != target_ && ::lstat(path_.c_str(), &st) == 0 && st.st_uid != who && st.st_uid != 0) {
    folderProblem_ = path_ + ": a link of uid " + std::to_string(st.st_uid) + ", not followed";
    return false;
  }
  if (!folder_.open(dir_)) {
    folderProblem_ = folder_.problem();
    return folderProblem_.empty();  // a folder not there or not ours to open: the opens in it say so
  }
  if (path_ != target_ && ::fstat(folder_.fd(), &st) == 0 && st.st_uid != who && st.st_uid != 0) {
    folderProblem_ = path_ + ": a link into " + dir_ + ", a folder of uid " + std::to_string(st.st_uid) +
                     ", not followed";
    folder_.close();
    return false;
  }
  return true;
}

// The file's stamp now, by a stat and no lock.
std::uint64_t Store::fileStamp() const {
  FileState st;
  int error = 0;
  const bool ok = statPath(*watchedPath_.load(std::memory_order_acquire), &st, &error);
  return stampOf(st, !ok);
}

void setLoadNotices(bool on) { gLoadNotices.store(on, std::memory_order_relaxed); }

// ---------------------------------------------------------------------------
// Keeping up with the file

bool Store::stale() const {
  if (!loaded_.load(std::memory_order_acquire) || forked_.load(std::memory_order_relaxed)) {
    return true;
  }
  // A damaged image met anywhere: this store may be the one to parse.
  if (brokenImageCount() != seenBrokenImages_.load(std::memory_order_relaxed)) {
    return true;
  }
  const SharedPage* page = lock_.page();
  if (page != nullptr && page->generation.load(std::memory_order_acquire) !=
                             seenGeneration_.load(std::memory_order_relaxed)) {
    return true;
  }
  if (statEachCall_.load(std::memory_order_acquire)) {
    // No counter shared with the writers (none made since the machine
    // started, or none we may share): the file itself tells, every call.
    return fileStamp() != seenStamp_.load(std::memory_order_acquire);
  }
  return page == nullptr || coarseNowNs() >= nextStatNs_.load(std::memory_order_relaxed);
}

void Store::refreshIfStale() {
  if (stale()) {
    refresh();
  }
}

void Store::refresh() {
  std::lock_guard<std::mutex> io(ioMutex_);
  if (!stale()) {
    return;
  }
  if (refusedBeforeUse()) {
    return;
  }
  const Identity who = identity();
  const ActAs as(who);
  if (!as.ok()) {
    setError(kAccessDenied, ParseError{path_, 0, 0, "cannot take on its owner's file rights to read it"});
    loaded_.store(true, std::memory_order_release);
    return;
  }
  struct Closing {
    Folder* folder;
    ~Closing() { folder->close(); }
  } closing{&folder_};
  if (!openFolder(who.uid)) {
    lock_.detach();
    std::string why = folderProblem_;
    if (why.rfind(path_ + ": ", 0) == 0) {
      why.erase(0, path_.size() + 2);  // the error names the path already
    }
    cannotUse(kAccessDenied, ParseError{path_, 0, 0, why});
    file_ = FileState{};
    loaded_.store(false, std::memory_order_release);  // looked at again on the next call
    return;
  }
  attachLockFile(false);
  const SharedPage* page = lock_.page();
  const bool moved = page != nullptr && page->generation.load() != seenGeneration_.load();
  const bool eachCall = statEachCall_.load();
  seenBrokenImages_.store(brokenImageCount());
  if (loaded_.load() && !moved && !tree_->imageBroken()) {
    // Only the clock (or, each call, the stamp) says look: one stat(), and
    // the lock only if it changed.
    const std::int64_t now = coarseNowNs();
    if (now < nextStatNs_.load() && !eachCall) {
      return;
    }
    FileState st;
    int statError = 0;
    const bool statted = statPath(path_, &st, &statError);
    seenStamp_.store(stampOf(st, !statted));  // taken first: a change after it shows next call
    if (statted && st == file_) {
      nextStatNs_.store(now + statIntervalNs());
      return;
    }
    if (eachCall && lock_.shareAgain()) {
      statEachCall_.store(false);  // a writer made the shared page meanwhile
    }
  }
  // Only those who may write the store lock it: a reader of another user's
  // (the machine's) store must not be able to hold its writers up. It reads
  // without: a rewrite replaces the file whole and a block is taken only
  // once committed.
  FileLock lock(lock_.attached(true) ? lock_.fd() : -1, LOCK_SH);
  refreshLocked(false);
}

void Store::refreshLocked(bool writer) {
  SharedPage* page = lock_.page();
  if (writer) {
    lock_.reclaimRecord(folder_);  // the lock file was emptied: name ours again
  }
  const std::uint64_t generation = page != nullptr ? page->generation.load() : 0;
  nextStatNs_.store(coarseNowNs() + statIntervalNs());
  FileState st;
  int statError = 0;
  if (path_.empty()) {
    setError(kBadDatabase, ParseError{"", 0, 0, storePathHint("")});
    loaded_.store(true, std::memory_order_release);
    return;
  }
  if (!statPath(path_, &st, &statError)) {
    cannotUse(statusOfErrno(statError) == kAccessDenied ? kAccessDenied : kBadDatabase,
             ParseError{path_, 0, 0, std::string("cannot read the file: ") + std::strerror(statError)});
    file_ = FileState{};
    seenGeneration_.store(generation);
    loaded_.store(true, std::memory_order_release);
    return;
  }
  // A key of the image failed its checks: the tree is dropped and the file
  // parsed, and that image is not taken again.
  const bool damaged = tree_->imageBroken();
  if (damaged) {
    refusedEpoch_ = imageEpoch_;
  }
  if (loaded_.load() && st == file_ && !damaged) {
    seenGeneration_.store(generation);
    return;
  }
  const bool byWriter = page != nullptr && st.exists && page->dev == st.dev && page->ino == st.ino &&
                        page->size == st.size && page->mtimeNs == st.mtimeNs;
  bool done = false;
  if (!st.exists) {
    installTree(std::make_unique<Tree>());
    file_ = st;
    forgetFile();
    done = true;
  } else if (loaded_.load() && !damaged && errorStatus_ == 0 && appendable_ && byWriter && st.dev == file_.dev &&
             st.ino == file_.ino && st.size > committedEnd_ && st.size - committedEnd_ <= kMaxTail &&
             page->lineage.load() == loadedLineage_) {
    done = loadTail(st);
  }
  if (!done) {
    loadWhole();
    if (writer && page != nullptr && !byWriter) {
      page->lineage.fetch_add(1);  // changed behind the writers' backs: no tail reads across it
    }
  }
  loadedLineage_ = page != nullptr ? page->lineage.load() : 0;
  seenGeneration_.store(generation);
  loaded_.store(true, std::memory_order_release);
}

void Store::forgetFile() {
  imageEpoch_ = 0;
  committedEnd_ = compactedSize_ = 0;
  appendable_ = false;
  form_ = FileForm{};
  trivia_.reset();
}

void Store::setError(Status status, ParseError error) {
  std::unique_lock<RwLock> lock(treeLock);
  errorStatus_ = status;
  error_ = std::move(error);
}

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
  fromImage_ = loadImage(fd.get(), st);
  if (fromImage_) {
    file_ = state;
    return;
  }
  BuilderSink sink(16 * static_cast<std::size_t>(state.size) + (16u << 20));
  int readError = 0;
  // Read, not mapped: a hand edit truncating the file under a mapping would
  // fault.
  const ParseOutcome outcome = parseRegFile(fd.get(), path_, &sink, journal::framing(), &readError, loadChunkBytes_);
  file_ = state;
  if (outcome.error) {
    salvage(fd.get(), state, *outcome.error, readError == 0 && !outcome.notScript);
    return;
  }
  installTree(sink.finish());
  trivia_ = sink.takeTrivia();
  committedEnd_ = outcome.committedEnd;
  compactedSize_ = outcome.size;
  appendable_ = outcome.appendable;
  form_ = outcome.form;
  imageEpoch_ = 0;
  writeImageAfterParse(fd.get(), st);
#if defined(__GLIBC__)
  malloc_trim(0);  // give back what the load used on the way
#endif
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
  writeImage(fd, now);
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

void Store::installTree(std::unique_ptr<Tree> fresh) {
  // The handle table holds both stores' keys: walking another store's node
  // is safe only while that store cannot free its tree.
  std::lock_guard<std::mutex> swap(treeSwapMutex());
  std::unique_ptr<Tree> old;
  {
    std::unique_lock<RwLock> lock(treeLock);
    {
      Tree* next = fresh.get();
      const Tree* current = tree_.get();
      const std::function<Node*(Node*)> map = [next, current](Node* node) -> Node* {
        if (node == nullptr || node->deleted) {
          return nullptr;
        }
        const Node* root = node;
        while (root->parent != nullptr) {
          root = root->parent;
        }
        if (root != current->top(root->root)) {
          return node;  // another store's key
        }
        const std::vector<std::string> names = Tree::namesOf(node);
        const std::vector<std::string_view> views(names.begin(), names.end());
        try {
          return next->findKey(next->root(root->root), views);
        } catch (const BrokenImage&) {
          return nullptr;  // the new tree's image is damaged on the way: the handle is lost
        }
      };
      rebind(&map);
    }
    old = std::move(tree_);
    tree_ = std::move(fresh);
    errorStatus_ = 0;
    error_.reset();
  }
  growSeam.clear();
  // The old tree is freed here, outside the lock.
}

// ---------------------------------------------------------------------------
// Writing

// Tells why not as this thread's write failure.
bool Store::writable() {
  std::string path;
  Identity who{};
  {
    std::lock_guard<std::mutex> io(ioMutex_);
    path = path_;
    const std::string refused = refusal();
    if (!refused.empty()) {
      setWriteFailure(path_ + ": " + refused);
      return false;
    }
    who = identity();
  }
  // Denied the machine's store is Windows' plain "Access is denied" (no
  // failure of the file to tell); for the user's own store the reason helps,
  // with where the path came from.
  const auto denied = [this, &path](const std::string& why) {
    if (!shared_) {
      const std::string hint = storePathHint(path);
      setWriteFailure(path + ": " + why + (hint.empty() ? "" : "; " + hint));
    }
  };
  if (path.empty()) {
    setWriteFailure(storePathHint(path));
    return false;
  }
  // With the rights of whoever does the store's file work (AT_EACCESS: the
  // file-system identity, not the real one).
  const ActAs as(who);
  const auto access = [](const std::string& file, int mode) {
    return ::faccessat(AT_FDCWD, file.c_str(), mode, AT_EACCESS);
  };
  if (!as.ok()) {
    denied(std::strerror(EACCES));
    return false;
  }
  {
    std::lock_guard<std::mutex> io(ioMutex_);
    const bool refused = !openFolder(who.uid);
    folder_.close();
    if (refused) {
      setWriteFailure(folderProblem_);
      return false;
    }
  }
  if (access(path, W_OK) == 0) {
    return true;
  }
  if (errno != ENOENT) {
    denied(std::strerror(errno));
    return false;
  }
  // Not there yet: the nearest existing folder must let us create it.
  std::string missing = path;
  for (std::string probe = dirOf(path);; probe = dirOf(probe)) {
    if (access(probe, F_OK) == 0) {
      if (access(probe, W_OK | X_OK) == 0) {
        return true;
      }
      const std::string reason = std::strerror(errno);
      denied(missing == path ? "cannot be made in " + probe + ": " + reason
                             : "cannot be made: " + missing + " does not exist, and " + probe +
                                   " may not be changed (" + reason + ")");
      return false;
    }
    missing = probe;
    if (probe == "/" || probe == ".") {
      denied("cannot be made: no folder on its path exists");
      return false;
    }
  }
}

Status Store::beginWrite() {
  clearWriteFailure();
  if (path_.empty()) {
    setWriteFailure(storePathHint(""));
    return kBadDatabase;
  }
  const std::string refused = refusal();
  if (!refused.empty()) {
    setWriteFailure(path_ + ": " + refused);
    return kAccessDenied;
  }
  if (shared_ && ::geteuid() == 0) {
    const Status trusted = trustedByRoot();
    if (trusted != kSuccess) {
      return trusted;
    }
  }
  if (!makeDirs(dir_, shared_)) {
    return writeFailure().empty() ? failWrite(dir_, errno) : statusOfErrno(errno);
  }
  if (!openFolder(identity().uid)) {
    setWriteFailure(folderProblem_);
    return kAccessDenied;
  }
  if (!folder_.isOpen()) {
    return failWrite(dir_, errno);
  }
  if (!attachLockFile(true)) {
    return statusOfErrno(errno);
  }
  return kSuccess;
}

// Root uses the machine's store only where no other user can steer its file
// work: a folder (and its parents) of root's that nobody else may write, and
// a file, lock file and page that are root's; anything else is refused with
// the reason, before any of them is opened. Missing ones are made by root.
std::string Store::rootProblem() {
  std::string problem = portable::rootTrustProblem(path_);
  if (problem.empty() && target_ != path_) {
    problem = portable::rootTrustProblem(target_);
  }
  for (const std::string& file : {lockPath_, target_ + ".page"}) {
    struct stat st {};
    if (!problem.empty() || ::lstat(file.c_str(), &st) != 0) {
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      problem = file + ": not a regular file";
    } else if (st.st_uid != 0) {
      problem = file + ": owned by uid " + std::to_string(st.st_uid);
    }
  }
  return problem;
}

Status Store::trustedByRoot() {
  const std::string problem = rootProblem();
  if (problem.empty()) {
    return kSuccess;
  }
  setWriteFailure(problem + "; root does not write the machine's registry there");
  return kAccessDenied;
}

// Root uses a store the environment named only while the file, where its
// links lead and every folder above are root's alone (a sudo -E or su
// without - keeps the caller's environment); why not, or empty.
std::string Store::refusal() const {
  if (variable_.empty() || ::geteuid() != 0) {
    return std::string();
  }
  const std::string problem = portable::rootTrustProblem(path_);
  if (problem.empty()) {
    return problem;
  }
  return problem + "; a process run as root uses the store " + variable_ + " names only when it is root's: unset " +
         variable_ + ", or run as the store's owner";
}

// Before a load opens anything: a store this process must not use is an
// error of every call, told with the reason (as the write failure too).
bool Store::refusedBeforeUse() {
  std::string why = refusal();
  if (why.empty() && shared_ && ::geteuid() == 0 && !path_.empty()) {
    why = rootProblem();
    if (!why.empty()) {
      why += "; root does not use the machine's registry there";
    }
  }
  if (why.empty()) {
    return false;
  }
  lock_.detach();
  setError(kAccessDenied, ParseError{path_, 0, 0, why});
  setWriteFailure(path_ + ": " + why);
  file_ = FileState{};
  loaded_.store(false, std::memory_order_release);  // looked at again on the next call
  return true;
}

Status Store::unusable() {
  if (error_) {
    setWriteFailure(error_->toString() + (errorStatus_ == 0 ? "; the registry file is not written until it is fixed (see reg check)" : ""));
  }
  return errorStatus_ != 0 ? errorStatus_ : kBadDatabase;
}

void Store::recordWrite(bool replaced) {
  SharedPage* page = lock_.page();
  if (page == nullptr) {
    return;
  }
  page->dev = file_.dev;
  page->ino = file_.ino;
  page->size = file_.size;
  page->mtimeNs = file_.mtimeNs;
  if (replaced) {
    loadedLineage_ = page->lineage.fetch_add(1) + 1;
  }
  seenGeneration_.store(page->generation.fetch_add(1, std::memory_order_acq_rel) + 1);
}

Status Store::compactLocked() {
  // The file keeps its owner, group and mode; made anew, it is its maker's
  // (see ownershipFor).
  const Ownership owner = ownershipFor(folder_, fileName_, shared_);
  const std::string tempName = fileName_ + ".tmp";
  const std::string temp = target_ + ".tmp";
  folder_.unlink(tempName);  // a killed compaction's leftover
  Fd fd(folder_.openFile(tempName, O_WRONLY | O_CREAT | O_EXCL, 0600));
  if (fd.get() < 0) {
    return failWrite(temp, errno);
  }
  if (!adopt(fd.get(), owner)) {
    const int e = errno;
    folder_.unlink(tempName);
    setWriteFailure(target_ + ": owned by uid " + std::to_string(owner.uid) +
                    "; rewriting it here would change its owner (" + std::strerror(e) + ")");
    return kAccessDenied;
  }
  // The file keeps its form; one read as Windows-1252 becomes UTF-8.
  if (!appendable_) {
    form_.utf16 = form_.bom = false;
  }
  std::uint64_t offset = 0;
  RegFileWriter file(form_, [&](const std::string& bytes) {
    const bool written = writeAll(fd.get(), bytes.data(), bytes.size(), offset);
    offset += bytes.size();
    return written;
  });
  static const Trivia kNothingWritten;
  const Trivia& trivia = trivia_ ? *trivia_ : kNothingWritten;
  bool ok = file.begin(false);
  // Only holders of ioMutex change the tree, so it can be read unlocked here.
  for (int i = 0; i < kRootCount && ok; ++i) {
    ok = file.subtree(tree_->top(i), &trivia);
  }
  file.text()->append(trivia.trailing);
  struct stat st {};
  if (!ok || !file.flush() || ::fsync(fd.get()) != 0 || ::fstat(fd.get(), &st) != 0 ||
      !folder_.rename(tempName, fileName_)) {
    const int e = errno;
    folder_.unlink(tempName);
    return failWrite(target_, e);
  }
  folder_.sync();
  file_ = stateOf(st);
  committedEnd_ = compactedSize_ = file_.size;
  appendable_ = true;
  recordWrite(true);
  imageEpoch_ = 0;
  if (file_.size >= imageThreshold_) {
    Fd written(folder_.openFile(fileName_, O_RDONLY));
    // Stamped after the rename, which moved the ctime.
    if (written.get() >= 0 && ::fstat(written.get(), &st) == 0 && stateOf(st) == file_) {
      writeImage(written.get(), st);
    }
  }
  return kSuccess;
}

// The one framing of a block: lines as UTF-8 with LF, text values as the
// file's header means them, between the markers that tell a whole block.
Status Store::appendBlock(const std::string& lines) {
  if (!file_.exists || !appendable_) {
    const Status s = compactLocked();
    if (s != kSuccess) {
      return s;
    }
  }
  std::string block;
  encodeForm(journal::frame(lines), form_, &block);
  Fd fd(folder_.openFile(fileName_, O_WRONLY));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    return failWrite(target_, errno);
  }
  const FileState before = stateOf(st);
  if (before.ino != file_.ino || before.dev != file_.dev || before.size < committedEnd_) {
    setWriteFailure(target_ + ": replaced while being written; try again");
    return kWriteFault;  // replaced by hand since we caught up a moment ago
  }
  // A torn block left by a killed writer is cut off; but readers of a shared
  // store read without the lock, so there no byte they may have read is
  // written over: the block goes after it (at a whole UTF-16 unit), and
  // loads skip it until the next rewrite.
  std::uint64_t at = committedEnd_;
  if (before.size > committedEnd_ && shared_) {
    at = before.size;
    if (form_.utf16 && at % 2 != 0) {
      block.insert(block.begin(), '\0');  // completes the torn unit
    }
  } else if (before.size > committedEnd_ && ::ftruncate(fd.get(), static_cast<off_t>(committedEnd_)) != 0) {
    return failWrite(target_, errno);
  }
  if (!writeAll(fd.get(), block.data(), block.size(), at) || ::fdatasync(fd.get()) != 0) {
    const int e = errno;
    if (!shared_ && ::ftruncate(fd.get(), static_cast<off_t>(committedEnd_)) == 0) {
      ::fdatasync(fd.get());
    }
    file_ = FileState{};  // unknown now: look again next time
    file_.exists = true;
    failWrite(target_, e);
    return e == ENOSPC || e == EDQUOT ? kWriteFault : statusOfErrno(e);
  }
  if (::fstat(fd.get(), &st) != 0) {
    return failWrite(target_, errno);
  }
  file_ = stateOf(st);
  committedEnd_ = file_.size;
  recordWrite(false);
  if (imageEpoch_ != 0) {
    image::restamp(folder_, imageName_, imageEpoch_, st);  // the image still covers all but our blocks
  }
  return kSuccess;
}

void Store::maybeCompact() {
  const std::uint64_t appended = committedEnd_ > compactedSize_ ? committedEnd_ - compactedSize_ : 0;
  if (appended > compactedSize_ && appended > compactionThreshold_) {
    try {
      tree_->loadAll();  // what is still in the image, before the rewrite starts
    } catch (const BrokenImage&) {
      return;  // the next call parses the file; a later write compacts
    }
    compactLocked();  // the write itself is safe already; a failed rewrite waits for the next
  }
}

// The one way a write reaches the file: one file operation of this process
// at a time, under the file's exclusive lock, from the tree caught up with
// the file. compose's lines are appended as one durable block, then apply
// brings the tree in step; done (when given) runs after, treeLock shared.
Status Store::write(const Compose& compose, const Apply& apply, const std::function<Status()>& done) {
  std::lock_guard<std::mutex> io(ioMutex_);
  const ActAs as(identity());
  if (!as.ok()) {
    setWriteFailure(path_ + ": cannot take on its owner's file rights to write it");
    return kAccessDenied;
  }
  struct Closing {
    Folder* folder;
    ~Closing() { folder->close(); }
  } closing{&folder_};
  Status s = beginWrite();
  if (s != kSuccess) {
    return s;
  }
  FileLock lock(lock_.fd(), LOCK_EX);
  refreshLocked(true);
  if (errorStatus_ != 0 || error_) {
    return unusable();
  }
  std::string lines;
  {
    std::shared_lock<RwLock> read(treeLock);
    s = compose(&lines);
  }
  if (s != kSuccess) {
    return s;
  }
  const bool changed = !lines.empty();
  if (changed) {
    s = appendBlock(lines);
    if (s == kSuccess) {
      s = apply(lines);
    }
    if (s != kSuccess) {
      return s;
    }
  }
  if (done) {
    std::shared_lock<RwLock> read(treeLock);
    s = done();
  }
  if (changed) {
    maybeCompact();
  }
  return s;
}

Status Store::setValue(const std::function<Status(Node**)>& target, std::string_view name,
                       std::uint32_t type, const std::uint8_t* data, std::uint32_t size) {
  if (!writableName(name)) {
    return kInvalidParameter;
  }
  Node* node = nullptr;
  const auto compose = [&](std::string* lines) -> Status {
    const Status s = target(&node);
    if (s != kSuccess) {
      return s;
    }
    const std::uint64_t used = node->values() != nullptr ? node->values()->bytesUsed() : 0;
    if (used + 10 + name.size() + size > 0xFFFFFFFFull) {
      return kOutOfMemory;
    }
    appendKeyLine(lines, Tree::pathOf(node), false);
    appendValueLine(lines, name, type, data, size, form_.v5);
    return kSuccess;
  };
  const auto apply = [&](const std::string&) -> Status {
    {
      std::unique_lock<RwLock> write(treeLock);
      node->editValues()->set(name, type, data, size);
    }
    growSeam.forget(node, name);
    return kSuccess;
  };
  return write(compose, apply, nullptr);
}

// An import's lines say hex(n) as REGEDIT4 means it; a 5.00 file needs text
// values as UTF-16.
std::string Store::inVersion5(const std::string& lines) {
  std::string converted;
  CanonicalWriterSink sink(&converted, true);
  parseReg(reinterpret_cast<const std::uint8_t*>(lines.data()), lines.size(), path_, &sink, nullptr, true);
  return converted;
}

// A written block's lines applied to the tree. False when they do not
// parse, or when they meet a damaged key of the image: the block is durable
// already, so the caller reloads the file rather than fail the write (that
// image is not taken again).
bool Store::applyLive(const std::string& lines) {
  std::unique_lock<RwLock> write(treeLock);
  LiveSink sink(tree_.get());
  try {
    return !parseReg(reinterpret_cast<const std::uint8_t*>(lines.data()), lines.size(), path_, &sink, nullptr,
                     true)
                .error;
  } catch (const BrokenImage&) {
    refusedEpoch_ = imageEpoch_;
    return false;
  }
}

Status Store::importLines(const std::string& lines, std::size_t merges) {
  const auto compose = [&](std::string* out) -> Status {
    *out = form_.v5 ? inVersion5(lines) : lines;
    return kSuccess;
  };
  const auto apply = [&](const std::string&) -> Status {
    bool applied = false;
    if (merges <= kLiveImportMerges) {
      applied = applyLive(lines);
    }
    if (!applied) {
      loadWhole();
    }
    return errorStatus_;
  };
  return write(compose, apply, nullptr);
}

Status Store::edit(const Compose& compose, const std::function<Status()>& done) {
  const auto apply = [&](const std::string& lines) -> Status {
    if (!applyLive(lines)) {
      loadWhole();
    }
    return errorStatus_;
  };
  return write(compose, apply, done);
}

}  // namespace vdz::registry::portable
