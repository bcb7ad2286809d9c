/*
 * Draws colours as six hex digits and throws a whole colour away until its weighted brightness is
 * below the threshold. Both kinds of generator pass their 64-bit step to one template, so equal
 * word sequences give equal colours from either. A refused colour has already used its steps, so
 * the number of steps per accepted colour varies.
 */
#include "generators/colors.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>

#include "model/list_helpers.hpp"

namespace torvaline {
namespace {

template <class Step>
Color colorFromSteps(Step&& step) {
    std::string text(6, '0');
    // The bound 15 gives the mask 0xf, under which no value can exceed the bound, so a digit costs
    // exactly one step: 0x2a masks to 10, which is 'a'.
    for (char& digit : text) digit = hexDigits[drawBoundedWith(step, 15)];
    return Color(std::move(text));
}

int hexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Color randomColor(RequestGenerator& generator) {
    return colorFromSteps([&] { return generator.nextOutput(); });
}

Color randomColor(RandomSource& source) {
    return colorFromSteps([&] { return source.drawWord64(); });
}

bool isTooLight(const Color& color) {
    const std::string& text = color.text();
    if (text.empty() || hexValue(text.front()) < 0) throw std::runtime_error("should not happen; color is well-formed");
    // Only the lowest 24 bits matter, so the number is kept modulo 2^24.
    std::uint32_t n = 0;
    for (char c : text) {
        const int d = hexValue(c);
        if (d < 0) break;
        n = ((n << 4) | static_cast<std::uint32_t>(d)) & 0xffffffu;
    }
    const float r = static_cast<float>((n >> 16) & 0xff);
    const float g = static_cast<float>((n >> 8) & 0xff);
    const float b = static_cast<float>(n & 0xff);
    // Rounded after every operation, in this order; the build forbids fused
    // multiply-adds, which would judge colours near the threshold otherwise.
    const float redGreen = r * colorWeightRed + g * colorWeightGreen;
    // For 3a7bd5 the parts are 58, 123 and 213, giving about 67.9 + 282.9 + 95.9 = 446.6, which is
    // accepted; ffffff gives about 999.6 and is refused.
    const float lightness = redGreen + b * colorWeightBlue;
    return lightness >= lightnessThreshold;
}

bool isAcceptableColor(const Color& color) { return !isTooLight(color); }

Color randomAcceptableColor(RequestGenerator& generator) {
    return untilAccepted(isAcceptableColor, [&] { return randomColor(generator); });
}

Color randomAcceptableColor(RandomSource& source) {
    return untilAccepted(isAcceptableColor, [&] { return randomColor(source); });
}

}  // namespace torvaline
