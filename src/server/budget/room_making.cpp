/*
 * Adds one thread's slow holders to the shared list, judged at the time clear() stored.
 */
#include "server/budget/room_making.hpp"

#include "server/transport/connection.hpp"

namespace torvaline::transport {

void SlowHolders::add(NetworkThread& thread) {
    Clock::time_point now;
    {
        std::lock_guard lock(mutex_);
        now = now_;
    }
    // Called unlocked, so that threads need not wait for each other's search.
    auto slow = thread.slowHolders(now);
    std::lock_guard lock(mutex_);
    found_.insert(found_.end(), slow.begin(), slow.end());
}

}  // namespace torvaline::transport
