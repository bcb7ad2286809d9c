#pragma once
// HTTP content negotiation (RFC 7231, section 5.3.2) over the two HTML media
// types that every page route offers.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace torvaline {

// "text/html;charset=utf-8", then "text/html".
inline constexpr std::string_view htmlMediaTypeTexts[2] = {"text/html;charset=utf-8", "text/html"};

// The text of the media type of htmlMediaTypes that the Accept value chooses,
// or nothing when it admits neither. A request without Accept passes "*/*".
std::optional<std::string_view> negotiateHtml(std::string_view accept);

struct NegotiatedPage {
    std::string_view mediaType;
    std::string body;
};

// Negotiates, then renders only when a media type was chosen.
template <class Render>
std::optional<NegotiatedPage> acceptHtml(std::string_view accept, Render&& render) {
    auto chosen = negotiateHtml(accept);
    if (!chosen) return std::nullopt;
    return NegotiatedPage{*chosen, std::forward<Render>(render)()};
}

}  // namespace torvaline
