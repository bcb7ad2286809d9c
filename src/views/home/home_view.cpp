#include "views/home/home_view.hpp"

#include "server/routing/links.hpp"
#include "views/frame/page_frame.hpp"
#include "views/home/home_texts.hpp"

namespace torvaline {
namespace {

using html::AttrName;

// The way in: the public subgraph, or a fresh private one.
void homeJoinParagraph(html::Writer& w) {
    w.element("p", {}, [&] {
        w.textElement("a", {{AttrName::Href, publicSubgraphAddress()}}, homeLoreTexts.joinPiazza);
        w.textElement("span", homeLinkTexts.orSeparator);
        w.textElement("a", {{AttrName::Href, newSubgraphLink()}}, homeLinkTexts.newSubgraph);
        w.textElement("span", homeLinkTexts.fullStop);
    });
}

void homeCreditsParagraph(html::Writer& w) {
    w.element("p", {}, [&] {
        w.element("small", {}, [&] {
            w.textElement("a", {{AttrName::Href, "/"}}, authorSiteName);
            w.element("span", {}, [&] { w.raw(middleDotSeparator); });
            w.textElement("a", {{AttrName::Href, homeLinkTexts.creditedSiteUrl}}, homeLinkTexts.creditedSiteName);
        });
    });
}

void homeBody(html::Writer& w) {
    w.element("div", {}, [&] {
        for (std::string_view story : homeLoreTexts.story) {
            w.element("p", {}, [&] { w.raw(story); });
        }
        homeJoinParagraph(w);
        homeCreditsParagraph(w);
    });
}

std::string homePage() {
    return pageFrame(std::nullopt, {}, [](html::Writer& w) { homeBody(w); }, 1200);
}

}  // namespace

const std::string& publicSubgraphAddress() {
    static const std::string address = subgraphLink(DomainName(std::string(publicSubgraphName)));
    return address;
}

const std::string& renderHomeView(const HomeView&) {
    // Nothing in the request reaches the page, so it is composed once; a
    // function-local static also makes concurrent first requests wait for
    // the one composition.
    static const std::string page = homePage();
    return page;
}

std::optional<NegotiatedPage> homeViewAcceptHandler(std::string_view accept, const HomeView& view) {
    return acceptHtml(accept, [&] { return renderHomeView(view); });
}

}  // namespace torvaline
