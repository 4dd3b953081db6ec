/*
 * Carries out regedit's import, export and delete with the reg tool's helpers and words their
 * results. Each of the three returns false after telling the reason on stderr. Import reads its
 * outcome from a returned struct, while export and delete catch the Failure or WriteError thrown
 * below them. An export goes in a fixed order: open the named key, create the file, add the keys,
 * finish.
 */
#include "tools/regedit/script.h"

#include <strings.h>

#include <cstdio>
#include <vector>

#include "registry/portable/layout.h"
#include "registry/portable/reg_format.h"
#include "registry/portable/services.h"
#include "tools/reg/access.h"
#include "tools/reg/cli.h"
#include "tools/reg/scripts.h"

namespace vdz::regedit {

namespace portable = registry::portable;
using reg::Failure;

namespace {

void say(const std::string& line) { std::puts(line.c_str()); }

void complain(const std::string& line) {
  // Keeps earlier messages ahead of this one when both streams go to the same place.
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", line.c_str());
}

// regedit takes a root's full name only (HKEY_CURRENT_USER, not HKCU).
reg::KeyName parseFullKeyName(const std::string& text) {
  reg::KeyName name;
  try {
    name = reg::parseKeyName(text);
  } catch (const Failure&) {
    // A name the parser refuses gets the same message as a short root name: the empty rootName
    // fails the test below.
    name.rootName.clear();
  }
  // The text must itself begin with the parsed root name, in either case:
  // "hkey_current_user\Software" passes, while "HKCU\Software" differs from HKEY_CURRENT_USER at
  // the third character and is refused.
  if (name.rootName.empty() || strncasecmp(text.c_str(), name.rootName.c_str(), name.rootName.size()) != 0) {
    throw Failure{"Invalid key name " + text +
                  ": it must start with a root key's full name, such as HKEY_CURRENT_USER."};
  }
  return name;
}

// A root alone gets no trailing backslash.
std::string exportedPath(const reg::KeyName& name) {
  return name.path.empty() ? name.rootName : name.rootName + "\\" + reg::registryPath(name);
}

// skipChild: a subkey left out (the user's hive under HKEY_USERS, written
// once, as HKEY_CURRENT_USER).
void addRoot(reg::ExportFile* file, const reg::KeyName& name, const std::string& skipChild = "") {
  ScopedKey key;
  reg::openKey(name, registry::kKeyRead, &key);
  file->add(key.get(), exportedPath(name), skipChild);
}

}  // namespace

bool importScript(const std::string& path, bool silent) {
  const std::string cannot = "Cannot import " + path + ": ";
  const reg::ImportedScript imported = reg::importScript(path);
  if (imported.folder || imported.openError != 0) {
    complain(cannot + "Error opening the file. There may be a disk or file system error.");
    return false;
  }
  const portable::ScriptImport& read = imported.read;
  if (read.outcome.notScript) {
    complain(cannot + "The specified file is not a registry script. You can only import binary registry "
                      "files from within the registry editor.");
    return false;
  }
  if (read.outcome.error) {
    complain(cannot + read.outcome.error->toString());
    return false;
  }
  // Skipped lines and nothing else: nothing was added, so no success is said.
  if (read.merges == 0 && read.skippedLines != 0) {
    // With 3 lines skipped and 1 merge the import goes on to the status test; with 3 skipped and
    // no merge it ends here. A script with neither also goes on.
    complain(cannot + "no line of it could be read (see the warnings above).");
    return false;
  }
  if (imported.status != registry::kSuccess) {
    for (const std::string& key : read.refused) {
      complain("WARNING: " + key + ": Access is denied; the key is not imported.");
    }
    complain(cannot + "Not all data was successfully written to the registry. Some keys are open by the "
                      "system or other processes, or you have insufficient privileges to perform this "
                      "operation.");
    // Refused keys have already been named with their reason, so the status is described just when
    // there are none.
    if (read.refused.empty()) {
      complain(reg::describe(imported.status));
    }
    return false;
  }
  // Silent drops the success message alone; the failures above are told either way.
  if (!silent) {
    say("The keys and values contained in " + path + " have been successfully added to the registry.");
  }
  return true;
}

bool exportKeys(const std::string& path, const std::string& key, bool regedit4) {
  const std::string cannot = "Cannot export " + path + ": ";
  // The key is opened before the file is made: a missing key writes nothing.
  reg::KeyName name;
  // Declared outside the try block, so the key opened here stays open until the export has read
  // it.
  ScopedKey top;
  try {
    if (!key.empty()) {
      name = parseFullKeyName(key);
      reg::openKey(name, registry::kKeyRead, &top);
    }
  } catch (const Failure& failure) {
    complain(cannot + failure.message);
    return false;
  }
  const std::string writeFailed = "Error writing the file. There may be a disk or file system error. (";
  reg::ExportFile file(path, !regedit4);
  try {
    // This failure has its own handler because no export text has been written yet, so the message
    // does not call the file incomplete.
    file.create();
  } catch (const reg::WriteError& error) {
    complain(cannot + writeFailed + error.reason + ")");
    return false;
  }
  // From here the file holds part of the export: a failure says so.
  try {
    if (!key.empty()) {
      file.add(top.get(), exportedPath(name));
    } else {
      // Every key once: HKEY_CLASSES_ROOT and HKEY_CURRENT_CONFIG are views of
      // HKEY_LOCAL_MACHINE's keys, and the user's hive under HKEY_USERS is
      // HKEY_CURRENT_USER.
      addRoot(&file, reg::parseKeyName("HKEY_LOCAL_MACHINE"));
      addRoot(&file, reg::parseKeyName("HKEY_CURRENT_USER"));
      // The name is compared with the direct subkeys of HKEY_USERS; an empty one would leave
      // nothing out.
      addRoot(&file, reg::parseKeyName("HKEY_USERS"), portable::userHiveName());
    }
    // Part of the guarded block because text still waiting in the writer goes out here: a full
    // disk may show up no earlier than this.
    file.finish();
  } catch (const reg::WriteError& error) {
    complain(cannot + writeFailed + error.reason + "); the file is incomplete.");
    return false;
  } catch (const Failure& failure) {
    complain(cannot + failure.message + " The file is incomplete.");
    return false;
  }
  return true;
}

bool deleteKey(const std::string& key) {
  try {
    const reg::KeyName name = parseFullKeyName(key);
    if (name.path.empty()) {
      // Thrown rather than printed, so the handler below words it like a failed deletion. An empty
      // path stands for the root itself, so it must not reach deleteTree().
      throw Failure{"a root key cannot be deleted."};
    }
    reg::check(registry::deleteTree(name.rootKey(), reg::registryPath(name).c_str()));
  } catch (const Failure& failure) {
    complain("Cannot delete " + key + ": " + failure.message);
    return false;
  }
  return true;
}

}  // namespace vdz::regedit
