// reg compare: two keys' values (one value with /v or /ve) and subkeys, their
// subtrees with /s. Exit code 0 when identical, 2 when different, 1 on failure.
#include <cstdio>
#include <optional>

#include "tools/reg/access.h"
#include "tools/reg/format.h"
#include "tools/reg/verbs.h"

namespace vdz::reg {

namespace {

// With /on both are false: only the result line is printed, while the exit code still tells the
// outcome.
struct Output {
  bool differences = true;  // /od (the default), /oa
  bool matches = false;     // /os, /oa
};

// Carried by pointer through the whole walk. The options are set before it starts; different only
// ever goes from false to true. An absent valueName means all values, an empty one the default
// value.
struct Comparison {
  Output output;
  std::optional<std::string> valueName;
  bool recursive = false;
  bool different = false;
};

void line(const char* mark, const char* what, const std::string& text) {
  std::printf("%s %s: %s\n", mark, what, text.c_str());
}

std::string valueText(const std::string& path, const Value& value) {
  const std::string name = value.name.empty() ? "(Default)" : fromRegistry(value.name);
  return path + "  " + name + "  " + typeName(value.type) + "  " + displayData(value);
}

// The result points into values, so it holds only while that vector lives unchanged; null when no
// name matches.
const Value* findValue(const std::vector<Value>& values, const std::string& name) {
  for (const Value& value : values) {
    if (sameName(value.name, name)) {
      return &value;
    }
  }
  return nullptr;
}

const KeyTree* findChild(const KeyTree& tree, const std::string& name) {
  for (const KeyTree& child : tree.children) {
    if (sameName(child.name, name)) {
      return &child;
    }
  }
  return nullptr;
}

bool wanted(const Comparison& c, const Value& value) {
  return !c.valueName || sameName(value.name, *c.valueName);
}

void differ(Comparison* c, const char* mark, const char* what, const std::string& text) {
  // Set before the output test, so /os and /on hide the line but still give exit code 2.
  c->different = true;
  if (c->output.differences) {
    line(mark, what, text);
  }
}

// The first pass reports what a has alone, what changed and, if asked, what matches; the second
// adds only what b has alone, so a changed value is not reported twice. With a {X=1, Y=2} and b
// {X=1, Y=3, Z=4} the lines are < Y 2, > Y 3, > Z 4.
void compareValues(Comparison* c, const KeyTree& a, const std::string& pathA, const KeyTree& b,
                   const std::string& pathB) {
  for (const Value& value : a.values) {
    if (!wanted(*c, value)) {
      continue;
    }
    const Value* other = findValue(b.values, value.name);
    if (other == nullptr) {
      // Equal bytes under a different type still count as a difference.
      differ(c, "<", "Value", valueText(pathA, value));
    } else if (other->type != value.type || other->data != value.data) {
      differ(c, "<", "Value", valueText(pathA, value));
      differ(c, ">", "Value", valueText(pathB, *other));
    } else if (c->output.matches) {
      line("=", "Value", valueText(pathA, value));
    }
  }
  for (const Value& value : b.values) {
    if (wanted(*c, value) && findValue(a.values, value.name) == nullptr) {
      differ(c, ">", "Value", valueText(pathB, value));
    }
  }
}

// Pairs children by name and recurses into the pairs. A subkey on one side only gets a single
// line, without its contents. The names of the two top keys are not compared, as they may well
// differ.
void compareTrees(Comparison* c, const KeyTree& a, const std::string& pathA, const KeyTree& b,
                  const std::string& pathB) {
  compareValues(c, a, pathA, b, pathB);
  if (!c->recursive) {
    return;
  }
  for (const KeyTree& child : a.children) {
    const std::string childA = pathA + "\\" + fromRegistry(child.name);
    const KeyTree* other = findChild(b, child.name);
    if (other == nullptr) {
      if (!c->valueName) {
        differ(c, "<", "Key", childA);
      }
      continue;
    }
    // Uses the second side's own spelling, which may differ in case from the first's.
    const std::string childB = pathB + "\\" + fromRegistry(other->name);
    if (!c->valueName && c->output.matches) {
      // Says only that both sides have the key; differences inside it may follow.
      line("=", "Key", childA);
    }
    compareTrees(c, child, childA, *other, childB);
  }
  for (const KeyTree& child : b.children) {
    if (!c->valueName && findChild(a, child.name) == nullptr) {
      differ(c, ">", "Key", pathB + "\\" + fromRegistry(child.name));
    }
  }
}

// Arguments already refuses a repeated switch, so a count above one means two different options
// were given.
Output outputOf(const Arguments& parsed) {
  int given = 0;
  Output output;
  for (const char* option : {"oa", "od", "os", "on"}) {
    if (parsed.has(option)) {
      ++given;
      const std::string name = option;
      output.differences = name == "oa" || name == "od";
      output.matches = name == "oa" || name == "os";
    }
  }
  if (given > 1) {
    throw syntax();
  }
  return output;
}

// The key closes on return; the tree owns its strings and children, so it outlives the handle.
KeyTree read(const KeyName& name, bool recursive) {
  ScopedKey key;
  openKey(name, registry::kKeyRead, &key);
  return readTree(key.get(), registryPath(name), recursive);
}

}  // namespace

int compare(const Args& args) {
  const Arguments parsed(args, {"v"}, {"ve", "s", "oa", "od", "os", "on"});
  if (parsed.positional().size() != 2 || (parsed.has("v") && parsed.has("ve"))) {
    throw syntax();
  }
  const KeyName first = parseKeyName(parsed.positional()[0]);
  const KeyName second = parseKeyName(parsed.positional()[1]);
  Comparison c;
  c.output = outputOf(parsed);
  c.recursive = parsed.has("s");
  if (parsed.has("v")) {
    c.valueName = toRegistry(parsed.value("v"), "value name");
  } else if (parsed.has("ve")) {
    // The default value is stored under the empty name, so this filters to it rather than
    // switching the filter off.
    c.valueName = std::string();
  }
  // Both trees are read before anything is printed, so a key that cannot be opened fails without
  // partial output.
  const KeyTree a = read(first, c.recursive);
  const KeyTree b = read(second, c.recursive);
  compareTrees(&c, a, first.display(), b, second.display());
  std::printf("\nResult Compared: %s\n%s\n", c.different ? "Different" : "Identical", kDone);
  return c.different ? 2 : 0;
}

}  // namespace vdz::reg
