// Value data as reg shows it (query, compare) and as reg add takes it (/t, /d,
// /s). reg export writes through the store's own .reg writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tools/reg/access.h"

namespace vdz::reg {

// REG_SZ, REG_DWORD, ...; REG_0x... for a type without a name.
std::string typeName(std::uint32_t type);
std::optional<std::uint32_t> typeByName(const std::string& name);

// The data column of reg query, in standard UTF-8: text as stored (never
// expanded), REG_MULTI_SZ joined by separator, numbers as 0x hex, the rest as
// hex pairs.
std::string displayData(const Value& value, const std::string& separator = "\\0");
void appendDisplayData(std::string* out, const ValueView& value, const std::string& separator);

// "    NAME    TYPE    DATA", the name as stored, "(Default)" for the empty name;
// with typeNumbers (/z) the type's number follows its name: "REG_SZ (1)".
std::string valueLine(const Value& value, const std::string& separator = "\\0",
                      bool typeNumbers = false);
// The same line appended to out, with its line break.
void appendValueLine(std::string* out, const ValueView& value, const std::string& separator, bool typeNumbers);
// The same written at `at`, where valueLineRoom bytes are free; its end.
std::size_t valueLineRoom(const ValueView& value, const std::string& separator);
char* putValueLine(char* at, const ValueView& value, const std::string& separator, bool typeNumbers);

// A value's view of its own name and bytes.
ValueView viewOf(const Value& value);

// The bytes reg add stores for /d text (standard UTF-8) of a type; for
// REG_MULTI_SZ separator splits it. Throws Failure on data the type cannot take.
std::string parseData(std::uint32_t type, const std::string& text, const std::string& separator);

}  // namespace vdz::reg
