/*
 * Builds small HTML fragments for the pages by turning names, lines and modes into elements on the
 * caller's Writer. Addresses come from the link functions, and text and attribute values pass
 * through the Writer's escaping. Nothing is kept between calls, so the order on the page is simply
 * the order in which the fragments are called.
 */
#include "views/common/pieces.hpp"

#include <string>

#include "generators/colors.hpp"
#include "server/routing/links.hpp"

namespace torvaline {
namespace {

using html::AttrName;

// An empty value makes the Writer print the bare word class, so links in both states carry the
// attribute.
constexpr html::Attr plainClass{AttrName::Class, ""};
constexpr html::Attr outlineClass{AttrName::Class, "outline"};
constexpr std::string_view lineStylePrefix = "color: #";

}  // namespace

void subgraphCrumb(html::Writer& w, const DomainName& name) {
    w.textElement("a", {{AttrName::Href, subgraphLink(name)}, {AttrName::Class, "focus domain-name"}}, name.text());
}

void emptySubgraphMessage(html::Writer& w, const DomainName& name) {
    w.element("p", {}, [&] {
        w.textElement("span", emptyMessageTexts.nothingYet);
        w.textElement("a", {{AttrName::Href, writeLink(name, std::nullopt, std::nullopt, false)}},
                      emptyMessageTexts.writeALine);
        w.textElement("span", ".");
    });
}

// The brightness test runs before this link writes anything, so an error from it leaves no
// half-written anchor behind.
void lineLink(html::Writer& w, const DomainName& name, const Line& line) {
    const html::Attr lightness = isTooLight(line.color) ? outlineClass : plainClass;
    // Attr only borrows its value, so the style text needs a local that outlives the textElement
    // call. With a six-digit colour it is 8 + 6 = 14 bytes.
    std::string style;
    style.reserve(lineStylePrefix.size() + line.color.text().size());
    style.append(lineStylePrefix).append(line.color.text());
    w.textElement("a", {{AttrName::Href, walkLink(name, line.iden)}, {AttrName::Style, style}, lightness},
                  line.text.text());
}

void modeNav(html::Writer& w, const DomainName& name, ActionMode mode) {
    // A mode equal to none of the three compared here leaves all the links with the bare class.
    const auto modeClass = [mode](ActionMode own) { return mode == own ? focusClass : plainClass; };
    w.element("span", {{AttrName::Class, "nonbreaking"}}, [&] {
        w.textElement("span", "{ ");
        w.textElement("a", {{AttrName::Href, readLink(name, std::nullopt)}, modeClass(ActionMode::Read)}, seg::read);
        w.textElement("span", commaSeparator);
        w.textElement("a", {{AttrName::Href, writeLink(name, std::nullopt, std::nullopt, false)}, modeClass(ActionMode::Write)},
                      seg::write);
        w.textElement("span", commaSeparator);
        w.textElement("a", {{AttrName::Href, walkLink(name, std::nullopt)}, modeClass(ActionMode::Walk)}, seg::walk);
        w.textElement("span", " }");
    });
}

}  // namespace torvaline
