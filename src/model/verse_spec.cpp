#include "model/verse_spec.hpp"

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace torvaline {

namespace {

Validated<LineIden> refuseIden(std::string message) { return Validated<LineIden>::refuse(std::move(message)); }

}  // namespace

Validated<LineIden> parseLineIden(std::string_view text) {
    std::size_t pos = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        pos = 1;
    }

    // Any number of digits is a valid id; one whose magnitude passes the
    // 64-bit range is kept as beyond range rather than wrapped onto another.
    constexpr std::uint64_t limit = std::uint64_t{1} << 63;  // |INT64_MIN|
    const std::uint64_t maxMagnitude = negative ? limit : limit - 1;
    std::uint64_t magnitude = 0;
    bool beyond = false;
    const std::size_t digitsStart = pos;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
        const std::uint64_t digit = static_cast<std::uint64_t>(text[pos] - '0');
        if (beyond || magnitude > (maxMagnitude - digit) / 10)
            beyond = true;
        else
            magnitude = magnitude * 10 + digit;
    }

    std::string quoted = "could not parse: `";
    quoted.append(text);
    quoted += '\'';
    if (pos == digitsStart) return refuseIden(quoted + " (input does not start with a digit)");
    if (pos != text.size()) return refuseIden(quoted);

    if (beyond) return Validated<LineIden>::accept(LineIden::beyondRange());
    if (negative) {
        // -(2^63) has no positive counterpart; build it without overflow.
        const std::int64_t value =
            magnitude == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
        return Validated<LineIden>::accept(LineIden(value));
    }
    return Validated<LineIden>::accept(LineIden(static_cast<std::int64_t>(magnitude)));
}

Validated<VerseSpec> parseVerseSpec(std::string_view text) {
    VerseSpec spec;
    // Every "-" separates pieces, so the empty text is one empty piece and
    // no piece can carry a minus sign.
    for (std::size_t start = 0;;) {
        const std::size_t dash = text.find('-', start);
        const std::string_view piece = text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
        auto iden = parseLineIden(piece);
        if (!iden) return Validated<VerseSpec>::refuse(iden.message());
        spec.push_back(iden.value());
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    return Validated<VerseSpec>::accept(std::move(spec));
}

std::string lineIdenUrlPiece(LineIden iden) {
    // Only ids that passed through the store are written into links, and
    // those are all in range; an id beyond range names no line at all.
    if (!iden.inRange()) throw std::out_of_range("line id beyond the 64-bit range has no URL form");
    return std::to_string(iden.value());
}

std::vector<std::string> interleaveDash(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    out.reserve(texts.size() * 2);
    for (const auto& text : texts) {
        out.emplace_back("-");
        out.push_back(text);
    }
    return out;
}

std::string verseSpecUrlPiece(const VerseSpec& spec) {
    if (spec.empty()) return {};
    std::vector<std::string> rest;
    rest.reserve(spec.size() - 1);
    for (std::size_t i = 1; i < spec.size(); ++i) rest.push_back(lineIdenUrlPiece(spec[i]));
    std::string out = lineIdenUrlPiece(spec.front());
    for (const auto& piece : interleaveDash(rest)) out += piece;
    return out;
}

}  // namespace torvaline
