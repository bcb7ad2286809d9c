/*
 * Pins, character for character, the HTML that the small page pieces write for a subgraph: its
 * crumb link, its empty message, the read/write/walk links and the link to a line. A test wraps
 * the piece in a lambda and hands it to written(), which supplies a writer and gives back the text
 * for comparison. Attribute order, spacing and a class attribute without a value are therefore all
 * part of the contract. The final test bypasses written() because it expects an exception instead
 * of text.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "views/common/pieces.hpp"

namespace torvaline {
namespace {

// Runs the callable on a writer bound to a fresh local string, so nothing carries over between
// cases. No flush or close is called on the writer, so a piece's text is expected to be in the
// string by the time the piece returns.
template <class Piece>
std::string written(Piece&& piece) {
    std::string out;
    html::Writer w(out);
    piece(w);
    return out;
}

Line line(std::int64_t id, std::string color, std::string text) {
    return Line{LineIden(id), Color(std::move(color)), LineText(std::move(text))};
}

TEST(SubgraphCrumb, LinksToTheSubgraphPageUnderItsNameUnchanged) {
    // 120 characters, to show that a long name is neither shortened nor wrapped, in the target as
    // well as in the visible text.
    const std::string longName(120, 'n');
    struct Case {
        std::string name, html;
    };
    const Case cases[] = {
        {"garden", R"(<a href="/torvaline/g/garden" class="focus domain-name">garden</a>)"},
        {"a.b-c", R"(<a href="/torvaline/g/a.b-c" class="focus domain-name">a.b-c</a>)"},
        {"_", R"(<a href="/torvaline/g/_" class="focus domain-name">_</a>)"},
        {"piazza", R"(<a href="/torvaline/g/piazza" class="focus domain-name">piazza</a>)"},
        {longName, "<a href=\"/torvaline/g/" + longName + "\" class=\"focus domain-name\">" + longName + "</a>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(written([&](html::Writer& w) { subgraphCrumb(w, DomainName(c.name)); }), c.html) << c.name;
    }
}

TEST(EmptySubgraphMessage, InvitesToWriteTheFirstLineWithABareWriteLink) {
    struct Case {
        std::string name, html;
    };
    const Case cases[] = {
        {"garden",
         R"(<p><span>Nothing here yet. </span><a href="/torvaline/g/garden/write">Write a line</a><span>.</span></p>)"},
        {"a.b_c",
         R"(<p><span>Nothing here yet. </span><a href="/torvaline/g/a.b_c/write">Write a line</a><span>.</span></p>)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(written([&](html::Writer& w) { emptySubgraphMessage(w, DomainName(c.name)); }), c.html) << c.name;
    }
}

TEST(ModeNav, MarksOnlyTheCurrentModesLinkWithFocus) {
    struct Case {
        ActionMode mode;
        std::string_view readClass, writeClass, walkClass;
    };
    // The fragments start with their own space because they are spliced in straight after the
    // closing quote of href. A link that is not current keeps a bare class attribute, so with None
    // all three links carry it and none has focus.
    const Case cases[] = {
        {ActionMode::None, " class", " class", " class"},
        {ActionMode::Read, R"( class="focus")", " class", " class"},
        {ActionMode::Write, " class", R"( class="focus")", " class"},
        {ActionMode::Walk, " class", " class", R"( class="focus")"},
    };
    for (const auto& c : cases) {
        // The mode is streamed as an int on failure, so the failing case shows up as a number.
        EXPECT_EQ(written([&](html::Writer& w) { modeNav(w, DomainName("garden"), c.mode); }),
                  std::string(R"(<span class="nonbreaking"><span>{ </span><a href="/torvaline/g/garden/read")") +
                      std::string(c.readClass) + R"(>read</a><span>, </span><a href="/torvaline/g/garden/write")" +
                      std::string(c.writeClass) + R"(>write</a><span>, </span><a href="/torvaline/g/garden/walk")" +
                      std::string(c.walkClass) + ">walk</a><span> }</span></span>")
            << static_cast<int>(c.mode);
    }
}

TEST(ModeNav, KeepsDotsAndUnderscoresOfTheNameInEveryTarget) {
    EXPECT_EQ(written([](html::Writer& w) { modeNav(w, DomainName("a.b_c"), ActionMode::Walk); }),
              R"(<span class="nonbreaking"><span>{ </span><a href="/torvaline/g/a.b_c/read" class>read</a>)"
              R"(<span>, </span><a href="/torvaline/g/a.b_c/write" class>write</a>)"
              R"(<span>, </span><a href="/torvaline/g/a.b_c/walk" class="focus">walk</a><span> }</span></span>)");
}

TEST(LineLink, LinksToTheLinesWalkPageInItsOwnColour) {
    EXPECT_EQ(written([](html::Writer& w) { lineLink(w, DomainName("piazza"), line(7, "1a2b3c", "a quiet line")); }),
              R"(<a style="color: #1a2b3c" href="/torvaline/g/piazza/walk?line=7" class>a quiet line</a>)");
}

TEST(LineLink, OutlinesExactlyTheColoursTooLightToRead) {
    struct Case {
        std::string color;
        std::string_view classAttr;
    };
    // The sums noted beside the cases fit 1.17 * red + 2.3 * green + 0.45 * blue, with the outline
    // starting around 800. For ffc0cb that is 298.35 + 441.6 + 91.35 = 831.3, which is outlined.
    // For 78f1ea it is 140.4 + 554.3 + 105.3 = 800, so changing the float type or the order of the
    // additions can flip that case. In 1ffffffzz the digits stop at the z, and 1ffffff cut to 24
    // bits is ffffff, hence the outline; ff reads as 0000ff, pure blue at 114.75.
    const Case cases[] = {
        {"ffffff", R"( class="outline")"},  // 999.6
        {"FFFFFF", R"( class="outline")"},
        {"ffff00", R"( class="outline")"},  // 884.85
        {"ffc0cb", R"( class="outline")"},  // 831.3
        {"000000", " class"},
        {"00ff00", " class"},               // 586.5
        {"00ffff", " class"},               // 701.25
        {"c0c0c0", " class"},               // 752.64
        {"78f1ea", " class"},               // exactly 800 in decimals, just below in single precision
        // A stored colour that is not six digits: its leading digits count,
        // only their lowest 24 bits, and the style repeats it unchanged.
        {"1ffffffzz", R"( class="outline")"},
        {"ff", " class"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(written([&](html::Writer& w) { lineLink(w, DomainName("g"), line(1, c.color, "t")); }),
                  "<a style=\"color: #" + c.color + "\" href=\"/torvaline/g/g/walk?line=1\"" + std::string(c.classAttr) +
                      ">t</a>")
            << c.color;
    }
}

TEST(LineLink, EscapesHostileLineTexts) {
    struct Case {
        std::string text;
        std::string_view shown;
    };
    // The last case needs an explicit length because a NUL sits inside the text. Its 10 characters
    // are the nine written out plus the literal's own terminating NUL. The NULs, \x01, \x1f and
    // \x7f are dropped while the tab stays, leaving "abc\td". The literal is split before the c
    // because \x7fc would be read as one longer hex escape.
    const Case cases[] = {
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {R"(" onmouseover="x)", "&quot; onmouseover=&quot;x"},
        {"it's & so", "it&#39;s &amp; so"},
        {std::string("a\0b\x01\x1f\x7f" "c\td", 10), "abc\td"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(written([&](html::Writer& w) { lineLink(w, DomainName("g"), line(2, "000000", c.text)); }),
                  R"(<a style="color: #000000" href="/torvaline/g/g/walk?line=2" class>)" + std::string(c.shown) +
                      "</a>");
    }
}

TEST(LineLink, FailsOnAColourThatDoesNotBeginWithAHexDigit) {
    // A leading # counts as a bad start as well, since the piece puts its own # in front of the
    // stored digits.
    for (const std::string color : {"", "zz0000", "#ffffff"}) {
        std::string out;
        html::Writer w(out);
        // The exception has to be a std::runtime_error or derived from it. The
        // std::invalid_argument that std::stoul throws when it finds no digits is a
        // std::logic_error and would not pass here.
        EXPECT_THROW(lineLink(w, DomainName("g"), line(3, color, "t")), std::runtime_error) << color;
    }
}

}  // namespace
}  // namespace torvaline
