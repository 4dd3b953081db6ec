// Runs the reg command on the case table of cases.txt (see its header), each
// case on a fresh store in a folder of its own, and reports every command whose
// exit code or output differs. Usage:
//   run_cases REG CASES TESTS_FOLDER WORK_FOLDER [TITLE_PART]
// Every command runs with the locale variables unset (LANG, LC_*): the
// command's text must not depend on them.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// Read by run to build each child's environment, and reassigned only in the child, because execvp
// passes on whatever this points to.
extern char** environ;

namespace {

// A command with no expectation lines must still print nothing, since empty out and err are
// compared too. An unset exit means the exit code is not checked, which differs from expecting 0.
struct Command {
  int line = 0;
  bool anyProgram = false;  // "$$": a program other than reg
  std::vector<std::string> args;
  std::string input;
  std::optional<int> exit;
  // Once a Holds list has an entry, the exact list of the same stream is no longer compared.
  std::vector<std::string> out, outHolds, err, errHolds;
};

// The commands run in order on one store, so a later one sees what the earlier ones changed.
struct Case {
  std::string title;
  int line = 0;
  std::string store = "fixture.reg";  // "store FILE|folder|none"
  std::string machine;                // "machine FILE": a machine's store beside it
  std::vector<Command> commands;
};

struct Paths {
  std::string reg, tests, dir;
};

// Splits at spaces outside quotes; add "a b" "" gives the three words add, a b and an empty one. A
// backslash not followed by a quote stays as it is, so key paths need no doubling.
std::vector<std::string> split(const std::string& text, int line) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, inWord = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Must come before the plain quote test, or the quote would open or close a quoted part
    // instead of joining the word.
    if (c == '\\' && i + 1 < text.size() && text[i + 1] == '"') {
      word.push_back('"');  // \" is a quote inside the word
      inWord = true;
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
      inWord = true;
    } else if (c == ' ' && !quoted) {
      // inWord, not the word's length, decides here: a run of spaces adds nothing, while "" still
      // counts as an empty word.
      if (inWord) {
        words.push_back(word);
      }
      word.clear();
      inWord = false;
    } else {
      word.push_back(c);
      inWord = true;
    }
  }
  if (quoted) {
    std::cerr << "cases.txt:" << line << ": unbalanced quote\n";
    std::exit(2);
  }
  if (inWord) {
    words.push_back(word);
  }
  return words;
}

std::vector<Case> parse(const std::string& file) {
  std::ifstream in(file);
  std::vector<Case> cases;
  std::string text;
  int line = 0;
  // Gives the latest command, to which every expectation or input line belongs. The reference is
  // used at once, as the next push_back may move the commands.
  auto command = [&]() -> Command& {
    if (cases.empty() || cases.back().commands.empty()) {
      std::cerr << "cases.txt:" << line << ": expectation before any command\n";
      std::exit(2);
    }
    return cases.back().commands.back();
  };
  // A bare ">" has length 1, so rest(2) yields an empty line where a plain substr(2) would throw.
  auto rest = [&](std::size_t from) { return text.size() > from ? text.substr(from) : ""; };
  while (std::getline(in, text)) {
    ++line;
    if (text.rfind("== ", 0) == 0) {
      cases.push_back(Case{text.substr(3), line, "fixture.reg", "", {}});
    } else if (text.rfind("store ", 0) == 0 && !cases.empty()) {
      cases.back().store = text.substr(6);
    } else if (text.rfind("machine ", 0) == 0 && !cases.empty()) {
      cases.back().machine = text.substr(8);
    } else if (text.rfind("$$ ", 0) == 0 || text == "$" || text.rfind("$ ", 0) == 0) {
      if (cases.empty()) {
        std::cerr << "cases.txt:" << line << ": command outside a case\n";
        // The empty list makes main end with 1.
        return {};
      }
      Command next;
      next.line = line;
      next.anyProgram = text.rfind("$$ ", 0) == 0;
      next.args = split(rest(next.anyProgram ? 3 : 2), line);
      cases.back().commands.push_back(next);
    } else if (text.rfind("< ", 0) == 0 || text == "<") {
      command().input += rest(2) + "\n";
    } else if (text.rfind("exit ", 0) == 0) {
      command().exit = std::atoi(text.c_str() + 5);
    } else if (text.rfind(">~ ", 0) == 0) {
      command().outHolds.push_back(rest(3));
    } else if (text.rfind("!~ ", 0) == 0) {
      command().errHolds.push_back(rest(3));
    } else if (text.rfind("> ", 0) == 0 || text == ">") {
      command().out.push_back(rest(2));
    } else if (text.rfind("! ", 0) == 0 || text == "!") {
      command().err.push_back(rest(2));
    } else if (!text.empty() && text[0] != '#') {
      // An unknown line ends the run, so a mistyped expectation cannot be silently dropped.
      std::cerr << "cases.txt:" << line << ": cannot read: " << text << "\n";
      std::exit(2);
    }
  }
  return cases;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text
// does not loop forever. The searched text must not be empty.
void replaceAll(std::string* text, const std::string& from, const std::string& to) {
  for (std::size_t at = text->find(from); at != std::string::npos;
       at = text->find(from, at + to.size())) {
    text->replace(at, from.size(), to);
  }
}

// {dir}, {tests}, {bin} (the folder of reg, where regedit is too), {bom} (a
// UTF-8 byte-order mark), {xHH} (one byte).
std::string expand(std::string text, const Paths& paths) {
  replaceAll(&text, "{dir}", paths.dir);
  replaceAll(&text, "{bin}", paths.reg.substr(0, paths.reg.rfind('/')));
  replaceAll(&text, "{tests}", paths.tests);
  replaceAll(&text, "{bom}", "\xEF\xBB\xBF");
  // In {x41} the closing brace is at offset 4 and the digits at 2 and 3, giving byte 65, "A".
  // Searching from at + 1 keeps a brace made by {x7B} from starting a new escape. Other text after
  // {x is left alone.
  for (std::size_t at = text.find("{x"); at != std::string::npos; at = text.find("{x", at + 1)) {
    if (at + 5 <= text.size() && text[at + 4] == '}') {
      text.replace(at, 5, 1, static_cast<char>(std::stoi(text.substr(at + 2, 2), nullptr, 16)));
    }
  }
  return text;
}

// A file that cannot be opened reads as empty text.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Lines of output, a carriage return shown as the two characters \r.
std::vector<std::string> lines(std::string text) {
  replaceAll(&text, "\r", "\\r");
  std::vector<std::string> result;
  std::istringstream in(text);
  std::string line;
  // getline drops the line ends, so output with and without a final newline compares equal.
  while (std::getline(in, line)) {
    result.push_back(line);
  }
  return result;
}

struct Result {
  int exit = -1;
  std::string out, err;
};

// Streams go through files in the case folder, so a command with much output cannot block on a
// full pipe, and they are read only after the child has ended.
Result run(const Command& command, const Paths& paths, const std::string& store, const std::string& machine) {
  std::vector<std::string> args;
  args.push_back(command.anyProgram ? expand(command.args.at(0), paths) : paths.reg);
  // For "$$" the first word is already in place as the program; for reg every word is an argument.
  for (std::size_t i = command.anyProgram ? 1 : 0; i < command.args.size(); ++i) {
    args.push_back(expand(command.args[i], paths));
  }
  std::vector<std::string> environment;
  for (char** each = environ; *each != nullptr; ++each) {
    const std::string entry = *each;
    // The two store variables are dropped as well, so values from the caller's environment cannot
    // compete with the case's own, or supply a machine store to a case without one.
    if (entry.rfind("LANG=", 0) != 0 && entry.rfind("LC_", 0) != 0 &&
        entry.rfind("LANGUAGE=", 0) != 0 && entry.rfind("VUREDEDOVUZUZIV_REGISTRY=", 0) != 0 &&
        entry.rfind("VUREDEDOVUZUZIV_MACHINE_REGISTRY=", 0) != 0) {
      environment.push_back(entry);
    }
  }
  environment.push_back("VUREDEDOVUZUZIV_REGISTRY=" + store);
  if (!machine.empty()) {
    environment.push_back("VUREDEDOVUZUZIV_MACHINE_REGISTRY=" + machine);
  }
  environment.push_back("FIXTURE_HOME=/fixture/home");
  const std::string in = paths.dir + "/.stdin", out = paths.dir + "/.stdout",
                    err = paths.dir + "/.stderr";
  // Written anew for each command; without "<" lines it is empty and the command meets end of file
  // at once.
  writeFile(in, expand(command.input, paths));
  const pid_t child = fork();
  if (child == 0) {
    // These pointers refer to the strings in args and environment, which must stay unchanged until
    // execvp.
    std::vector<char*> argv, envp;
    for (std::string& arg : args) argv.push_back(arg.data());
    for (std::string& entry : environment) envp.push_back(entry.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    // Opened before chdir, while a relative path still counts from the runner's folder. The
    // program is looked up after it, so a relative REG with a slash counts from the case folder.
    const int input = open(in.c_str(), O_RDONLY);
    const int output = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int error = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (input < 0 || output < 0 || error < 0 || chdir(paths.dir.c_str()) != 0) {
      // _exit skips flushing the output buffers copied by fork, which would print the parent's
      // pending text twice.
      _exit(127);
    }
    dup2(input, 0);
    dup2(output, 1);
    dup2(error, 2);
    // The alarm stays pending across execvp, and SIGALRM by default ends the program.
    alarm(60);  // a command waiting forever fails the case instead of the run
    environ = envp.data();
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  Result result;
  // Death by a signal is given as shells do it: signal 9 becomes 137.
  result.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = readFile(out);
  result.err = readFile(err);
  return result;
}

// Empty when the stream is as expected, else what differs.
std::string compareStream(const char* name, const std::string& actual,
                          const std::vector<std::string>& exact,
                          const std::vector<std::string>& holds, const Paths& paths) {
  const std::vector<std::string> got = lines(actual);
  std::vector<std::string> want;
  for (const std::string& line : exact) want.push_back(expand(line, paths));
  // Count and order of lines must match.
  if (holds.empty() && got != want) {
    return std::string(name) + " differs";
  }
  // Each wanted text may be in any line, in any order, and two may be found in the same one.
  for (const std::string& line : holds) {
    const std::string wanted = expand(line, paths);
    bool found = false;
    for (const std::string& each : got) {
      found = found || each.find(wanted) != std::string::npos;
    }
    if (!found) {
      return std::string(name) + " lacks: " + wanted;
    }
  }
  return "";
}

// With "none" nothing exists at the store path, and with "folder" a directory stands there.
// Otherwise the fixture is copied, so commands change the copy.
void prepareStore(const Case& c, const Paths& paths, const std::string& store) {
  if (c.store == "none") {
    return;
  }
  if (c.store == "folder") {
    mkdir(store.c_str(), 0700);
    return;
  }
  writeFile(store, readFile(paths.tests + "/" + c.store));
}

// paths is a copy, so {dir} means this case's folder here while main's value stays the same.
bool runCase(const Case& c, Paths paths, int number) {
  paths.dir += "/case" + std::to_string(number);
  // Clears what an earlier run left; the folder is not removed afterwards and can be inspected.
  std::system(("rm -rf '" + paths.dir + "'").c_str());
  mkdir(paths.dir.c_str(), 0700);
  const std::string store = paths.dir + "/registry.reg";
  prepareStore(c, paths, store);
  const std::string machine = c.machine.empty() ? std::string() : paths.dir + "/machine.reg";
  if (!machine.empty()) {
    writeFile(machine, readFile(paths.tests + "/" + c.machine));
  }
  bool passed = true;
  for (const Command& command : c.commands) {
    const Result result = run(command, paths, store, machine);
    std::string problem;
    if (command.exit && *command.exit != result.exit) {
      problem = "exit code " + std::to_string(result.exit) + ", expected " +
                std::to_string(*command.exit);
    }
    // Only the first mismatch is named, in the order exit code, stdout, stderr; the report below
    // prints both streams in full.
    if (problem.empty()) {
      problem = compareStream("stdout", result.out, command.out, command.outHolds, paths);
    }
    if (problem.empty()) {
      problem = compareStream("stderr", result.err, command.err, command.errHolds, paths);
    }
    if (!problem.empty()) {
      std::ostringstream shown;
      for (const std::string& arg : command.args) shown << ' ' << expand(arg, paths);
      std::cout << "FAIL cases.txt:" << command.line << " (" << c.title << ")\n  $"
                << shown.str() << "\n  " << problem << "\n  exit " << result.exit
                << "\n  --- stdout\n" << result.out << "  --- stderr\n" << result.err << "\n";
      passed = false;
      // Later commands build on the store this one should have left, so their results would mean
      // little.
      break;
    }
  }
  std::cout << (passed ? "ok   " : "FAIL ") << c.title << " [cases.txt:" << c.line << "]\n";
  return passed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: run_cases REG CASES TESTS_FOLDER WORK_FOLDER [TITLE_PART]\n";
    return 2;
  }
  const Paths paths{argv[1], argv[3], argv[4]};
  mkdir(paths.dir.c_str(), 0700);
  const std::vector<Case> cases = parse(argv[2]);
  int failed = 0, number = 0;
  for (const Case& c : cases) {
    // Counted before the title filter, so a case uses the same folder number in a filtered run.
    ++number;
    if (argc > 5 && c.title.find(argv[5]) == std::string::npos) {
      continue;
    }
    failed += runCase(c, paths, number) ? 0 : 1;
  }
  std::cout << cases.size() << " cases, " << failed << " failed\n";
  // Having no cases is a failure too, so an unreadable CASES file does not pass.
  return cases.empty() || failed != 0 ? 1 : 0;
}
