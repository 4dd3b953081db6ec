// reg: Windows' reg command over the registry services of registry/registry.h
// (as reg.exe is over ADVAPI32), on the portable registry on Linux.
//   reg QUERY | ADD | DELETE | COPY | COMPARE | EXPORT | IMPORT | CHECK ...
// Output and errors in reg's words; exit code 0 on success, 1 on failure
// (compare: 2 when the keys differ).
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "registry/portable/services.h"
#include "tools/reg/cli.h"
#include "tools/reg/help.h"
#include "tools/reg/verbs.h"

namespace {

using vdz::reg::Args;
using vdz::reg::Failure;

struct Verb {
  const char* name;
  int (*run)(const Args&);
  const char* help;
};

const Verb kVerbs[] = {
    {"QUERY", vdz::reg::query, vdz::reg::kQueryHelp},
    {"ADD", vdz::reg::add, vdz::reg::kAddHelp},
    {"DELETE", vdz::reg::remove, vdz::reg::kDeleteHelp},
    {"COPY", vdz::reg::copy, vdz::reg::kCopyHelp},
    {"COMPARE", vdz::reg::compare, vdz::reg::kCompareHelp},
    {"EXPORT", vdz::reg::exportKey, vdz::reg::kExportHelp},
    {"IMPORT", vdz::reg::importFile, vdz::reg::kImportHelp},
    {"CHECK", vdz::reg::checkFile, vdz::reg::kCheckHelp},
};

// /?, -?, /h or -h, in any case.
bool isHelp(const std::string& arg) {
  return arg.size() == 2 && (arg[0] == '/' || arg[0] == '-') &&
         (arg[1] == '?' || arg[1] == 'h' || arg[1] == 'H');
}

int report(const Failure& failure, const char* verb) {
  std::fflush(stdout);
  std::fprintf(stderr, "ERROR: %s\n", failure.message.c_str());
  if (failure.usage) {
    std::fprintf(stderr, "Type \"REG%s%s /?\" for usage.\n", verb[0] ? " " : "", verb);
  }
  return 1;
}

// What was read came from the lines of the store that parse: said unless the
// error told already.
void warnIfDamaged(const std::string& told) {
  const std::optional<vdz::registry::portable::ParseError> damaged = vdz::registry::portable::damagedStore();
  if (damaged && told.find(damaged->toString()) == std::string::npos) {
    std::fprintf(stderr,
                 "WARNING: The registry file is damaged: %s. Only the lines that parse were read, and it is "
                 "not written until it is fixed (\"reg check\" shows where it fails).\n",
                 damaged->toString().c_str());
  }
}

// What went through stdio reached standard output, or the failure is told:
// a message or a comparison lost to a full disk is no success.
int flushed(int code, const char* verb) {
  const std::string reason = vdz::reg::stdoutFailure();
  return reason.empty() ? code : report(Failure{"Cannot write standard output: " + reason + "."}, verb);
}

const Verb* findVerb(const std::string& word) {
  for (const Verb& verb : kVerbs) {
    if (strcasecmp(word.c_str(), verb.name) == 0) {
      return &verb;
    }
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  vdz::reg::holdStandardDescriptors();
  const Args all(argv + 1, argv + argc);
  if (!all.empty() && isHelp(all[0])) {
    std::fputs(vdz::reg::kRegHelp, stdout);
    return flushed(0, "");
  }
  const Verb* verb = all.empty() ? nullptr : findVerb(all[0]);
  if (verb == nullptr) {
    return report(vdz::reg::syntax(), "");
  }
  const Args args(all.begin() + 1, all.end());
  for (const std::string& arg : args) {
    if (isHelp(arg)) {
      // Help alone; with anything else it is a command line reg does not take.
      if (args.size() != 1) {
        return report(vdz::reg::syntax(), verb->name);
      }
      std::fputs(verb->help, stdout);
      return flushed(0, verb->name);
    }
  }
  // A damaged store is told here, in reg's words, once.
  vdz::registry::portable::setLoadNotices(false);
  try {
    const int code = flushed(verb->run(args), verb->name);
    warnIfDamaged("");
    return code;
  } catch (const Failure& failure) {
    const int code = report(failure, verb->name);
    warnIfDamaged(failure.message);
    return code;
  }
}
