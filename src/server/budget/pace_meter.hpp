#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "server/transport/asio_types.hpp"

namespace torvaline::transport {

// What a client took of the answers handed to its socket (those handed
// less those still in the socket's send queue, not yet acknowledged),
// sampled while holders are judged. What the server handed to the socket
// says nothing of the client's pace: the kernel's buffers take megabytes at
// once and ask for more only once a third of them has drained.
class PaceMeter {
public:
    // `taken` bytes had been taken at `now`; a sample closer than `every` to
    // the one before is not kept.
    void sample(Clock::time_point now, std::uint64_t taken, Clock::duration every) noexcept {
        if (count_ > 0 && now - samples_[(next_ + kSamples - 1) % kSamples].at < every) return;
        samples_[next_] = {now, taken};
        next_ = (next_ + 1) % kSamples;
        count_ = std::min(count_ + 1, kSamples);
    }
    // The bytes taken from the latest sample at least `span` old up to
    // `taken` now; nothing when there is none, or it is older than twice
    // the span (the pace before then says nothing of the pace now).
    std::optional<std::uint64_t> takenOver(Clock::time_point now, std::uint64_t taken,
                                           Clock::duration span) const noexcept {
        for (std::size_t i = 1; i <= count_; ++i) {
            const Sample& s = samples_[(next_ + kSamples - i) % kSamples];
            if (now - s.at < span) continue;
            if (now - s.at > 2 * span) return std::nullopt;
            return taken - std::min(taken, s.taken);
        }
        return std::nullopt;
    }

private:
    static constexpr std::size_t kSamples = 8;
    struct Sample {
        Clock::time_point at;
        std::uint64_t taken;
    };
    std::array<Sample, kSamples> samples_{};
    std::size_t next_ = 0;
    std::size_t count_ = 0;
};

}  // namespace torvaline::transport
