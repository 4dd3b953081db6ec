// Keeping a store caught up with its file: whether anyone wrote since this
// process last looked (stale, a few memory reads), and catching up when so
// (refresh: a writer's appended tail read on top, anything else loaded whole).
#include <sys/file.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>

#include "registry/portable/layout.h"
#include "registry/portable/store_file.h"

namespace vdz::registry::portable {
namespace {

constexpr std::int64_t kPromisedNs = 1000000000;  // a hand edit is seen within it
constexpr std::uint64_t kMaxTail = 64 * 1024;    // bigger tails reload whole

// How long after one look at the file the next is due. The coarse clock
// reads up to a tick late, its second may end a few nanoseconds short
// (clock adjustment), and it stands still while the CPU that keeps time is
// held up (a busy virtual machine's lagged 6 ms here, more than a tick): two
// ticks and 100 ms are kept in hand. A look costs one stat().
constexpr std::int64_t kClockLagAllowanceNs = 100000000;
std::int64_t statIntervalNs() { return kPromisedNs - kClockLagAllowanceNs - 2 * coarseResolutionNs(); }

// What a stat says of the file, in one word a reader compares without a lock.
std::uint64_t stampOf(const FileState& st, bool statFailed) {
  std::uint64_t h = statFailed ? 0x9e3779b97f4a7c15ull : st.exists ? 1 : 0;
  for (std::uint64_t field : {st.dev, st.ino, st.size, st.mtimeNs}) {
    h = (h ^ field) * 0x100000001b3ull;
    h ^= h >> 29;
  }
  return h;
}

}  // namespace

// The file's stamp now, by a stat and no lock.
std::uint64_t Store::fileStamp() const {
  FileState st;
  int error = 0;
  const bool ok = statPath(*watchedPath_.load(std::memory_order_acquire), &st, &error);
  return stampOf(st, !ok);
}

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
  const bool byWriter = page != nullptr && leftByWriter(*page, st);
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

}  // namespace vdz::registry::portable
