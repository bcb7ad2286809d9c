/*
 * Converts identifiers and names to bound parameters, and result rows to values. Each decoder puts
 * a RowReader on the row, takes the columns in the order of the SELECT, then calls finish to
 * refuse leftovers. Errors carry the decoder's name, so a mismatch between query and decoder can
 * be traced.
 */
#include "model/rows.hpp"

#include <stdexcept>
#include <string>

namespace torvaline {

namespace {

// The cases follow the order of the alternatives in SqlValue and must change with it.
const char* kindName(const SqlValue& value) {
    switch (value.index()) {
        case 0: return "NULL";
        case 1: return "integer";
        case 2: return "real";
        case 3: return "text";
        default: return "blob";
    }
}

// Reads the columns of one row left to right, each once.
class RowReader {
public:
    RowReader(const SqlRow& row, const char* decoder) : row_(row), decoder_(decoder) {}

    std::int64_t integer() { return take<std::int64_t>("integer"); }
    std::string text() { return take<std::string>("text"); }

    // The decoder must have read every column.
    void finish() const {
        if (next_ != row_.size())
            fail("row has " + std::to_string(row_.size()) + " columns, " + std::to_string(next_) + " expected");
    }

private:
    template <class T>
    T take(const char* wanted) {
        if (next_ >= row_.size())
            fail("row has " + std::to_string(row_.size()) + " columns, more expected");
        // Advancing before the kind check makes the column number in the error count from 1: a
        // wrong first column is reported as column 1.
        const SqlValue& value = row_[next_++];
        if (const T* held = std::get_if<T>(&value)) return *held;
        fail("column " + std::to_string(next_) + " holds " + kindName(value) + ", " + wanted + " expected");
    }

    [[noreturn]] void fail(const std::string& why) const {
        throw DatabaseError(std::string("SQL conversion error in ") + decoder_ + ": " + why);
    }

    // Held by reference, so the row must outlive the reader.
    const SqlRow& row_;
    const char* decoder_;
    std::size_t next_ = 0;
};

// Takes three columns and leaves the reader after them, without calling finish. That lets
// linePairRow call it twice: columns 1 to 3, then 4 to 6.
Line readLine(RowReader& reader) {
    const std::int64_t iden = reader.integer();
    std::string color = reader.text();
    std::string text = reader.text();
    return Line{LineIden(iden), Color(std::move(color)), LineText(std::move(text))};
}

}  // namespace

SqlParam idenToField(DomainIden iden) { return iden.value(); }

SqlParam idenToField(LineIden iden) {
    // A beyond-range id stores 0 as its value, so binding it unchecked would look up id 0.
    if (!iden.inRange()) throw std::out_of_range("line id beyond the 64-bit range cannot be bound");
    return iden.value();
}

std::vector<SqlParam> idenParam(DomainIden iden) { return {idenToField(iden)}; }
std::vector<SqlParam> idenParam(LineIden iden) { return {idenToField(iden)}; }
std::vector<SqlParam> nameParam(const DomainName& name) { return {std::string_view(name.text())}; }

Line lineRow(const SqlRow& row) {
    RowReader reader(row, "lineRow");
    Line line = readLine(reader);
    reader.finish();
    return line;
}

std::pair<Line, Line> linePairRow(const SqlRow& row) {
    RowReader reader(row, "linePairRow");
    Line a = readLine(reader);
    Line b = readLine(reader);
    reader.finish();
    return {std::move(a), std::move(b)};
}

std::int64_t countRow(const SqlRow& row) {
    RowReader reader(row, "countRow");
    const std::int64_t value = reader.integer();
    reader.finish();
    return value;
}

}  // namespace torvaline
