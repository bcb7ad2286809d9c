#include "model/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvaline {
namespace {

TEST(ReplaceInvalidUtf8, ReplacesEachMaximalIllFormedSubpartWithOneReplacementCharacter) {
    const std::string fffd = "\xEF\xBF\xBD";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a" + fffd + "b"},
        {"\xC3", fffd},                                  // truncated at the end
        {"\xE2\x98", fffd},                              // one subpart, not two
        {"\xE2\x98" "x", fffd + "x"},
        {"\xC0\xAF", fffd + fffd},                       // overlong: both bytes stray
        {"\xED\xA0\x80", fffd + fffd + fffd},            // a surrogate is never well-formed
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"\x80\x80", fffd + fffd},
        {std::string("nul\0kept", 8), std::string("nul\0kept", 8)},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(replaceInvalidUtf8(input), expected) << input;
}

TEST(UnicodeClasses, AlphanumericWithinAsciiIsExactlyLettersAndDigits) {
    for (char32_t c = 0; c < 0x80; ++c) {
        const bool expected = (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
        EXPECT_EQ(isAlphanumeric(c), expected) << static_cast<unsigned>(c);
        EXPECT_EQ(isPrintable(c), c >= 0x20 && c <= 0x7E) << static_cast<unsigned>(c);
    }
}

TEST(UnicodeClasses, AlphanumericTakesLettersAndNumbersOfEveryScriptButNoMarks) {
    EXPECT_TRUE(isAlphanumeric(0x00E9));   // é (Ll)
    EXPECT_TRUE(isAlphanumeric(0x0661));   // Arabic-Indic one (Nd)
    EXPECT_TRUE(isAlphanumeric(0x2167));   // Roman numeral eight (Nl)
    EXPECT_TRUE(isAlphanumeric(0x00BD));   // one half (No)
    EXPECT_FALSE(isAlphanumeric(0x0301));  // combining acute (Mn)
    EXPECT_FALSE(isAlphanumeric(0x00A0));
    EXPECT_FALSE(isAlphanumeric(0x10FFFF));
}

}  // namespace
}  // namespace torvaline
