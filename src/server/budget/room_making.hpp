#pragma once
// The room making's view of the slow holders: those that the network threads
// see, gathered, and the slowest chosen for closing (Server's makeRoom).

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "server/transport/asio_types.hpp"

namespace torvaline::transport {

class NetworkThread;
struct Connection;

// A connection holding answers that its client takes slowly, as one
// network thread saw it.
struct SlowHolder {
    NetworkThread* thread;
    Connection* connection;  // only ever looked at on `thread`
    std::uint64_t serial;
    std::uint64_t lately;  // bytes its client took in the last span
    std::uint64_t held;
};

// The slow holders that every network thread saw, gathered from them all.
class SlowHolders {
public:
    void clear(Clock::time_point now) {
        std::lock_guard lock(mutex_);
        now_ = now;
        found_.clear();
    }
    // On `thread`'s own thread.
    void add(NetworkThread& thread);
    // The slowest of them (the least taken lately, and of those the one
    // that holds most), as many as it takes to hold `shortfall` in all.
    std::vector<SlowHolder> slowestCovering(std::uint64_t shortfall) {
        std::lock_guard lock(mutex_);
        std::sort(found_.begin(), found_.end(), [](const SlowHolder& a, const SlowHolder& b) {
            return a.lately != b.lately ? a.lately < b.lately : a.held > b.held;
        });
        std::vector<SlowHolder> chosen;
        std::uint64_t covered = 0;
        for (const SlowHolder& h : found_) {
            if (covered >= shortfall) break;
            if (h.held == 0) continue;
            chosen.push_back(h);
            covered += h.held;
        }
        return chosen;
    }

private:
    std::mutex mutex_;
    Clock::time_point now_;
    std::vector<SlowHolder> found_;
};

}  // namespace torvaline::transport
