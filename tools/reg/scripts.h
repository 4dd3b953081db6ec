// .reg scripts as reg and regedit both read and write them: one import path
// (read leniently as regedit reads, streamed to the store as one strict write)
// and one export form.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "registry/portable/reg_format.h"
#include "registry/portable/services.h"
#include "tools/reg/access.h"

namespace vdz::reg {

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

// A script imported as it is read, leniently as regedit reads it, into the
// store as one durable write: each line skipped is a warning on stderr
// naming the file, line and column. A file that cannot be opened, or is a
// folder, imports nothing and says so in openError (an errno) or folder.
struct ImportedScript {
  int openError = 0;
  bool folder = false;
  registry::Status status = registry::kSuccess;
  registry::portable::ScriptImport read;
};
ImportedScript importScript(const std::string& path);

}  // namespace vdz::reg
