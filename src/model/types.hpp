#pragma once
// The vocabulary every part of the system passes around: identifiers, texts,
// records and page records. All are immutable plain values.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvaline {

// A text that means one thing only. Distinct tags make distinct types, so a
// line's text can never be passed where a colour or a subgraph name is
// wanted. Texts are byte strings (UTF-8) and may hold NUL: never treat them
// as C strings.
template <class Tag>
class TextValue {
public:
    explicit TextValue(std::string text) : text_(std::move(text)) {}
    const std::string& text() const noexcept { return text_; }
    friend bool operator==(const TextValue&, const TextValue&) = default;
    bool operator==(std::string_view other) const noexcept { return text_ == other; }

private:
    std::string text_;
};

struct DomainNameTag;
struct LineTextTag;
struct ColorTag;

// Name of a subgraph: 1 to 120 of [A-Za-z0-9-_.] when taken from a request.
using DomainName = TextValue<DomainNameTag>;
// Text of a line: 1 to 120 printable characters when taken from a request.
using LineText = TextValue<LineTextTag>;
// Colour of a line: six hexadecimal digits, without "#".
using Color = TextValue<ColorTag>;

// Row id of a subgraph (domains.iden). Never written into a URL.
class DomainIden {
public:
    explicit constexpr DomainIden(std::int64_t value) noexcept : value_(value) {}
    constexpr std::int64_t value() const noexcept { return value_; }
    friend constexpr bool operator==(DomainIden, DomainIden) = default;

private:
    std::int64_t value_;
};

// Row id of a line (lines.iden), written in URLs and forms as a decimal
// number. A decimal id from outside may be larger than any row id; it is
// kept as "beyond range" and names no line, instead of wrapping onto some
// other id.
class LineIden {
public:
    explicit constexpr LineIden(std::int64_t value) noexcept : value_(value) {}
    static constexpr LineIden beyondRange() noexcept { return LineIden(0, false); }

    constexpr bool inRange() const noexcept { return inRange_; }
    // Meaningful only when inRange().
    constexpr std::int64_t value() const noexcept { return value_; }
    friend constexpr bool operator==(LineIden, LineIden) = default;

private:
    constexpr LineIden(std::int64_t value, bool inRange) noexcept : value_(value), inRange_(inRange) {}
    std::int64_t value_;
    bool inRange_ = true;
};

struct Line {
    LineIden iden;
    Color color;
    LineText text;
};

struct Domain {
    DomainIden iden;
    DomainName name;
};

// Counts shown on a subgraph page.
struct DomainInfo {
    std::int64_t lineCount;
    std::int64_t arrowCount;
};

// A line together with the name of its subgraph.
struct DomainedLine {
    DomainName domain;
    Line line;
};

using Verse = std::vector<Line>;
using VerseSpec = std::vector<LineIden>;

// A graph to insert: lines in insertion order, then edges as index pairs
// (from, to) into that list.
struct GraphSpec {
    std::vector<std::pair<LineText, Color>> lines;
    std::vector<std::pair<std::size_t, std::size_t>> arrows;
};

// The decoded write form.
struct WriteSubmitForm {
    std::optional<LineIden> src;
    std::optional<LineIden> dst;
    LineText txt;
    Color color;
};

// ---- Page records -------------------------------------------------------

struct HomeView {};

struct DomainView {
    Domain domain;
    DomainInfo info;
    bool manageable;  // false exactly for "piazza"
};

struct DomainReadView {
    DomainName name;
    std::optional<Verse> verse;
};

struct DomainWriteView {
    DomainName name;
    std::optional<Line> previous;
    std::optional<Line> next;
    Color color;
};

struct WalkNeighbourhood {
    Line current;
    std::vector<Line> predecessors;
    std::vector<Line> successors;
};

struct DomainWalkView {
    DomainName name;
    std::optional<WalkNeighbourhood> walk;
};

// Which mode a page is in; the mode navigation marks the current one.
enum class ActionMode { None = 0, Read = 1, Write = 2, Walk = 3 };

// The public subgraph, which cannot be cleared, reset or deleted.
inline constexpr std::string_view publicSubgraphName = "piazza";

}  // namespace torvaline
