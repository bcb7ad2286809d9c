/*
 * Turns elements, attributes and text into bytes appended to a string that the Writer refers to
 * but does not own. Start tags, whether for open, void or text elements, go through startTag,
 * which fixes the attribute order and escapes the values. The Writer keeps no stack of open tags,
 * so a caller of open must close with the same tag itself, while element and textElement pair the
 * two.
 */
#include "views/frame/html.hpp"

#include <array>

namespace torvaline::html {
namespace {

// Indexed by the numeric value of AttrName, so both lists must change together and in the same
// order. An enumerator added past the end of this table would match no rank, and its attribute
// would silently vanish.
constexpr std::array<std::string_view, 16> attrNames = {
    "style", "maxlength", "value", "action", "required", "href", "content", "name", "method",
    "charset", "hidden", "id", "type", "rel", "for", "class",
};

}  // namespace

void appendEscaped(std::string& out, std::string_view text) {
    for (const char ch : text) {
        // Where char is signed, bytes of 0x80 and above are negative and would pass the c < 0x20
        // test, dropping all non-ASCII text. The unsigned copy prevents that.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '&': out.append("&amp;"); continue;
            case '<': out.append("&lt;"); continue;
            case '>': out.append("&gt;"); continue;
            case '"': out.append("&quot;"); continue;
            case '\'': out.append("&#39;"); continue;
            case '\t': case '\n': case '\r': out.push_back(static_cast<char>(c)); continue;
            default: break;
        }
        // The ASCII controls and DEL go; every other character, bytes of
        // multi-byte UTF-8 sequences included, is written as it is.
        if (c < 0x20 || c == 0x7F) continue;
        out.push_back(ch);
    }
}

// Has to mirror appendEscaped case by case, since callers size page buffers with it. For example
// a<b gives 1 + 4 + 1 = 6, the length of a&lt;b.
std::size_t escapedSize(std::string_view text) noexcept {
    std::size_t bytes = 0;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '&': bytes += 5; continue;
            case '<': case '>': bytes += 4; continue;
            case '"': bytes += 6; continue;
            case '\'': bytes += 5; continue;
            case '\t': case '\n': case '\r': bytes += 1; continue;
            default: break;
        }
        bytes += c < 0x20 || c == 0x7F ? 0 : 1;
    }
    return bytes;
}

void Writer::startTag(std::string_view tag, std::initializer_list<Attr> attrs) {
    out_.push_back('<');
    out_.append(tag);
    // At most a handful of attributes: pick them in name order without sorting.
    for (std::size_t rank = 0; rank < attrNames.size(); ++rank) {
        // One pass over the attributes per rank: Href listed before Style still comes out after
        // it, as Style is rank 0 and Href rank 5. A name listed twice is written twice, in the
        // listed order.
        for (const Attr& a : attrs) {
            if (static_cast<std::size_t>(a.name) != rank) continue;
            out_.push_back(' ');
            out_.append(attrNames[rank]);
            // An empty value gives just the name, which suits flags such as required. An address
            // or text that happens to be empty also loses its ="" part.
            if (!a.value.empty()) {
                out_.append("=\"");
                appendEscaped(out_, a.value);
                out_.push_back('"');
            }
        }
    }
    out_.push_back('>');
}

void Writer::open(std::string_view tag, std::initializer_list<Attr> attrs) { startTag(tag, attrs); }

void Writer::close(std::string_view tag) {
    out_.append("</");
    out_.append(tag);
    out_.push_back('>');
}

void Writer::voidElement(std::string_view tag, std::initializer_list<Attr> attrs) { startTag(tag, attrs); }

void Writer::textElement(std::string_view tag, std::initializer_list<Attr> attrs, std::string_view text) {
    startTag(tag, attrs);
    appendEscaped(out_, text);
    close(tag);
}

}  // namespace torvaline::html
