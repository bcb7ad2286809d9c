#pragma once
// Every store operation. Each takes the request's open connection and never
// opens, begins, commits, rolls back or closes anything.

#include <cstdint>
#include <optional>
#include <vector>

#include "model/database.hpp"
#include "model/types.hpp"

namespace torvaline {

std::optional<Domain> lookupDomain(Connection& c, const DomainName& name);
Domain insertDomain(Connection& c, const DomainName& name, const GraphSpec& graph);
void insertGraphSpec(Connection& c, const Domain& domain, const GraphSpec& graph);
void clearDomainContent(Connection& c, DomainIden domain);
void clearSubgraph(Connection& c, const Domain& domain);
void deleteDomain(Connection& c, DomainIden domain);
void deleteSubgraph(Connection& c, const Domain& domain);

Line insertLine(Connection& c, DomainIden domain, const LineText& text, const Color& color);
void insertArrow(Connection& c, DomainIden domain, LineIden src, LineIden dst);

// Raises NotFoundException when the subgraph has no such line (an id beyond
// the 64-bit range names no line).
Line lineById(Connection& c, DomainIden domain, LineIden line);
std::optional<Line> randomLine(Connection& c, DomainIden domain);
std::optional<Line> randomLineAction(Connection& c, const Domain& domain);
std::optional<Line> randomSuccessor(Connection& c, DomainIden domain, LineIden line);
std::vector<Line> predecessors(Connection& c, DomainIden domain, LineIden line);
std::vector<Line> successors(Connection& c, DomainIden domain, LineIden line);

// First row of the COUNT(*) query, or nothing when it gave no row (the
// caller raises HeadException).
std::optional<std::int64_t> countLines(Connection& c, DomainIden domain);
std::optional<std::int64_t> countArrows(Connection& c, DomainIden domain);

// The lines of 2 to 16 ids that form a path along edges of the subgraph, in
// id order; raises BrokenVerseException otherwise.
Verse lookupVerse(Connection& c, DomainIden domain, const std::vector<LineIden>& ids);

}  // namespace torvaline
