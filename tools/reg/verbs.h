// The verbs of the reg command. Each takes its arguments (after the verb),
// prints what reg prints, and returns the exit code; failures are thrown as
// Failure and printed by main.
#pragma once

#include <string>
#include <vector>

namespace vdz::reg {

using Args = std::vector<std::string>;

int query(const Args& args);
int add(const Args& args);
int remove(const Args& args);
int copy(const Args& args);
int compare(const Args& args);
int exportKey(const Args& args);
int importFile(const Args& args);
int checkFile(const Args& args);

}  // namespace vdz::reg
