/*
 * Carries out the store operations by pairing each fixed SQL text with its parameters and, for
 * queries, a row decoder. Inserts read the new row id back from the connection and return it or
 * use it in later inserts. Several operations run more than one statement, so they depend on the
 * caller's transaction to take effect as a whole.
 */
#include "model/store.hpp"

#include "model/errors.hpp"
#include "model/list_helpers.hpp"
#include "model/rows.hpp"
#include "model/statements.hpp"

namespace torvaline {

std::optional<Domain> lookupDomain(Connection& c, const DomainName& name) {
    // Every row is read; the first one wins. The name is the caller's, not
    // the stored text.
    auto idens = c.query(domainByNameQuery, nameParam(name), countRow);
    // countRow serves here as the decoder of a single integer column; the value is an iden, not a
    // count.
    if (idens.empty()) return std::nullopt;
    return Domain{DomainIden(idens.front()), name};
}

Domain insertDomain(Connection& c, const DomainName& name, const GraphSpec& graph) {
    c.command(insertDomainQuery, nameParam(name));
    // The row id must be read before insertGraphSpec runs, since each line inserted there replaces
    // the connection's last row id.
    Domain domain{DomainIden(c.lastInsertRowId()), name};
    insertGraphSpec(c, domain, graph);
    return domain;
}

void insertGraphSpec(Connection& c, const Domain& domain, const GraphSpec& graph) {
    std::vector<LineIden> inserted;
    inserted.reserve(graph.lines.size());
    // Position i of inserted holds the row id of graph.lines[i], which is how edges given as
    // indexes become edges between rows. If the first two lines get ids 7 and 8, the pair (0, 1)
    // is stored as 7 to 8. Lines already in the subgraph are left alone.
    for (const auto& [text, color] : graph.lines) inserted.push_back(insertLine(c, domain.iden, text, color).iden);
    // An index outside the line list throws std::out_of_range at its pair;
    // the request's rollback removes what came before.
    for (const auto& [from, to] : graph.arrows) insertArrow(c, domain.iden, inserted.at(from), inserted.at(to));
}

// Leaves the domains row in place, so a cleared subgraph keeps its name and iden.
void clearDomainContent(Connection& c, DomainIden domain) {
    c.command(deleteLinesQuery, idenParam(domain));
    c.command(deleteArrowsQuery, idenParam(domain));
}

void clearSubgraph(Connection& c, const Domain& domain) { clearDomainContent(c, domain.iden); }

void deleteDomain(Connection& c, DomainIden domain) {
    // The content goes first because the last statement deletes from domains alone, by iden.
    clearDomainContent(c, domain);
    c.command(deleteDomainQuery, idenParam(domain));
}

void deleteSubgraph(Connection& c, const Domain& domain) { deleteDomain(c, domain.iden); }

Line insertLine(Connection& c, DomainIden domain, const LineText& text, const Color& color) {
    // The parameters follow the column order of the statement: text before color, the reverse of
    // the order in Line.
    c.command(insertLineQuery, {idenToField(domain), std::string_view(text.text()), std::string_view(color.text())});
    return Line{LineIden(c.lastInsertRowId()), color, text};
}

void insertArrow(Connection& c, DomainIden domain, LineIden src, LineIden dst) {
    c.command(insertArrowQuery, {idenToField(domain), idenToField(src), idenToField(dst)});
}

Line lineById(Connection& c, DomainIden domain, LineIden line) {
    // An id beyond the 64-bit range names no line; it is never wrapped.
    if (!line.inRange()) notFoundError();
    auto found = firstOrNothing(c.query(lineByIdQuery, {idenToField(domain), idenToField(line)}, lineRow));
    // notFoundError does not return, so found holds a line below.
    if (!found) notFoundError();
    return std::move(*found);
}

std::optional<Line> randomLine(Connection& c, DomainIden domain) {
    return firstOrNothing(c.query(randomLineQuery, idenParam(domain), lineRow));
}

std::optional<Line> randomLineAction(Connection& c, const Domain& domain) { return randomLine(c, domain.iden); }

std::optional<Line> randomSuccessor(Connection& c, DomainIden domain, LineIden line) {
    // Unlike lineById, this does not test the range first: a beyond-range id makes idenToField
    // throw std::out_of_range. The same holds for predecessors and successors.
    return firstOrNothing(c.query(randomSuccessorQuery, {idenToField(domain), idenToField(line)}, lineRow));
}

std::vector<Line> predecessors(Connection& c, DomainIden domain, LineIden line) {
    return c.query(predecessorsQuery, {idenToField(domain), idenToField(line)}, lineRow);
}

std::vector<Line> successors(Connection& c, DomainIden domain, LineIden line) {
    return c.query(successorsQuery, {idenToField(domain), idenToField(line)}, lineRow);
}

std::optional<std::int64_t> countLines(Connection& c, DomainIden domain) {
    // COUNT(*) without grouping yields a row even when nothing matches, so an empty subgraph gives
    // 0, not an empty optional.
    return firstOrNothing(c.query(countLinesQuery, idenParam(domain), countRow));
}

std::optional<std::int64_t> countArrows(Connection& c, DomainIden domain) {
    return firstOrNothing(c.query(countArrowsQuery, idenParam(domain), countRow));
}

}  // namespace torvaline
