/*
 * Looks up a whole verse, given as line ids, with one statement and rebuilds it as lines. The ids
 * become neighbouring pairs, the statement gets one clause per pair, and the rows that come back
 * are stored under their two ids. Walking the pairs in their first order then restores the order
 * of the verse, whatever order the rows had; a pair without a row ends the lookup in
 * brokenVerseError.
 */
#include "model/verse_path.hpp"

#include <algorithm>
#include <stdexcept>

#include "model/errors.hpp"
#include "model/list_helpers.hpp"
#include "model/rows.hpp"
#include "model/statements.hpp"
#include "model/store.hpp"

namespace torvaline {

std::vector<std::string> interleaveOr(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    out.reserve(texts.size() * 2);
    for (const auto& text : texts) {
        out.emplace_back(orSeparator);
        out.push_back(text);
    }
    return out;
}

// The first clause goes in without a separator, so pairCount - 1 interleaved ones follow: 3 pairs
// give (c OR c OR c). The check for zero also keeps that subtraction from wrapping.
std::string versePathQueryText(std::size_t pairCount) {
    if (pairCount == 0) throw std::invalid_argument("a verse path needs at least one pair");
    std::string sql(versePathQueryHead);
    sql += '(';
    sql += linePairClause;
    for (const auto& piece : interleaveOr(std::vector<std::string>(pairCount - 1, std::string(linePairClause)))) sql += piece;
    sql += ')';
    return sql;
}

std::vector<SqlParam> pairParams(const std::vector<std::pair<LineIden, LineIden>>& pairs) {
    std::vector<SqlParam> params;
    params.reserve(pairs.size() * 2);
    for (const auto& [a, b] : pairs) {
        params.push_back(idenToField(a));
        params.push_back(idenToField(b));
    }
    return params;
}

std::pair<Line, Line> linePairToTuple(std::pair<Line, Line> row) { return row; }

std::optional<std::pair<Line, Line>> lookupLinePair(const LinePairMap& map, std::pair<LineIden, LineIden> ids) {
    const auto it = map.find({ids.first.value(), ids.second.value()});
    if (it == map.end()) return std::nullopt;
    return it->second;
}

Verse lookupVerse(Connection& c, DomainIden domain, const std::vector<LineIden>& ids) {
    if (ids.size() < 2) throw std::invalid_argument("a verse path needs at least two lines");
    // An id beyond the 64-bit range names no line, so its pair has no edge.
    if (std::any_of(ids.begin(), ids.end(), [](LineIden iden) { return !iden.inRange(); })) brokenVerseError();

    const auto pairs = consecutivePairs(ids);
    // The domain is bound first, then two ids per pair: three ids make two pairs and five
    // parameters.
    std::vector<SqlParam> params{idenToField(domain)};
    const auto rest = pairParams(pairs);
    params.insert(params.end(), rest.begin(), rest.end());

    LinePairMap found;
    for (auto& row : c.query(versePathQueryText(pairs.size()), params, linePairRow)) {
        auto [a, b] = linePairToTuple(std::move(row));
        // The key must be built before a and b are moved from.
        const std::pair key{a.iden.value(), b.iden.value()};
        found.insert_or_assign(key, std::pair{std::move(a), std::move(b)});
    }

    // The first line of each pair, then the second line of the last one.
    Verse verse;
    verse.reserve(ids.size());
    std::optional<std::pair<Line, Line>> lines;
    for (const auto& pair : pairs) {
        lines = lookupLinePair(found, pair);
        if (!lines) brokenVerseError();
        verse.push_back(lines->first);
    }
    // At least two ids mean at least one pair, so lines holds the last one here.
    verse.push_back(std::move(lines->second));
    return verse;
}

}  // namespace torvaline
