/*
 * Turns the raw text of a request target into decoded path segments and query pairs. splitTarget
 * cuts at the first "?", PathSegments and parseQuery cut the two halves at their separators, and
 * percentDecode runs only on the finished pieces, so an escaped separator stays data. Decoded
 * bytes then pass through toText, which leaves valid UTF-8 alone and sends the rest to
 * replaceInvalidUtf8. sequenceAt judges the bytes for both the check and the repair. The views
 * handed out point into the caller's text or scratch string, which must outlive them.
 */
#include "server/request_target.hpp"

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
    // One pass, and decoded bytes are not read again: "%2541" gives "%41", not "A".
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
        out += (plusIsSpace && c == '+') ? ' ' : c;
    }
    return out;
}

// Length of the well-formed UTF-8 sequence at bytes[i], or, when it is
// ill-formed, minus the length of its maximal subpart (at least 1).
int sequenceAt(std::string_view bytes, std::size_t i) noexcept {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    unsigned char lead = b(i);
    if (lead < 0x80) return 1;
    int need;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    // 0xC0 and 0xC1 could only start overlong forms, so they end in the last branch, as do stray
    // continuation bytes and 0xF5 to 0xFF.
    if (lead >= 0xC2 && lead <= 0xDF) need = 1;
    else if (lead == 0xE0) need = 2, lo = 0xA0;
    else if (lead >= 0xE1 && lead <= 0xEC) need = 2;
    else if (lead == 0xED) need = 2, hi = 0x9F;  // no surrogates
    else if (lead >= 0xEE && lead <= 0xEF) need = 2;
    else if (lead == 0xF0) need = 3, lo = 0x90;
    else if (lead >= 0xF1 && lead <= 0xF3) need = 3;
    else if (lead == 0xF4) need = 3, hi = 0x8F;  // nothing above U+10FFFF
    else return -1;
    // A failure at byte k counts only the k bytes before it: E2 82 41 gives -2, so the 41 is read
    // afresh as "A"; E2 82 at the end of the text gives -2 too.
    for (int k = 1; k <= need; ++k) {
        if (i + k >= bytes.size()) return -k;
        unsigned char c = b(i + k);
        if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return -k;
    }
    return need + 1;
}

bool isValidUtf8(std::string_view bytes) noexcept {
    for (std::size_t i = 0; i < bytes.size();) {
        int n = sequenceAt(bytes, i);
        if (n < 0) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

std::string toText(std::string bytes) {
    if (isValidUtf8(bytes)) return bytes;
    return replaceInvalidUtf8(bytes);
}

QueryPair decodePair(std::string_view piece) {
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) return {toText(percentDecode(piece, true)), std::nullopt};
    return {toText(percentDecode(piece.substr(0, eq), true)), toText(percentDecode(piece.substr(eq + 1), true))};
}

}  // namespace

SplitTarget splitTarget(std::string_view target) noexcept {
    auto q = target.find('?');
    if (q == std::string_view::npos) return {target, {}};
    return {target.substr(0, q), target.substr(q + 1)};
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
        done_ = true;
    } else {
        // After the "a" of "a/" rest_ is empty but done_ is still false, so the next call yields
        // the final empty segment.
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
    // Overwrites scratch, so a view returned by an earlier call with the same scratch no longer
    // holds.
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
    // Runs one step past the last character so that the final piece is pushed too; the size test
    // comes first and keeps query[i] in range. "a=1&&b" gives a with "1", an empty name without a
    // value, and b without a value.
    for (std::size_t i = 0; i <= query.size(); ++i) {
        if (i == query.size() || query[i] == '&' || query[i] == ';') {
            pairs.push_back(decodePair(query.substr(start, i - start)));
            start = i + 1;
        }
    }
    return pairs;
}

std::optional<std::string> queryParameter(const std::vector<QueryPair>& pairs, std::string_view name) {
    for (const auto& pair : pairs)
        if (pair.name == name) return pair.value;
    return std::nullopt;
}

std::string replaceInvalidUtf8(std::string_view bytes) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size() + 8);
    for (std::size_t i = 0; i < bytes.size();) {
        int n = sequenceAt(bytes, i);
        if (n > 0) {
            out.append(bytes.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        } else {
            // One mark for each ill-formed stretch, not for each byte: E2 82 at the end gives one,
            // 80 80 gives two.
            out.append(replacement);
            i += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

}  // namespace torvaline
