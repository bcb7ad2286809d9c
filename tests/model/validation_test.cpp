#include "model/validation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvaline {
namespace {

using namespace std::string_literals;

// Expected outcome: either the accepted text or the refusal message.
struct Case {
    std::string input;
    bool accepted;
    std::string expected;  // the value's text, or the message
};

Case accepts(std::string input, std::string value) { return {std::move(input), true, std::move(value)}; }
Case refuses(std::string input, std::string message) { return {std::move(input), false, std::move(message)}; }

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

template <class Validator>
void checkCases(Validator validate, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE("input: " + c.input);
        auto result = validate(c.input);
        ASSERT_EQ(result.ok(), c.accepted) << (result.ok() ? result.value().text() : result.message());
        if (c.accepted)
            EXPECT_EQ(result.value().text(), c.expected);
        else
            EXPECT_EQ(result.message(), c.expected);
    }
}

TEST(ValidateColor, DropsTheFirstCharacterAndKeepsSixHexDigitsAsSent) {
    checkCases(validateColor, {
        refuses("", "color is empty"),
        refuses("#", "color not 6 characters"),
        accepts("#a1B2c3", "a1B2c3"),
        accepts("#ABCDEF", "ABCDEF"),
        accepts("x012345", "012345"),               // the first character is never compared with "#"
        accepts("\xF0\x9F\x8E\xA8" "abcdef", "abcdef"),  // a first character outside the BMP goes whole
        refuses("a1b2c3", "color not 6 characters"),  // six digits without "#" lose one
        refuses("#a1b2c3d", "color not 6 characters"),
        refuses("#a1b2cg", "color not hex"),
        refuses("##a1b2c", "color not hex"),
        refuses("#\xEF\xBC\x91" "23456", "color not hex"),  // full-width digit one
        refuses("#\xD9\xA1" "23456", "color not hex"),      // Arabic-Indic digit one
        refuses("#abc\0" "ef"s, "color not hex"),
        refuses("#\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "color not hex"),  // six characters, twelve bytes
        refuses("#abcde\xFF", "color not hex"),  // an ill-formed byte is one character, not a digit
    });
}

TEST(ValidateLineText, AcceptsUpTo120PrintableCharactersUnchanged) {
    const std::string snowmen = repeat("\xE2\x98\x83", 120);         // 360 bytes
    const std::string emoji = repeat("\xF0\x9F\x8C\xB2", 120);       // 240 UTF-16 units
    checkCases(validateLineText, {
        refuses("", "line text empty"),
        accepts(" ", " "),
        accepts("   ", "   "),
        accepts("  two  spaces ", "  two  spaces "),
        accepts(repeat("a", 120), repeat("a", 120)),
        refuses(repeat("a", 121), "line text over 120 characters"),
        refuses(repeat("\t", 121), "line text over 120 characters"),  // length is checked first
        accepts(snowmen, snowmen),
        accepts(emoji, emoji),
        refuses(emoji + "a", "line text over 120 characters"),
        accepts("caf\xC3\xA9 \xD0\xBF\xD1\x80\xD0\xB8 \xE6\xBC\xA2\xE5\xAD\x97", "caf\xC3\xA9 \xD0\xBF\xD1\x80\xD0\xB8 \xE6\xBC\xA2\xE5\xAD\x97"),
        accepts("e\xCC\x81", "e\xCC\x81"),                    // combining acute accent (Mn)
        accepts("\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"),      // emoji (So)
        accepts("\xC2\xA0", "\xC2\xA0"),                      // no-break space (Zs)
        accepts("\xE3\x80\x80", "\xE3\x80\x80"),              // ideographic space (Zs)
        accepts("\xEF\xBF\xBD", "\xEF\xBF\xBD"),              // replacement character (So)
        refuses("a\tb", "line text not printable"),
        refuses("a\nb", "line text not printable"),
        refuses("a\rb", "line text not printable"),
        refuses("a\x7F", "line text not printable"),
        refuses("a\0b"s, "line text not printable"),
        refuses("\xC2\x85", "line text not printable"),            // U+0085 (Cc)
        refuses("soft\xC2\xADhyphen", "line text not printable"),  // U+00AD (Cf)
        refuses("\xE2\x80\x8B", "line text not printable"),        // U+200B (Cf)
        refuses("\xE2\x80\xA8", "line text not printable"),        // U+2028 (Zl)
        refuses("\xE2\x80\xA9", "line text not printable"),        // U+2029 (Zp)
        refuses("\xEF\xBB\xBF", "line text not printable"),        // U+FEFF (Cf)
        refuses("\xEE\x80\x80", "line text not printable"),        // U+E000 (Co)
        refuses("\xED\xA0\x80", "line text not printable"),        // an encoded surrogate is ill-formed
        refuses("abc\xFF", "line text not printable"),             // a stray byte is ill-formed
        refuses("\xC3", "line text not printable"),                // a truncated sequence
        refuses("\xC0\xAF", "line text not printable"),            // an overlong "/"
    });
}

TEST(ValidateLineText, FollowsUnicode12AssignmentsNotLaterOnes) {
    // U+0870 (Arabic letter alef with attached fatha) and U+1FAE0 (melting
    // face) were assigned after Unicode 12.0, so they are unassigned here.
    // U+1FA70 (ballet shoes) arrived with 12.0 itself.
    checkCases(validateLineText, {
        refuses("\xE0\xA1\xB0", "line text not printable"),
        refuses("\xF0\x9F\xAB\xA0", "line text not printable"),
        accepts("\xF0\x9F\xA9\xB0", "\xF0\x9F\xA9\xB0"),
    });
}

TEST(ValidateSubgraphName, AcceptsAsciiLettersDigitsDashUnderscoreAndDot) {
    checkCases(validateSubgraphName, {
        refuses("", "subgraph name empty"),
        accepts("Oxbow-Limber_09.x", "Oxbow-Limber_09.x"),
        accepts("piazza", "piazza"),
        accepts(".", "."),
        accepts("..", ".."),
        accepts("-", "-"),
        accepts(repeat("z", 120), repeat("z", 120)),
        refuses(repeat("z", 121), "subgraph name over 120 characters"),
        refuses(repeat("\xC3\xA9", 121), "subgraph name over 120 characters"),  // length before ASCII
        refuses("caf\xC3\xA9", "subgraph name not ASCII"),
        refuses("a b\xC3\xA9", "subgraph name not ASCII"),  // the ASCII check covers the whole name first
        refuses("a\xFF", "subgraph name not ASCII"),
        refuses("a b", "subgraph name not in [A-Za-z0-9] or -, _, ."),
        refuses("a/b", "subgraph name not in [A-Za-z0-9] or -, _, ."),
        refuses("bad!name", "subgraph name not in [A-Za-z0-9] or -, _, ."),
        refuses("a+b", "subgraph name not in [A-Za-z0-9] or -, _, ."),
        refuses("a\0b"s, "subgraph name not in [A-Za-z0-9] or -, _, ."),
        refuses("a~", "subgraph name not in [A-Za-z0-9] or -, _, ."),
    });
}

}  // namespace
}  // namespace torvaline
