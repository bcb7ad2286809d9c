#pragma once
// Validators for every text that arrives from outside. Each returns the
// typed value or the fixed message of the first check that failed.

#include <string_view>

#include "model/types.hpp"
#include "model/validated.hpp"

namespace torvaline {

Validated<Color> validateColor(std::string_view text);
Validated<LineText> validateLineText(std::string_view text);
Validated<DomainName> validateSubgraphName(std::string_view text);

}  // namespace torvaline
