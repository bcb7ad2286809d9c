/*
 * Checks the splittable random generator from its mixing functions up to the process-wide instance
 * and its seeding. A state is a seed and a gamma; a step adds gamma to the seed, and an output is
 * the mixed new seed. Most tests predict the state after a known number of steps and compare, so a
 * draw that takes a step too many or too few fails even if its value looks right. The others cover
 * refused values in bounded draws, splitting from several threads, and reading the seed word from
 * a device or, failing that, from the kernel.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "generators/random.hpp"

namespace torvaline {
namespace {

// An arbitrary but fixed start, from which the expected outputs and states are computed.
constexpr GeneratorState someState{0x0123456789abcdefULL, goldenGamma};

// The state `steps` steps after `state`.
GeneratorState advanced(GeneratorState state, std::uint64_t steps) {
    return {state.seed + steps * state.gamma, state.gamma};
}

// Values worked out by hand from the mixing steps, so a mistyped constant or
// shift shows here and not only as a differently drawn name.
TEST(SplitMix, SeedsAndSplitsToKnownStates) {
    struct Case { std::uint64_t word; GeneratorState made; };
    const Case cases[] = {
        {0, {0x0ULL, 0xe220a8397b1dcdafULL}},
        {270, {0x27338ac6c5aa3c5bULL, 0xc1b3282747fd4b1fULL}},
        {~0ULL, {0x64b5720b4b825f21ULL, 0xe4d971771b652c21ULL}},
    };
    for (const auto& c : cases) EXPECT_EQ(makeGenerator(c.word), c.made) << c.word;

    // Mixing 0 gives 1, whose bits barely change: the alternate bits flip.
    EXPECT_EQ(gammaMix(0), 0xaaaaaaaaaaaaaaabULL);

    // The kept half is the old state two steps on: 270 plus twice goldenGamma, wrapped to 64 bits,
    // with gamma unchanged. The given half gets a new seed and a new gamma.
    const SplitStates halves = splitGenerator({270, goldenGamma});
    EXPECT_EQ(halves.kept, (GeneratorState{0x3c6ef372fe94f938ULL, goldenGamma}));
    EXPECT_EQ(halves.given, (GeneratorState{0xef6b6294174615feULL, 0xaf907224964b1b09ULL}));
}

TEST(BoundedDraw, MasksToTheBoundsBitsAndRedrawsOnlyValuesAboveTheBound) {
    struct Case { std::uint64_t bound, mask; };
    // The mask is the smallest run of one bits that covers the bound: 4 needs three bits and gives
    // 7, 28 needs five and gives 31.
    const Case cases[] = {{1, 1}, {2, 3}, {3, 3}, {4, 7}, {5, 7}, {6, 7}, {15, 15}, {28, 31}, {63, 63}};
    // Bits above the mask must never matter.
    constexpr std::uint64_t noise = 0xf0e1d2c3b4a59600ULL;
    for (const auto& c : cases) {
        EXPECT_EQ(boundMask(c.bound), c.mask) << c.bound;
        // Tries each value the mask lets through. For bound 5 the values 0 to 5 are taken at once,
        // while 6 and 7 are refused.
        for (std::uint64_t v = 0; v <= c.mask; ++v) {
            // v first; when it is refused, the next output (0) is taken.
            const std::vector<std::uint64_t> outputs = {noise | v, noise};
            // Counts the outputs used. A third draw would run past the list and throw, so an
            // endless redraw cannot hang the test.
            std::size_t steps = 0;
            const std::uint64_t x = drawBoundedWith([&] { return outputs.at(steps++); }, c.bound);
            if (v <= c.bound) {
                EXPECT_EQ(x, v) << "bound " << c.bound;
                EXPECT_EQ(steps, 1u) << "bound " << c.bound << " value " << v;
            } else {
                // A refused value is replaced by a fresh output, not reduced into the range;
                // reducing it would make some results more likely than others.
                EXPECT_EQ(x, 0u) << "bound " << c.bound;
                EXPECT_EQ(steps, 2u) << "bound " << c.bound << " rejects " << v;
            }
        }
    }
}

TEST(BoundedDraw, OfZeroTakesNoStepAndOtherwiseUsesTheGeneratorsOutputs) {
    RequestGenerator generator(someState);
    // With only one possible result there is nothing to draw, and the state must stay where it
    // was.
    EXPECT_EQ(drawBounded(generator, 0), 0u);
    EXPECT_EQ(generator.state(), someState);

    // The draw of zero took no step, so this copy starts level with the generator and can predict
    // its outputs.
    RequestGenerator copy(someState);
    const std::uint64_t output = copy.nextOutput();
    EXPECT_EQ(drawBounded(generator, 63), output & 63);
    EXPECT_EQ(generator.state(), advanced(someState, 1));
    EXPECT_EQ(output, outputMix(someState.seed + someState.gamma));

    // A bit costs a whole step too; the remaining bits of the output are not saved for a later
    // draw.
    EXPECT_EQ(drawBit(generator), copy.nextOutput() & 1);
    EXPECT_EQ(generator.state(), advanced(someState, 2));
}

TEST(SharedGenerator, SplitGivesTheSplitHalfAndMovesTheSharedStateTwoSteps) {
    SharedGenerator shared(someState);
    const RequestGenerator given = shared.split();
    EXPECT_EQ(shared.state(), advanced(someState, 2));
    // The first step's seed is mixed into the given seed and the second step's into the given
    // gamma, which is why a split costs two steps.
    const std::uint64_t s1 = someState.seed + someState.gamma;
    EXPECT_EQ(given.state(), (GeneratorState{outputMix(s1), gammaMix(s1 + someState.gamma)}));
    // An odd gamma lets the seed run through all 2^64 values before it repeats; an even one would
    // visit at most half of them.
    EXPECT_EQ(given.state().gamma & 1, 1u);
}

TEST(SharedGenerator, DrawsARangeOnItsOwnStateOneStepForZeroToThree) {
    SharedGenerator shared(someState);
    const std::uint64_t output = outputMix(someState.seed + someState.gamma);
    EXPECT_EQ(shared.drawInRange(0, 3), static_cast<std::int64_t>(output & 3));
    EXPECT_EQ(shared.state(), advanced(someState, 1));

    // A range of one value takes no step, like a bound of zero.
    EXPECT_EQ(shared.drawInRange(7, 7), 7);
    EXPECT_EQ(shared.state(), advanced(someState, 1));

    for (int i = 0; i < 200; ++i) {
        // The bounds may come in either order; 5 and -5 mean the range from -5 to 5.
        const std::int64_t x = shared.drawInRange(5, -5);
        ASSERT_GE(x, -5);
        ASSERT_LE(x, 5);
        // This range holds 2^64 values, a count that does not fit in 64 bits, though the distance
        // between its ends, 2^64 - 1, does.
        const std::int64_t wide = shared.drawInRange(INT64_MIN, INT64_MAX);
        (void)wide;  // the full range must neither overflow nor hang
    }
}

// Eight threads with 2000 splits each make 16000 states and 32000 steps. If two threads read the
// same shared state, a state would appear twice or steps would go missing.
TEST(SharedGenerator, GivesDistinctStatesToThreadsSplittingAtOnce) {
    constexpr int threads = 8;
    constexpr int splitsPerThread = 2000;
    SharedGenerator shared(someState);
    // One list per thread, so the workers write to separate vectors and share only the generator
    // under test. The lists are read after the joins.
    std::vector<std::vector<GeneratorState>> given(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < splitsPerThread; ++i) given[t].push_back(shared.split().state());
        });
    for (auto& w : workers) w.join();

    std::set<std::pair<std::uint64_t, std::uint64_t>> distinct;
    for (const auto& list : given)
        for (const auto& s : list) distinct.emplace(s.seed, s.gamma);
    EXPECT_EQ(distinct.size(), std::size_t{threads} * splitsPerThread);
    // No step of the shared state was lost.
    EXPECT_EQ(shared.state(), advanced(someState, 2ULL * threads * splitsPerThread));
}

TEST(ProcessGenerator, SplitAndSuggestionDrawAdvanceTheSharedStateByTwoAndOneSteps) {
    const GeneratorState before = processGenerator().state();
    EXPECT_EQ(before.gamma & 1, 1u);
    (void)splitProcessGenerator();
    // The state is compared with the one read at the start, since the process generator has no
    // fixed seed. Nothing else may draw from it meanwhile.
    EXPECT_EQ(processGenerator().state(), advanced(before, 2));
    const std::int64_t x = drawFromProcessGenerator(0, 3);
    // The split took steps one and two, so the draw uses the third. The range 0 to 3 fills two
    // bits, so no redraw can occur.
    EXPECT_EQ(x, static_cast<std::int64_t>(outputMix(advanced(before, 3).seed) & 3));
    EXPECT_EQ(processGenerator().state(), advanced(before, 3));
}

TEST(SeedWord, IsReadFromTheDeviceInMachineByteOrder) {
    const auto path = std::filesystem::temp_directory_path() / "torvaline-seed-word-test";
    {
        std::ofstream out(path, std::ios::binary);
        // The ninth byte must not reach the result, as a seed word is 8 bytes. The inner block
        // closes the file, and so writes it out, before it is read.
        const unsigned char bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xff};
        out.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
    }
    // The first byte ends up lowest, which is the order of a little-endian machine; a big-endian
    // one would read 0x0102030405060708.
    EXPECT_EQ(readSeedWord(path.string()), 0x0807060504030201ULL);
    std::filesystem::remove(path);
}

TEST(SeedWord, ComesFromTheKernelWhenTheDeviceIsMissingOrShort) {
    const auto shortFile = std::filesystem::temp_directory_path() / "torvaline-short-seed-test";
    { std::ofstream(shortFile, std::ios::binary) << "abc"; }
    // Not a fixed word: two reads differ (but with chance 2^-64).
    EXPECT_NE(readSeedWord("/nonexistent/torvaline-device"), readSeedWord("/nonexistent/torvaline-device"));
    // Three bytes are too few for a word. Were they padded out and used, both reads would give the
    // same number.
    EXPECT_NE(readSeedWord(shortFile.string()), readSeedWord(shortFile.string()));
    std::filesystem::remove(shortFile);
}

}  // namespace
}  // namespace torvaline
