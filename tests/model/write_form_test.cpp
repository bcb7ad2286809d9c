#include "model/write_form.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace torvaline {
namespace {

const std::string noDigit = "' (input does not start with a digit)";

struct Accepted {
    std::optional<std::int64_t> src;
    std::optional<std::int64_t> dst;
    std::string txt;
    std::string color;
};

std::optional<std::int64_t> idValue(const std::optional<LineIden>& iden) {
    if (!iden) return std::nullopt;
    return iden->value();
}

TEST(WriteSubmitFormUnrender, DecodesTheFourFieldsInAnyOrder) {
    struct Case {
        std::string body;
        Accepted expected;
    };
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

TEST(DecodeFormBody, CollectsEveryValueOfAKeyInBodyOrder) {
    auto form = decodeFormBody("k=1&k&k=3&other=x");
    ASSERT_TRUE(form.ok());
    EXPECT_EQ(form.value().at("k"), (std::vector<std::string>{"1", "", "3"}));
    EXPECT_EQ(form.value().at("other"), std::vector<std::string>{"x"});
    EXPECT_TRUE(decodeFormBody("").value().empty());
}

}  // namespace
}  // namespace torvaline
