// .reg scripts as reg and regedit both read and write them: one import path
// (read leniently as regedit reads, handed to the store as one strict write)
// and one export form.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "registry/portable/reg_format.h"
#include "registry/portable/services.h"
#include "tools/reg/access.h"

namespace vdz::reg {

// The file whole; false when it cannot be read or is a folder (errno tells).
bool readWhole(const std::string& path, std::string* bytes);

// What an export's file did not take: the system's reason.
struct WriteError {
  std::string reason;
};

// An export file in the form regedit exports (version 5 in UTF-16LE with its
// BOM, or REGEDIT4 in the registry's text; CRLF either way), written as the
// keys are read through the enumeration calls, in the registry's order. It
// holds one key's values and the subkey names along the path walked, never
// the subtree; v5 writes text values as UTF-16LE hex, as its header means.
class ExportFile {
 public:
  ExportFile(std::string path, bool v5);
  ~ExportFile();
  ExportFile(const ExportFile&) = delete;
  ExportFile& operator=(const ExportFile&) = delete;
  // Creates or replaces the file; throws WriteError. Once it has, a failure
  // leaves the file incomplete.
  void create();
  // The open key and its subtree, the key named path (the registry's text);
  // the subkey skipChild is left out. Throws WriteError, or Failure when a
  // registry call fails (a key deleted while it is read).
  void add(registry::Key key, const std::string& path, const std::string& skipChild = "");
  // The rest written and the file closed; throws WriteError.
  void finish();

 private:
  void begin();
  void addKey(registry::Key key, std::string* path, const std::string& skipChild);
  bool put(const std::string& bytes);
  [[noreturn]] void failed();

  std::string path_;
  registry::portable::RegFileWriter writer_;
  ValueReader values_;
  int fd_ = -1;
  int error_ = 0;
  bool begun_ = false;
};

// What a script merges, in the store's strict form; each line skipped is a
// warning on stderr naming the file, line and column.
struct ParsedScript {
  registry::portable::ParseOutcome outcome;
  std::string merges;
  std::size_t mergeCount = 0;
  std::size_t skippedLines = 0;
};
ParsedScript parseScript(const std::string& bytes, const std::string& path);

// Hands the merges to the store as one durable write. A user's import of
// machine keys writes the user's and lists each key refused. Throws Failure
// when the merges cannot even be held.
registry::Status applyMerges(const std::string& merges, registry::portable::ParseError* error,
                             std::vector<std::string>* refused);

}  // namespace vdz::reg
