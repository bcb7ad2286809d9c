/*
 * Pins down the one-to-one mapping between 64 enumerators and the integer tags 0 to 63, then the
 * stepping and range functions that walk that order. Expected ranges are compared as whole
 * vectors, so the order and the end point both count. Requests that leave the order, and ranges
 * with a step of zero, must raise DomainNamePartError.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "model/domain_name_part.hpp"

namespace torvaline {
namespace {

using W = DomainNamePart;

TEST(DomainNamePart, MapsTagsToWordsAndBack) {
    struct Case { std::int64_t tag; W word; std::string_view text; };
    const Case cases[] = {
        {0, W::Oxbow, "Oxbow"}, {29, W::Thresh, "Thresh"}, {42, W::Acquiese, "Acquiese"}, {63, W::Threshold, "Threshold"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toEnum(c.tag), c.word) << c.tag;
        EXPECT_EQ(fromEnum(c.word), c.tag) << c.text;
        EXPECT_EQ(showDomainNamePart(c.word), c.text);
    }
}

TEST(DomainNamePart, HasSixtyFourDistinctCapitalisedWordsOfFourToNineLetters) {
    std::set<std::string_view> texts;
    // The final set size is 64 only if enumFrom yields the full enumeration and no two words share
    // a text, so that one count checks both.
    for (W word : enumFrom(W::Oxbow)) {
        const std::string_view text = showDomainNamePart(word);
        texts.insert(text);
        ASSERT_GE(text.size(), 4u) << text;
        ASSERT_LE(text.size(), 9u) << text;
        // The character classification functions are undefined for negative values, hence the cast
        // from char.
        EXPECT_TRUE(std::isupper(static_cast<unsigned char>(text[0]))) << text;
        for (char c : text.substr(1)) EXPECT_TRUE(std::islower(static_cast<unsigned char>(c))) << text;
    }
    EXPECT_EQ(texts.size(), 64u);
}

TEST(DomainNamePart, RaisesAProgramErrorOutsideTheEnumeration) {
    struct Case { std::string_view what; std::function<void()> call; };
    // INT64_MIN has 32 zero low bits, so an index narrowed to int before the range check would
    // become 0 and pass as Oxbow.
    const Case cases[] = {
        {"index 64", [] { toEnum(64); }},
        {"index -1", [] { toEnum(-1); }},
        {"lowest index", [] { toEnum(INT64_MIN); }},
        {"successor of Threshold", [] { succ(W::Threshold); }},
        {"predecessor of Oxbow", [] { pred(W::Oxbow); }},
    };
    for (const auto& c : cases) EXPECT_THROW(c.call(), DomainNamePartError) << c.what;
}

TEST(DomainNamePart, StepsToNeighbouringWords) {
    EXPECT_EQ(succ(W::River), W::Threshold);
    EXPECT_EQ(succ(W::Oxbow), W::Limber);
    EXPECT_EQ(pred(W::Limber), W::Oxbow);
    EXPECT_EQ(pred(W::Threshold), W::River);
}

TEST(DomainNamePart, RangesFollowTagOrderAndStopAtTheEnds) {
    std::vector<W> all;
    // Casting the tags keeps the expected list independent of enumFrom, the function it is
    // compared with.
    for (int tag = 0; tag < 64; ++tag) all.push_back(static_cast<W>(tag));
    const std::vector<W> allDown(all.rbegin(), all.rend());

    EXPECT_EQ(enumFrom(W::Oxbow), all);
    EXPECT_EQ(enumFrom(W::Threshold), std::vector<W>{W::Threshold});
    EXPECT_EQ(enumFromTo(W::Threshold, W::Oxbow), std::vector<W>{});
    EXPECT_EQ(enumFromTo(W::Seal, W::Seal), std::vector<W>{W::Seal});
    EXPECT_EQ(enumFromTo(W::Sentry, W::Threshold), (std::vector<W>{W::Sentry, W::Shriven, W::River, W::Threshold}));
    EXPECT_EQ(enumFromThen(W::Oxbow, W::Limber), all);
    EXPECT_EQ(enumFromThen(W::Threshold, W::River), allDown);
    // Sentry is tag 60 and River 62, so the step is 2; the next tag, 64, is past the end and the
    // range stops.
    EXPECT_EQ(enumFromThen(W::Sentry, W::River), (std::vector<W>{W::Sentry, W::River}));
    EXPECT_EQ(enumFromThen(W::Steadfast, W::Limber), (std::vector<W>{W::Steadfast, W::Limber, W::Oxbow}));
    // The limit need not be hit exactly: tags 0, 2, 4 are taken, and 6 would pass Weave, which is
    // 5.
    EXPECT_EQ(enumFromThenTo(W::Oxbow, W::Steadfast, W::Weave), (std::vector<W>{W::Oxbow, W::Steadfast, W::Swarm}));
    EXPECT_EQ(enumFromThenTo(W::Swarm, W::Steadfast, W::Oxbow), (std::vector<W>{W::Swarm, W::Steadfast, W::Oxbow}));
    // The step goes up while the limit lies below the start, so not even the first word is
    // included.
    EXPECT_EQ(enumFromThenTo(W::Swarm, W::Weave, W::Oxbow), std::vector<W>{});
    EXPECT_EQ(enumFromThenTo(W::Swarm, W::Steadfast, W::Weave), std::vector<W>{});
}

TEST(DomainNamePart, RefusesAStepOfZeroInsteadOfRunningForever) {
    EXPECT_THROW(enumFromThen(W::Seal, W::Seal), DomainNamePartError);
    EXPECT_THROW(enumFromThenTo(W::Seal, W::Seal, W::Threshold), DomainNamePartError);
}

}  // namespace
}  // namespace torvaline
