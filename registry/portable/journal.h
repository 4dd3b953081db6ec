// The journal: how a store writer frames the lines it appends, and how a
// reader tells a whole block from a torn one. A write appends one block,
//     \n;@append\n<lines>;@commit\n
// in the file's form. A block whose ";@commit" is missing before the next
// ";@append" or the end of the file was torn by a killed writer: readers skip
// it, and the next writer cuts it off or appends after it (Store::appendBlock).
// To anyone else the markers are comment lines: the file stays a .reg file.
#pragma once

#include <string>
#include <string_view>

#include "registry/portable/reg_format.h"

namespace vdz::registry::portable::journal {

inline constexpr std::string_view kAppendMarker = ";@append";
inline constexpr std::string_view kCommitMarker = ";@commit";

// lines (UTF-8, LF, each ended) framed as one block, still to be put in the
// file's form (encodeForm).
std::string frame(std::string_view lines);

// The same block written piece by piece (a streamed import): what goes
// before its lines and what closes it.
std::string blockStart();
std::string blockEnd();

// The store file's text as the parser reads it: a person's lines, each
// committed block's lines, a torn block skipped; reading stops at a block
// whose end is not in the text yet (committedEnd: where a torn block starts).
const Framing* framing();

}  // namespace vdz::registry::portable::journal
