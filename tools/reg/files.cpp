// reg export (reg.exe's file: UTF-16LE with a BOM, "Windows Registry Editor
// Version 5.00", CRLF), reg import, and our own reg check of a .reg file.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>

#include "registry/portable/store.h"
#include "tools/reg/access.h"
#include "tools/reg/format.h"
#include "tools/reg/verbs.h"

namespace vdz::reg {

namespace portable = registry::portable;

namespace {

constexpr char kHeader5[] = "Windows Registry Editor Version 5.00";
constexpr char kHeader4[] = "REGEDIT4";

void appendKey(const Tree& tree, const std::string& path, std::string* text) {
  *text += "[" + path + "]\r\n";
  for (const Value& value : tree.values) {
    *text += exportLine(value);
  }
  *text += "\r\n";
  for (const Tree& child : tree.children) {
    appendKey(child, path + "\\" + fromRegistry(child.name), text);
  }
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Whether the file starts as a registry script does (after a byte-order
// mark), as regedit requires; UTF-16LE files are compared unit by unit.
bool looksLikeScript(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::string head(160, '\0');
  file.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(file.gcount()));
  std::string text;
  if (head.compare(0, 2, "\xFF\xFE") == 0) {
    for (std::size_t i = 2; i + 1 < head.size(); i += 2) {
      text.push_back(head[i + 1] == '\0' ? head[i] : '?');
    }
  } else {
    text = head.compare(0, 3, "\xEF\xBB\xBF") == 0 ? head.substr(3) : head;
  }
  return text.compare(0, sizeof kHeader5 - 1, kHeader5) == 0 ||
         text.compare(0, sizeof kHeader4 - 1, kHeader4) == 0;
}

// The checks import and check share before the store reads the file.
void requireScript(const std::string& path, const char* verb) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw Failure{"Cannot open " + path + ": no such file, or it cannot be read."};
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    throw Failure{path + " is a folder, not a registry script."};
  }
  if (!looksLikeScript(path)) {
    throw Failure{std::string("Cannot ") + verb + " " + path + ": The specified file is not a registry script. "
                  "You can only import binary registry files from within the registry editor."};
  }
}

void printNote(const std::string& path) {
  const std::string note = portable::readingNote(path);
  if (!note.empty()) {
    std::printf("NOTE: %s\n", note.c_str());
  }
}

}  // namespace

int exportKey(const Args& args) {
  const Arguments parsed(args, {}, {"y"});
  if (parsed.positional().size() != 2) {
    throw syntax();
  }
  const KeyName name = parseKeyName(parsed.positional()[0]);
  const std::string& path = parsed.positional()[1];
  OpenKey key;
  openKey(name, registry::kKeyRead, &key);
  const Tree tree = readTree(key.get(), registryPath(name), true);
  key.reset();
  if (!parsed.has("y") && exists(path) &&
      !confirm("File " + path + " already exists. Overwrite (Yes/No)? ")) {
    return 1;
  }
  std::string text = std::string(kHeader5) + "\r\n\r\n";
  appendKey(tree, name.display(), &text);
  const std::string bytes = "\xFF\xFE" + utf16(text);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  const bool written = file != nullptr &&
                       std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  const int error = errno;
  if (file == nullptr || std::fclose(file) != 0 || !written) {
    throw Failure{"Cannot write " + path + ": " + std::strerror(written ? errno : error) + "."};
  }
  std::puts(kDone);
  return 0;
}

int importFile(const Args& args) {
  const Arguments parsed(args, {}, {});
  if (parsed.positional().size() != 1) {
    throw syntax();
  }
  const std::string& path = parsed.positional()[0];
  requireScript(path, "import");
  portable::ParseError error;
  const registry::Status status = portable::importFile(path, &error);
  printNote(path);
  if (status != registry::kSuccess) {
    throw Failure{!error.message.empty() ? error.toString() : describe(status)};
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
  const bool store = parsed.positional().empty();
  const std::string path = store ? portable::storePath() : parsed.positional()[0];
  if (store && !exists(path)) {
    std::printf("The registry file %s does not exist yet: the registry is empty.\n",
                path.c_str());
    return 0;
  }
  requireScript(path, "check");
  if (const std::optional<portable::ParseError> error = portable::checkFile(path)) {
    printNote(path);
    throw Failure{error->toString()};
  }
  printNote(path);
  std::printf("The registry file %s is valid.\n", path.c_str());
  if (store) {
    checkLayout();
  }
  return 0;
}

}  // namespace vdz::reg
