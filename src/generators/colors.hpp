#pragma once
// Line colours: six random lower-case hex digits, drawn again as a whole
// while too light to read on the page.

#include <string_view>

#include "generators/random.hpp"
#include "model/types.hpp"

namespace torvaline {

inline constexpr std::string_view hexDigits = "0123456789abcdef";

inline constexpr float colorWeightRed = 1.17f;
inline constexpr float colorWeightGreen = 2.3f;
inline constexpr float colorWeightBlue = 0.45f;
inline constexpr float lightnessThreshold = 800.0f;

// Six digits, one step each, the first step giving the first character.
Color randomColor(RequestGenerator& generator);
Color randomColor(RandomSource& source);

// Weighted brightness at or above the threshold, in single precision.
// Reads the leading run of hex digits (its lowest 24 bits count); a text
// without one throws std::runtime_error "should not happen; color is
// well-formed".
bool isTooLight(const Color& color);
bool isAcceptableColor(const Color& color);

Color randomAcceptableColor(RequestGenerator& generator);
Color randomAcceptableColor(RandomSource& source);

}  // namespace torvaline
