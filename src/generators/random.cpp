/*
 * Carries out the generator's arithmetic and guards the one instance the process shares. A seed
 * word becomes a state in makeGenerator, splitGenerator derives two states from one, and bounded
 * draws step a state until a masked output fits. Locking is left to SharedGenerator; the functions
 * that work on a passed state take no lock.
 */
#include "generators/random.hpp"

#include <sys/random.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace torvaline {

std::uint64_t gammaMix(std::uint64_t z) noexcept {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    // An odd gamma makes the seed pass through all 2^64 values before it repeats. The flip below
    // keeps it odd, because the lowest bit of the 0xaa... pattern is zero.
    z = (z ^ (z >> 31)) | 1;
    // A gamma with too few bit transitions mixes poorly; flip alternate bits.
    return std::popcount(z ^ (z >> 1)) >= 24 ? z : z ^ 0xaaaaaaaaaaaaaaaaULL;
}

GeneratorState makeGenerator(std::uint64_t word) noexcept {
    return {outputMix(word), gammaMix(word + goldenGamma)};
}

SplitStates splitGenerator(GeneratorState state) noexcept {
    const std::uint64_t s1 = state.seed + state.gamma;
    const std::uint64_t s2 = s1 + state.gamma;
    // With seed 10 and gamma 3, s1 is 13 and s2 is 16: the kept half continues from 16 with gamma
    // 3, while the given half is mixed from 13 and 16.
    return {{s2, state.gamma}, {outputMix(s1), gammaMix(s2)}};
}

std::uint64_t drawBounded(RequestGenerator& generator, std::uint64_t r) noexcept {
    return drawBoundedWith([&] { return generator.nextOutput(); }, r);
}

unsigned drawBit(RequestGenerator& generator) noexcept {
    return static_cast<unsigned>(generator.nextOutput() & 1);
}

RequestGenerator SharedGenerator::split() {
    SplitStates halves;
    {
        std::lock_guard lock(mutex_);
        halves = splitGenerator(state_);
        state_ = halves.kept;
    }
    return RequestGenerator(halves.given);
}

std::int64_t SharedGenerator::drawInRange(std::int64_t low, std::int64_t high) {
    if (low > high) std::swap(low, high);
    if (low == high) return low;
    // Subtracting as unsigned avoids signed overflow for wide ranges. For low = -3 and high = 4, r
    // is 7, and a draw of 5 comes back as 2.
    const std::uint64_t r = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
    std::uint64_t x;
    {
        std::lock_guard lock(mutex_);
        RequestGenerator cell(state_);
        x = drawBounded(cell, r);
        // Storing the cell's state also counts the steps whose outputs were refused, so they are
        // not handed out again.
        state_ = cell.state();
    }
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(low) + x);
}

GeneratorState SharedGenerator::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::uint64_t readSeedWord(const std::string& device) {
    std::uint64_t word = 0;
    if (std::FILE* file = std::fopen(device.c_str(), "rb")) {
        const std::size_t items = std::fread(&word, sizeof word, 1, file);
        std::fclose(file);
        if (items == 1) return word;
    }
    unsigned char bytes[sizeof word];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        // getrandom() may return fewer bytes than asked for, so the loop continues after those
        // already received; an interrupted call is simply repeated.
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "no source of randomness for the seed");
        }
        got += static_cast<std::size_t>(n);
    }
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

SharedGenerator& processGenerator() {
    // A function-local static is initialised exactly once; concurrent first
    // callers block until it is done. A throwing seed read leaves it unmade,
    // so a later call tries again.
    static SharedGenerator generator(makeGenerator(readSeedWord()));
    return generator;
}

RequestGenerator splitProcessGenerator() { return processGenerator().split(); }

std::int64_t drawFromProcessGenerator(std::int64_t low, std::int64_t high) {
    return processGenerator().drawInRange(low, high);
}

}  // namespace torvaline
