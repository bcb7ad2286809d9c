#pragma once
// Private subgraph names: eight words of the 64-word vocabulary joined by
// "-", proposed only when no subgraph bears them yet.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "generators/random.hpp"
#include "model/domain_name_part.hpp"
#include "model/types.hpp"

namespace torvaline {

// The word draw's bound: the number of words minus one.
inline constexpr std::uint64_t namePartBound =
    static_cast<std::uint64_t>(fromEnum(lastDomainNamePart) - fromEnum(firstDomainNamePart));

inline constexpr int nameWordCount = 8;
inline constexpr int subgraphNameTries = 16;

// The word as a piece of a subgraph name.
std::string wordText(DomainNamePart word);
// One uniform word; exactly one step of the generator.
DomainNamePart randomNamePart(RequestGenerator& generator);
// The words' texts joined by "-"; nothing for no word.
std::string joinNameWords(const std::vector<DomainNamePart>& words);

// Tells whether a subgraph of that name exists. The caller looks it up on
// its own connection (lookupDomain); its errors pass through unchanged.
using DomainNameTaken = std::function<bool(const DomainName&)>;

// Up to `tries` names, each drawn from its own split of `shared`, until one
// is free; AppException DomainNameCreationFailure when every one is taken.
DomainName generateSubgraphName(SharedGenerator& shared, const DomainNameTaken& isTaken, int tries);
// generateSubgraphName on the process-wide generator with 16 tries.
DomainName newSubgraphName(const DomainNameTaken& isTaken);

}  // namespace torvaline
