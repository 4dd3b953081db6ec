// A store's durable writes: one block appended to the file in its journal's
// framing (fdatasync'd before the call returns) under the file's exclusive
// lock, from the tree caught up with the file, then the tree brought in step.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <shared_mutex>
#include <string>

#include "registry/portable/image.h"
#include "registry/portable/journal.h"
#include "registry/portable/layout.h"
#include "registry/portable/store_file.h"
#include "registry/portable/text.h"
#include "registry/portable/tree_builder.h"
#include "registry/portable/tree_sinks.h"

namespace vdz::registry::portable {
namespace {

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

}  // namespace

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
  recordWriter(page, file_);
  if (replaced) {
    loadedLineage_ = page->lineage.fetch_add(1) + 1;
  }
  seenGeneration_.store(page->generation.fetch_add(1, std::memory_order_acq_rel) + 1);
}

// The file opened to append a block at *at, past what readers may have read.
// *lead: what the block's first bytes need before them (a torn UTF-16 unit
// completed).
Status Store::openForAppend(int* out, std::uint64_t* at, std::string* lead) {
  if (!file_.exists || !appendable_) {
    const Status s = compactLocked();
    if (s != kSuccess) {
      return s;
    }
  }
  const int fd = folder_.openFile(fileName_, O_WRONLY);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    const int e = errno;
    if (fd >= 0) {
      ::close(fd);
    }
    return failWrite(target_, e);
  }
  *out = fd;
  const FileState before = stateOf(st);
  if (before.ino != file_.ino || before.dev != file_.dev || before.size < committedEnd_) {
    setWriteFailure(target_ + ": replaced while being written; try again");
    return kWriteFault;  // replaced by hand since we caught up a moment ago
  }
  // A torn block left by a killed writer is cut off; but readers of a shared
  // store read without the lock, so there no byte they may have read is
  // written over: the block goes after it (at a whole UTF-16 unit), and
  // loads skip it until the next rewrite.
  *at = committedEnd_;
  lead->clear();
  if (before.size > committedEnd_ && shared_) {
    *at = before.size;
    if (form_.utf16 && *at % 2 != 0) {
      lead->push_back('\0');  // completes the torn unit
    }
  } else if (before.size > committedEnd_ && ::ftruncate(fd, static_cast<off_t>(committedEnd_)) != 0) {
    return failWrite(target_, errno);
  }
  return kSuccess;
}

// A block not written whole: cut off where no reader can have read it, and
// the file looked at again next time.
Status Store::appendFailed(int fd, int error) {
  if (!shared_ && ::ftruncate(fd, static_cast<off_t>(committedEnd_)) == 0) {
    ::fdatasync(fd);
  }
  file_ = FileState{};  // unknown now: look again next time
  file_.exists = true;
  failWrite(target_, error);
  return error == ENOSPC || error == EDQUOT ? kWriteFault : statusOfErrno(error);
}

// A block written and synced: the file's new end is what this process has read.
Status Store::appended(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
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

// The one framing of a block: lines as UTF-8 with LF, text values as the
// file's header means them, between the markers that tell a whole block.
Status Store::appendBlock(const std::string& lines) {
  int raw = -1;
  std::uint64_t at = 0;
  std::string block;
  Status s = openForAppend(&raw, &at, &block);
  const Fd fd(raw);
  if (s != kSuccess) {
    return s;
  }
  std::string framed;
  encodeForm(journal::frame(lines), form_, &framed);
  block += framed;
  if (!writeAll(fd.get(), block.data(), block.size(), at) || ::fdatasync(fd.get()) != 0) {
    return appendFailed(fd.get(), errno);
  }
  return appended(fd.get());
}

// One file operation of this process at a time, under the file's exclusive
// lock, from the tree caught up with the file: body runs there.
Status Store::locked(const std::function<Status()>& body) {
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
  const Status s = beginWrite();
  if (s != kSuccess) {
    return s;
  }
  FileLock lock(lock_.fd(), LOCK_EX);
  refreshLocked(true);
  if (errorStatus_ != 0 || error_) {
    return unusable();
  }
  return body();
}

// The one way a write reaches the file (locked): compose's lines are
// appended as one durable block, then apply brings the tree in step; done
// (when given) runs after, treeLock shared.
Status Store::write(const Compose& compose, const Apply& apply, const std::function<Status()>& done) {
  return locked([&]() -> Status {
    std::string lines;
    Status s = kSuccess;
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
  });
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
    std::unique_lock<RwLock> write(treeLock);
    node->editValues()->set(name, type, data, size);
    return kSuccess;
  };
  return write(compose, apply, nullptr);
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

// An import's merges made into a new tree, its keys sorted once at the end
// rather than each put in its place: for a store that holds nothing yet, or
// one smaller than the import, whose file is read into the tree first.
class BuildingSink : public ParseSink {
 public:
  // With a draft, each key's values go into the image begun there as the
  // import moves on from the key, and the tree built holds none.
  explicit BuildingSink(std::unique_ptr<image::Draft> draft = nullptr)
      : draft_(std::move(draft)), builder_(std::make_unique<TreeBuilder>(kUnbounded, draft_.get())) {}
  bool key(int root, const std::vector<std::string_view>& names, bool remove) override {
    return builder_->key(root, names, remove);
  }
  bool value(std::string_view name, std::uint32_t type, const std::uint8_t* data, std::size_t size,
             bool remove) override {
    return builder_->value(name, type, data, size, remove);
  }
  std::string failure() const override {
    return writeError() != 0 ? std::string("cannot write the registry's image: ") + std::strerror(writeError())
                             : "a key's values would pass 4 GiB";
  }
  bool acceptsBlank() const override { return true; }  // the store's empty registry, when seeding
  // The import read again from its start: the store's file goes in first
  // again. (Within the seed's own parse, the parser reads the file again.)
  bool restart() override {
    if (draft_ && !draft_->restart()) {
      return false;
    }
    builder_ = std::make_unique<TreeBuilder>(kUnbounded, draft_.get());
    return seeding_ || seedFd_ < 0 || seedAgain();
  }
  int writeError() const { return draft_ ? draft_->error() : 0; }
  image::Draft* draft() const { return draft_.get(); }
  const TreeBuilder& builder() const { return *builder_; }
  // What the build held, draft and all, let go.
  void release() {
    builder_.reset();
    draft_.reset();
  }
  // Starts from the store's file (fd, which this keeps), read as a load
  // reads it; false when it does not read so.
  bool seed(int fd, const std::string& path) {
    seedFd_ = fd;
    seedPath_ = path;
    return seedAgain();
  }
  std::unique_ptr<Tree> finish() { return builder_->finish(); }
  ~BuildingSink() override {
    if (seedFd_ >= 0) {
      ::close(seedFd_);
    }
  }

 private:
  bool seedAgain() {
    int error = 0;
    seeding_ = true;
    const bool read = ::lseek(seedFd_, 0, SEEK_SET) == 0 &&
                      !parseRegFile(seedFd_, seedPath_, this, journal::framing(), &error).error;
    seeding_ = false;
    return read;
  }

  // An import is bounded by what it reads, as a live one is.
  static constexpr std::size_t kUnbounded = ~std::size_t{0} / 2;
  std::unique_ptr<image::Draft> draft_;
  std::unique_ptr<TreeBuilder> builder_;
  int seedFd_ = -1;
  std::string seedPath_;
  bool seeding_ = false;
};

namespace {

// Where an import's lines go as they come: one block of the file, the lines
// of a new file, or nowhere (the file is written anew from the tree after).
enum class ImportOutput { kBlock, kFile, kNone };

// An import's merges as they come: written in the store's form (output), a
// megabyte at a time, and applied to the tree (held exclusive throughout)
// or, with building, to a new one. Nothing is committed here: commit()
// closes the block.
class StreamedBlock : public ParseSink {
 public:
  StreamedBlock(int fd, std::uint64_t at, std::string lead, ImportOutput output, const FileForm& form,
                RwLock* treeLock, const std::function<Tree*()>& reload, Tree* tree, BuildingSink* building)
      : fd_(fd), start_(at), at_(at), lead_(std::move(lead)), output_(output), form_(form),
        lock_(*treeLock, std::defer_lock), reload_(reload), canonical_(&lines_, form.v5), live_(tree),
        building_(building) {
    if (building_ == nullptr) {
      lock_.lock();
    }
  }

  bool key(int root, const std::vector<std::string_view>& names, bool remove) override {
    ++merges_;
    if (output_ == ImportOutput::kFile) {
      lines_.push_back('\n');  // the store's own file has a blank line before each key
    }
    if (output_ != ImportOutput::kNone) {
      canonical_.key(root, names, remove);
    }
    const bool applied =
        building_ != nullptr ? building_->key(root, names, remove) : live([&] { return live_.key(root, names, remove); });
    return applied && spill();
  }
  bool value(std::string_view name, std::uint32_t type, const std::uint8_t* data, std::size_t size,
             bool remove) override {
    ++merges_;
    if (output_ != ImportOutput::kNone) {
      canonical_.value(name, type, data, size, remove);
    }
    const bool applied = building_ != nullptr ? building_->value(name, type, data, size, remove)
                                              : live([&] { return live_.value(name, type, data, size, remove); });
    return applied && spill();
  }
  std::string failure() const override {
    return writeError_ != 0   ? std::string("cannot write the registry file: ") + std::strerror(writeError_)
           : building_ != nullptr ? building_->failure()
                                  : live_.failure();
  }
  // The file read again from its start: what was received is forgotten.
  bool restart() override {
    lines_.clear();
    canonical_ = CanonicalWriterSink(&lines_, form_.v5);
    merges_ = 0;
    if (building_ != nullptr) {
      if (!building_->restart()) {
        return false;  // what the tree is built on is not all there again
      }
    } else {
      forget();
    }
    if (started_) {
      // Never committed and the file's last bytes, so no reader has taken any of it.
      started_ = false;
      at_ = start_;
      if (::ftruncate(fd_, static_cast<off_t>(start_)) != 0) {
        writeError_ = errno;
        return false;
      }
    }
    return true;
  }

  std::size_t merges() const { return merges_; }
  bool started() const { return started_; }
  int writeError() const {
    return writeError_ != 0 || building_ == nullptr ? writeError_ : building_->writeError();
  }
  // The tree no longer follows the merges: it must be loaded again.
  bool treeStale() const { return stale_; }
  bool treeTouched() const { return touched_; }

  // The block closed and synced: whole from here on. A new file's lines
  // are only written: the rename's fsync makes them durable.
  bool commit() {
    if (output_ != ImportOutput::kBlock) {
      return output_ == ImportOutput::kNone || flush();
    }
    lines_ += journal::blockEnd();
    if (!flush() || ::fdatasync(fd_) != 0) {
      writeError_ = writeError_ != 0 ? writeError_ : errno;
      return false;
    }
    return true;
  }
  void releaseTree() {
    if (lock_.owns_lock()) {
      lock_.unlock();
    }
  }

 private:
  template <typename Live>
  bool live(const Live& apply) {
    if (stale_) {
      return true;
    }
    touched_ = true;
    try {
      return apply();
    } catch (const BrokenImage&) {
      stale_ = true;  // the block is what counts; the tree is loaded again after
      return true;
    }
  }
  bool spill() { return output_ == ImportOutput::kNone || lines_.size() < kSpillBytes || flush(); }
  bool flush() {
    if (!started_ && output_ == ImportOutput::kBlock) {
      lines_.insert(0, journal::blockStart());
    }
    encodeForm(lines_, form_, &encoded_);  // whole lines: each piece encodes alone
    lines_.clear();
    if (!started_) {
      encoded_.insert(0, lead_);
      started_ = true;
    }
    if (!writeAll(fd_, encoded_.data(), encoded_.size(), at_)) {
      writeError_ = errno;
      return false;
    }
    startWriteback(fd_, at_, encoded_.size());
    at_ += encoded_.size();
    return true;
  }
  // The tree as the file has it, for merges received again.
  void forget() {
    if (!touched_ && !stale_) {
      return;
    }
    lock_.unlock();
    live_ = LiveSink(reload_());
    lock_.lock();
    touched_ = stale_ = false;
  }

  static constexpr std::size_t kSpillBytes = 1u << 20;
  int fd_;
  std::uint64_t start_;
  std::uint64_t at_;
  std::string lead_;
  ImportOutput output_;
  FileForm form_;
  std::unique_lock<RwLock> lock_;
  std::function<Tree*()> reload_;
  std::string lines_;
  std::string encoded_;
  CanonicalWriterSink canonical_;
  std::size_t merges_ = 0;
  LiveSink live_;
  BuildingSink* building_;
  bool started_ = false;
  bool touched_ = false;
  bool stale_ = false;
  int writeError_ = 0;
};

// Whether the tree holds nothing but the keys every tree has.
bool holdsNothing(const Tree& tree) {
  for (int i = 0; i < kRootCount; ++i) {
    if (holdsData(tree.top(i))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// An import into a store with no file, big enough that the file it makes
// gets an image: the image is begun now, each key's values put there as
// they come, so that the import never holds them all. Null: built in memory.
std::unique_ptr<image::Draft> Store::draftFor(std::uint64_t bytes) {
  if (bytes < imageThreshold_) {
    return nullptr;
  }
  auto draft = std::make_unique<image::Draft>(folder_, imageName_);
  return draft->ok() ? std::move(draft) : nullptr;
}

// Whether an import's merges build a tree of their own: into a store that
// holds nothing yet, or less than the import brings (its file read in first).
void Store::chooseBuilding(bool fresh, std::uint64_t bytes, std::optional<BuildingSink>* building) {
  try {
    if (fresh || holdsNothing(*tree_)) {
      building->emplace(fresh ? draftFor(bytes) : nullptr);
      return;
    }
  } catch (const BrokenImage&) {
  }
  if (committedEnd_ <= bytes) {
    building->emplace();
    if (!(*building)->seed(folder_.openFile(fileName_, O_RDONLY), path_)) {
      building->reset();  // merged onto the live tree instead
    }
  }
}

// Like write(), but the lines come from feed's parse as it reads, so that
// neither the text nor its merges are ever held whole; one block, committed
// and synced once at the end, the tree brought in step on the way. With no
// file yet, the lines make the file itself, written beside it and renamed
// into place: written once, not appended and then rewritten.
Status Store::importStream(const Feed& feed, std::uint64_t bytes, ParseOutcome* outcome, std::size_t* merges,
                           bool* fed) {
  *fed = false;
  *merges = 0;
  return locked([&]() -> Status {
    const bool fresh = !file_.exists;
    std::optional<BuildingSink> building;
    chooseBuilding(fresh, bytes, &building);
    // An import that outgrows the store would be appended and then at once
    // rewritten with it: the file is written anew from the tree built, once.
    const bool rewrite = !fresh && building && bytes > compactedSize_ && bytes > compactionThreshold_;
    const ImportOutput output = fresh ? ImportOutput::kFile : rewrite ? ImportOutput::kNone : ImportOutput::kBlock;
    int raw = -1;
    std::uint64_t at = 0;
    std::string lead;
    Status s = kSuccess;
    if (output != ImportOutput::kNone) {
      s = fresh ? openRewrite(&raw) : openForAppend(&raw, &at, &lead);
    }
    const Fd fd(raw);
    if (s != kSuccess) {
      return s;
    }
    if (fresh) {
      RegFileWriter header(form_, [&lead](const std::string& encoded) {
        lead += encoded;
        return true;
      });
      header.begin(false);
      header.flush();
    }
    const std::function<Tree*()> reload = [this] {
      loadWhole();
      return tree_.get();
    };
    StreamedBlock block(fd.get(), at, lead, output, form_, &treeLock, reload, tree_.get(),
                        building ? &*building : nullptr);
    // What a failed import leaves: the file as readers know it, the tree as the file has it.
    const auto abandon = [&](int error) {
      block.releaseTree();
      Status st = kBadDatabase;
      if (fresh) {
        folder_.unlink(fileName_ + ".tmp");
        st = error != 0 ? failWrite(target_, error) : st;
      } else if (error != 0) {
        st = appendFailed(fd.get(), error);
      } else if (block.started()) {
        appendFailed(fd.get(), EIO);
        clearWriteFailure();
      }
      if (block.treeTouched() || block.treeStale()) {
        loadWhole();  // merges of a block never committed are undone
      }
      return st;
    };
    *fed = true;
    try {
      *outcome = feed(&block);
    } catch (...) {
      abandon(0);
      throw;
    }
    *merges = block.merges();
    const bool whole = !outcome->error && block.writeError() == 0;
    if (whole && block.merges() == 0) {
      abandon(0);
      return kSuccess;  // nothing was written
    }
    if (!whole || !block.commit()) {
      if (block.writeError() != 0) {
        outcome->error.reset();  // the store's failure, not the script's
      }
      return abandon(block.writeError());
    }
    block.releaseTree();
    if (output == ImportOutput::kFile) {
      return madeWhole(fd.get(), &*building);
    }
    if (output == ImportOutput::kNone) {
      return rewrittenWith(&*building);
    }
    return appendedImport(fd.get(), building ? &*building : nullptr, block.treeStale());
  });
}

// An import that outgrew the store: the tree built from both goes in, and
// the file is written anew from it (a failed rewrite leaves both as they were).
Status Store::rewrittenWith(BuildingSink* building) {
  installTree(building->finish());
  const Status s = compactLocked();
  if (s != kSuccess) {
    loadWhole();
  }
  return s;
}

// A fresh store's import written whole: its tree goes in, the file into place.
Status Store::madeWhole(int fd, BuildingSink* building) {
  if (building->draft() != nullptr) {
    return madeWithImage(fd, building);
  }
  installTree(building->finish());
  const Status s = finishRewrite(fd, true);
  if (s != kSuccess) {
    loadWhole();  // the file is not there: neither are its keys
  }
  return s;
}

// A fresh store's import whose values went into its image as they came:
// the file into place, the image finished from the tree built, and the
// store loaded from them as a process starting now would load it (from the
// file, when the image could not be made).
Status Store::madeWithImage(int fd, BuildingSink* building) {
  std::unique_ptr<Tree> built = building->finish();
  Status s = kSuccess;
  if (!built) {
    folder_.unlink(fileName_ + ".tmp");
    s = failWrite(target_, building->writeError());
  } else {
    s = placeRewrite(fd, true);
  }
  if (s == kSuccess) {
    const Fd written(openForImage());
    struct stat st {};
    if (placed(written.get(), &st)) {
      const image::Source source{built.get(),      trivia_.get(),    form_,
                                 committedEnd_,    compactedSize_,   building->draft(),
                                 &building->builder()};
      image::write(folder_, imageName_, written.get(), st, source, ownershipFor(folder_, fileName_));
    }
  }
  built.reset();
  building->release();
  loadWhole();
  return s;
}

// An import's block committed: the tree built for it goes in (or, met a
// damaged key of the image on the way, the file is parsed instead).
Status Store::appendedImport(int fd, BuildingSink* building, bool treeStale) {
  const Status s = appended(fd);
  if (building != nullptr) {
    installTree(building->finish());
  }
  if (treeStale) {
    refusedEpoch_ = imageEpoch_;
    loadWhole();
  }
  maybeCompact();
  return s != kSuccess ? s : errorStatus_;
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
