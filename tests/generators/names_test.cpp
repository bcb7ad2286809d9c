/*
 * Checks how subgraph names are drawn, joined, looked up and retried. The tests start a shared
 * generator from a fixed state, run the name generator with a scripted lookup, and then compare
 * both the names asked for and the generator's final state with values computed here. A try splits
 * the shared generator, which moves it two steps, draws eight words from the split half and asks
 * the lookup whether the name is taken. The last test uses the process-wide generator instead, so
 * it checks properties of the names and not fixed values.
 */
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "generators/names.hpp"
#include "model/errors.hpp"
#include "model/validation.hpp"

namespace torvaline {
namespace {

using W = DomainNamePart;

// A fixed start makes each draw repeatable, so states and names can be worked out beforehand.
constexpr GeneratorState someState{0x5eed5eed5eed5eedULL, goldenGamma};

// A step adds gamma to the seed and leaves gamma alone, so any number of steps is one
// multiplication. Unsigned overflow wraps, just as repeated additions would.
GeneratorState advanced(GeneratorState state, std::uint64_t steps) {
    return {state.seed + steps * state.gamma, state.gamma};
}

// The name that a try on `given` draws, computed from its outputs.
std::string nameFromOutputs(GeneratorState given) {
    std::string name;
    for (int i = 0; i < 8; ++i) {
        // The seed moves before it is mixed, so the first word comes from seed + gamma and not
        // from the seed it was given. The low six bits then pick one of 64 words.
        given.seed += given.gamma;
        if (i > 0) name += '-';
        name += showDomainNamePart(static_cast<W>(outputMix(given.seed) & 63));
    }
    return name;
}

TEST(NameWords, AreDrawnFromTheLowSixBitsOfOneStep) {
    // A state whose next output ends in the bits 101010.
    GeneratorState state{0, goldenGamma};
    while ((outputMix(state.seed + state.gamma) & 63) != 42) ++state.seed;
    // The search above leaves the state one step before an output whose low bits are 42, so the
    // draw must give the word with value 42.
    RequestGenerator generator(state);
    EXPECT_EQ(randomNamePart(generator), W::Acquiese);
    EXPECT_EQ(generator.state(), advanced(state, 1));
    // A bound of 63 fills all six bits, so no value is refused and a word costs exactly one step.
    EXPECT_EQ(namePartBound, 63u);
}

TEST(NameWords, JoinWithDashesAndNothingAtTheEnds) {
    struct Case { std::vector<W> words; std::string name; };
    const Case cases[] = {
        {{}, ""},
        {{W::Seal}, "Seal"},
        {{W::Oxbow, W::Limber, W::Steadfast, W::Regicide, W::Swarm, W::Weave, W::Bough, W::Canopy},
         "Oxbow-Limber-Steadfast-Regicide-Swarm-Weave-Bough-Canopy"},
        {std::vector<W>(8, W::Envy), "Envy-Envy-Envy-Envy-Envy-Envy-Envy-Envy"},
    };
    for (const auto& c : cases) EXPECT_EQ(joinNameWords(c.words), c.name);
    const std::string longest = joinNameWords(std::vector<W>(8, W::Threshold));
    // Eight words of 9 letters and seven dashes: 72 + 7 = 79. The short case below is 32 + 7 = 39.
    // The last test uses both as limits.
    EXPECT_EQ(longest.size(), 79u);
    EXPECT_EQ(joinNameWords(std::vector<W>(8, W::Envy)).size(), 39u);
}

// Answers the lookups from a list: the first `taken` names are taken.
struct Lookups {
    int taken;
    std::vector<std::string> asked;
    // The lookup points back to this object, which must outlive it. The name is recorded before
    // the comparison, so with taken = 2 the answers are true, true, false.
    DomainNameTaken callable() {
        return [this](const DomainName& name) {
            asked.push_back(name.text());
            return static_cast<int>(asked.size()) <= taken;
        };
    }
};

TEST(SubgraphNameGenerator, SplitsOnceAndLooksUpOnceForEveryTry) {
    struct Case { int tries, taken; bool found; };
    const Case cases[] = {{16, 0, true}, {16, 15, true}, {16, 16, false}, {0, 0, false}, {1, 1, false}};
    for (const auto& c : cases) {
        SharedGenerator shared(someState);
        Lookups lookups{c.taken, {}};
        // The successful try counts as well: with 15 names taken the 16th is free, giving 16
        // tries. When none is free the limit is used up, and a limit of 0 asks nothing.
        const int expectedTries = c.found ? c.taken + 1 : c.tries;
        try {
            const DomainName name = generateSubgraphName(shared, lookups.callable(), c.tries);
            EXPECT_TRUE(c.found) << c.tries << "/" << c.taken;
            ASSERT_FALSE(lookups.asked.empty());
            EXPECT_EQ(name.text(), lookups.asked.back());
        } catch (const AppException& e) {
            EXPECT_FALSE(c.found) << c.tries << "/" << c.taken;
            EXPECT_EQ(e.value(), AppException::Value::DomainNameCreationFailure);
        }
        EXPECT_EQ(static_cast<int>(lookups.asked.size()), expectedTries) << c.tries << "/" << c.taken;
        // Two steps per try, so 16 tries move the state by 32 and 0 tries leave it untouched.
        EXPECT_EQ(shared.state(), advanced(someState, 2ULL * expectedTries)) << c.tries << "/" << c.taken;
    }
}

TEST(SubgraphNameGenerator, DrawsEachTrysEightWordsFromItsOwnSplit) {
    SharedGenerator shared(someState);
    Lookups lookups{2, {}};
    generateSubgraphName(shared, lookups.callable(), 16);
    ASSERT_EQ(lookups.asked.size(), 3u);
    SharedGenerator replay(someState);
    // Replays the splits in order; a word drawn from the shared state, or a half used for two
    // tries, would give other names.
    for (const auto& asked : lookups.asked) EXPECT_EQ(asked, nameFromOutputs(replay.split().state()));
}

TEST(SubgraphNameGenerator, LetsALookupErrorThroughWithoutFurtherTries) {
    SharedGenerator shared(someState);
    int calls = 0;
    const DomainNameTaken failing = [&](const DomainName&) -> bool {
        ++calls;
        throw std::runtime_error("no such table: domains");
    };
    EXPECT_THROW(generateSubgraphName(shared, failing, 16), std::runtime_error);
    EXPECT_EQ(calls, 1);
    // Two steps mean that the one split came before the failing lookup and that no second try
    // began.
    EXPECT_EQ(shared.state(), advanced(someState, 2));
}

TEST(SubgraphNameGenerator, MakesValidNamesOfEightWordsFromTheProcessGenerator) {
    std::set<std::string> names;
    for (int i = 0; i < 500; ++i) {
        const GeneratorState before = processGenerator().state();
        const std::string name = newSubgraphName([](const DomainName&) { return false; }).text();
        // Holds only while nothing else in the process draws between the two readings.
        ASSERT_EQ(processGenerator().state(), advanced(before, 2));
        names.insert(name);
        EXPECT_GE(name.size(), 39u) << name;
        EXPECT_LE(name.size(), 79u) << name;
        EXPECT_TRUE(validateSubgraphName(name).ok()) << name;
        std::size_t words = 0, start = 0;
        // The body sets dash before the step uses it. At the last word dash is npos, so substr
        // takes the rest and the loop ends after counting that word.
        for (std::size_t dash = 0; dash != std::string::npos; start = dash + 1, ++words) {
            dash = name.find('-', start);
            const std::string word = name.substr(start, dash == std::string::npos ? dash : dash - start);
            bool known = false;
            for (W w : enumFrom(W::Oxbow)) known = known || showDomainNamePart(w) == word;
            EXPECT_TRUE(known) << name << ": " << word;
        }
        EXPECT_EQ(words, 8u) << name;
    }
    // Eight words of six bits allow 2^48 names, so a repeat among 500 would point to reused states
    // and not to chance.
    EXPECT_EQ(names.size(), 500u);
}

}  // namespace
}  // namespace torvaline
