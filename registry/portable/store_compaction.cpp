// Rewriting a store's file whole once its appended blocks outgrow the rest:
// in its form, with the comments a person wrote, owner, group and mode kept;
// written beside it, synced and renamed over it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "registry/portable/image.h"
#include "registry/portable/store_file.h"

namespace vdz::registry::portable {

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

// The temporary file a rewrite goes into: the file keeps its owner, group
// and mode; made anew, it is its maker's (see ownershipFor).
Status Store::openRewrite(int* out) {
  const Ownership owner = ownershipFor(folder_, fileName_, shared_);
  const std::string tempName = fileName_ + ".tmp";
  folder_.unlink(tempName);  // a killed rewrite's leftover
  const int fd = folder_.openFile(tempName, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) {
    return failWrite(target_ + ".tmp", errno);
  }
  *out = fd;
  if (!adopt(fd, owner)) {
    const int e = errno;
    folder_.unlink(tempName);
    setWriteFailure(target_ + ": owned by uid " + std::to_string(owner.uid) +
                    "; rewriting it here would change its owner (" + std::strerror(e) + ")");
    return kAccessDenied;
  }
  return kSuccess;
}

// A rewrite written whole (ok): synced and renamed over the file, whose
// image is made anew from the tree; else the temporary file goes.
Status Store::finishRewrite(int fd, bool ok) {
  const Status s = placeRewrite(fd, ok);
  if (s != kSuccess) {
    return s;
  }
  const Fd written(openForImage());
  struct stat st {};
  if (placed(written.get(), &st)) {
    writeImage(written.get(), st);
  }
  return s;
}

// A rewrite written whole (ok): synced and renamed over the file; else the
// temporary file goes.
Status Store::placeRewrite(int fd, bool ok) {
  const std::string tempName = fileName_ + ".tmp";
  struct stat st {};
  if (!ok || ::fsync(fd) != 0 || ::fstat(fd, &st) != 0 || !folder_.rename(tempName, fileName_)) {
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
  return kSuccess;
}

// The file just put in place, opened again for an image of it; -1 when it
// is too small for one.
int Store::openForImage() { return file_.size >= imageThreshold_ ? folder_.openFile(fileName_, O_RDONLY) : -1; }

// Whether fd is the file put in place; st: its fstat, for the image's stamp
// (taken after the rename, which moved the ctime).
bool Store::placed(int fd, struct stat* st) const {
  return fd >= 0 && ::fstat(fd, st) == 0 && stateOf(*st) == file_;
}

Status Store::compactLocked() {
  int raw = -1;
  const Status opened = openRewrite(&raw);
  const Fd fd(raw);
  if (opened != kSuccess) {
    return opened;
  }
  // The file keeps its form; one read as Windows-1252 becomes UTF-8.
  if (!appendable_) {
    form_.utf16 = form_.bom = false;
  }
  std::uint64_t offset = 0;
  RegFileWriter file(form_, [&](const std::string& bytes) {
    const bool written = writeAll(fd.get(), bytes.data(), bytes.size(), offset);
    startWriteback(fd.get(), offset, bytes.size());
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
  return finishRewrite(fd.get(), ok && file.flush());
}

}  // namespace vdz::registry::portable
