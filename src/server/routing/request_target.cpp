/*
 * Checks the form of a request target and of host-and-port text, and decodes a target into path
 * segments and query pairs. splitHostAndPort holds the one grammar for a host with an optional
 * port; originForm, isRequestTargetForm, isValidHostAndPort and sameAuthority build on it, some
 * with further demands such as a non-empty host. For decoding, the text is first cut at its
 * separators, and only then do the pieces go through percentDecode and toText, so an escaped
 * separator stays part of its piece. Views returned here point into the caller's text or scratch
 * string.
 */
#include "server/routing/request_target.hpp"

#include <boost/asio/ip/address_v6.hpp>

#include "model/unicode.hpp"
#include "server/transport/http_message.hpp"

namespace torvaline {
namespace {

int hexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// RFC 3986, section 2.1; a "%" without two hex digits stands for itself.
std::string percentDecode(std::string_view raw, bool plusIsSpace) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '%' && i + 2 < raw.size()) {
            int hi = hexValue(raw[i + 1]);
            int lo = hexValue(raw[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        // An escaped plus does not reach this line: with plusIsSpace, "a+b%2Bc" gives "a b+c".
        out += (plusIsSpace && c == '+') ? ' ' : c;
    }
    return out;
}

bool isAlpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// RFC 3986, section 2.3 and 2.2.
bool isUnreserved(char c) noexcept {
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
// The string_view leaves out the literal's closing NUL, so a NUL byte in the input is not taken
// for a delimiter.
bool isSubDelim(char c) noexcept { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// reg-name = *( unreserved / pct-encoded / sub-delims )
bool isRegName(std::string_view s) noexcept {
    // Empty text passes, so callers that need a host test for emptiness themselves.
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '%') {
            if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return false;
            i += 2;
        } else if (!isUnreserved(c) && !isSubDelim(c)) {
            return false;
        }
    }
    return true;
}

// IP-literal = "[" ( IPv6address / IPvFuture ) "]", brackets removed here.
// IPv6 addresses carry no zone (RFC 3986 has none).
bool isIpLiteral(std::string_view s) {
    // An IPv6 address cannot begin with "v", so the first character settles which grammar applies.
    if (!s.empty() && (s.front() == 'v' || s.front() == 'V')) {
        // IPvFuture = "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
        std::size_t i = 1;
        while (i < s.size() && hexValue(s[i]) >= 0) ++i;
        // Rejects "v.1", "v1" and "v1.": a hex digit, the dot and at least one character after it
        // are required.
        if (i == 1 || i >= s.size() || s[i] != '.' || i + 1 == s.size()) return false;
        for (++i; i < s.size(); ++i)
            if (!isUnreserved(s[i]) && !isSubDelim(s[i]) && s[i] != ':') return false;
        return true;
    }
    // Tested first because make_address_v6 also accepts a zone, as in "fe80::1%1".
    if (s.find('%') != std::string_view::npos) return false;
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(std::string(s), ec);
    return !ec;
}

// Views into the parsed text. host keeps the brackets of an IP literal; port is nothing when there
// is no colon but an empty view for "h:", two cases that sameAuthority treats alike.
struct HostAndPort {
    std::string_view host;
    std::optional<std::string_view> port;
};

// Cuts uri-host [ ":" port ]; nothing when either part is malformed.
std::optional<HostAndPort> splitHostAndPort(std::string_view value) {
    HostAndPort out;
    std::string_view rest;
    if (!value.empty() && value.front() == '[') {
        const auto close = value.find(']');
        if (close == std::string_view::npos || !isIpLiteral(value.substr(1, close - 1))) return std::nullopt;
        out.host = value.substr(0, close + 1);
        rest = value.substr(close + 1);
    } else {
        // The first colon ends the host, so "::1" without brackets fails: the host is empty and
        // the port text ":1" is not all digits.
        const auto colon = value.find(':');
        out.host = value.substr(0, colon);
        if (!isRegName(out.host)) return std::nullopt;
        if (colon != std::string_view::npos) rest = value.substr(colon);
    }
    if (!rest.empty()) {
        if (rest.front() != ':') return std::nullopt;
        rest.remove_prefix(1);
        for (char c : rest)
            if (!isDigit(c)) return std::nullopt;
        out.port = rest;
    }
    return out;
}

bool isValidUtf8(std::string_view bytes) noexcept {
    for (std::size_t i = 0; i < bytes.size();) {
        const Utf8Char c = decodeUtf8At(bytes, i);
        if (!c.valid) return false;
        i += c.length;
    }
    return true;
}

std::string toText(std::string bytes) {
    // A by-value parameter is moved into the return value, so valid text is handed on without a
    // copy.
    if (isValidUtf8(bytes)) return bytes;
    return replaceInvalidUtf8(bytes);
}

QueryPair decodePair(std::string_view piece) {
    auto eq = piece.find('=');
    // Keeps "a" and "a=" apart: the first has no value, the second an empty string.
    if (eq == std::string_view::npos) return {toText(percentDecode(piece, true)), std::nullopt};
    return {toText(percentDecode(piece.substr(0, eq), true)), toText(percentDecode(piece.substr(eq + 1), true))};
}

}  // namespace

SplitTarget splitTarget(std::string_view target) noexcept {
    auto q = target.find('?');
    if (q == std::string_view::npos) return {target, {}};
    return {target.substr(0, q), target.substr(q + 1)};
}

std::optional<std::string> originForm(std::string_view target) {
    constexpr std::string_view separator = "://";
    const auto colon = target.find(separator);
    if (colon == std::string_view::npos) return std::string(target);
    const auto scheme = target.substr(0, colon);
    if (!equalsIgnoringAsciiCase(scheme, "http") && !equalsIgnoringAsciiCase(scheme, "https"))
        return std::string(target);
    // The authority ends where the path or the query begins. It is a host
    // with an optional port, as Host is: an http(s) URI with an empty host
    // is invalid (RFC 9110, section 4.2.1), and so is one with user
    // information (section 4.2.4).
    auto rest = target.substr(colon + separator.size());
    const auto end = rest.find_first_of("/?");
    const auto authority = splitHostAndPort(rest.substr(0, end));
    if (!authority || authority->host.empty()) return std::nullopt;
    if (end == std::string_view::npos) return "/";
    rest.remove_prefix(end);
    if (rest.front() == '?') return "/" + std::string(rest);
    return std::string(rest);
}

bool isRequestTargetForm(std::string_view method, std::string_view target) {
    if (target.empty()) return false;
    if (target.front() == '/' || target == "*") return true;
    // absolute-URI begins with scheme ":", scheme = ALPHA *( ALPHA / DIGIT /
    // "+" / "-" / "." ) (RFC 3986, section 3.1).
    const auto colon = target.find(':');
    if (colon != std::string_view::npos && colon > 0 && isAlpha(target.front())) {
        bool scheme = true;
        for (char c : target.substr(0, colon))
            if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') scheme = false;
        if (scheme) return true;
    }
    // authority-form = uri-host ":" port (RFC 9112, section 3.2.3).
    if (method != "CONNECT") return false;
    auto parts = splitHostAndPort(target);
    return parts && !parts->host.empty() && parts->port && !parts->port->empty();
}

bool isValidHostAndPort(std::string_view value) { return splitHostAndPort(value).has_value(); }

bool sameAuthority(std::string_view a, std::string_view b) {
    const auto first = splitHostAndPort(a);
    const auto second = splitHostAndPort(b);
    if (!first || !second) return false;
    // Ports are compared as text without leading zeros, so a long run of digits cannot overflow a
    // number: "0080" becomes "80" and "000" becomes "0".
    const auto port = [](const HostAndPort& h) {
        const auto digits = h.port.value_or(std::string_view());
        const auto significant = digits.find_first_not_of('0');
        if (significant != std::string_view::npos) return digits.substr(significant);
        return digits.substr(digits.empty() ? 0 : digits.size() - 1);  // "", or "0" for any run of zeros
    };
    return equalsIgnoringAsciiCase(first->host, second->host) && port(*first) == port(*second);
}

PathSegments::PathSegments(std::string_view path) noexcept : rest_(path) {
    if (!rest_.empty() && rest_.front() == '/') rest_.remove_prefix(1);
    done_ = rest_.empty();
}

bool PathSegments::next(std::string_view& raw) noexcept {
    if (done_) return false;
    auto slash = rest_.find('/');
    if (slash == std::string_view::npos) {
        raw = rest_;
        // done_, not an empty rest_, marks the end: after the "a" of "a/" rest_ is empty, yet one
        // empty segment is still due.
        done_ = true;
    } else {
        raw = rest_.substr(0, slash);
        rest_.remove_prefix(slash + 1);
    }
    return true;
}

std::string_view decodePathSegment(std::string_view raw, std::string& scratch) {
    bool plain = true;
    for (char c : raw) {
        if (c == '%' || static_cast<unsigned char>(c) >= 0x80) {
            plain = false;
            break;
        }
    }
    if (plain) return raw;
    // Replaces what an earlier call left in scratch, so decodePathSegments copies each segment
    // into its result before it asks for the next.
    scratch = toText(percentDecode(raw, false));
    return scratch;
}

std::vector<std::string> decodePathSegments(std::string_view path) {
    std::vector<std::string> out;
    PathSegments segments(path);
    std::string_view raw;
    std::string scratch;
    while (segments.next(raw)) out.emplace_back(decodePathSegment(raw, scratch));
    return out;
}

std::vector<QueryPair> parseQuery(std::string_view query) {
    std::vector<QueryPair> pairs;
    if (query.empty()) return pairs;
    std::size_t start = 0;
    // i goes up to query.size() so that the last piece is pushed as well; a trailing "&" therefore
    // adds a pair with an empty name and no value.
    for (std::size_t i = 0; i <= query.size(); ++i) {
        if (i == query.size() || query[i] == '&' || query[i] == ';') {
            pairs.push_back(decodePair(query.substr(start, i - start)));
            start = i + 1;
        }
    }
    return pairs;
}

std::optional<std::string> queryParameter(const std::vector<QueryPair>& pairs, std::string_view name) {
    // The search stops at the first match even when it has no value: "a&a=1" gives nothing for
    // "a".
    for (const auto& pair : pairs)
        if (pair.name == name) return pair.value;
    return std::nullopt;
}

}  // namespace torvaline
