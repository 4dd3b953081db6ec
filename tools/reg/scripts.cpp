/*
 * Writes registry subtrees to a .reg file and reads such files in. An export runs create(), then
 * add() for each subtree, then finish(). The text gathers in the writer, which hands its bytes to
 * put(); put() leaves the errno of a failed write in error_ for failed() to throw. An import
 * passes an open descriptor to the portable importer and returns the result as a struct, so the
 * caller words everything but the skipped-line warnings.
 */
#include "tools/reg/scripts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "registry/portable/journal.h"
#include "registry/portable/posix.h"
#include "tools/reg/cli.h"

namespace vdz::reg {

namespace portable = registry::portable;

namespace {

void warnSkipped(const std::string& path, std::uint64_t line, std::uint64_t column, const std::string& why) {
  std::fflush(stdout);
  std::fprintf(stderr, "WARNING: %s:%llu:%llu: %s; the line is skipped.\n", path.c_str(),
               static_cast<unsigned long long>(line), static_cast<unsigned long long>(column), why.c_str());
}

}  // namespace

ExportFile::ExportFile(std::string path, bool v5)
    : path_(std::move(path)),
      writer_(portable::FileForm{v5, v5, false, true}, [this](const std::string& bytes) { return put(bytes); }) {}

ExportFile::~ExportFile() {
  // Still open here means finish() was not reached, as when an exception unwinds.
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

namespace {

// Device and inode together identify a file, so a link or another spelling of the path is still
// recognised. An empty path, or one stat() fails on, matches nothing.
bool sameFile(const struct stat& a, const std::string& path) {
  struct stat b {};
  return !path.empty() && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The registry's own files: an export is written while the registry is read,
// so one truncating them would read a registry cut short and lose its keys.
bool registryFile(const std::string& path) {
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) {
    return false;
  }
  for (const std::string& store : {portable::storePath(), portable::machinePath()}) {
    if (!store.empty() && (sameFile(target, store) || sameFile(target, store + ".image") ||
                           sameFile(target, store + ".lock"))) {
      return true;
    }
  }
  return false;
}

}  // namespace

void ExportFile::create() {
  // Tested before open(), since O_TRUNC empties the file at once.
  if (registryFile(path_)) {
    throw WriteError{"it is one of the registry's own files"};
  }
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    failed();
  }
}

void ExportFile::begin() {
  if (!begun_) {
    begun_ = true;
    if (!writer_.begin(true)) {
      failed();
    }
  }
}

void ExportFile::add(registry::Key key, const std::string& path, const std::string& skipChild) {
  begin();
  std::string walked = path;
  addKey(key, &walked, skipChild);
}

void ExportFile::finish() {
  begin();
  if (!writer_.flush()) {
    failed();
  }
  const int fd = fd_;
  // Cleared first, so the destructor does not close the same number again when failed() throws.
  fd_ = -1;
  if (::close(fd) != 0) {
    failed();
  }
}

void ExportFile::addKey(registry::Key key, std::string* path, const std::string& skipChild) {
  std::string* text = writer_.text();
  portable::appendKeyLine(text, *path, false);
  const bool v5 = writer_.form().v5;
  values_.forEach(key, [text, v5](const ValueView& v) {
    portable::appendValueLine(text, v.name, v.type, v.data, v.size, v5);
  });
  text->push_back('\n');
  if (!writer_.flushWhenFull()) {
    failed();
  }
  // The values are done with before the walk goes down, so one reader serves every depth. The path
  // is cut back after each child: "A" becomes "A\B", then "A" again.
  const std::size_t length = path->size();
  for (const std::string& name : readSubkeyNames(key)) {
    if (!skipChild.empty() && sameName(name, skipChild)) {
      continue;
    }
    ScopedKey child;
    check(registry::openKey(key, name.c_str(), registry::kKeyRead, child.out()));
    path->push_back('\\');
    path->append(name);
    // The empty skipChild limits the omission to direct subkeys of the key given to add().
    addKey(child.get(), path, "");
    path->resize(length);
  }
}

bool ExportFile::put(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A short write resumes where it stopped: with 6 of 10 bytes taken, the next call offers 4
    // from offset 6.
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      error_ = n < 0 ? errno : EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void ExportFile::failed() {
  // An errno saved by put() comes first; failures of open() and close() leave error_ alone and are
  // read from errno.
  throw WriteError{std::strerror(error_ != 0 ? error_ : errno)};
}

ImportedScript importScript(const std::string& path) {
  ImportedScript imported;
  struct stat info {};
  // A folder can be opened read-only, so it is told apart before open(). If stat() fails, open()
  // supplies the errno.
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    imported.folder = true;
    return imported;
  }
  const portable::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    imported.openError = errno;
    return imported;
  }
  const portable::SkippedLine skipped = [&path](std::uint64_t line, std::uint64_t column, const std::string& why) {
    warnSkipped(path, line, column, why);
  };
  imported.status = portable::importScript(fd.get(), path, skipped, &imported.read);
  return imported;
}

}  // namespace vdz::reg
