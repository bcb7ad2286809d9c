#pragma once
// The document around every page: doctype, head (title, then the shared meta
// and link elements) and body (heading block, crumbs bar, then the page's
// own content). There is no footer.
//
// A page view builds its content as Fragments and calls pageFrame once:
//
//   return pageFrame(view.name.text(),
//                    {[&](html::Writer& w) { subgraphCrumb(w, view.name); },
//                     [&](html::Writer& w) { modeNav(w, view.name, ActionMode::Read); }},
//                    [&](html::Writer& w) { /* the page body */ },
//                    expectedContentBytes);

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "views/frame/html.hpp"

namespace torvaline {

struct TitleTexts {
    std::string_view product;    // "Torvaline"
    std::string_view separator;  // " - "
};
inline constexpr TitleTexts titleTexts{"Torvaline", " - "};

// The author's site, linked as "/" in every heading block and again in the
// home page's credits.
inline constexpr std::string_view authorSiteName = "example.org";
// Between crumbs, and between the home page's credits; written raw.
inline constexpr std::string_view middleDotSeparator = " &middot; ";

// "Torvaline" alone, or "Torvaline - " followed by the title unchanged.
std::string pageTitleText(std::optional<std::string_view> title);

// The five meta and link elements that follow the title in every head.
void headLinks(html::Writer& w);

// The body element: container, heading block, crumbs bar (the source-code
// link, then a separator before each crumb) and last the page body. Crumbs
// and body are written as they are.
void frameBody(html::Writer& w, std::initializer_list<html::Fragment> crumbs, html::Fragment body);

// Writes the whole document.
void pageFrame(html::Writer& w, std::optional<std::string_view> title,
               std::initializer_list<html::Fragment> crumbs, html::Fragment body);

// The whole document in one buffer, reserved once for the frame's own
// markup plus contentBytes: the caller's estimate of what its crumbs and
// body write (a low estimate costs a reallocation, nothing more). The
// thread's WorkBytesWatch, if any, hears of the reservation first.
std::string pageFrame(std::optional<std::string_view> title, std::initializer_list<html::Fragment> crumbs,
                      html::Fragment body, std::size_t contentBytes);

}  // namespace torvaline
