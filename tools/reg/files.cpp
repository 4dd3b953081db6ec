// reg export (reg.exe's file: UTF-16LE with a BOM, "Windows Registry Editor
// Version 5.00", CRLF), reg import, and our own reg check of a .reg file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "registry/portable/journal.h"
#include "registry/portable/reg_format.h"
#include "registry/portable/services.h"
#include "tools/reg/access.h"
#include "tools/reg/scripts.h"
#include "tools/reg/verbs.h"

namespace vdz::reg {

namespace portable = registry::portable;

namespace {

bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

Failure cannotOpen(const std::string& path, int error) {
  return Failure{"Cannot open " + path + ": " + std::strerror(error) + "."};
}

void refuseFolder(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    throw Failure{path + " is a folder, not a registry script."};
  }
}

Failure notAScript(const std::string& path, const char* verb) {
  return Failure{std::string("Cannot ") + verb + " " + path + ": The specified file is not a registry script. "
                 "You can only import binary registry files from within the registry editor."};
}

// What the parse found, in reg's words; nothing when it went through.
void raise(const portable::ParseOutcome& outcome, const std::string& path, const char* verb) {
  if (outcome.notScript) {
    throw notAScript(path, verb);
  }
  if (outcome.error) {
    throw Failure{outcome.error->toString()};
  }
}

void printNote(const portable::ParseOutcome& outcome, const std::string& path) {
  if (outcome.windows1252) {
    std::printf("NOTE: %s: not UTF-8; read as Windows-1252\n", path.c_str());
  }
}

class DiscardingSink : public portable::ParseSink {
 public:
  // asStore: a blank file is the store's empty registry, not a script missing its header.
  explicit DiscardingSink(bool asStore = false) : asStore_(asStore) {}
  bool acceptsBlank() const override { return asStore_; }
  bool key(int, const std::vector<std::string_view>&, bool) override { return true; }
  bool value(std::string_view, std::uint32_t, const std::uint8_t*, std::size_t, bool) override {
    return true;
  }

 private:
  bool asStore_;
};

}  // namespace

int exportKey(const Args& args) {
  const Arguments parsed(args, {}, {"y"});
  if (parsed.positional().size() != 2) {
    throw syntax();
  }
  const KeyName name = parseKeyName(parsed.positional()[0]);
  const std::string& path = parsed.positional()[1];
  // A missing key fails before the question, and writes nothing.
  ScopedKey key;
  openKey(name, registry::kKeyRead, &key);
  if (!parsed.has("y") && exists(path) &&
      !confirm("File " + path + " already exists. Overwrite (Yes/No)? ")) {
    return 1;
  }
  ExportFile file(path, true);
  try {
    file.create();
  } catch (const WriteError& error) {
    throw Failure{"Cannot write " + path + ": " + error.reason + "."};
  }
  // From here the file holds part of the export: a failure says so.
  try {
    file.add(key.get(), name.path.empty() ? name.rootName : name.rootName + "\\" + registryPath(name));
    file.finish();
  } catch (const WriteError& error) {
    throw Failure{"Cannot write " + path + ": " + error.reason + "; the file is incomplete."};
  } catch (const Failure& failure) {
    throw Failure{failure.message + " " + path + " is incomplete."};
  }
  std::puts(kDone);
  return 0;
}

// The file is read leniently as regedit reads it, a piece at a time, and what
// it merges is handed to the store as it comes, in the store's own strict
// form: one durable write, and the store never reads a line it would refuse.
int importFile(const Args& args) {
  const Arguments parsed(args, {}, {});
  if (parsed.positional().size() != 1) {
    throw syntax();
  }
  const std::string& path = parsed.positional()[0];
  const ImportedScript script = importScript(path);
  if (script.folder) {
    throw Failure{path + " is a folder, not a registry script."};
  }
  if (script.openError != 0) {
    throw cannotOpen(path, script.openError);
  }
  printNote(script.read.outcome, path);
  raise(script.read.outcome, path, "import");
  // Skipped lines and nothing else: a script that did nothing must not say it worked.
  if (script.read.merges == 0 && script.read.skippedLines != 0) {
    throw Failure{"Nothing was imported: no line of " + path + " could be read (see the warnings above)."};
  }
  // Partly imported: each key refused is named, and the import fails as reg.exe's does.
  if (script.status == registry::kAccessDenied && !script.read.refused.empty()) {
    std::fflush(stdout);
    for (const std::string& key : script.read.refused) {
      std::fprintf(stderr, "WARNING: %s: Access is denied; the key is not imported.\n", key.c_str());
    }
    throw Failure{"Error accessing the registry."};
  }
  if (script.status != registry::kSuccess) {
    throw Failure{describe(script.status)};
  }
  std::puts(kDone);
  return 0;
}

namespace {

// The machine's store, and keys a user's store made when one file held
// every root: still there and kept, but no longer what those roots show.
void checkLayout() {
  const std::string machine = portable::machinePath();
  if (machine.empty()) {
    return;
  }
  if (!exists(machine)) {
    std::printf("The machine's registry file %s does not exist yet: HKEY_LOCAL_MACHINE is empty.\n",
                machine.c_str());
  } else if (const std::optional<portable::ParseError> error = portable::checkFile(machine)) {
    throw Failure{error->toString()};
  } else {
    std::printf("The machine's registry file %s is valid.\n", machine.c_str());
  }
  for (const std::string& root : portable::rootsLeftInUserStore()) {
    std::printf(
        "%s: keys under %s are kept in this file but no longer shown; %s is now %s. To move them, "
        "run `reg export %s old.reg` with VUREDEDOVUZUZIV_REGISTRY=%s alone set, then `reg import old.reg` as "
        "root.\n",
        portable::storePath().c_str(), root.c_str(), root.c_str(), machine.c_str(), root.c_str(),
        portable::storePath().c_str());
  }
}

}  // namespace

int checkFile(const Args& args) {
  const Arguments parsed(args, {}, {});
  if (parsed.positional().size() > 1) {
    throw syntax();
  }
  // The store's own file is checked as the store reads it.
  const bool store = parsed.positional().empty() || parsed.positional()[0] == portable::storePath();
  const std::string path = parsed.positional().empty() ? portable::storePath() : parsed.positional()[0];
  const std::string hint = store ? portable::storePathHint(path) : std::string();
  if (path.empty()) {
    throw Failure{"The registry cannot be used: " + hint + "."};
  }
  if (store && !exists(path) && errno == ENOENT) {
    const std::string why = portable::whyStoreNotWritable();
    if (!why.empty()) {
      throw Failure{"The registry file cannot be made: " + why};
    }
    std::printf("The registry file %s does not exist yet: the registry is empty.\n",
                path.c_str());
    return 0;
  }
  refuseFolder(path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    throw Failure{"Cannot open " + path + ": " + std::strerror(e) + (hint.empty() ? "." : "; " + hint + ".")};
  }
  DiscardingSink sink(store);
  int readError = 0;
  const portable::ParseOutcome outcome = portable::parseRegFile(fd, path, &sink, portable::journal::framing(), &readError);
  ::close(fd);
  printNote(outcome, path);
  raise(outcome, path, "check");
  std::printf("The registry file %s is valid.\n", path.c_str());
  if (store) {
    checkLayout();
  }
  return 0;
}

}  // namespace vdz::reg
