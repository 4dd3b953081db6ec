// A store's durable writes: one block appended to the file in its journal's
// framing (fdatasync'd before the call returns) under the file's exclusive
// lock, from the tree caught up with the file, then the tree brought in step.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <shared_mutex>
#include <string>

#include "registry/portable/image.h"
#include "registry/portable/journal.h"
#include "registry/portable/layout.h"
#include "registry/portable/store_file.h"
#include "registry/portable/text.h"
#include "registry/portable/tree_sinks.h"

namespace vdz::registry::portable {
namespace {

constexpr std::size_t kLiveImportMerges = 4096;  // bigger imports reload whole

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
    std::unique_lock<RwLock> write(treeLock);
    node->editValues()->set(name, type, data, size);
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
