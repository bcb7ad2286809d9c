#pragma once
// Statement parameters from identifiers and names, and the row decoders.
// A decoder reads its columns left to right, accepts only the kind it
// expects in each (NULL included fails), and fails a row whose column count
// differs from what it reads; a failure is a DatabaseError.

#include <cstdint>
#include <utility>
#include <vector>

#include "model/database.hpp"
#include "model/types.hpp"

namespace torvaline {

SqlParam idenToField(DomainIden iden);
// An id beyond the 64-bit range is never bound (it would have to wrap onto
// another id): it throws std::out_of_range. Callers decide before binding
// that such an id names no line.
SqlParam idenToField(LineIden iden);
std::vector<SqlParam> idenParam(DomainIden iden);
std::vector<SqlParam> idenParam(LineIden iden);
// The parameter list of one name. It refers to the name's text, which must
// outlive the list.
std::vector<SqlParam> nameParam(const DomainName& name);

// lines.iden, color, txt
Line lineRow(const SqlRow& row);
// a.iden, a.color, a.txt, b.iden, b.color, b.txt
std::pair<Line, Line> linePairRow(const SqlRow& row);
// one integer column: a COUNT(*) or an iden
std::int64_t countRow(const SqlRow& row);

}  // namespace torvaline
