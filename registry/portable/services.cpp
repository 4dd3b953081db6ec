// The portable registry's own services (services.h): which store, why it
// does not load, text conversions for tools, import and export, and the
// settings tests use.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <shared_mutex>
#include <string>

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

class NullSink : public ParseSink {
 public:
  bool key(int, const std::vector<std::string_view>&, bool) override { return true; }
  bool value(std::string_view, std::uint32_t, const std::uint8_t*, std::size_t, bool) override { return true; }
};

// Hands each key of an import to the sink of the store that holds it;
// HKEY_USERS\<the user's hive> is written as HKEY_CURRENT_USER.
class SplitSink : public ParseSink {
 public:
  SplitSink(ParseSink* user, ParseSink* machine) : user_(user), machine_(machine) {}
  bool key(int root, const std::vector<std::string_view>& names, bool remove) override {
    if (oneStore() || root == kUserRoot) {
      current_ = user_;
      return user_->key(root, names, remove);
    }
    if (root == kUsersRoot && !names.empty() && equalFolded(names.front(), userHiveName())) {
      current_ = user_;
      return user_->key(kUserRoot, std::vector<std::string_view>(names.begin() + 1, names.end()), remove);
    }
    current_ = machine_;
    return machine_->key(root, names, remove);
  }
  bool value(std::string_view name, std::uint32_t type, const std::uint8_t* data, std::size_t size,
             bool remove) override {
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

// The keys named by the key lines of lines in the store's form, in order, once each.
std::vector<std::string> keyLinesOf(const std::string& lines) {
  std::vector<std::string> keys;
  std::size_t at = 0;
  while (at < lines.size()) {
    std::size_t end = lines.find('\n', at);
    if (end == std::string::npos) {
      end = lines.size();
    }
    if (end - at >= 2 && lines[at] == '[' && lines[end - 1] == ']') {
      std::string key = lines.substr(at + 1, end - at - 2);
      if (!key.empty() && key[0] == '-') {
        key.erase(0, 1);
      }
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
        keys.push_back(std::move(key));
      }
    }
    at = end + 1;
  }
  return keys;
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
    const ParseOutcome outcome = parseRegFile(fd, path, &sink, journal::framing(), &error);
    ::close(fd);
    return outcome.windows1252 ? path + ": not UTF-8; read as Windows-1252" : std::string();
  } catch (...) {
    return std::string();
  }
}

std::string storePath() { return userStore().path(); }

std::string machinePath() { return oneStore() ? std::string() : machineStore().path(); }

namespace {

// Whether a key of HKEY_LOCAL_MACHINE lies on the way to a view's key.
bool leadsToView(const Node* node) {
  const std::vector<std::string> names = Tree::namesOf(node);
  for (int view : {kClassesRootIndex, kConfigRoot}) {
    const std::vector<std::string_view>& path = *viewPath(view);
    if (names.size() < path.size() &&
        std::equal(names.begin(), names.end(), path.begin(),
                   [](const std::string& a, std::string_view b) { return equalFolded(a, b); })) {
      return true;
    }
  }
  return false;
}

// Whether node's subtree holds anything a store of its own wrote, beyond the
// keys every tree has for the views.
bool holdsData(const Node* node) {
  if (node->valueCount() != 0) {
    return true;
  }
  for (const auto& child : node->children()) {
    if (!isViewKey(child.get()) && !leadsToView(child.get())) {
      return true;
    }
    if (isViewKey(child.get()) ? !child->children().empty() || child->valueCount() != 0 : holdsData(child.get())) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> rootsLeftInUserStore() {
  std::vector<std::string> roots;
  if (oneStore()) {
    return roots;
  }
  Store& s = userStore();
  s.refreshIfStale();
  std::shared_lock<RwLock> lock(s.treeLock);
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
  return guarded([&]() -> Status {
    std::string bytes;
    int e = 0;
    if (!readWholeFile(path, &bytes, &e)) {
      if (error != nullptr) {
        *error = readError(path, e);
      }
      return e == ENOENT ? kFileNotFound : (e == EACCES ? kAccessDenied : kBadDatabase);
    }
    std::string userLines;
    std::string machineLines;
    CanonicalWriterSink user(&userLines);
    CanonicalWriterSink machine(&machineLines);
    SplitSink sink(&user, &machine);
    const ParseOutcome outcome =
        parseReg(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), path, &sink, journal::framing(),
                 false);
    if (outcome.error) {
      if (error != nullptr) {
        *error = *outcome.error;
      }
      return kBadDatabase;
    }
    // Frees the file's bytes; swap, not shrink_to_fit, which calls the
    // argumentless reserve() that GCC 11's runtime first brought.
    std::string().swap(bytes);
    // The machine's part that this user may not write is refused, key by
    // key as named, and the user's own part imported all the same.
    if (machine.merges() != 0 && !machineStore().writable()) {
      if (refused != nullptr) {
        *refused = keyLinesOf(machineLines);
      }
      const Status st = user.merges() == 0 ? kSuccess : userStore().importLines(userLines, user.merges());
      return st != kSuccess ? st : kAccessDenied;
    }
    if (machine.merges() != 0) {
      const Status st = machineStore().importLines(machineLines, machine.merges());
      if (st != kSuccess) {
        return st;
      }
    }
    return user.merges() == 0 ? kSuccess : userStore().importLines(userLines, user.merges());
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
