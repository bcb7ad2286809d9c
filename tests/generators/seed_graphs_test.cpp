/*
 * Checks seed graphs in two ways: scripted words pin down which draws are made, in what order and
 * with what result, while split generators yield thousands of graphs whose general shape is
 * checked. The helpers reduce a graph to seed-line positions and colour strings, so that expected
 * values can be short lists. The last test feeds the same outputs to both entry points, which ties
 * the scripted results to the graphs request generators draw. Draw counts are tested too, so an
 * added or dropped draw can fail here even when the graph looks right.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "generators/colors.hpp"
#include "generators/seed_graphs.hpp"
#include "model/validation.hpp"
#include "scripted_source.hpp"

namespace torvaline {
namespace {

using Edges = std::vector<std::pair<std::size_t, std::size_t>>;

// Seed-line positions of the graph's line list, in list order.
std::vector<std::size_t> positionsOf(const GraphSpec& graph) {
    std::vector<std::size_t> out;
    for (const auto& [text, color] : graph.lines) {
        // A text that is no seed line leaves p at seedLines.size(), a position that no expected
        // list holds, so the comparison fails.
        std::size_t p = 0;
        while (p < seedLines.size() && seedLines[p] != text.text()) ++p;
        out.push_back(p);
    }
    return out;
}

std::vector<std::string> colorsOf(const GraphSpec& graph) {
    std::vector<std::string> out;
    for (const auto& [text, color] : graph.lines) out.push_back(color.text());
    return out;
}

// Counts UTF-8 code points, or returns -1 for malformed text.
long codePoints(std::string_view text) {
    long count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // Bytes 0x80 to 0xc1 get length 0 because none can start a character: they are
        // continuation bytes or leads of overlong two-byte forms. A lead of 0xc3 gives 2, and 0xe2
        // gives 3.
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc2 ? 2 : 0;
        // The check for a sequence cut off by the end of the text must come first, since the loop
        // below reads up to text[i + length - 1].
        if (length == 0 || i + length > text.size()) return -1;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return -1;
        i += length;
    }
    return count;
}

TEST(SeedLines, AreTwentyNineDistinctPrintableLinesOf26To92Characters) {
    std::set<std::string_view> distinct(seedLines.begin(), seedLines.end());
    EXPECT_EQ(distinct.size(), 29u);
    for (std::string_view line : seedLines) {
        const long length = codePoints(line);
        EXPECT_GE(length, 26) << line;
        EXPECT_LE(length, 92) << line;
        // Printable by the same rule as a line written in the form.
        EXPECT_TRUE(validateLineText(line).ok()) << line;
    }
}

TEST(SeedGraph, FromSeed270DrawsTheWorkedExampleInEightyFourSteps) {
    const GeneratorState start{270, goldenGamma};
    RequestGenerator generator(start);
    const GraphSpec graph = newSeedGraph(generator);
    // The drawn start is 28, so the run wraps to 0 and goes on to 5. The last chosen line comes
    // first in the list, which puts the start at the end.
    EXPECT_EQ(positionsOf(graph), (std::vector<std::size_t>{5, 4, 3, 2, 1, 0, 28}));
    // These are the 6 tree edges and 5 further ones. Direction counts, so {5, 6} and {6, 5} are
    // two different edges and both stay.
    EXPECT_EQ(graph.arrows, (Edges{{1, 0}, {2, 1}, {3, 1}, {3, 2}, {3, 4}, {4, 2}, {4, 6}, {5, 2}, {5, 4}, {5, 6}, {6, 5}}));
    // Each step adds gamma to the seed, so the final state gives the number of outputs used. An
    // all-zero source needs 68 draws (62 words and 6 bytes); the other 16 steps here come from
    // refused values drawn again.
    EXPECT_EQ(generator.state(), (GeneratorState{270 + 84 * goldenGamma, goldenGamma}));
    for (const auto& color : colorsOf(graph)) EXPECT_TRUE(isAcceptableColor(Color(color))) << color;

    RequestGenerator again(start);
    const GraphSpec same = newSeedGraph(again);
    EXPECT_EQ(same.lines, graph.lines);
    EXPECT_EQ(same.arrows, graph.arrows);
    EXPECT_EQ(again.state(), generator.state());
}

TEST(SeedGraph, IsSevenConsecutiveLinesJoinedByASortedLoopFreeEdgeList) {
    SharedGenerator shared({99, goldenGamma});
    std::set<std::size_t> edgeCounts;
    for (int i = 0; i < 3000; ++i) {
        RequestGenerator generator = shared.split();
        const GraphSpec graph = newSeedGraph(generator);
        const auto positions = positionsOf(graph);
        ASSERT_EQ(positions.size(), 7u);
        // The last entry is the start of the run and entry 0 lies six further on, modulo 29. With
        // start 23, entry 0 is at (23 + 6) % 29 = 0 and entry 1 at 28.
        for (std::size_t k = 0; k < 7; ++k) ASSERT_EQ(positions[k], (positions[6] + 6 - k) % 29);
        for (const auto& color : colorsOf(graph)) ASSERT_TRUE(isAcceptableColor(Color(color))) << color;

        const Edges& edges = graph.arrows;
        edgeCounts.insert(edges.size());
        // The six tree edges are there in any graph. Up to seven extra edges join them, less those
        // that are loops or repeat an edge, hence 6 to 13.
        ASSERT_GE(edges.size(), 6u);
        ASSERT_LE(edges.size(), 13u);
        std::set<std::size_t> touched;
        for (std::size_t k = 0; k < edges.size(); ++k) {
            ASSERT_NE(edges[k].first, edges[k].second);
            ASSERT_LE(std::max(edges[k].first, edges[k].second), 6u);
            if (k > 0) {
                ASSERT_LT(edges[k - 1], edges[k]);  // ascending, so no duplicate
            }
            touched.insert(edges[k].first);
            touched.insert(edges[k].second);
        }
        ASSERT_EQ(touched.size(), 7u);
        // Every entry but the first is joined to some lower entry (its tree edge).
        for (std::size_t m = 1; m < 7; ++m) {
            bool joined = false;
            for (const auto& [a, b] : edges) joined = joined || (std::max(a, b) == m && std::min(a, b) < m);
            ASSERT_TRUE(joined) << "entry " << m;
        }
    }
    // All seven extra edges can survive.
    EXPECT_EQ(*edgeCounts.rbegin(), 13u);
}

TEST(SeedGraph, TreeOfNoLinesOrOneLineTakesOnlyWhatItNeeds) {
    const GeneratorState start{5, goldenGamma};
    RequestGenerator generator(start);
    const GraphSpec empty = growSeedGraph(generator, {});
    EXPECT_TRUE(empty.lines.empty());
    EXPECT_TRUE(empty.arrows.empty());
    // An empty list must not use up a single output, so the state is compared as a whole.
    EXPECT_EQ(generator.state(), start);

    const GraphSpec one = growSeedGraph(generator, {LineText("alone")});
    ASSERT_EQ(one.lines.size(), 1u);
    EXPECT_EQ(one.lines[0].first.text(), "alone");
    EXPECT_TRUE(one.arrows.empty());

    // With no scripted words each 64-bit draw gives 0, and the odd byte 1 points the edge from the
    // new entry to its parent.
    testing::ScriptedSource source({}, 0, 1);
    const GraphSpec two = buildSeedGraph(source, {LineText("first"), LineText("second")});
    ASSERT_EQ(two.lines.size(), 2u);
    EXPECT_EQ(two.lines[0].first.text(), "second");
    EXPECT_EQ(two.arrows, (Edges{{1, 0}}));
    // Six words colour entry 0, one byte sets the direction, and six words colour entry 1. No
    // words follow, so the tree alone adds no extra edges.
    EXPECT_EQ(source.calls, "WWWWWW8WWWWWW");  // no parent draw for entry 1
}

TEST(SeedGraphFromSource, OfZerosMakesAStarAroundTheLastChosenLine) {
    struct Case { std::uint8_t word8; Edges edges; };
    const Case cases[] = {
        {0, {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}}},
        {2, {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}}},
        {254, {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}}},
        {1, {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}}},
        {3, {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}}},
        {255, {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}}},
    };
    for (const auto& c : cases) {
        testing::ScriptedSource source({}, 0, c.word8);
        const GraphSpec graph = seedGraphWithGen(source);
        EXPECT_EQ(positionsOf(graph), (std::vector<std::size_t>{6, 5, 4, 3, 2, 1, 0}));
        EXPECT_EQ(colorsOf(graph), std::vector<std::string>(7, "000000"));
        // Only the lowest bit of the byte sets the direction: 0, 2 and 254 point away from entry
        // 0, while 1, 3 and 255 point to it.
        EXPECT_EQ(graph.arrows, c.edges) << int{c.word8};
        // One start, 7 * 6 colour digits, 5 parents (entries 2 to 6) and 7 * 2 ends of extra edges
        // make 62. With zeros each extra edge is 0 to 0, a loop, and is dropped.
        EXPECT_EQ(source.word64Calls, 62u);
        EXPECT_EQ(source.word8Calls, 6u);
        // start, entry 0's colour, then a direction bit before any parent draw
        EXPECT_EQ(source.calls.substr(0, 8), "WWWWWWW8");
    }
}

TEST(SeedGraphFromSource, SkipsStartValuesAbove28AndWrapsPastTheLastSeedLine) {
    struct Case { std::vector<std::uint64_t> startWords; std::vector<std::size_t> positions; };
    const Case cases[] = {
        {{0}, {6, 5, 4, 3, 2, 1, 0}},
        {{32}, {6, 5, 4, 3, 2, 1, 0}},
        {{22}, {28, 27, 26, 25, 24, 23, 22}},
        {{23}, {0, 28, 27, 26, 25, 24, 23}},
        {{29, 30, 31, 28}, {5, 4, 3, 2, 1, 0, 28}},
        {{0xfffffffffffffffcULL}, {5, 4, 3, 2, 1, 0, 28}},  // only the low five bits count
    };
    for (const auto& c : cases) {
        testing::ScriptedSource source(c.startWords, 0, 0);
        EXPECT_EQ(positionsOf(seedGraphWithGen(source)), c.positions) << c.startWords.front();
        // 61 is the all-zero count of 62 without its one start word; each refused start costs one
        // word more.
        EXPECT_EQ(source.word64Calls, 61u + c.startWords.size());
    }
}

TEST(SeedGraphFromSource, DrawsEachColourFromSixWordsAndRedrawsATooLightOne) {
    std::vector<std::uint64_t> words = {0};                      // start 0
    // Only the low four bits of a word make the hex digit: 0x10 gives 0 and 0x65 gives 5.
    for (std::uint64_t w : {0x10, 0x21, 0x32, 0x43, 0x54, 0x65}) words.push_back(w);  // entry 0
    for (int i = 0; i < 6; ++i) words.push_back(0xff);           // entry 1: ffffff, refused
    for (std::uint64_t w : {0xa, 0xb, 0xc, 0x1, 0x2, 0x3}) words.push_back(w);        // entry 1 again
    testing::ScriptedSource source(words, 0, 0);
    const GraphSpec graph = seedGraphWithGen(source);
    EXPECT_EQ(colorsOf(graph)[0], "012345");
    EXPECT_EQ(colorsOf(graph)[1], "abc123");
    EXPECT_EQ(colorsOf(graph)[2], "000000");
    // The usual 62 words and six more for the refused colour, which is redrawn whole and not digit
    // by digit.
    EXPECT_EQ(source.word64Calls, 68u);
}

// Feeds a request generator's outputs through the source interface.
class GeneratorSource : public RandomSource {
public:
    explicit GeneratorSource(GeneratorState state) : generator_(state) {}
    // A byte uses up a whole 64-bit output and keeps its low eight bits, so each kind of draw asks
    // the generator for one output.
    std::uint8_t drawWord8() override { return static_cast<std::uint8_t>(generator_.nextOutput()); }
    std::uint64_t drawWord64() override { return generator_.nextOutput(); }
    GeneratorState state() const { return generator_.state(); }

private:
    RequestGenerator generator_;
};

TEST(SeedGraphFromSource, MatchesTheRequestGeneratorsGraphGivenTheSameOutputs) {
    SharedGenerator shared({1234, goldenGamma});
    for (int i = 0; i < 200; ++i) {
        RequestGenerator generator = shared.split();
        // The state has to be copied before newSeedGraph moves the generator on, or the two graphs
        // would start from different outputs.
        GeneratorSource source(generator.state());
        const GraphSpec fromGenerator = newSeedGraph(generator);
        const GraphSpec fromSource = seedGraphWithGen(source);
        ASSERT_EQ(fromSource.lines, fromGenerator.lines);
        ASSERT_EQ(fromSource.arrows, fromGenerator.arrows);
        // Equal end states show that both paths also used the same number of outputs, which equal
        // graphs alone would not prove.
        ASSERT_EQ(source.state(), generator.state());
    }
}

}  // namespace
}  // namespace torvaline
