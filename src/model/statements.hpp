#pragma once
// Every SQL text the system runs, each a fixed constant. Input reaches
// SQLite only as bound parameters; only the verse path query is assembled,
// and only from the fixed pieces at the end of this file.

#include <string_view>

namespace torvaline {

inline constexpr std::string_view beginTransactionCommand = "BEGIN TRANSACTION";
inline constexpr std::string_view beginImmediateTransactionCommand = "BEGIN IMMEDIATE TRANSACTION";
inline constexpr std::string_view commitTransactionCommand = "COMMIT TRANSACTION";
inline constexpr std::string_view rollbackTransactionCommand = "ROLLBACK TRANSACTION";

// name -> rows of iden
inline constexpr std::string_view domainByNameQuery = "SELECT iden FROM domains WHERE name=?";
// name
inline constexpr std::string_view insertDomainQuery = "INSERT INTO domains (name) VALUES(?)";
// subgraph
inline constexpr std::string_view deleteDomainQuery = "DELETE FROM domains WHERE iden=?";
// subgraph, text, colour
inline constexpr std::string_view insertLineQuery = "INSERT INTO lines (domain_iden, txt, color) VALUES(?, ?, ?)";
// subgraph, line -> lineRow
inline constexpr std::string_view lineByIdQuery =
    "SELECT lines.iden, color, txt FROM lines WHERE domain_iden=? AND lines.iden=?";
// subgraph -> at most one lineRow
inline constexpr std::string_view randomLineQuery =
    "SELECT lines.iden, color, txt FROM lines WHERE domain_iden=? ORDER BY RANDOM() LIMIT 1";
// subgraph
inline constexpr std::string_view deleteLinesQuery = "DELETE FROM lines WHERE domain_iden=?";
// subgraph
inline constexpr std::string_view deleteArrowsQuery = "DELETE FROM arrows WHERE domain_iden=?";
// subgraph, source line, destination line
inline constexpr std::string_view insertArrowQuery = "INSERT INTO arrows (domain_iden, src, dst) VALUES(?, ?, ?)";
// subgraph -> one countRow
inline constexpr std::string_view countLinesQuery = "SELECT COUNT(*) FROM lines WHERE domain_iden=?";
// subgraph -> one countRow
inline constexpr std::string_view countArrowsQuery = "SELECT COUNT(*) FROM arrows WHERE domain_iden=?";
// subgraph, line -> lineRow of the source of every edge into the line
inline constexpr std::string_view predecessorsQuery =
    "SELECT lines.iden, color, txt FROM lines INNER JOIN arrows USING (domain_iden) "
    "WHERE domain_iden=? AND arrows.src=iden AND arrows.dst=?";
// subgraph, line -> lineRow of the destination of every edge out of the line
inline constexpr std::string_view successorsQuery =
    "SELECT lines.iden, color, txt FROM lines INNER JOIN arrows USING (domain_iden) "
    "WHERE domain_iden=? AND arrows.dst=iden AND arrows.src=?";
// subgraph, line -> at most one lineRow: the destination of a random edge out of the line
inline constexpr std::string_view randomSuccessorQuery =
    "SELECT lines.iden, color, txt FROM lines INNER JOIN arrows USING (domain_iden) "
    "WHERE domain_iden=? AND arrows.src=? AND lines.iden=arrows.dst ORDER BY RANDOM() LIMIT 1";

// The verse path query: head, "(", clause, (" OR ", clause)*, ")".
// subgraph, then a and b of each pair -> linePairRow
inline constexpr std::string_view versePathQueryHead =
    "SELECT a.iden, a.color, a.txt, b.iden, b.color, b.txt FROM lines a INNER JOIN lines b USING(domain_iden) "
    "INNER JOIN arrows USING(domain_iden) WHERE arrows.src=a.iden AND arrows.dst=b.iden AND domain_iden=? AND ";
inline constexpr std::string_view linePairClause = "(a.iden=? AND b.iden=?)";
inline constexpr std::string_view orSeparator = " OR ";

}  // namespace torvaline
