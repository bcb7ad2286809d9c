/*
 * Feeds URL-encoded bodies to the write form's decoder and compares the decoded fields or the
 * exact refusal message. The order of the steps shows in the messages: the whole body has to
 * divide into valid pairs first, then src, dst, txt and color are read in that order and the first
 * failure is reported. A missing src or dst is allowed, a missing txt or color is not. The later
 * tests cover how ill-formed UTF-8 is replaced before validation, and the map from keys to values
 * that decodeFormBody returns.
 */
#include "model/write_form.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace torvaline {
namespace {

// The end of a parser message, from the closing quote on, for an id field whose value has no digit
// where the number should begin.
const std::string noDigit = "' (input does not start with a digit)";

// The fields after decoding and validation: txt is unescaped, and color has lost its first
// character, so "%23a1B2c3" is expected as "a1B2c3".
struct Accepted {
    std::optional<std::int64_t> src;
    std::optional<std::int64_t> dst;
    std::string txt;
    std::string color;
};

// Keeps an absent field apart from an id of 0, and gives plain integers to compare with the table.
std::optional<std::int64_t> idValue(const std::optional<LineIden>& iden) {
    if (!iden) return std::nullopt;
    return iden->value();
}

TEST(WriteSubmitFormUnrender, DecodesTheFourFieldsInAnyOrder) {
    struct Case {
        std::string body;
        Accepted expected;
    };
    // A plus sign in the body means a space, so a literal one has to be sent as "%2B": "dst=%2B3"
    // reaches the id parser as "+3" and gives 3. Escapes that are not two hex digits stay as they
    // are, so "100%25+%zz%4" becomes "100% %zz%4". Unknown keys such as "note" are ignored, and
    // "=" alone counts as a pair with an empty key and an empty value.
    const std::vector<Case> cases = {
        {"txt=Hello+there&color=%23a1B2c3", {std::nullopt, std::nullopt, "Hello there", "a1B2c3"}},
        {"src=12&txt=x&color=%23abcdef&dst=40", {12, 40, "x", "abcdef"}},
        {"src=-3&dst=%2B3&txt=a&color=%23abcdef", {-3, 3, "a", "abcdef"}},
        {"src=7&dst=7&txt=a&color=%23abcdef", {7, 7, "a", "abcdef"}},
        {"txt=a&color=%23abcdef&note=1", {std::nullopt, std::nullopt, "a", "abcdef"}},
        {"txt=100%25+%zz%4&color=%23ABCDEF", {std::nullopt, std::nullopt, "100% %zz%4", "ABCDEF"}},
        {"txt=caf%C3%A9&color=%23abcdef", {std::nullopt, std::nullopt, "caf\xC3\xA9", "abcdef"}},
        // Ill-formed UTF-8 arrives at the validator as U+FFFD, which is printable.
        {"txt=a%FFb&color=%23abcdef", {std::nullopt, std::nullopt, "a\xEF\xBF\xBD" "b", "abcdef"}},
        {"=&txt=a&color=%23abcdef", {std::nullopt, std::nullopt, "a", "abcdef"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("body: " + c.body);
        auto result = writeSubmitFormUnrender(c.body);
        ASSERT_TRUE(result.ok()) << result.message();
        const WriteSubmitForm& form = result.value();
        EXPECT_EQ(idValue(form.src), c.expected.src);
        EXPECT_EQ(idValue(form.dst), c.expected.dst);
        EXPECT_EQ(form.txt.text(), c.expected.txt);
        EXPECT_EQ(form.color.text(), c.expected.color);

        // The entry that is also handed the media type decodes the same.
        auto typed = writeSubmitFormUnrender("APPLICATION/X-WWW-FORM-URLENCODED; charset=UTF-8", c.body);
        // The media type above is in capitals and carries a charset parameter, so neither may make
        // the decoder refuse the body.
        ASSERT_TRUE(typed.ok()) << typed.message();
        EXPECT_EQ(typed.value().txt.text(), form.txt.text());
        EXPECT_EQ(typed.value().color.text(), form.color.text());
    }
}

TEST(WriteSubmitFormUnrender, RefusesWithTheFirstFailureInFieldOrder) {
    struct Case {
        std::string body;
        std::string message;
    };
    // Some refusals follow from the decoding: "src=+3" reaches the id parser as " 3", and "src"
    // without "=" has an empty value, which is not the same as a missing field. A semicolon does
    // not separate pairs, so "txt=a;color=%23abcdef" is one pair with two equals signs. An empty
    // body has no pairs and fails on the missing txt, while a leading or trailing "&" leaves an
    // empty pair that is itself refused. A bad pair is quoted in its decoded form.
    const std::vector<Case> cases = {
        {"", "Could not find key \"txt\""},
        {"txt=a", "Could not find key \"color\""},
        {"TXT=a&color=%23abcdef", "Could not find key \"txt\""},
        {"src=&txt=a&color=%23abcdef", "could not parse: `" + noDigit},
        {"src&txt=a&color=%23abcdef", "could not parse: `" + noDigit},
        {"src=+3&txt=a&color=%23abcdef", "could not parse: ` 3" + noDigit},
        {"src=x", "could not parse: `x" + noDigit},                 // before the missing "txt"
        {"dst=4y&txt=a&color=%23abcdef", "could not parse: `4y'"},
        {"dst=1&dst=2&txt=", "Duplicate key \"dst\""},               // before the empty "txt"
        {"src=1&src=1&txt=a&color=%23abcdef", "Duplicate key \"src\""},
        {"txt=a&txt=b&color=%23abcdef", "Duplicate key \"txt\""},
        {"txt=a&color=%23abcdef&color=%23abcdef", "Duplicate key \"color\""},
        {"txt=&color=%23abcdef", "line text empty"},
        {"txt=a%09b&color=%23abcdef", "line text not printable"},
        {"txt=a%00b&color=%23abcdef", "line text not printable"},  // a NUL reaches the validator
        {"txt=" + std::string(121, 'a') + "&color=%23abcdef", "line text over 120 characters"},
        {"txt=a&color=", "color is empty"},
        {"txt=a&color=abcdef", "color not 6 characters"},
        {"txt=a&color=%23abcdeg", "color not hex"},
        {"txt=a&color=%23abc%00ef", "color not hex"},
        {"a=b=c", "not a valid pair: a=b=c"},
        {"txt=a&color=%23abcdef&", "not a valid pair: "},
        {"&txt=a", "not a valid pair: "},
        {"txt=a;color=%23abcdef", "not a valid pair: txt=a;color=#abcdef"},
        {"x=%41+b=c&txt=", "not a valid pair: x=A b=c"},  // the body fails before any field
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("body: " + c.body);
        auto result = writeSubmitFormUnrender(c.body);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.message(), c.message);
    }
}

// The count differs from that of replaceInvalidUtf8, which puts one replacement character for a
// whole truncated sequence: there the bytes E2 98 give one, here E2 82 give two. Swapping one
// routine for the other would change both the stored text and its length.
TEST(WriteSubmitFormUnrender, ReplacesEveryByteThatIsNotWellFormedUtf8WithItsOwnReplacementCharacter) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string txt;       // as sent in the body
        std::string expected;  // as handed to the validator
    };
    const std::vector<Case> cases = {
        {"a%C3b", "a" + r + "b"},                            // cut two-byte sequence
        {"a%C3", "a" + r},                                   // ... at the very end
        {"ab%E2%82x", "ab" + r + r + "x"},                   // cut three-byte sequence
        {"a%F0%9F%98b", "a" + r + r + r + "b"},              // cut four-byte sequence
        {"a%80b", "a" + r + "b"},                            // lone continuation byte
        {"a%80%BF%80b", "a" + r + r + r + "b"},
        {"a%C0%AFb", "a" + r + r + "b"},                     // overlong "/" in two bytes
        {"a%E0%80%AFb", "a" + r + r + r + "b"},              // ... and in three
        {"a%F0%8F%BF%BFb", "a" + r + r + r + r + "b"},       // overlong U+FFFF
        {"a%ED%A0%80b", "a" + r + r + r + "b"},              // surrogate U+D800
        {"a%F4%90%80%80b", "a" + r + r + r + r + "b"},       // above U+10FFFF
        {"a%F5%80b", "a" + r + r + "b"},                     // lead bytes above F4
        {"a%FFb", "a" + r + "b"},
        // A broken sequence never swallows the well-formed character after it.
        {"%C3%A9%E2%82%C3%A9", "\xC3\xA9" + r + r + "\xC3\xA9"},
        {"%E2%82%E2%82%AC", r + r + "\xE2\x82\xAC"},
        {"%F0%9F%98%F0%9F%98%80", r + r + r + "\xF0\x9F\x98\x80"},
        {"%EF%BF%BD", r},                                    // a sent U+FFFD is kept as one
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("txt: " + c.txt);
        // The rest of the body is valid, so the outcome depends on txt alone. U+FFFD is printable,
        // which is why even the broken inputs are accepted.
        auto result = writeSubmitFormUnrender("txt=" + c.txt + "&color=%23abcdef");
        ASSERT_TRUE(result.ok()) << result.message();
        EXPECT_EQ(result.value().txt.text(), c.expected);
    }
    // Keys are decoded the same way.
    auto form = decodeFormBody("k%E2%82=1");
    ASSERT_TRUE(form.ok());
    // The two bad bytes of the key become two replacement characters, and the entry is found under
    // that repaired key.
    EXPECT_EQ(form.value().count("k" + r + r), 1u);
}

// The limit is 120 characters, counted after the replacement. With 119 letters, "%E2%82" adds two
// and makes 121, which is refused; with 118 letters it makes exactly 120 and passes. The
// well-formed "%E2%82%AC" is three bytes but one character, so it still fits after 119 letters.
TEST(WriteSubmitFormUnrender, CountsEachReplacedByteTowardsTheLengthLimit) {
    const auto submit = [](std::size_t letters, const std::string& tail) -> std::string {
        auto result = writeSubmitFormUnrender("txt=" + std::string(letters, 'a') + tail + "&color=%23abcdef");
        return result.ok() ? "accepted" : result.message();
    };
    const std::string tooLong = "line text over 120 characters";
    EXPECT_EQ(submit(119, "%E2%82"), tooLong);
    EXPECT_EQ(submit(118, "%ED%A0%80"), tooLong);
    EXPECT_EQ(submit(118, "%E2%82"), "accepted");
    EXPECT_EQ(submit(119, "%C3"), "accepted");
    EXPECT_EQ(submit(119, "%E2%82%AC"), "accepted");  // a whole character counts once
}

// Repeated keys are not an error at this level; the refusal of duplicates comes from
// writeSubmitFormUnrender, for the fields it reads. A key without "=" adds an empty string in its
// place among the values.
TEST(DecodeFormBody, CollectsEveryValueOfAKeyInBodyOrder) {
    auto form = decodeFormBody("k=1&k&k=3&other=x");
    ASSERT_TRUE(form.ok());
    EXPECT_EQ(form.value().at("k"), (std::vector<std::string>{"1", "", "3"}));
    EXPECT_EQ(form.value().at("other"), std::vector<std::string>{"x"});
    EXPECT_TRUE(decodeFormBody("").value().empty());
}

}  // namespace
}  // namespace torvaline
