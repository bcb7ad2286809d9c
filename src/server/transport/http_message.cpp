/*
 * Looks up request headers by a linear scan, matching names byte by byte with only ASCII letters
 * folded, whatever the locale.
 */
#include "server/transport/http_message.hpp"

namespace torvaline {

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // 'K' (75) becomes 75 + 32 = 107, 'k'; bytes above 127 stay unchanged.
        auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

// The view points into this request's headers, so it must not outlive them or a change to them; an
// empty value still gives a view, not nullopt.
std::optional<std::string_view> Request::header(std::string_view name) const {
    for (const auto& h : headers)
        if (equalsIgnoringAsciiCase(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}

}  // namespace torvaline
