// reg query: one value, a key's values and subkeys, a subtree (/s), or a
// search (/f) over names and data.
#include <cstring>
#include <optional>
#include <sstream>

#include "tools/reg/access.h"
#include "tools/reg/format.h"
#include "tools/reg/output.h"
#include "tools/reg/verbs.h"

namespace vdz::reg {

namespace {

struct Options {
  std::optional<std::string> valueName;  // /v NAME, or "" for /ve (registry text)
  bool recursive = false;                // /s
  std::optional<std::string> pattern;    // /f
  std::string wanted;                    // the pattern as compared: lowercase unless /c
  bool inKeys = true, inValues = true, inData = true;  // /k /v /d (none: all three)
  bool caseSensitive = false;            // /c
  bool exact = false;                    // /e
  std::vector<std::uint32_t> types;      // /t
  std::string separator = "\\0";         // /se
  bool typeNumbers = false;              // /z
};

void lowerAsciiInPlace(std::string* text) {
  for (char& c : *text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
}

std::string lowerAscii(std::string text) {
  lowerAsciiInPlace(&text);
  return text;
}

// The buffers a search reuses from value to value: the text looked at, and
// its lowercase copy.
struct Scratch {
  std::string text;
  std::string folded;
};

// Whether text (standard UTF-8) holds the pattern, or is it with /e.
bool matches(const Options& options, std::string_view text, Scratch* scratch) {
  std::string_view subject = text;
  if (!options.caseSensitive) {
    scratch->folded.assign(text);
    lowerAsciiInPlace(&scratch->folded);
    subject = scratch->folded;
  }
  return options.exact ? subject == options.wanted : subject.find(options.wanted) != std::string_view::npos;
}

bool typeWanted(const Options& options, std::uint32_t type) {
  if (options.types.empty()) {
    return true;
  }
  for (std::uint32_t wanted : options.types) {
    if (wanted == type) {
      return true;
    }
  }
  return false;
}

bool nameMatches(const Options& options, const ValueView& value, Scratch* scratch) {
  if (value.name.empty()) {
    return matches(options, "(Default)", scratch);
  }
  scratch->text.clear();
  appendFromRegistry(&scratch->text, value.name);
  return matches(options, scratch->text, scratch);
}

bool dataMatches(const Options& options, const ValueView& value, Scratch* scratch) {
  scratch->text.clear();
  appendDisplayData(&scratch->text, value, options.separator);
  return matches(options, scratch->text, scratch);
}

bool valueWanted(const Options& options, const ValueView& value, Scratch* scratch) {
  if (!typeWanted(options, value.type)) {
    return false;
  }
  if (options.valueName) {
    if (!sameName(value.name, *options.valueName)) {
      return false;
    }
  }
  if (!options.pattern) {
    return true;
  }
  return (options.inValues && nameMatches(options, value, scratch)) ||
         (options.inData && dataMatches(options, value, scratch));
}

// A /v with /s counts as a search too. Searches end with a count line, and finding nothing is then
// no failure.
bool searching(const Options& options) {
  return options.pattern.has_value() || (options.recursive && options.valueName.has_value());
}

// A line and its line break.
void print(StdoutBuffer* out, std::string_view line) {
  char* at = out->room(line.size() + 1);
  std::memcpy(at, line.data(), line.size());
  at[line.size()] = '\n';
  out->advance(at + line.size() + 1);
}

// A key's path as it stands over its values: a blank line, then the path.
void printKey(StdoutBuffer* out, std::string_view path) {
  print(out, "");
  print(out, path);
}

// What a walk reuses from key to key: the values' buffers and the output.
struct Walk {
  const Options& options;
  StdoutBuffer& out;
  ValueReader values;
  Scratch scratch;
};

// The lines of the key's values the options show, into the output; their count.
std::size_t wantedValues(Walk* walk, registry::Key key) {
  std::size_t shown = 0;
  const Options& options = walk->options;
  walk->values.forEach(key, [walk, &options, &shown](const ValueView& value) {
    if (valueWanted(options, value, &walk->scratch)) {
      StdoutBuffer& out = walk->out;
      out.advance(putValueLine(out.room(valueLineRoom(value, options.separator)), value, options.separator,
                               options.typeNumbers));
      ++shown;
    }
  });
  return shown;
}

// Without /s: a blank line, then the subkeys' paths (a search: those it hits),
// each as the enumeration gives it; *path as it was at the end.
std::size_t printSubkeys(Walk* w, registry::Key key, std::string* path) {
  const Options& options = w->options;
  StdoutBuffer& out = w->out;
  std::size_t found = 0;
  if (!options.pattern) {
    print(&out, "");
  }
  path->push_back('\\');
  const std::size_t length = path->size();
  forEachSubkeyName(key, [&](std::string_view name) {
    path->resize(length);
    appendFromRegistry(path, name);
    if (!options.pattern) {
      print(&out, *path);
    } else if (options.inKeys && matches(options, std::string_view(*path).substr(length), &w->scratch)) {
      printKey(&out, *path);
      ++found;
    }
    out.keep();
  });
  path->resize(length - 1);
  return found;
}

// A key's subkey names in one buffer, each ended by a NUL as openKey takes it:
// a key of a million subkeys costs its names' bytes, not a million strings.
class SubkeyNames {
 public:
  explicit SubkeyNames(registry::Key key) {
    forEachSubkeyName(key, [this](std::string_view name) {
      starts_.push_back(text_.size());
      text_.append(name);
      text_.push_back('\0');
    });
  }
  std::size_t size() const { return starts_.size(); }
  // NUL-ended: data() can be passed as a C string.
  std::string_view operator[](std::size_t i) const {
    const std::size_t end = i + 1 < starts_.size() ? starts_[i + 1] - 1 : text_.size() - 1;
    return std::string_view(text_.data() + starts_[i], end - starts_[i]);
  }

 private:
  std::string text_;
  std::vector<std::size_t> starts_;
};

// One key and, with /s, its subtree; returns the matches printed. The key's
// path is written ahead of its values and taken back when it shows none;
// *path is its children's paths in turn, and as it was at the end.
std::size_t walk(Walk* w, registry::Key key, std::string* path, bool top) {
  const Options& options = w->options;
  StdoutBuffer& out = w->out;
  const std::size_t before = out.size();
  printKey(&out, *path);
  const std::size_t shown = wantedValues(w, key);
  const bool listAll = !options.valueName && !options.pattern;
  if (top && !searching(options) && options.valueName && options.valueName->empty() && shown == 0) {
    // The default value, asked for and not set, shows as reg shows it.
    print(&out, "    (Default)    REG_SZ    (value not set)");
    print(&out, "");
    out.keep();
    return 1;
  }
  // /s lists every key below the top; the top's own line stands over its values only.
  if (shown == 0 && !(options.recursive && listAll && !top)) {
    out.cut(before);
  }
  out.keep();
  std::size_t found = shown;
  if (options.valueName && !options.recursive) {
    if (shown != 0) {
      print(&out, "");
    }
    return found;
  }
  if (!options.recursive) {
    return found + printSubkeys(w, key, path);
  }
  // Read whole before the walk goes down: the enumeration is not interleaved with the children's.
  const SubkeyNames names(key);
  path->push_back('\\');
  const std::size_t length = path->size();
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string_view name = names[i];
    path->resize(length);
    appendFromRegistry(path, name);
    const std::string_view shownName = std::string_view(*path).substr(length);
    if (options.pattern && options.inKeys && matches(options, shownName, &w->scratch)) {
      printKey(&out, *path);
      out.keep();
      ++found;
    }
    ScopedKey child;
    check(registry::openKey(key, name.data(), registry::kKeyRead, child.out()));
    found += walk(w, child.get(), path, false);
  }
  path->resize(length - 1);
  if (top && listAll) {
    print(&out, "");
  }
  return found;
}

Options parseOptions(const Arguments& parsed) {
  Options options;
  if (parsed.has("v") && parsed.has("ve")) {
    throw syntax();
  }
  if (parsed.has("v")) {
    options.valueName = toRegistry(parsed.value("v"), "value name");
  } else if (parsed.has("ve")) {
    options.valueName = std::string();
  }
  options.recursive = parsed.has("s");
  options.typeNumbers = parsed.has("z");
  const bool searchSwitches = parsed.has("k") || parsed.has("vn") || parsed.has("d") ||
                              parsed.has("c") || parsed.has("e");
  if (parsed.has("f")) {
    if (options.valueName) {
      throw syntax();
    }
    options.pattern = parsed.value("f").empty() ? std::string("*") : parsed.value("f");
    if (*options.pattern == "*") {
      options.pattern = std::string();
    }
    if (parsed.has("k") || parsed.has("vn") || parsed.has("d")) {
      options.inKeys = parsed.has("k");
      options.inValues = parsed.has("vn");
      options.inData = parsed.has("d");
    }
    options.caseSensitive = parsed.has("c");
    options.exact = parsed.has("e");
    options.wanted = options.caseSensitive ? *options.pattern : lowerAscii(*options.pattern);
  } else if (searchSwitches) {
    throw syntax();
  }
  if (parsed.has("t")) {
    std::stringstream list(parsed.value("t"));
    std::string item;
    while (std::getline(list, item, ',')) {
      const std::optional<std::uint32_t> type = typeByName(item);
      if (!type) {
        throw syntax("Invalid syntax. Specify a valid type for '/t': " + item + ".");
      }
      options.types.push_back(*type);
    }
  }
  if (parsed.has("se")) {
    if (parsed.value("se").size() != 1) {
      throw syntax();
    }
    options.separator = parsed.value("se");
  }
  return options;
}

}  // namespace

// With /f, a /v followed by no name limits the search to value names, as /k
// does to key names: it is read as the flag "vn".
Args searchFlags(Args args) {
  auto isSwitch = [](const std::string& arg, const char* name) {
    return arg.size() > 1 && (arg[0] == '/' || arg[0] == '-') && lowerAscii(arg.substr(1)) == name;
  };
  // A pass of its own, since /f may stand after the /v it affects.
  bool search = false;
  for (const std::string& arg : args) {
    search = search || isSwitch(arg, "f");
  }
  for (std::size_t i = 0; search && i < args.size(); ++i) {
    // "/f x /v /s" has a switch after /v, so it becomes /vn; in "/f x /v Name" the /v keeps its
    // name.
    const bool nameFollows = i + 1 < args.size() && args[i + 1].size() > 0 &&
                             args[i + 1][0] != '/' && args[i + 1][0] != '-';
    if (isSwitch(args[i], "v") && !nameFollows) {
      args[i] = "/vn";
    }
  }
  return args;
}

int query(const Args& args) {
  const Arguments parsed(searchFlags(args), {"v", "f", "t", "se"},
                         {"ve", "vn", "s", "k", "d", "c", "e", "z"});
  if (parsed.positional().size() != 1) {
    throw syntax();
  }
  const KeyName name = parseKeyName(parsed.positional()[0]);
  const Options options = parseOptions(parsed);
  ScopedKey key;
  openKey(name, registry::kKeyRead, &key);
  StdoutBuffer out;
  try {
    Walk w{options, out, {}, {}};
    std::string path = name.display();
    const std::size_t found = walk(&w, key.get(), &path, true);
    if (searching(options)) {
      print(&out, "");
      print(&out, "End of search: " + std::to_string(found) + " match(es) found.");
    }
    out.keep();
    out.flush();
    if (options.valueName && !searching(options) && found == 0) {
      throw Failure{kNotFound};
    }
  } catch (const Failure&) {
    out.flushBeforeError();
    throw;
  }
  return 0;
}

}  // namespace vdz::reg
