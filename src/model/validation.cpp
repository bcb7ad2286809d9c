#include "model/validation.hpp"

#include <cstddef>

#include "model/unicode.hpp"

namespace torvaline {

namespace {

constexpr std::size_t maxTextLength = 120;

// Counts characters, but stops as soon as the count passes `limit`, so a
// long input costs no more than a short one.
std::size_t countCharsUpTo(std::string_view text, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size() && count <= limit; ++count) pos += decodeUtf8At(text, pos).length;
    return count;
}

template <class Pred>
bool allChars(std::string_view text, Pred pred) {
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Char c = decodeUtf8At(text, pos);
        if (!c.valid || !pred(c.codePoint)) return false;
        pos += c.length;
    }
    return true;
}

bool isHexDigit(char32_t c) { return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'F') || (c >= U'a' && c <= U'f'); }

}  // namespace

Validated<Color> validateColor(std::string_view text) {
    if (text.empty()) return Validated<Color>::refuse("color is empty");
    return checkHexColor(text.substr(decodeUtf8At(text, 0).length));
}

Validated<Color> checkHexColor(std::string_view text) {
    if (countCharsUpTo(text, 6) != 6) return Validated<Color>::refuse("color not 6 characters");
    if (!allChars(text, isHexDigit)) return Validated<Color>::refuse("color not hex");
    return Validated<Color>::accept(Color(std::string(text)));
}

Validated<LineText> validateLineText(std::string_view text) {
    if (text.empty()) return Validated<LineText>::refuse("line text empty");
    if (countCharsUpTo(text, maxTextLength) > maxTextLength)
        return Validated<LineText>::refuse("line text over 120 characters");
    if (!allChars(text, isPrintable)) return Validated<LineText>::refuse("line text not printable");
    return Validated<LineText>::accept(LineText(std::string(text)));
}

Validated<DomainName> validateSubgraphName(std::string_view text) {
    if (text.empty()) return Validated<DomainName>::refuse("subgraph name empty");
    if (countCharsUpTo(text, maxTextLength) > maxTextLength)
        return Validated<DomainName>::refuse("subgraph name over 120 characters");
    // The whole name is checked for ASCII before any character is checked
    // against the allowed set. Every byte of a non-ASCII character, and
    // every byte of an ill-formed sequence, is 0x80 or above.
    for (char byte : text)
        if (static_cast<unsigned char>(byte) >= 0x80) return Validated<DomainName>::refuse("subgraph name not ASCII");
    const auto allowed = [](char32_t c) { return isAlphanumeric(c) || c == U'-' || c == U'_' || c == U'.'; };
    if (!allChars(text, allowed)) return Validated<DomainName>::refuse("subgraph name not in [A-Za-z0-9] or -, _, .");
    return Validated<DomainName>::accept(DomainName(std::string(text)));
}

}  // namespace torvaline
