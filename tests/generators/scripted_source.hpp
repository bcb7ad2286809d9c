#pragma once
// A RandomSource that plays back given words and records every call.

#include <cstdint>
#include <string>
#include <vector>

#include "generators/random.hpp"

namespace torvaline::testing {

class ScriptedSource : public RandomSource {
public:
    // 64-bit words in order, then `after64` for ever; every drawWord8 gives
    // `word8`.
    ScriptedSource(std::vector<std::uint64_t> words64, std::uint64_t after64, std::uint8_t word8)
        : words64_(std::move(words64)), after64_(after64), word8_(word8) {}

    std::uint8_t drawWord8() override {
        calls += '8';
        ++word8Calls;
        return word8_;
    }
    std::uint64_t drawWord64() override {
        calls += 'W';
        return word64Calls < words64_.size() ? words64_[word64Calls++] : (++word64Calls, after64_);
    }

    std::string calls;  // 'W' for drawWord64, '8' for drawWord8, in order
    std::size_t word64Calls = 0;
    std::size_t word8Calls = 0;

private:
    std::vector<std::uint64_t> words64_;
    std::uint64_t after64_;
    std::uint8_t word8_;
};

}  // namespace torvaline::testing
