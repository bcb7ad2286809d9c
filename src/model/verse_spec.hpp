#pragma once
// Line ids and verse specifications in their decimal text form.

#include <string>
#include <string_view>
#include <vector>

#include "model/types.hpp"
#include "model/validated.hpp"

namespace torvaline {

Validated<LineIden> parseLineIden(std::string_view text);
Validated<VerseSpec> parseVerseSpec(std::string_view text);
std::string lineIdenUrlPiece(LineIden iden);
std::string verseSpecUrlPiece(const VerseSpec& spec);

// ("-", t1, "-", t2, ...); an empty list gives an empty list.
std::vector<std::string> interleaveDash(const std::vector<std::string>& texts);

}  // namespace torvaline
