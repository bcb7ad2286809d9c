#pragma once
// Holds stand-in blocking work until the test lets it go, so that a test
// orders events by what happened rather than by sleeping.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace torvaline::testing {

class Gate {
public:
    // Called by the work: counts it as started, then waits until the gate
    // opens (bounded, so that a failing test cannot hang).
    void pass(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        ++started_;
        changed_.notify_all();
        changed_.wait_for(lock, bound, [this] { return open_; });
    }

    // Whether `n` pieces of work have reached the gate within `timeout`.
    bool awaitStarted(int n, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [this, n] { return started_ >= n; });
    }

    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

    // Closed again, with nothing started.
    void reset() {
        std::lock_guard lock(mutex_);
        started_ = 0;
        open_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int started_ = 0;
    bool open_ = false;
};

}  // namespace torvaline::testing
