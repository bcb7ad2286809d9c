#include "model/checkpoint.hpp"

#include <pthread.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "model/database.hpp"
#include "model/open_database.hpp"
#include "model/write_ahead_log.hpp"

namespace torvaline::detail {

namespace {

// The busy handler of a restart: it waits until `deadline`, or until the
// checkpoint thread is told to end.
struct RestartWait {
    std::chrono::steady_clock::time_point deadline;
    const std::atomic<bool>* ending;
};

int waitForRestart(void* wait, int) noexcept {
    const auto& w = *static_cast<const RestartWait*>(wait);
    if (std::chrono::steady_clock::now() >= w.deadline || w.ending->load()) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 1;
}

// Keeps the write-ahead logs short on a thread of its own, so that no
// request waits for a checkpoint: a commit that leaves a log past
// copyLogFrames only says so (logGrew) and is answered at once. One thread
// serves every file. Each look at a file takes an idle connection of the
// pool and gives it back, so the thread keeps no file open of its own
// (which would keep the last close from emptying the log into the file) and
// follows a file replaced at its path as requests do.
class Checkpointer {
public:
    Checkpointer() : state_(new State) {
        makeConnectionPool();  // made first, so that it is destroyed after this
        current.store(this);
        // A child made by fork() has none of this process's threads: it
        // must neither wait for the thread nor find a lock held by it.
        static const int registered = pthread_atfork(&prepareFork, &parentAfterFork, &childAfterFork);
        static_cast<void>(registered);
    }
    ~Checkpointer() {
        stop();
        current.store(nullptr);
        delete state_;
    }
    Checkpointer(const Checkpointer&) = delete;
    Checkpointer& operator=(const Checkpointer&) = delete;

    // A commit left `frames` in the log of the file at `path`, past
    // copyLogFrames.
    void logGrew(const std::string& path, int frames) noexcept {
        State& s = *state_;
        try {
            std::lock_guard lock(s.mutex);
            // The stop empties every log into its file anyway.
            if (s.stopping > 0) return;
            LogFile& file = s.files[path];
            file.committed = true;
            // Past the second bound the look comes at once: a writer that
            // commits back to back adds thousands of frames in lookSpacing.
            if (frames >= restartLogFrames) file.nextLook = {};
            if (!s.thread.joinable()) {
                s.ending = false;
                s.thread = std::thread([&s] { work(s); });
            }
        } catch (...) {
            // No room for the note, or no thread: a later commit asks again.
            return;
        }
        s.work.notify_one();
    }

    // Before a writer of this process takes the write lock: while the log
    // is being started over, it waits for that to end (as long as the
    // restart may wait), as it would behind the write lock the restart
    // takes. Without this, the restart's busy handler would rarely find the
    // lock free between two transactions of a writer that commits back to
    // back.
    void letRestartGoFirst() noexcept {
        State& s = *state_;
        if (!s.restarting.load()) return;
        try {
            std::unique_lock lock(s.mutex);
            s.settled.wait_until(lock, s.restartEnds, [&s] { return !s.restarting.load(); });
        } catch (...) {
            // The lock could not be taken: the writer queues for the write lock.
        }
    }

    // Ends the thread once its current look is done (a copy under way is
    // interrupted, a restart under way stops waiting) and forgets what it
    // was to do: the connection it used is idle again. The next commit past
    // the bound starts it anew.
    void stop() noexcept {
        State& s = *state_;
        std::thread thread;
        {
            std::lock_guard lock(s.mutex);
            ++s.stopping;
            s.ending = true;
            thread = std::move(s.thread);
        }
        {
            // A copy of a long log (thousands of pages) would hold the stop.
            std::lock_guard lock(s.copyMutex);
            if (s.copying) {
                sqlite3_interrupt(s.copying);
                s.interrupted = true;
            }
        }
        s.work.notify_all();
        if (thread.joinable()) thread.join();
        std::lock_guard lock(s.mutex);
        if (--s.stopping == 0) s.files.clear();
    }

private:
    using Clock = std::chrono::steady_clock;

    struct LogFile {
        // A commit left the log past copyLogFrames since the last look.
        bool committed = false;
        Clock::time_point nextLook{};
        // When to look again without a commit, if at all.
        std::optional<Clock::time_point> idleLook;
        // The frames copied so far, as the last copy reported.
        int copied = 0;
        // How long the next restart waits (see restartLogWait).
        std::chrono::milliseconds wait = restartLogWait;
        // The frames in the log when the last attempt to start it over
        // failed; 0 when none failed since it last started over.
        int failedAt = 0;
    };

    struct State {
        std::mutex mutex;
        std::condition_variable work;     // a file to look at, or the end
        std::condition_variable settled;  // a look or a restart has ended
        std::map<std::string, LogFile, std::less<>> files;
        std::thread thread;
        std::atomic<bool> ending{false};
        int stopping = 0;
        bool looking = false;
        std::atomic<bool> restarting{false};
        Clock::time_point restartEnds{};  // when the restart's wait runs out
        // The connection a copy runs on, while it runs and is the thread's
        // own, for stop() to interrupt; and whether it did.
        std::mutex copyMutex;
        sqlite3* copying = nullptr;
        bool interrupted = false;
    };

    // While it lives, writers of this process let the restart go first.
    class Restarting {
    public:
        Restarting(State& s, Clock::time_point ends) : s_(s) {
            std::lock_guard lock(s_.mutex);
            s_.restartEnds = ends;
            s_.restarting = true;
        }
        ~Restarting() {
            {
                std::lock_guard lock(s_.mutex);
                s_.restarting = false;
            }
            s_.settled.notify_all();
        }
        Restarting(const Restarting&) = delete;
        Restarting& operator=(const Restarting&) = delete;

    private:
        State& s_;
    };

    static void work(State& s) {
        std::unique_lock lock(s.mutex);
        while (!s.ending) {
            auto due = s.files.end();
            auto at = Clock::time_point::max();
            for (auto it = s.files.begin(); it != s.files.end(); ++it) {
                const LogFile& file = it->second;
                const auto when = file.committed ? file.nextLook : file.idleLook.value_or(Clock::time_point::max());
                if (when < at) {
                    at = when;
                    due = it;
                }
            }
            if (due == s.files.end()) {
                s.work.wait(lock);
                continue;
            }
            if (at > Clock::now()) {
                s.work.wait_until(lock, at);
                continue;
            }
            // Only this thread erases a file, and stop() clears them once
            // it has ended: `due` stays valid while the lock is let go.
            LogFile file = due->second;
            due->second.committed = false;
            s.looking = true;
            lock.unlock();
            try {
                look(s, due->first, file);
            } catch (...) {
                // No room to work in: the next commit asks again.
            }
            lock.lock();
            s.looking = false;
            s.settled.notify_all();
            LogFile& kept = due->second;
            kept.nextLook = Clock::now() + lookSpacing;
            kept.idleLook = file.idleLook;
            kept.copied = file.copied;
            kept.wait = file.wait;
            kept.failedAt = file.failedAt;
            // Kept while it has a wait of its own to remember.
            if (!kept.committed && !kept.idleLook && kept.wait == restartLogWait) s.files.erase(due);
        }
    }

    // One look at the log of `path`: copies it into the file and, past
    // restartLogFrames, starts it over when that can succeed now.
    // `file.committed` says whether commits asked for this look, or it came
    // after idleLookDelay without any.
    static void look(State& s, const std::string& path, LogFile& file) {
        file.idleLook.reset();
        std::unique_ptr<OpenDatabase> open;
        try {
            open = takeExistingConnection(path);
        } catch (const DatabaseError&) {
            // Unreadable for now: the next commit asks again.
        }
        if (!open) return;
        int log = -1;
        int copied = -1;
        if (!copyLog(s, open->db, file, log, copied)) {
            // Another connection is checkpointing (an sqlite3 shell that
            // commits), or an error: looked at again even if no commit comes.
            file.idleLook = Clock::now() + idleLookDelay;
        } else {
            // Short again, or shorter than at the failed attempt: the log
            // started over since, and that failure says nothing any more.
            if (log < restartLogFrames || log < file.failedAt) file.failedAt = 0;
            // At the stop the restart is not begun: it would copy what is
            // left holding the write lock, and the stop would wait for it.
            if (log >= restartLogFrames && !s.ending && !startLogOverIfWorthIt(s, *open, file, log, copied))
                // Still long, or started over but with no commit yet to cut
                // its file back: looked at again even if no commit comes.
                file.idleLook = Clock::now() + idleLookDelay;
        }
        if (open->clean()) giveBackConnection(path, std::move(open));
    }

    // Starts over the log of `log` frames, of which `copied` are in the file,
    // when that can succeed now. True when its file was emptied.
    static bool startLogOverIfWorthIt(State& s, OpenDatabase& open, LogFile& file, int log, int copied) {
        if (file.committed) {
            // A failed attempt is not repeated while a reader that held it
            // back still holds its snapshot (see restartLogRetryFrames), so
            // such a reader costs writers one wait. Readers of shorter
            // transactions that always hold some snapshot let the copy go
            // past soon, and then a restart, which makes new commits wait,
            // drains them.
            if (file.failedAt != 0 && copied < file.failedAt + restartLogRetryFrames) return false;
            int logThen = -1;
            const auto start = Clock::now();
            if (startLogOver(s, open, SQLITE_CHECKPOINT_RESTART, file.wait, logThen)) {
                const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
                file.wait = std::clamp(2 * took, restartLogWait, longestRestartLogWait);
                file.failedAt = 0;
            } else {
                file.wait = std::min(2 * file.wait, longestRestartLogWait);
                file.failedAt = std::max({log, logThen, 1});
            }
            return false;
        }
        // No commit for a while: writing has stopped, or slowed down to
        // less than the bound. Once every frame is copied (no reader of an
        // older snapshot is left) the log's file is emptied at once
        // (TRUNCATE), since no commit may come to cut it back. A reader
        // inside a transaction at the log's end makes that fail, every
        // second while it stays: so it waits the shortest time, which is all
        // a writer coming meanwhile waits for it.
        int logThen = -1;
        return copied == log && startLogOver(s, open, SQLITE_CHECKPOINT_TRUNCATE, restartLogWait, logThen);
    }

    // Copies the log into the file with PASSIVE, which never takes the
    // write lock and never calls a busy handler: it copies what no reader's
    // snapshot still needs, and writers go on meanwhile. Past
    // restartLogFrames, a copy that moved many frames (a long one, while
    // writers went on) is repeated, up to three times in all, so that a
    // restart, which copies what was committed since while holding the
    // write lock, finds little left. At the stop no further round is begun,
    // and the one under way is interrupted. False on an error.
    static bool copyLog(State& s, sqlite3* db, LogFile& file, int& log, int& copied) {
        int before = file.copied;
        for (int round = 0; round < 3; ++round) {
            if (!passiveCopy(s, db, log, copied)) return false;
            // Fewer frames copied than before: the log started over since.
            const int moved = copied >= before ? copied - before : copied;
            file.copied = before = copied;
            if (log < restartLogFrames || moved <= restartCopyFrames || s.ending) break;
        }
        return true;
    }

    // One PASSIVE copy that stop() can interrupt: SQLite's copy loop looks
    // at the interrupt between pages and fails with SQLITE_INTERRUPT, which
    // counts as the failed copy it is. `db` is published only while the copy
    // runs, so an interrupt never reaches the connection once it can go back
    // to the pool. None begins once the stop has: stop() sets `ending`
    // before it looks for a copy to interrupt.
    static bool passiveCopy(State& s, sqlite3* db, int& log, int& copied) {
        {
            std::lock_guard lock(s.copyMutex);
            if (s.ending) return false;
            s.copying = db;
        }
        const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
        bool interrupted = false;
        {
            std::lock_guard lock(s.copyMutex);
            s.copying = nullptr;
            interrupted = std::exchange(s.interrupted, false);
        }
        // An interrupt that came as the copy ended stays pending. SQLite's
        // documentation has it fall on no statement begun after it while none
        // runs (a statement clears it as it starts); but a checkpoint is no
        // statement, and in SQLite 3.40 the next one on the connection fails
        // on it at once (the checkpoint at the stop among them). A statement
        // that does nothing clears it before the connection goes back.
        if (interrupted) sqlite3_exec(db, "SELECT 1", nullptr, nullptr, nullptr);
        return rc == SQLITE_OK;
    }

    // RESTART (or TRUNCATE, which also empties the log's file): waits
    // through the busy handler for the write lock, for the readers of
    // snapshots older than the log's end, and then for every reader of the
    // log, `wait` in all (less when the thread is told to end); new readers
    // go on meanwhile, reading the file alone. False when a wait ran out;
    // `log` is then the log's length.
    static bool startLogOver(State& s, OpenDatabase& open, int mode, std::chrono::milliseconds wait, int& log) {
        RestartWait until{Clock::now() + wait, &s.ending};
        Restarting restarting(s, until.deadline);
        sqlite3_busy_handler(open.db, &waitForRestart, &until);
        const int rc = sqlite3_wal_checkpoint_v2(open.db, nullptr, mode, &log, nullptr);
        sqlite3_busy_handler(open.db, nullptr, nullptr);
        return rc == SQLITE_OK;
    }

    // Around fork(): the parent waits until no look is under way (so that no
    // lock of SQLite is held by the thread) and holds the mutex across it;
    // the child leaves the state as it was copied, with a thread that does
    // not exist there, and starts from a new one.
    static void prepareFork() noexcept {
        Checkpointer* c = current.load();
        if (!c) return;
        State& s = *c->state_;
        std::unique_lock lock(s.mutex);
        s.settled.wait(lock, [&s] { return !s.looking; });
        lock.release();
    }
    static void parentAfterFork() noexcept {
        if (Checkpointer* c = current.load()) c->state_->mutex.unlock();
    }
    static void childAfterFork() noexcept {
        if (Checkpointer* c = current.load()) c->leftByFork_ = std::exchange(c->state_, new State);
    }

    static inline std::atomic<Checkpointer*> current{nullptr};
    State* state_;
    // Never destroyed: its thread handle names a thread of the parent.
    State* leftByFork_ = nullptr;
};

Checkpointer& checkpointer() {
    static Checkpointer instance;
    return instance;
}

}  // namespace

void logGrew(const std::string& path, int frames) noexcept { checkpointer().logGrew(path, frames); }

void stopCheckpoints() noexcept { checkpointer().stop(); }

void letLogRestartGoFirst() noexcept { checkpointer().letRestartGoFirst(); }

}  // namespace torvaline::detail
