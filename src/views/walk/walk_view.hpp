#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "model/types.hpp"
#include "server/routing/negotiation.hpp"

namespace torvaline {

// The whole page as UTF-8 HTML.
std::string renderWalkView(const DomainWalkView& view);

// Nothing when the Accept value admits no HTML; else the chosen media type
// and the page.
std::optional<NegotiatedPage> walkViewAcceptHandler(std::string_view accept, const DomainWalkView& view);

}  // namespace torvaline
