/*
 * Builds the absolute-path links of the routes and the 302 answer that points at one. Links about
 * a DomainName go through renderLink, which puts the name after the prefix and "g" and appends the
 * parameters that are present; the home and new-subgraph links are fixed text, built on first use.
 * renderLink does the escaping of names and values, so its callers pass them as plain text.
 */
#include "server/routing/links.hpp"

#include <initializer_list>

#include "model/verse_spec.hpp"

namespace torvaline {
namespace {

// RFC 3986, section 2.3.
bool isUnreserved(unsigned char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

struct QueryParam {
    std::string_view key;
    std::string value;
};

// "/" + segments joined by "/", then "?" + key=value joined by "&" when any
// parameter is present. Fixed segments and keys are unreserved already; the
// name and the values are escaped here.
std::string renderLink(const DomainName& name, std::string_view tail, std::initializer_list<QueryParam> params) {
    std::string out;
    out.reserve(64);
    out += '/';
    out += escapedUrlPrefix();
    out += '/';
    out += seg::g;
    out += '/';
    out += escapeLinkPart(name.text());
    if (!tail.empty()) {
        out += '/';
        out += tail;
    }
    // Stays "?" until a parameter is written, so skipped ones leave no stray separator: with only
    // dst and init present the query is "?dst=...&init=_".
    char sep = '?';
    for (const auto& p : params) {
        if (p.key.empty()) continue;  // absent parameter
        out += sep;
        sep = '&';
        out += p.key;
        out += '=';
        // A value that came already escaped would be escaped twice, its "%" becoming "%25".
        out += escapeLinkPart(p.value);
    }
    return out;
}

QueryParam optionalId(std::string_view key, std::optional<LineIden> id) {
    // The empty key marks the parameter as absent, and renderLink drops it.
    if (!id) return {};
    return {key, lineIdenUrlPiece(*id)};
}

}  // namespace

std::string escapeLinkPart(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Unsigned, so that c >> 4 stays within 0 to 15: byte 0xC3 picks entries 12 and 3 and
        // gives "%C3".
        auto c = static_cast<unsigned char>(ch);
        if (isUnreserved(c)) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

const std::string& escapedUrlPrefix() {
    // Initialised once, on the first call, even when several threads make it together; later calls
    // return the same string.
    static const std::string prefix = escapeLinkPart(urlPrefix);
    return prefix;
}

const std::string& homeLink() {
    static const std::string link = "/" + escapedUrlPrefix();
    return link;
}

const std::string& newSubgraphLink() {
    static const std::string link = homeLink() + "/" + escapeLinkPart(seg::newSubgraph);
    return link;
}

std::string subgraphLink(const DomainName& name) { return renderLink(name, {}, {}); }

std::string readLink(const DomainName& name, const std::optional<VerseSpec>& verse) {
    if (!verse) return renderLink(name, seg::read, {});
    return renderLink(name, seg::read, {{key::verse, verseSpecUrlPiece(*verse)}});
}

std::string writeLink(const DomainName& name, std::optional<LineIden> src, std::optional<LineIden> dst, bool init) {
    return renderLink(name, seg::write,
                      {optionalId(key::src, src), optionalId(key::dst, dst),
                       init ? QueryParam{key::init, "_"} : QueryParam{}});
}

std::string writeSubmitLink(const DomainName& name) { return renderLink(name, seg::writeSubmit, {}); }

std::string walkLink(const DomainName& name, std::optional<LineIden> line) {
    return renderLink(name, seg::walk, {optionalId(key::line, line)});
}

std::string clearLink(const DomainName& name) { return renderLink(name, seg::clear, {}); }
std::string resetLink(const DomainName& name) { return renderLink(name, seg::reset, {}); }
// The segment text is "delete", a C++ keyword, so the constant cannot carry that name.
std::string deleteLink(const DomainName& name) { return renderLink(name, seg::remove, {}); }

// Puts link into the header as given, so it must be escaped already, as the link functions above
// return it.
ErrorResponse redirectTo(std::string link) {
    ErrorResponse r;
    r.status = 302;
    r.reason = "Found";
    r.headers.push_back({"Location", std::move(link)});
    return r;
}

}  // namespace torvaline
