/*
 * Checks the parsing of one line id, the parsing of a dash-separated list of ids, and the printing
 * of both back into URL text. A list is cut at its dashes and each piece follows the rules for a
 * single id, so the two parsers share their messages. An id too large for 64 bits still parses, as
 * a value that names no line, while text that is not a number is refused. The tables hold the
 * exact messages, so a change of wording fails here.
 */
#include "model/verse_spec.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace torvaline {
namespace {

// Closes the quote that a message opens before the input. It belongs to inputs with no digit where
// the number should begin; when digits are followed by something else, as in "12abc", the message
// ends at the closing quote instead.
const std::string noDigit = "' (input does not start with a digit)";

TEST(ParseLineIden, ReadsASignedDecimalWithTheParserMessages) {
    struct Case {
        std::string input;
        // Empty for a refused input, which keeps a refusal apart from a parsed 0.
        std::optional<std::int64_t> value;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"12", 12, ""},
        {"0", 0, ""},
        {"007", 7, ""},
        {"+3", 3, ""},
        {"-3", -3, ""},
        {"-0", 0, ""},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), ""},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), ""},
        {"00000000000000000000000000042", 42, ""},
        {"", std::nullopt, "could not parse: `" + noDigit},
        {"abc", std::nullopt, "could not parse: `abc" + noDigit},
        {"+", std::nullopt, "could not parse: `+" + noDigit},
        {"-", std::nullopt, "could not parse: `-" + noDigit},
        {"+-3", std::nullopt, "could not parse: `+-3" + noDigit},
        {" 3", std::nullopt, "could not parse: ` 3" + noDigit},
        {"\xD9\xA1", std::nullopt, "could not parse: `\xD9\xA1" + noDigit},  // only ASCII digits are digits
        {"12abc", std::nullopt, "could not parse: `12abc'"},
        {"3 ", std::nullopt, "could not parse: `3 '"},
        {"-3x", std::nullopt, "could not parse: `-3x'"},
        {"1-2", std::nullopt, "could not parse: `1-2'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("input: " + c.input);
        auto result = parseLineIden(c.input);
        ASSERT_EQ(result.ok(), c.value.has_value()) << (result.ok() ? "" : result.message());
        if (c.value) {
            EXPECT_TRUE(result.value().inRange());
            EXPECT_EQ(result.value().value(), *c.value);
        } else {
            EXPECT_EQ(result.message(), c.message);
        }
    }
}

// Wrapping would turn these into ids of real lines: 18446744073709551617 is 2^64 + 1 and would
// become 1, and 9223372036854775808 would become the smallest negative id. The parse succeeds all
// the same, which leaves it to the lookup to refuse the id.
TEST(ParseLineIden, KeepsAnIdOutsideTheSigned64BitRangeAsNamingNoLineInsteadOfWrapping) {
    for (std::string input : {"9223372036854775808", "-9223372036854775809", "18446744073709551617",
                              "+123456789012345678901234567890", "99999999999999999999999999999999999999999"}) {
        auto result = parseLineIden(input);
        ASSERT_TRUE(result.ok()) << input;
        EXPECT_FALSE(result.value().inRange()) << input;
        EXPECT_EQ(result.value(), LineIden::beyondRange()) << input;
    }
    // Extra digits after an overflow still have to be digits.
    EXPECT_EQ(parseLineIden("99999999999999999999x").message(), "could not parse: `99999999999999999999x'");
}

// The dash is always a separator here, so "-1" is an empty piece followed by "1" and fails on the
// empty one, although parseLineIden accepts "-3" by itself. A plus sign survives, as in "007-+3".
// In "1-x-" the message names "x", not the empty piece after it.
TEST(ParseVerseSpec, CutsAtEveryDashAndStopsAtTheFirstBadPiece) {
    struct Case {
        std::string input;
        std::vector<std::int64_t> ids;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"12", {12}, ""},
        {"12-40-7", {12, 40, 7}, ""},
        {"5-5", {5, 5}, ""},
        {"007-+3", {7, 3}, ""},
        {"1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16-17", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}, ""},
        {"", {}, "could not parse: `" + noDigit},
        {"1--2", {}, "could not parse: `" + noDigit},
        {"-1", {}, "could not parse: `" + noDigit},
        {"1-", {}, "could not parse: `" + noDigit},
        {"1-x-", {}, "could not parse: `x" + noDigit},
        {"1-2a", {}, "could not parse: `2a'"},
        {"1-+", {}, "could not parse: `+" + noDigit},
        {"1- 2", {}, "could not parse: ` 2" + noDigit},
        {"1-2 ", {}, "could not parse: `2 '"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("input: " + c.input);
        auto result = parseVerseSpec(c.input);
        // An empty message marks a case that has to be accepted; its ids are compared further
        // down.
        ASSERT_EQ(result.ok(), c.message.empty()) << (result.ok() ? "" : result.message());
        if (!result.ok()) {
            EXPECT_EQ(result.message(), c.message);
            continue;
        }
        std::vector<std::int64_t> ids;
        for (LineIden iden : result.value()) ids.push_back(iden.value());
        EXPECT_EQ(ids, c.ids);
    }
}

TEST(ParseVerseSpec, KeepsEveryDigitOfAHugePiece) {
    auto result = parseVerseSpec("1-12345678901234567890123");
    ASSERT_TRUE(result.ok());
    // Stops the test on a wrong count, since the lines below index both elements.
    ASSERT_EQ(result.value().size(), 2u);
    EXPECT_EQ(result.value()[0], LineIden(1));
    EXPECT_FALSE(result.value()[1].inRange());
}

// The round trip uses ids from 0 upwards, because a printed minus sign would be read back as a
// separator. The repeated 5 shows that duplicates are kept. The smallest 64-bit value is printed
// as well, since it has no positive counterpart and code that negates before printing would
// overflow.
TEST(VerseSpecUrlPiece, JoinsDecimalIdsWithDashesAndRoundTrips) {
    EXPECT_EQ(verseSpecUrlPiece({}), "");
    EXPECT_EQ(verseSpecUrlPiece({LineIden(7)}), "7");
    EXPECT_EQ(verseSpecUrlPiece({LineIden(12), LineIden(40), LineIden(7)}), "12-40-7");
    EXPECT_EQ(lineIdenUrlPiece(LineIden(-3)), "-3");
    EXPECT_EQ(lineIdenUrlPiece(LineIden(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");

    const VerseSpec spec = {LineIden(0), LineIden(5), LineIden(5), LineIden(std::numeric_limits<std::int64_t>::max())};
    auto back = parseVerseSpec(verseSpecUrlPiece(spec));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), spec);
}

// The dash also stands before the first text, unlike in the output of verseSpecUrlPiece, which has
// dashes only between ids.
TEST(InterleaveDash, PutsADashBeforeEveryText) {
    EXPECT_EQ(interleaveDash({}), std::vector<std::string>{});
    EXPECT_EQ(interleaveDash({"a"}), (std::vector<std::string>{"-", "a"}));
    EXPECT_EQ(interleaveDash({"a", "b", "c"}), (std::vector<std::string>{"-", "a", "-", "b", "-", "c"}));
}

}  // namespace
}  // namespace torvaline
