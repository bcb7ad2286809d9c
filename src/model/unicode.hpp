#pragma once
// UTF-8 decoding and the Unicode character classes that the validators use.
// Texts are byte strings; a validator works on the code points they encode.

#include <cstddef>
#include <string>
#include <string_view>

namespace torvaline {

// One step of decoding: the code point at a position and the bytes it takes.
// An ill-formed sequence is one character of its own (its maximal subpart,
// as the replacement character would stand for it) that belongs to no class.
struct Utf8Char {
    char32_t codePoint;  // meaningful only when valid
    std::size_t length;  // at least 1 while bytes remain
    bool valid;
};

// Decodes the character that starts at byte `pos` (pos < text.size()).
Utf8Char decodeUtf8At(std::string_view text, std::size_t pos) noexcept;

// The bytes with every ill-formed sequence replaced by U+FFFD, one per
// maximal subpart (the usual practice of UTF-8 decoders).
std::string replaceInvalidUtf8(std::string_view bytes);

// The bytes with every byte that is not part of a well-formed character
// replaced by its own U+FFFD: a cut three-byte sequence becomes two of them,
// an overlong two-byte form two, a surrogate three. The count of characters
// then never falls below what the client sent, so a length limit holds for
// the bytes a sender wrote, not for how a decoder chose to group them.
std::string replaceEachInvalidByte(std::string_view bytes);

// By the general categories of Unicode 12.0: letters, marks, numbers,
// punctuation, symbols and space separators.
bool isPrintable(char32_t codePoint) noexcept;
// By the general categories of Unicode 12.0: letters and numbers.
bool isAlphanumeric(char32_t codePoint) noexcept;

}  // namespace torvaline
