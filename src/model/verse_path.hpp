#pragma once
// The verse path query: one statement that checks a whole verse against the
// edges of a subgraph. lookupVerse (store.hpp) runs it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/database.hpp"
#include "model/types.hpp"

namespace torvaline {

// Lines keyed by (iden of a, iden of b).
using LinePairMap = std::map<std::pair<std::int64_t, std::int64_t>, std::pair<Line, Line>>;

// (" OR ", c1, " OR ", c2, ...); an empty list gives an empty list.
std::vector<std::string> interleaveOr(const std::vector<std::string>& texts);

// The statement for `pairCount` pairs (at least 1): the head, then the
// pair clauses joined by " OR " inside one pair of parentheses.
std::string versePathQueryText(std::size_t pairCount);

// a1, b1, a2, b2, ... in pair order; every id must be in range.
std::vector<SqlParam> pairParams(const std::vector<std::pair<LineIden, LineIden>>& pairs);

std::pair<Line, Line> linePairToTuple(std::pair<Line, Line> row);
std::optional<std::pair<Line, Line>> lookupLinePair(const LinePairMap& map, std::pair<LineIden, LineIden> ids);

}  // namespace torvaline
