#pragma once
// SplitMix64: the one pseudo-random generator the system draws from. A
// process-wide shared generator is split once per request; the request then
// draws from its own half without any locking.

#include <bit>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

namespace torvaline {

// All arithmetic is modulo 2^64; `gamma` is always odd.
struct GeneratorState {
    std::uint64_t seed;
    std::uint64_t gamma;
    friend constexpr bool operator==(const GeneratorState&, const GeneratorState&) = default;
};

inline constexpr std::uint64_t goldenGamma = 0x9e3779b97f4a7c15ULL;

constexpr std::uint64_t outputMix(std::uint64_t z) noexcept {
    z = (z ^ (z >> 33)) * 0xff51afd7ed558ccdULL;
    z = (z ^ (z >> 33)) * 0xc4ceb9fe1a85ec53ULL;
    return z ^ (z >> 33);
}

std::uint64_t gammaMix(std::uint64_t z) noexcept;

GeneratorState makeGenerator(std::uint64_t word) noexcept;

struct SplitStates {
    GeneratorState kept;
    GeneratorState given;
};
SplitStates splitGenerator(GeneratorState state) noexcept;

// A request's own generator: used by one thread, passed by reference to the
// draws, which advance it in place. Not copyable, so no two draws can ever
// reuse one state by accident.
class RequestGenerator {
public:
    explicit RequestGenerator(GeneratorState state) noexcept : state_(state) {}
    RequestGenerator(const RequestGenerator&) = delete;
    RequestGenerator& operator=(const RequestGenerator&) = delete;
    RequestGenerator(RequestGenerator&&) noexcept = default;
    RequestGenerator& operator=(RequestGenerator&&) noexcept = default;

    GeneratorState state() const noexcept { return state_; }
    // One step: advance the seed by gamma and mix the new seed.
    std::uint64_t nextOutput() noexcept {
        state_.seed += state_.gamma;
        return outputMix(state_.seed);
    }

private:
    GeneratorState state_;
};

inline std::uint64_t nextOutput(RequestGenerator& generator) noexcept { return generator.nextOutput(); }

// The mask of a bounded draw: all bits up to the highest one bit of (r | 1).
constexpr std::uint64_t boundMask(std::uint64_t r) noexcept { return ~0ULL >> std::countl_zero(r | 1); }

// Uniform in [0, r]: masked outputs above r are drawn again. r = 0 takes no
// step at all.
template <class Step>
std::uint64_t drawBoundedWith(Step&& step, std::uint64_t r) {
    if (r == 0) return 0;
    const std::uint64_t mask = boundMask(r);
    for (;;) {
        const std::uint64_t x = step() & mask;
        if (x <= r) return x;
    }
}

std::uint64_t drawBounded(RequestGenerator& generator, std::uint64_t r) noexcept;
// The lowest bit of one output.
unsigned drawBit(RequestGenerator& generator) noexcept;

// A generator that belongs to the caller, drawn from in place of a
// RequestGenerator: each 64-bit word stands for one generator step.
class RandomSource {
public:
    virtual ~RandomSource() = default;
    virtual std::uint8_t drawWord8() = 0;
    virtual std::uint64_t drawWord64() = 0;
};

// A generator shared between threads. Every split or draw reads, computes and
// stores the state under a lock held for nothing else, so no two callers are
// given the same state and no step is lost.
class SharedGenerator {
public:
    explicit SharedGenerator(GeneratorState state) noexcept : state_(state) {}
    SharedGenerator(const SharedGenerator&) = delete;
    SharedGenerator& operator=(const SharedGenerator&) = delete;

    // Keeps one half, gives the other: the shared state moves two steps.
    RequestGenerator split();
    // Uniform in [low, high] (swapped when low > high), drawn on the shared
    // state itself; low == high takes no step.
    std::int64_t drawInRange(std::int64_t low, std::int64_t high);
    GeneratorState state() const;

private:
    mutable std::mutex mutex_;
    GeneratorState state_;
};

// The 8-byte seed word: one read of /dev/urandom-like `device`, in machine
// byte order; when that cannot be opened or gives fewer than 8 bytes, the
// kernel's getrandom(). Never a fixed or time-derived word: the private
// subgraph names depend on it. Throws std::system_error if both fail.
std::uint64_t readSeedWord(const std::string& device = "/dev/urandom");

// The process-wide generator, seeded from readSeedWord() at its first use;
// racing first uses wait for the one seeding.
SharedGenerator& processGenerator();

// One split of the process-wide generator: the request's own generator.
RequestGenerator splitProcessGenerator();
// A number in [low, high] drawn from the process-wide generator itself.
std::int64_t drawFromProcessGenerator(std::int64_t low, std::int64_t high);

}  // namespace torvaline
