/*
 * Builds small random graphs of text lines from a run of the built-in list or from lines the
 * caller chose. Two adapters give both generator kinds the same three draws, so one pair of
 * templates serves all four public functions. seedGraph picks the lines, lets grow join them into
 * a tree, then adds random edges and tidies the list. The order of the draws decides the result,
 * so moving one changes the graph that a given state produces.
 */
#include "generators/seed_graphs.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <set>
#include <string>
#include <utility>

#include "generators/colors.hpp"
#include "model/list_helpers.hpp"

namespace torvaline {

// A drawn start position indexes this list, so reordering it changes the graphs that given states
// produce. The entries must number seedLineCount: with fewer, the array would still compile and
// end in empty views.
const std::array<std::string_view, seedLineCount> seedLines = {
    "The river keeps the secrets that the mountain told",
    "A lantern swings above the harbour, patient as a star",
    "We planted words like bulbs and waited for the spring",
    "Somewhere a door is opening onto a field of rain",
    "The moth forgives the candle every single night",
    "Between two breaths the whole sky changes colour",
    "Your name is a small boat I keep on the windowsill",
    "The orchard hums with bees and half-remembered songs",
    "I followed the heron's shadow down to the reeds",
    "Every map is wrong about the places that matter most",
    "Snow settles on the roofs like a second, quieter town",
    "The clock in the hallway counts in a language of its own",
    "Salt on the wind, and the gulls writing their names",
    "Old stones remember feet that never came back",
    "The moon pours milk across the sleeping meadow",
    "A thread of smoke climbs slowly from the chimney",
    "We spoke in whispers so the stars would not wake",
    "Morning arrives barefoot, carrying bread and light",
    "The well is deep enough to hold a thousand wishes",
    "Leaves turn over in the wind to read their other side",
    "There\u2019s a song the kettle sings only when you\u2019re gone",
    "The tide draws back and leaves the shells to speak",
    "Ivy climbs the garden wall to see what lies beyond",
    "A fox crosses the frozen lake without a sound",
    "The last train leaves, and the platform keeps its echoes",
    "Honey slows the afternoon to the pace of a sigh",
    "Under the bridge the water practises its vowels",
    "The lighthouse blinks its one word into the dark",
    "Let the next line be yours, and the one after that",
};

namespace {

// The three kinds of draw a seed graph makes, on a request's generator.
struct GeneratorDraws {
    // A reference, so every draw advances the caller's own generator and later draws continue from
    // there.
    RequestGenerator& generator;
    std::uint64_t bounded(std::uint64_t r) { return drawBounded(generator, r); }
    unsigned bit() { return drawBit(generator); }
    Color color() { return randomAcceptableColor(generator); }
};

// ... and on a caller's source.
struct SourceDraws {
    RandomSource& source;
    std::uint64_t bounded(std::uint64_t r) {
        return drawBoundedWith([&] { return source.drawWord64(); }, r);
    }
    unsigned bit() { return source.drawWord8() & 1u; }
    Color color() { return randomAcceptableColor(source); }
};

template <class Draws>
GraphSpec grow(Draws& draws, const std::vector<LineText>& chosen) {
    GraphSpec graph;
    const std::size_t n = chosen.size();
    for (std::size_t m = 0; m < n; ++m) {
        // Lines are taken from the back: with seven chosen, m = 0 takes chosen[6] and m = 6 takes
        // chosen[0]. Arrows refer to the new positions m, not to positions in `chosen`.
        const LineText& line = chosen[n - 1 - m];
        // The first line has no earlier line to attach to, and m - 1 would wrap around to a huge
        // bound here.
        if (m == 0) {
            graph.lines.emplace_back(line, draws.color());
            continue;
        }
        // The parent is always an earlier line, so the graph stays connected and its n - 1 edges
        // form a tree when directions are ignored. For m = 1 the bound is 0, so the parent is 0
        // and no step is taken.
        const std::size_t parent = draws.bounded(m - 1);
        const unsigned toParent = draws.bit();
        graph.lines.emplace_back(line, draws.color());
        // For m = 3 and parent 1, a bit of 1 gives the arrow 3 to 1, and a bit of 0 gives 1 to 3.
        graph.arrows.emplace_back(toParent ? std::pair{m, parent} : std::pair{parent, m});
    }
    return graph;
}

template <class Draws>
GraphSpec seedGraph(Draws& draws) {
    const std::size_t start = draws.bounded(seedLineCount - 1);
    std::vector<LineText> chosen;
    chosen.reserve(seedGraphSize);
    // The run wraps at the end of the list: start 26 takes positions 26, 27, 28, 0, 1, 2 and 3.
    for (std::size_t i = 0; i < seedGraphSize; ++i)
        chosen.emplace_back(std::string(seedLines[(start + i) % seedLineCount]));

    GraphSpec graph = grow(draws, chosen);
    const std::uint64_t lastIndex = graph.lines.size() - 1;
    std::vector<std::pair<std::size_t, std::size_t>> pairs = std::move(graph.arrows);
    for (int i = 0; i < seedExtraEdges; ++i) {
        // Separate statements fix which end is drawn first; as two arguments of one call, their
        // order of evaluation would be unspecified.
        const std::size_t a = draws.bounded(lastIndex);
        const std::size_t b = draws.bounded(lastIndex);
        pairs.emplace_back(a, b);
    }

    // Loops dropped, duplicates collapsed, ascending by (source, destination).
    std::set<std::pair<std::size_t, std::size_t>> edges;
    for (const auto& pair : pairs)
        if (distinctPair(pair)) edges.insert(pair);
    // Direction counts, so 2 to 5 and 5 to 2 both stay. The six tree edges are distinct and
    // survive, which leaves between 6 and 13 edges.
    graph.arrows.assign(edges.begin(), edges.end());
    return graph;
}

}  // namespace

// An empty `chosen` gives an empty graph and draws nothing.
GraphSpec growSeedGraph(RequestGenerator& generator, const std::vector<LineText>& chosen) {
    GeneratorDraws draws{generator};
    return grow(draws, chosen);
}

GraphSpec newSeedGraph(RequestGenerator& generator) {
    GeneratorDraws draws{generator};
    return seedGraph(draws);
}

GraphSpec buildSeedGraph(RandomSource& source, const std::vector<LineText>& chosen) {
    SourceDraws draws{source};
    return grow(draws, chosen);
}

GraphSpec seedGraphWithGen(RandomSource& source) {
    SourceDraws draws{source};
    return seedGraph(draws);
}

}  // namespace torvaline
