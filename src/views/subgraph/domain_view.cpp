/*
 * Renders the front page of one subgraph: a welcome with its counts, an invitation to read, write
 * or walk, and, where allowed, the management buttons. renderDomainView hands these parts to
 * pageFrame as lambdas that borrow the view, which must stay alive until the page is returned. The
 * accept handler passes rendering to acceptHtml as a callable.
 */
#include "views/subgraph/domain_view.hpp"

#include "server/routing/links.hpp"
#include "views/common/pieces.hpp"
#include "views/frame/page_frame.hpp"
#include "views/home/home_texts.hpp"
#include "views/write/write_form_constants.hpp"

namespace torvaline {
namespace {

using html::AttrName;

// The Writer puts no white space between elements, so the blanks at the ends of these texts are
// what keeps the words apart on the page.
struct DomainViewTexts {
    std::string_view greeting;      // written raw
    html::Attr nameClass;
    std::string_view countsLead;    // before the number of lines
    std::string_view countsMiddle;  // between the two numbers
    std::string_view edgesSuffix;   // after the number of edges
    std::string_view readPoem;
};
constexpr DomainViewTexts domainViewTexts{
    "Welcome to ",
    {AttrName::Class, "domain-name"},
    ". This subgraph contains ",
    " nodes and ",
    " edges.",
    "Read a poem",
};

// Pairs a button's text with the function that builds its form's address, so another action needs
// only another table row with a function of this exact signature.
struct ManageForm {
    std::string_view buttonText;
    std::string (*link)(const DomainName&);
};
// The table order is the order of the buttons on the page.
constexpr ManageForm manageForms[] = {
    {"Clear", clearLink},
    {"Reset", resetLink},
    {"Delete", deleteLink},
};

// The sentence is split over three spans so that the name can have its own class. With 3 lines and
// 5 arrows the last span reads ". This subgraph contains 3 nodes and 5 edges."
void welcomeLine(html::Writer& w, const DomainName& name, const DomainInfo& info) {
    std::string counts;
    // The fixed parts take 25 + 11 + 7 = 43 bytes, which leaves 21 for the digits of both counts.
    // Longer numbers would only make the string grow.
    counts.reserve(64);
    counts.append(domainViewTexts.countsLead)
        .append(std::to_string(info.lineCount))
        .append(domainViewTexts.countsMiddle)
        .append(std::to_string(info.arrowCount))
        .append(domainViewTexts.edgesSuffix);
    w.element("p", {}, [&] {
        w.element("span", {}, [&] { w.raw(domainViewTexts.greeting); });
        w.textElement("span", {domainViewTexts.nameClass}, name.text());
        w.textElement("span", counts);
    });
}

// The rest of the invitation after "Read a poem": ", write a line, or walk
// the graph."
void subgraphModeLinks(html::Writer& w, const DomainName& name) {
    w.textElement("span", commaSeparator);
    w.textElement("a", {{AttrName::Href, writeLink(name, std::nullopt, std::nullopt, false)}}, "write a line");
    w.textElement("span", homeLinkTexts.orSeparator);
    w.textElement("a", {{AttrName::Href, walkLink(name, std::nullopt)}}, "walk the graph");
    w.textElement("span", homeLinkTexts.fullStop);
}

// The em element encloses the first link and everything subgraphModeLinks adds, so the whole
// sentence is one emphasised run inside the paragraph.
void modeInvitation(html::Writer& w, const DomainName& name) {
    w.element("p", {}, [&] {
        w.element("em", {}, [&] {
            w.textElement("a", {{AttrName::Href, readLink(name, std::nullopt)}}, domainViewTexts.readPoem);
            subgraphModeLinks(w, name);
        });
    });
}

// Clear, reset and delete, each a form with one button. Nothing at all for
// the public subgraph, whose flag is false.
void manageBox(html::Writer& w, const DomainName& name, bool manageable) {
    if (!manageable) return;
    w.element("div", {{AttrName::Class, "manage-box"}}, [&] {
        for (const ManageForm& form : manageForms) {
            // The attribute borrows this text, so it is held in a local until the form has been
            // written.
            const std::string action = form.link(name);
            w.element("form", {{AttrName::Action, action}, writeform::methodPost, {AttrName::Class, "manage-form"}},
                      [&] {
                          w.textElement("button", {writeform::typeSubmit, {AttrName::Class, "manage-btn"}},
                                        form.buttonText);
                      });
        }
    });
}

}  // namespace

// Passes ActionMode::None because this page is none of the three modes, so modeNav highlights no
// link. The size estimate grows by ten times the name's length since the name recurs in the crumb,
// the welcome and the link addresses.
std::string renderDomainView(const DomainView& view) {
    const DomainName& name = view.domain.name;
    return pageFrame(
        name.text(),
        {[&](html::Writer& w) { subgraphCrumb(w, name); },
         [&](html::Writer& w) { modeNav(w, name, ActionMode::None); }},
        [&](html::Writer& w) {
            w.element("div", {}, [&] {
                welcomeLine(w, name, view.info);
                modeInvitation(w, name);
            });
            // Written after the closing tag of the welcome block, as its sibling. When the flag is
            // false not even an empty box appears.
            manageBox(w, name, view.manageable);
        },
        1200 + 10 * name.text().size());
}

std::optional<NegotiatedPage> domainViewAcceptHandler(std::string_view accept, const DomainView& view) {
    return acceptHtml(accept, [&] { return renderDomainView(view); });
}

}  // namespace torvaline
