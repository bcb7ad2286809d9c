#pragma once
// The renderers of the five pages, as the router calls them: the Accept
// value and the page record in; nothing when the value admits no HTML, else
// the chosen media type and the whole page. Injectable, so the router can be
// tested without the views.

#include <functional>
#include <optional>
#include <string_view>

#include "model/types.hpp"
#include "server/routing/negotiation.hpp"

namespace torvaline {

template <class View>
using PageRenderer = std::function<std::optional<NegotiatedPage>(std::string_view accept, const View&)>;

struct PageRenderers {
    PageRenderer<HomeView> home;
    PageRenderer<DomainView> domain;
    PageRenderer<DomainReadView> read;
    PageRenderer<DomainWriteView> write;
    PageRenderer<DomainWalkView> walk;
};

// The views' own accept handlers. Defined in its own translation unit, so
// that only what uses it links the views.
PageRenderers viewPageRenderers();

}  // namespace torvaline
