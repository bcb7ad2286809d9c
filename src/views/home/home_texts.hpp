#pragma once
// The fixed texts of the home page. Two short ones are shared with the
// subgraph page's sentence of mode links.

#include <string>
#include <string_view>

namespace torvaline {

struct HomeLinkTexts {
    std::string_view newSubgraph;       // "create a private subgraph"
    std::string_view orSeparator;       // ", or "
    std::string_view fullStop;          // "."
    std::string_view creditedSiteName;  // the second credit link's text
    std::string_view creditedSiteUrl;   // its href: https, no path
};
inline constexpr HomeLinkTexts homeLinkTexts{
    "create a private subgraph", ", or ", ".", "example.net", "https://example.net",
};

// The story paragraphs are HTML fragments, written raw.
struct HomeLoreTexts {
    std::string_view joinPiazza;  // "Join the public piazza"
    std::string_view story[3];
};
inline constexpr HomeLoreTexts homeLoreTexts{
    "Join the public piazza",
    {
        "The passerine sorcerer, Morvethal, aims to destroy the connections between the Library&rsquo;s "
        "lines of poetry. If he is not stopped, each line will face a lifetime adrift at sea, by itself "
        "and without any context.",
        "Your task is to strengthen the network of invisible edges between each line of poetry. "
        "Traditionally, each line only connects to one predecessor and one successor, but circumstances "
        "require us to create additional edges, possibly backwards or even in cycles.",
        "Luckily, you are not alone. Other Librarians are also hard at work building the collaborative "
        "graph of poetry we call the <em>Torvaline</em>. Will we succeed? Can we maximize the min-cut and "
        "minimize the max-flow? Or will Morvethal prevail, leaving us bereft of such joys as enjambment, "
        "caesura, and rhyme? There&rsquo;s only one way to find out.",
    },
};

// "/torvaline/g/piazza", made from the public subgraph's name at first use.
const std::string& publicSubgraphAddress();

}  // namespace torvaline
