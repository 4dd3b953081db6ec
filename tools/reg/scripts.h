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

// Creates or replaces path with bytes; false with the system's reason.
bool writeWhole(const std::string& path, const std::string& bytes, std::string* reason);

// A key and its subtree as regedit exports them (the registry's text, LF);
// v5 writes text values as UTF-16LE hex, as the 5.00 header means them.
void appendKeyTree(const KeyTree& tree, const std::string& path, bool v5, std::string* text);

// A file of appendKeyTree's text, header and all, in the form regedit exports:
// version 5 in UTF-16LE with its BOM, or REGEDIT4 in the registry's text;
// CRLF either way.
std::string exportBytes(const std::string& text, bool v5);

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
