#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "model/types.hpp"
#include "server/routing/negotiation.hpp"

namespace torvaline {

// The whole page as UTF-8 HTML.
// Built once per process and shared; the view has no field.
const std::string& renderHomeView(const HomeView& view);

// Nothing when the Accept value admits no HTML; else the chosen media type
// and the page.
std::optional<NegotiatedPage> homeViewAcceptHandler(std::string_view accept, const HomeView& view);

}  // namespace torvaline
