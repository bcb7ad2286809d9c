#pragma once
// Validators for every text that arrives from outside. Each returns the
// typed value or the fixed message of the first check that failed.
// Lengths count code points. A byte sequence that is not well-formed UTF-8
// counts as one character that is in no class (not printable, not a hex
// digit, not ASCII), so ill-formed text is refused and never stored.

#include <string_view>

#include "model/types.hpp"
#include "model/validated.hpp"

namespace torvaline {

// Drops the first character, whatever it is (the "#" of a colour input),
// then checks the rest with checkHexColor.
Validated<Color> validateColor(std::string_view text);
// Exactly six hexadecimal digits, kept in the case they came in.
Validated<Color> checkHexColor(std::string_view text);
Validated<LineText> validateLineText(std::string_view text);
Validated<DomainName> validateSubgraphName(std::string_view text);

}  // namespace torvaline
