/*
 * Wraps a page's crumbs and body in the shared document. The string-returning pageFrame estimates
 * the size, reserves the buffer and passes a Writer to the other overload, which writes doctype,
 * head and body in order. Crumbs and body arrive as borrowed callables and run exactly once, in
 * place, before the call returns, so the caller's lambdas need to live only that long.
 */
#include "views/frame/page_frame.hpp"

#include "model/work_bytes.hpp"
#include "server/routing/links.hpp"

namespace torvaline {
namespace {

using html::AttrName;

// Doctype, head and body chrome of a page with no title, crumbs or body:
// what the frame itself writes, give or take the title.
constexpr std::size_t frameMarkupBytes = 768;
// What each crumb's separator span adds.
constexpr std::size_t separatorBytes = 40;

// The separator holds a character reference, so it must go out raw; escaping would turn its
// ampersand into &amp; and show the code to the reader.
void separator(html::Writer& w) {
    w.element("span", {{AttrName::Class, "sep"}}, [&] { w.raw(middleDotSeparator); });
}

}  // namespace

// No title and an empty title differ: the first gives the product name alone, the second still
// gets the trailing separator. For piazza the reservation is 9 + 3 + 6 = 18 bytes.
std::string pageTitleText(std::optional<std::string_view> title) {
    if (!title) return std::string(titleTexts.product);
    std::string text;
    text.reserve(titleTexts.product.size() + titleTexts.separator.size() + title->size());
    text.append(titleTexts.product).append(titleTexts.separator).append(*title);
    return text;
}

void headLinks(html::Writer& w) {
    w.voidElement("meta", {{AttrName::Charset, "utf-8"}});
    w.voidElement("meta", {{AttrName::Name, "viewport"}, {AttrName::Content, "width=device-width, initial-scale=1.0"}});
    w.voidElement("link", {{AttrName::Rel, "shortcut icon"},
                           {AttrName::Type, "image/x-icon"},
                           {AttrName::Href, "/torvaline/static/favicon.ico"}});
    // Outside the prefix, so always 404; kept because every page has always
    // linked it.
    w.voidElement("link",
                  {{AttrName::Rel, "stylesheet"}, {AttrName::Type, "text/css"}, {AttrName::Href, "/static/styles.css"}});
    // Comes after the other stylesheet link, so its rules would win between equally specific ones
    // if both were loaded.
    w.voidElement("link", {{AttrName::Rel, "stylesheet"},
                           {AttrName::Type, "text/css"},
                           {AttrName::Href, "/torvaline/static/styles.css"}});
}

void frameBody(html::Writer& w, std::initializer_list<html::Fragment> crumbs, html::Fragment body) {
    w.element("body", {}, [&] {
        w.element("div", {{AttrName::Class, "container"}}, [&] {
            w.element("div", {}, [&] {
                w.element("div", {{AttrName::Class, "home"}}, [&] {
                    w.textElement("a", {{AttrName::Href, homeLink()}, {AttrName::Class, "home-title"}},
                                  titleTexts.product);
                    w.textElement("span", " at ");
                    w.textElement("a", {{AttrName::Href, "/"}}, authorSiteName);
                });
                w.element("div", {{AttrName::Class, "crumbs"}}, [&] {
                    w.textElement("a", {{AttrName::Href, "/git/torvaline"}}, "source code");
                    // The separator comes before the crumb because the source code link is already
                    // there. Two crumbs therefore give two separators, and an empty list leaves
                    // the link alone.
                    for (const html::Fragment& crumb : crumbs) {
                        separator(w);
                        crumb(w);
                    }
                });
            });
            body(w);
        });
    });
}

void pageFrame(html::Writer& w, std::optional<std::string_view> title, std::initializer_list<html::Fragment> crumbs,
               html::Fragment body) {
    w.doctype();
    w.element("html", {}, [&] {
        w.element("head", {}, [&] {
            w.textElement("title", pageTitleText(title));
            headLinks(w);
        });
        frameBody(w, crumbs, body);
    });
}

std::string pageFrame(std::optional<std::string_view> title, std::initializer_list<html::Fragment> crumbs,
                      html::Fragment body, std::size_t contentBytes) {
    // An estimate, not a limit. With the title piazza, two crumbs and contentBytes of 1260 it is
    // 768 + 6 + 2 * 40 + 1260 = 2114.
    const std::size_t bytes =
        frameMarkupBytes + (title ? title->size() : 0) + crumbs.size() * separatorBytes + contentBytes;
    // Must stay ahead of the reserve, so that the watch is told the size before the page's memory
    // is taken. A null watch means nobody on this thread is listening.
    if (auto* watch = workBytesWatch()) watch->beforeAnswer(bytes);
    std::string out;
    out.reserve(bytes);
    html::Writer w(out);
    pageFrame(w, title, crumbs, body);
    return out;
}

}  // namespace torvaline
