#include "views/common/read_view.hpp"

#include "views/common/pieces.hpp"
#include "views/frame/page_frame.hpp"

namespace torvaline {
namespace {

// Markup around the name in the crumbs and the empty message, and around
// the name, id, colour and text in one line's item: estimates for reserving
// the page's buffer once.
constexpr std::size_t crumbsAndMessageBytes = 480;
constexpr std::size_t lineItemBytes = 120;

std::size_t expectedContentBytes(const DomainReadView& view) {
    std::size_t bytes = crumbsAndMessageBytes + 5 * view.name.text().size();
    if (view.verse) {
        for (const Line& line : *view.verse)
            bytes += lineItemBytes + view.name.text().size() + html::escapedSize(line.text.text());
    }
    return bytes;
}

}  // namespace

std::string renderReadView(const DomainReadView& view) {
    const DomainName& name = view.name;
    return pageFrame(
        name.text(),
        {[&](html::Writer& w) { subgraphCrumb(w, name); },
         [&](html::Writer& w) { modeNav(w, name, ActionMode::Read); }},
        [&](html::Writer& w) {
            if (!view.verse) {
                emptySubgraphMessage(w, name);
                return;
            }
            w.element("div", {verseContainerClass}, [&] {
                w.element("ul", {verseClass}, [&] {
                    for (const Line& line : *view.verse) w.element("li", {}, [&] { lineLink(w, name, line); });
                });
            });
        },
        expectedContentBytes(view));
}

std::optional<NegotiatedPage> readViewAcceptHandler(std::string_view accept, const DomainReadView& view) {
    return acceptHtml(accept, [&] { return renderReadView(view); });
}

}  // namespace torvaline
