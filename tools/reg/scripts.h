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

// Creates or replaces path with bytes; false with the system's reason.
bool writeWhole(const std::string& path, const std::string& bytes, std::string* reason);

// A key and its subtree as regedit exports them (the registry's text, LF);
// v5 writes text values as UTF-16LE hex, as the 5.00 header means them.
void appendKeyTree(const KeyTree& tree, const std::string& path, bool v5, std::string* text);

// A file of appendKeyTree's text, header and all, in the form regedit exports:
// version 5 in UTF-16LE with its BOM, or REGEDIT4 in the registry's text;
// CRLF either way.
std::string exportBytes(const std::string& text, bool v5);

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
