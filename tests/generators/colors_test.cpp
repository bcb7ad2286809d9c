#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "generators/colors.hpp"
#include "scripted_source.hpp"

namespace torvaline {
namespace {

TEST(ColorBrightness, JudgesTheLowest24BitsOfTheLeadingHexRunInSinglePrecision) {
    struct Case { std::string text; bool tooLight; };
    const Case cases[] = {
        {"ffffff", true},
        {"FFFFFF", true},
        {"000000", false},
        // Both sum to exactly 800; in single precision, summed in order, the
        // first reaches the threshold and the second falls just short.
        {"73f1f7", true},
        {"78f1ea", false},
        {"fff", false},      // 0x000fff
        {"1ffffff", true},   // judged as ffffff
        {"12zz", false},     // 0x12, the rest ignored
        {"ffffffzz", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isTooLight(Color(c.text)), c.tooLight) << c.text;
        EXPECT_EQ(isAcceptableColor(Color(c.text)), !c.tooLight) << c.text;
    }
}

TEST(ColorBrightness, RefusesATextWithoutAHexReading) {
    for (const std::string text : {"", "#ffffff", "zz0000", " ffffff", "-1"}) {
        try {
            isTooLight(Color(text));
            ADD_FAILURE() << "'" << text << "' was judged";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "should not happen; color is well-formed") << text;
        }
        EXPECT_THROW(isAcceptableColor(Color(text)), std::runtime_error) << text;
    }
}

TEST(RandomColor, TakesOneLowNibblePerStepForSixSteps) {
    const GeneratorState start{42, goldenGamma};
    RequestGenerator generator(start);
    RequestGenerator replay(start);
    std::string expected;
    for (int i = 0; i < 6; ++i) expected += hexDigits[replay.nextOutput() & 15];
    EXPECT_EQ(randomColor(generator).text(), expected);
    EXPECT_EQ(generator.state(), replay.state());

    testing::ScriptedSource source({0x10, 0x21, 0x32, 0x43, 0x54, 0x65}, 0, 0);
    EXPECT_EQ(randomColor(source).text(), "012345");
    EXPECT_EQ(source.calls, "WWWWWW");
}

TEST(RandomColor, AcceptableOneIsDrawnAgainWholeWhileTooLight) {
    // ffffff, then 73f1f7 (too light as well), then 78f1ea.
    testing::ScriptedSource source({15, 15, 15, 15, 15, 15, 7, 3, 15, 1, 15, 7, 7, 8, 15, 1, 14, 10}, 0, 0);
    EXPECT_EQ(randomAcceptableColor(source).text(), "78f1ea");
    EXPECT_EQ(source.word64Calls, 18u);

    // From many generator states: only acceptable, lower-case colours, each
    // after a whole number of six-step attempts.
    SharedGenerator shared({7, goldenGamma});
    int redrawn = 0;
    for (int i = 0; i < 2000; ++i) {
        RequestGenerator generator = shared.split();
        const GeneratorState before = generator.state();
        const Color color = randomAcceptableColor(generator);
        ASSERT_EQ(color.text().size(), 6u);
        EXPECT_EQ(color.text().find_first_not_of(hexDigits), std::string::npos) << color.text();
        EXPECT_FALSE(isTooLight(color)) << color.text();
        // The colour is the first acceptable attempt of six steps each.
        RequestGenerator replay(before);
        Color attempt = randomColor(replay);
        if (isTooLight(attempt)) ++redrawn;
        while (isTooLight(attempt)) attempt = randomColor(replay);
        EXPECT_EQ(attempt, color);
        EXPECT_EQ(replay.state(), generator.state());
    }
    // About 6 % of first attempts are too light.
    EXPECT_GT(redrawn, 40);
    EXPECT_LT(redrawn, 250);
}

}  // namespace
}  // namespace torvaline
