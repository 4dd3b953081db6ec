// The /? texts of reg and its verbs.
#pragma once

namespace vdz::reg {

// A string literal that the compiler joins to its neighbours, so it must stay a literal and end in
// a newline for the next option to start its own line. The text column begins at 13, and lines
// added after it in the help texts keep to that.
#define VDZ_REG_KEY_HELP \
  "  KeyName    ROOT\\SubKey, ROOT one of HKLM, HKCU, HKCR, HKU, HKCC or its long\n" \
  "             name (HKEY_LOCAL_MACHINE, ...), in any case.\n"
// Closes the option list of the verbs that work on a key. It is a macro because a constexpr array
// could not be joined to the literals around it.
#define VDZ_REG_VIEW_HELP \
  "  /reg:32, /reg:64  Accepted; the portable registry has a single view.\n"

// Printed when the first argument is a help switch, whatever follows it. The operation list has to
// agree with the verb table in main.cpp, which does the actual lookup.
inline constexpr char kRegHelp[] =
    "REG Operation [Parameter List]\n"
    "\n"
    "  Operation  [ QUERY | ADD | DELETE | COPY | COMPARE | EXPORT | IMPORT | CHECK ]\n"
    "\n"
    "Return code: 0 on success, 1 on failure (COMPARE: 0 identical, 2 different).\n"
    "\n"
    "For help on an operation type: REG Operation /?\n"
    "\n"
    "Examples:\n"
    "  REG QUERY /?\n"
    "  REG ADD /?\n";

// A /v without a name is a different switch from /v with one: searchFlags in query.cpp tells them
// apart, and only when /f is present. The default separator is written "\\0" so that a backslash
// and a zero are printed; a real NUL would end the text there.
inline constexpr char kQueryHelp[] =
    "REG QUERY KeyName [/v [ValueName] | /ve] [/s] [/f Data [/k] [/v] [/d] [/c] [/e]]\n"
    "          [/t Type] [/z] [/se Separator] [/reg:32 | /reg:64]\n"
    "\n" VDZ_REG_KEY_HELP
    "  /v         The value named ValueName (names compare in any case).\n"
    "  /ve        The default value (no name).\n"
    "  /s         The key and all its subkeys, with their values.\n"
    "  /f Data    Searches for Data (\"*\" for everything) in subkey names, value\n"
    "             names and data; /k, /v (without a name) and /d limit the search\n"
    "             to key names, value names and data.\n"
    "  /c         The search is case sensitive.\n"
    "  /e         The search matches whole texts only.\n"
    "  /t Type    Only values of these types (REG_SZ,REG_DWORD,... comma separated).\n"
    "  /z         Shows each type's number after its name.\n"
    "  /se Sep    The separator shown between the strings of a REG_MULTI_SZ\n"
    "             (one character; \\0 by default).\n" VDZ_REG_VIEW_HELP
    "\n"
    "Text is shown as stored: REG_EXPAND_SZ unexpanded, names as the registry\n"
    "holds them.\n"
    "\n"
    "Examples:\n"
    "  REG QUERY HKCU\\Software\\Example /v Greeting\n"
    "  REG QUERY HKCU\\Software\\Example /s\n"
    "  REG QUERY HKCU\\Software /f hello /s /d\n";

// The types listed are those typeByName accepts, which also takes REG_DWORD_LITTLE_ENDIAN as
// another name of REG_DWORD. In the last example a\0b is typed as four characters, and parseMulti
// splits it at the two-character separator into "a" and "b".
inline constexpr char kAddHelp[] =
    "REG ADD KeyName [/v ValueName | /ve] [/t Type] [/s Separator] [/d Data] [/f]\n"
    "        [/reg:32 | /reg:64]\n"
    "\n" VDZ_REG_KEY_HELP
    "             The key and any missing parents are created.\n"
    "  /v         The value to add.\n"
    "  /ve        The default value (no name).\n"
    "  /t Type    REG_SZ (the default), REG_EXPAND_SZ, REG_MULTI_SZ, REG_BINARY,\n"
    "             REG_DWORD, REG_DWORD_BIG_ENDIAN, REG_QWORD or REG_NONE.\n"
    "  /s Sep     The character separating REG_MULTI_SZ strings in Data\n"
    "             (\\0 by default).\n"
    "  /d Data    The data: text; for numbers decimal or 0x hex; for REG_BINARY\n"
    "             hex digits (00ff10).\n"
    "  /f         Replaces an existing value without asking.\n" VDZ_REG_VIEW_HELP
    "\n"
    "Examples:\n"
    "  REG ADD HKCU\\Software\\Example /f\n"
    "  REG ADD HKCU\\Software\\Example /v Count /t REG_DWORD /d 42\n"
    "  REG ADD HKCU\\Software\\Example /v Paths /t REG_MULTI_SZ /d a\\0b\n";

// The three value switches exclude each other, and leaving all of them out is the widest form,
// since the key itself then goes. Keep that sentence next to the switches it refers to.
inline constexpr char kDeleteHelp[] =
    "REG DELETE KeyName [/v ValueName | /ve | /va] [/f] [/reg:32 | /reg:64]\n"
    "\n" VDZ_REG_KEY_HELP
    "  /v         Deletes the value ValueName.\n"
    "  /ve        Deletes the default value.\n"
    "  /va        Deletes every value of the key.\n"
    "             Without any of these, the key is deleted with all it holds.\n"
    "  /f         Deletes without asking. Without it the question is read from\n"
    "             standard input; no answer deletes nothing.\n" VDZ_REG_VIEW_HELP
    "\n"
    "Examples:\n"
    "  REG DELETE HKCU\\Software\\Example /v Count /f\n"
    "  REG DELETE HKCU\\Software\\Example /f\n";

// The shared key paragraph speaks of KeyName and stands for both KeyName1 and KeyName2; the line
// after it adds what holds for the second only.
inline constexpr char kCopyHelp[] =
    "REG COPY KeyName1 KeyName2 [/s] [/f] [/reg:32 | /reg:64]\n"
    "\n" VDZ_REG_KEY_HELP
    "             KeyName2 is created when it does not exist.\n"
    "  /s         Copies the subkeys too, with all they hold.\n"
    "  /f         Replaces existing values without asking.\n" VDZ_REG_VIEW_HELP
    "\n"
    "Example:\n"
    "  REG COPY HKCU\\Software\\Example HKCU\\Software\\Saved /s /f\n";

// The codes listed last matter to scripts: main returns the verb's own result unchanged, so 2
// reaches the caller, while a Failure turns into 1.
inline constexpr char kCompareHelp[] =
    "REG COMPARE KeyName1 KeyName2 [/v ValueName | /ve] [/s] [/oa | /od | /os | /on]\n"
    "            [/reg:32 | /reg:64]\n"
    "\n" VDZ_REG_KEY_HELP
    "  /v         Compares the value ValueName only; /ve the default value.\n"
    "  /s         Compares the subkeys too.\n"
    "  /oa        Shows differences and matches.\n"
    "  /od        Shows differences only (the default).\n"
    "  /os        Shows matches only.\n"
    "  /on        Shows neither.\n" VDZ_REG_VIEW_HELP
    "\n"
    "Lines: \"<\" only in or as in KeyName1, \">\" KeyName2, \"=\" the same in both.\n"
    "Return code: 0 identical, 2 different, 1 failure.\n";

// The version line is wrapped here only to fit the column; the quoted header is a single line of
// text.
inline constexpr char kExportHelp[] =
    "REG EXPORT KeyName FileName [/y] [/reg:32 | /reg:64]\n"
    "\n" VDZ_REG_KEY_HELP
    "  FileName   The file written: UTF-16LE, \"Windows Registry Editor Version\n"
    "             5.00\", CRLF line ends, as regedit and reg import read it.\n"
    "  /y         Replaces an existing file without asking.\n" VDZ_REG_VIEW_HELP
    "\n"
    "Example:\n"
    "  REG EXPORT HKCU\\Software\\Example saved.reg\n";

// Leaves out the shared key paragraph, because the keys come from the script and not from the
// command line.
inline constexpr char kImportHelp[] =
    "REG IMPORT FileName [/reg:32 | /reg:64]\n"
    "\n"
    "  FileName   A registry script (REGEDIT4, or version 5 in UTF-8 or UTF-16LE),\n"
    "             merged into the registry as one write; nothing is written when\n"
    "             it does not parse.\n"
    "\n"
    "Example:\n"
    "  REG IMPORT saved.reg\n";

// Also where the damaged-store warning in main.cpp sends the user, which is why the form without a
// FileName has to be explained.
inline constexpr char kCheckHelp[] =
    "REG CHECK [FileName]\n"
    "\n"
    "  FileName   A .reg file to check; by default the portable registry's own\n"
    "             file. Prints the first error with its line and column, or why\n"
    "             the file cannot be read.\n"
    "\n"
    "Example:\n"
    "  REG CHECK saved.reg\n";

#undef VDZ_REG_KEY_HELP
#undef VDZ_REG_VIEW_HELP

}  // namespace vdz::reg
