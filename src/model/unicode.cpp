#include "model/unicode.hpp"

#include <algorithm>
#include <iterator>

namespace torvaline {

namespace {

struct CodePointRange {
    char32_t first;
    char32_t last;
};

#include "model/unicode_classes.inc"

template <std::size_t N>
bool inRanges(const CodePointRange (&ranges)[N], char32_t c) noexcept {
    // First range whose end is not below c.
    const auto* it = std::lower_bound(std::begin(ranges), std::end(ranges), c,
                                      [](const CodePointRange& r, char32_t v) { return r.last < v; });
    return it != std::end(ranges) && it->first <= c;
}

bool isContinuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

}  // namespace

Utf8Char decodeUtf8At(std::string_view text, std::size_t pos) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {lead, 1, true};

    // Well-formed sequences (Unicode, table 3-7): the lead byte fixes the
    // length and the allowed range of the second byte, which excludes
    // overlong forms, surrogates and code points above U+10FFFF.
    std::size_t length;
    unsigned char secondMin = 0x80, secondMax = 0xBF;
    char32_t value;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        if (lead == 0xE0) secondMin = 0xA0;
        if (lead == 0xED) secondMax = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0) secondMin = 0x90;
        if (lead == 0xF4) secondMax = 0x8F;
    } else {
        return {0, 1, false};
    }

    for (std::size_t i = 1; i < length; ++i) {
        if (pos + i >= text.size()) return {0, i, false};
        const unsigned char b = byte(i);
        const bool fits = i == 1 ? (b >= secondMin && b <= secondMax) : isContinuation(b);
        if (!fits) return {0, i, false};
        value = (value << 6) | (b & 0x3F);
    }
    return {value, length, true};
}

namespace {

// Valid characters are copied; each ill-formed stretch becomes U+FFFD. With
// `perByte` only the first byte of a maximal subpart is given up, and the
// next is decoded afresh (a continuation byte, so replaced on its own).
std::string replaceInvalid(std::string_view bytes, bool perByte) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        const Utf8Char c = decodeUtf8At(bytes, pos);
        if (c.valid) {
            out.append(bytes.substr(pos, c.length));
            pos += c.length;
        } else {
            out.append(replacement);
            pos += perByte ? 1 : c.length;
        }
    }
    return out;
}

}  // namespace

std::string replaceInvalidUtf8(std::string_view bytes) { return replaceInvalid(bytes, false); }

std::string replaceEachInvalidByte(std::string_view bytes) { return replaceInvalid(bytes, true); }

bool isPrintable(char32_t codePoint) noexcept { return inRanges(printableRanges, codePoint); }

bool isAlphanumeric(char32_t codePoint) noexcept { return inRanges(alphanumericRanges, codePoint); }

}  // namespace torvaline
