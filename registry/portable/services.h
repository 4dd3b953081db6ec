// The portable registry's own services, beyond the Windows calls of
// registry/registry.h, for the tools and tests: where the stores live, why
// one failed to load, the import/export the command-line tools need, and
// settings for tests (implemented in services.cpp).
//
// A store is one .reg text file, kept in the form it was found in (a new one
// is UTF-8 under "REGEDIT4", where every hex(n) value is its exact bytes);
// changes are appended as small blocks (journal.h) and the file is rewritten
// whole now and then, with the comments a person wrote (store_file.h). The
// registry's text in memory is Java's modified UTF-8, converted when the
// file is read or written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/portable/layout.h"
#include "registry/portable/reg_format.h"
#include "registry/registry.h"

namespace vdz::registry {

namespace portable {

// The user's store file in use: $VUREDEDOVUZUZIV_REGISTRY, else
// $XDG_DATA_HOME/VureDedovuzuZiv/registry.reg (XDG_DATA_HOME defaulting to
// ~/.local/share).
std::string storePath();

// The machine's store file in use (HKEY_LOCAL_MACHINE, its views and
// HKEY_USERS but the user's own hive): $VUREDEDOVUZUZIV_MACHINE_REGISTRY, else
// /var/lib/VureDedovuzuZiv/machine.reg; empty when one file holds every root
// (only VUREDEDOVUZUZIV_REGISTRY set, or useStore).
std::string machinePath();

// The roots the machine's store serves for which the user's store still
// holds keys or values of its own (a store made when one file held every
// root), as "HKEY_LOCAL_MACHINE"; none when one file holds every root.
std::vector<std::string> rootsLeftInUserStore();

// storePathHint (layout.h): where a store's path came from, for an error.

// Why the user's store file could not be written (or made) now, as
// lastWriteFailure tells it; empty when it could.
std::string whyStoreNotWritable();

// Points this process at one store file for every root, dropping all loaded state.
// Handles opened before become invalid. For tools and tests.
void useStore(const std::string& path);

// Back to the store named by the environment, read again.
void useDefaultStore();

// Why the store does not load (every open gives kBadDatabase meanwhile).
std::optional<ParseError> lastError();

// A store this process has loaded and found damaged: it answers reads from
// the lines that parse and refuses writes for this reason. Loads nothing.
std::optional<ParseError> damagedStore();

// Whether a store that cannot be loaded whole is told on standard error, once
// per process and reason (on by default); a tool that tells it in its own
// words turns this off.
void setLoadNotices(bool on);

// Why this thread's last failed write (setValue, createKey, the deletions,
// importFile) failed, as "path: the system's reason"; empty when the last
// write succeeded or failed only on its arguments or the handle.
std::string lastWriteFailure();

// What a user should know of how a .reg file was read, such as a REGEDIT4
// file that is not UTF-8 being read as Windows-1252; empty when nothing.
std::string readingNote(const std::string& path);

// The registry's own text (the "ANSI" text of the calls: Java's modified
// UTF-8) from standard UTF-8, and back. False when the input is not valid.
bool toRegistryText(std::string_view utf8, std::string* out);
bool fromRegistryText(std::string_view text, std::string* out);

// Whether a .reg file parses, without loading it anywhere.
std::optional<ParseError> checkFile(const std::string& path);

// Merges a .reg file (keys, values, [-key] and "name"=- removals) into the
// store as one durable write. On a parse error nothing is written and
// *error says why. The machine's keys of a user who may not write them are
// refused, the user's own imported all the same: kAccessDenied, and
// *refused names the keys refused.
Status importFile(const std::string& path, ParseError* error = nullptr,
                  std::vector<std::string>* refused = nullptr);

// A script merged as regedit reads one (reg import, regedit FILE): each line
// that cannot be read is handed to `skipped` (from 1; the column in
// characters) and the rest imported, read and written a piece at a time.
// Merges nothing when the script does not parse (outcome.error) or merges
// nothing; otherwise as importFile, one durable write per store.
using SkippedLine = std::function<void(std::uint64_t line, std::uint64_t column, const std::string& why)>;
struct ScriptImport {
  ParseOutcome outcome;
  std::size_t merges = 0;
  std::size_t skippedLines = 0;
  ParseError error;  // the script's, when outcome has one
  std::vector<std::string> refused;
};
Status importScript(int fd, const std::string& path, const SkippedLine& skipped, ScriptImport* result);

// A key and its subtree in the store's own .reg form (with its header line).
// `from` is a root or an open handle; subKey may be null or empty.
Status exportKey(Key from, const char* subKey, std::string* out);
Status exportKey(Key from, const char* subKey, const std::string& outputPath);

// For tests and benchmarks: settings and views of the loaded store, not for
// production use. (The growing-value seam is in test builds alone:
// tests/registry/grow_seam.h.)
namespace testing {

// Rewrites the file whole once the appended part passes this many bytes (and
// the compacted size); the default is 64 KiB.
void setCompactionThreshold(std::uint64_t bytes);

// Files of at least this many bytes get a compiled image beside them
// ("<store>.image"); the default is 64 KiB.
void setImageThreshold(std::uint64_t bytes);

// Loads read the file this many bytes at a time (growing for longer lines);
// the default is 4 MiB.
void setLoadChunkBytes(std::size_t bytes);

// Bytes the loaded tree holds (keys, value tables), for memory checks.
std::size_t loadedTreeBytes();

// Whether the store's last whole load came from its image (after catching up).
bool loadedFromImage();

// The System V id of the shared memory segment a lock file names, or -1.
int sharedSegmentKey(const std::string& lockPath);

}  // namespace testing
}  // namespace portable
}  // namespace vdz::registry
