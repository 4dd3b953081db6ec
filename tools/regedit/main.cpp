// regedit: Windows' regedit for scripts, on the portable registry. There is
// no window: what regedit.exe shows in a message box is a line (errors on
// stderr), and an import needs no confirmation.
//   regedit [/s] FILE...        import (/c FILE likewise)
//   regedit /e FILE [KEY]       export, version 5 UTF-16LE (the whole registry without KEY)
//   regedit /a FILE [KEY]       export, REGEDIT4
//   regedit /d KEY              delete a key and its subtree
// /l:FILE and /r:FILE (Windows 9x's hive files) and /m, /v are accepted and
// ignored. Exit code 0 when everything went through, else 1.
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/reg/cli.h"
#include "tools/regedit/script.h"

namespace {

constexpr char kHelp[] =
    "REGEDIT [/s] FileName...       Imports .reg files into the registry.\n"
    "REGEDIT /c FileName            Imports one .reg file.\n"
    "REGEDIT /e FileName [KeyName]  Exports KeyName and its subkeys (without it,\n"
    "                               the whole registry) in the version 5 format,\n"
    "                               UTF-16LE.\n"
    "REGEDIT /a FileName [KeyName]  Exports likewise as REGEDIT4 text.\n"
    "REGEDIT /d KeyName             Deletes KeyName and its subkeys.\n"
    "\n"
    "  /s           Silent: no message when an import went through. Errors and\n"
    "               skipped lines are still told on stderr.\n"
    "  KeyName      The root's full name, then the path:\n"
    "               HKEY_CURRENT_USER\\Software\\Vendor.\n"
    "  /l:File, /r:File, /m, /v  Accepted and ignored.\n"
    "\n"
    "Nothing is asked: an import goes ahead, an export overwrites its file.\n"
    "Return code: 0 on success, 1 when something was not done.\n";

constexpr char kUsageHint[] = "Type \"REGEDIT /?\" for usage.";

int usage(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n%s\n", message.c_str(), kUsageHint);
  return 1;
}

// "/x" or "-x", and "/l:..." or "/r:..."; a path such as /tmp/a.reg is not one.
bool isSwitch(const std::string& arg) {
  if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-')) {
    return false;
  }
  const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(arg[1])));
  return arg.size() == 2 || (arg[2] == ':' && (letter == 'l' || letter == 'r'));
}

// What went through stdio reached standard output, or the command fails:
// a message lost to a full disk is no success.
int flushed(int code) {
  const std::string reason = vdz::reg::stdoutFailure();
  if (reason.empty()) {
    return code;
  }
  std::fprintf(stderr, "regedit: cannot write standard output: %s.\n", reason.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  vdz::reg::holdStandardDescriptors();
  bool silent = false;
  char action = 0;  // 0 import, or 'c', 'e', 'a', 'd'
  std::vector<std::string> operands;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!isSwitch(arg)) {
      operands.push_back(arg);
      continue;
    }
    const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(arg[1])));
    switch (letter) {
      case '?':
        std::fputs(kHelp, stdout);
        return flushed(0);
      case 's':
        silent = true;
        break;
      case 'l':
      case 'r':
      case 'm':
      case 'v':
        break;
      case 'c':
      case 'e':
      case 'a':
      case 'd':
        if (action != 0 && action != letter) {
          return usage("regedit: /" + std::string(1, action) + " and " + arg + " cannot be given together.");
        }
        action = letter;
        break;
      default:
        return usage("regedit: " + arg + " is not a switch regedit takes.");
    }
  }
  using vdz::regedit::deleteKey;
  using vdz::regedit::exportKeys;
  using vdz::regedit::importScript;
  switch (action) {
    case 'e':
    case 'a':
      if (operands.empty() || operands.size() > 2) {
        return usage("regedit: /" + std::string(1, action) + " takes a file name and at most one key name.");
      }
      return flushed(exportKeys(operands[0], operands.size() == 2 ? operands[1] : "", action == 'a') ? 0 : 1);
    case 'd':
      if (operands.size() != 1) {
        return usage("regedit: /d takes one key name.");
      }
      return flushed(deleteKey(operands[0]) ? 0 : 1);
    case 'c':
      if (operands.size() != 1) {
        return usage("regedit: /c takes one file name.");
      }
      return flushed(importScript(operands[0], silent) ? 0 : 1);
    default:
      break;
  }
  if (operands.empty()) {
    return usage("regedit: no file to import. There is no window here: give .reg files to import, or /e, /a or /d.");
  }
  int code = 0;
  for (const std::string& file : operands) {
    if (!importScript(file, silent)) {
      code = 1;
    }
  }
  return flushed(code);
}
