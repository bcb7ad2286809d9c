#pragma once
// The memory that the work for one answer takes as it is made: the rows it
// reads from the database and the page it lays out. Whoever bounds the
// memory of answers sets a watch for the thread that does the work; the
// watch hears of those bytes before they are held and may refuse them by
// throwing RoomRefused, which every layer in between lets through (a
// transaction is rolled back on the way).

#include <cstddef>

namespace torvaline {

// The work is given up for a reason of the server's, not of the request:
// nothing of it was done (a transaction it had begun is rolled back), and
// every layer between the work and its transport lets this through
// unanswered, so that the transport answers it.
struct WorkGivenUp {};

// The work needs `bytes` in all, more than it may have now: it is given up,
// and may be run again once there is room for that many.
struct RoomRefused : WorkGivenUp {
    explicit RoomRefused(std::size_t needed) noexcept : bytes(needed) {}
    std::size_t bytes;
};

// The request's time ran out before its work reached the database: it
// waited that long for room or for a thread, and is turned away untouched.
// Never once the work has committed a write.
struct TimeRanOut : WorkGivenUp {};

class WorkBytesWatch {
public:
    // Rows taking about `bytes` more were read.
    virtual void rowsRead(std::size_t bytes) = 0;
    // An answer of `bytes` (a page, a file) is about to be laid out.
    virtual void beforeAnswer(std::size_t bytes) = 0;
    // A transaction that wrote has committed: from here the work must not
    // be given up, since running it again would write twice.
    void writeCommitted() noexcept { committed_ = true; }
    bool committedAWrite() const noexcept { return committed_; }

protected:
    ~WorkBytesWatch() = default;

private:
    bool committed_ = false;
};

// The watch set for this thread, or nullptr.
WorkBytesWatch* workBytesWatch() noexcept;

// While it lives, the work on this thread is told to `watch`.
class WatchWorkHere {
public:
    explicit WatchWorkHere(WorkBytesWatch& watch) noexcept;
    ~WatchWorkHere();
    WatchWorkHere(const WatchWorkHere&) = delete;
    WatchWorkHere& operator=(const WatchWorkHere&) = delete;

private:
    WorkBytesWatch* previous_;
};

}  // namespace torvaline
