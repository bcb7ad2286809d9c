#pragma once
// Seed graphs: seven consecutive built-in seed lines, each with an acceptable
// colour, joined by a random tree and up to seven extra edges. A new or reset
// subgraph starts from one.

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

#include "generators/random.hpp"
#include "model/types.hpp"

namespace torvaline {

inline constexpr std::size_t seedLineCount = 29;
inline constexpr std::size_t seedGraphSize = 7;
inline constexpr int seedExtraEdges = 7;

// Pairwise distinct lines of 26 to 92 printable characters, in fixed order.
extern const std::array<std::string_view, seedLineCount> seedLines;

// Lines at positions start .. start + 6 (mod 29), in reverse, as a tree, plus
// the extra edges; the edge list is free of loops and duplicates and sorted.
GraphSpec newSeedGraph(RequestGenerator& generator);
// The tree over the chosen lines: the lines in reverse order with their
// colours, and the tree edges in the order made.
GraphSpec growSeedGraph(RequestGenerator& generator, const std::vector<LineText>& chosen);

// The same seed graph, drawn from a caller's source: every generator step
// is one drawWord64, every direction bit the low bit of one drawWord8.
GraphSpec seedGraphWithGen(RandomSource& source);
GraphSpec buildSeedGraph(RandomSource& source, const std::vector<LineText>& chosen);

}  // namespace torvaline
