#pragma once
// Decoding of the raw request target: the path into segments, the query into
// pairs, percent-escapes undone and the bytes read as UTF-8 (each ill-formed
// sequence becomes U+FFFD, see replaceInvalidUtf8).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvaline {

struct SplitTarget {
    std::string_view path;
    std::string_view query;  // what follows the first "?"; empty when none
};

SplitTarget splitTarget(std::string_view target) noexcept;

// A request target in absolute form with the scheme "http" or "https" (any
// case) reduced to its path and query, the origin form that the routes know
// (RFC 9112, section 3.2.2): "http://host:8080/a?b" gives "/a?b", and an
// empty path gives "/"; nothing when the authority is not a host with an
// optional port, as in Host ("http:///a", "http://u@h/a", "http://h:x/a").
// Any other target is returned unchanged.
std::optional<std::string> originForm(std::string_view target);

// Whether a request target has one of the four forms of RFC 9112, section
// 3.2: origin form ("/a?b"), absolute form ("scheme:..."), authority form
// ("host:port", for CONNECT alone) or asterisk form ("*").
bool isRequestTargetForm(std::string_view method, std::string_view target);

// Whether a Host field value is uri-host [ ":" port ] (RFC 9112, section
// 3.2; RFC 3986, section 3.2.2): a reg-name (which takes in IPv4 addresses)
// with only well-formed percent-escapes, or an IPv6 or IPvFuture literal in
// brackets; the port, when present, all digits. The empty value is one.
bool isValidHostAndPort(std::string_view value);

// Whether two valid host-and-port values name the same authority once
// normalised (RFC 3986, section 6.2): the host in any case, the port
// without leading zeros, and an empty port the same as none. False when
// either is not valid.
bool sameAuthority(std::string_view a, std::string_view b);

// The raw (undecoded) segments of a path, one at a time: one leading "/" is
// dropped and the rest is cut at every "/"; "/" and "" give no segment, a
// trailing "/" gives a final empty one.
class PathSegments {
public:
    explicit PathSegments(std::string_view path) noexcept;
    bool next(std::string_view& raw) noexcept;
    bool atEnd() const noexcept { return done_; }

private:
    std::string_view rest_;
    bool done_;
};

// One path segment decoded: "%XX" gives that byte, "+" stays "+", then the
// bytes are read as UTF-8. Returns raw itself when there is nothing to
// decode; otherwise decodes into scratch and returns a view of it.
std::string_view decodePathSegment(std::string_view raw, std::string& scratch);

// Every segment of a path, decoded.
std::vector<std::string> decodePathSegments(std::string_view path);

struct QueryPair {
    std::string name;
    std::optional<std::string> value;  // nothing for a piece without "="
};

// Pairs cut at every "&" and ";", each at its first "="; "+" is a space.
std::vector<QueryPair> parseQuery(std::string_view query);

// The value of the first pair with this exact name: nothing when no pair has
// the name or that pair has no value.
std::optional<std::string> queryParameter(const std::vector<QueryPair>& pairs, std::string_view name);

}  // namespace torvaline
