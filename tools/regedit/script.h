// What regedit does from its command line: import .reg files, export keys
// (or the whole registry) to one, delete a key. Each prints what regedit.exe
// shows in a message box as a line (errors on stderr) and answers whether it
// went through.
#pragma once

#include <string>

namespace vdz::regedit {

// Imports a .reg file as regedit reads one. Silent (/s): nothing on stdout.
bool importScript(const std::string& path, bool silent);

// Exports key (and its subtree), or the whole registry when key is empty:
// version 5 in UTF-16LE, or REGEDIT4 (/a) in the system's text.
bool exportKeys(const std::string& path, const std::string& key, bool regedit4);

// Deletes key and its subtree.
bool deleteKey(const std::string& key);

}  // namespace vdz::regedit
