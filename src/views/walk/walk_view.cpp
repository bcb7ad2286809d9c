/*
 * Renders the walk page: the current line between its predecessors and its successors, with links
 * for writing a new neighbour on either side. walkBody picks between the empty message and the
 * three sections, and the lines themselves go through lineLink, so following one leads to the walk
 * page of that line. contentBytes visits the same lines beforehand to size the buffer and should
 * follow any change to the markup.
 */
#include "views/walk/walk_view.hpp"

#include "server/routing/links.hpp"
#include "views/common/pieces.hpp"
#include "views/frame/page_frame.hpp"

namespace torvaline {
namespace {

using html::AttrName;

// The two headings are written raw by sectionHeading, the other two texts escaped by textElement.
// Moving a text from one group to the other changes how an ampersand in it appears.
struct WalkViewTexts {
    std::string_view predecessors;  // raw: holds a character reference
    std::string_view successors;    // raw: holds a character reference
    std::string_view node;
    std::string_view noNeighbours;  // no trailing blank, unlike the empty-subgraph message
};
constexpr WalkViewTexts walkViewTexts{
    "predecessors &middot; ",
    "successors &middot; ",
    "node",
    "Nothing here yet.",
};

// The neighbours as the record holds them: no sorting, repeats kept.
void neighbourList(html::Writer& w, const DomainName& name, const std::vector<Line>& lines) {
    // An empty list gets a paragraph in place of a ul with no items. The heading and its write
    // link are already out by then, so a first neighbour can still be added.
    if (lines.empty()) {
        w.textElement("p", walkViewTexts.noNeighbours);
        return;
    }
    w.element("ul", {verseClass}, [&] {
        for (const Line& line : lines) {
            w.element("li", {}, [&] { lineLink(w, name, line); });
        }
    });
}

// A heading with a link that opens the write page next to the current line.
void sectionHeading(html::Writer& w, std::string_view heading, const std::string& writeHref) {
    w.element("small", {}, [&] {
        w.element("em", {}, [&] { w.raw(heading); });
        w.element("em", {}, [&] { w.textElement("a", {{AttrName::Href, writeHref}}, seg::write); });
    });
}

void walkBody(html::Writer& w, const DomainName& name, const std::optional<WalkNeighbourhood>& walk) {
    // No neighbourhood means there is no current line to show, so the whole body becomes the
    // shared message with its plain write link.
    if (!walk) return emptySubgraphMessage(w, name);
    const LineIden current = walk->current.iden;
    w.element("div", {}, [&] {
        w.element("div", {verseContainerClass}, [&] {
            // The current line goes in the third argument here and in the second under successors.
            // The two positions tell the write page on which side of the current line the new one
            // belongs, so they must not be swapped.
            sectionHeading(w, walkViewTexts.predecessors, writeLink(name, std::nullopt, current, false));
            neighbourList(w, name, walk->predecessors);
        });
        w.element("div", {verseContainerClass}, [&] {
            w.element("small", {}, [&] { w.textElement("em", walkViewTexts.node); });
            w.element("div", {}, [&] { w.element("strong", {}, [&] { lineLink(w, name, walk->current); }); });
        });
        w.element("div", {verseContainerClass}, [&] {
            sectionHeading(w, walkViewTexts.successors, writeLink(name, current, std::nullopt, false));
            neighbourList(w, name, walk->successors);
        });
    });
}

// A name of 6 bytes and no walk gives 900 + 6 * 6 = 936. A current line of 10 plain characters
// adds 120 + 6 + 10 = 136, making 1072.
std::size_t contentBytes(const DomainWalkView& view) {
    const std::size_t nameSize = view.name.text().size();
    std::size_t bytes = 900 + 6 * nameSize;
    if (view.walk) {
        // The text as it is written, escaped: a line of 120 ampersands
        // takes five times its length.
        const auto add = [&](const Line& line) { bytes += 120 + nameSize + html::escapedSize(line.text.text()); };
        add(view.walk->current);
        // Repeated neighbours are counted once per appearance, just as neighbourList writes them.
        for (const Line& line : view.walk->predecessors) add(line);
        for (const Line& line : view.walk->successors) add(line);
    }
    return bytes;
}

}  // namespace

// The content size is computed while the arguments are built, before pageFrame reserves its
// buffer. The lambdas refer to the view, which has to outlive this call.
std::string renderWalkView(const DomainWalkView& view) {
    const DomainName& name = view.name;
    return pageFrame(
        name.text(),
        {[&](html::Writer& w) { subgraphCrumb(w, name); },
         [&](html::Writer& w) { modeNav(w, name, ActionMode::Walk); }},
        [&](html::Writer& w) { walkBody(w, name, view.walk); }, contentBytes(view));
}

std::optional<NegotiatedPage> walkViewAcceptHandler(std::string_view accept, const DomainWalkView& view) {
    return acceptHtml(accept, [&] { return renderWalkView(view); });
}

}  // namespace torvaline
