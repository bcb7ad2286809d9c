#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "model/types.hpp"
#include "server/routing/negotiation.hpp"

namespace torvaline {

// The whole page as UTF-8 HTML.
std::string renderDomainView(const DomainView& view);

// Nothing when the Accept value admits no HTML; else the chosen media type
// and the page.
std::optional<NegotiatedPage> domainViewAcceptHandler(std::string_view accept, const DomainView& view);

}  // namespace torvaline
