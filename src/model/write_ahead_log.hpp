#pragma once
// The bounds of the write-ahead log that the commits (database.cpp) and the
// checkpoint thread (checkpoint.cpp) share. Internal to the model.

#include <chrono>

namespace torvaline::detail {

// The write-ahead log, in frames of one page (4 KiB with the schema's page
// size). Past the first bound a checkpoint copies the log into the file
// without waiting for anyone, as SQLite's own automatic checkpoint would (it
// is replaced by the hook below). Readers that always hold some snapshot
// keep that copy from ever reaching the end of the log, so SQLite never
// starts the log over and it grows without end (checkpoint starvation);
// past the second bound the checkpoint therefore also waits for the readers
// of older snapshots to finish, so that the next commit writes the log from
// its start again. Both run on a thread of their own (see Checkpointer): a
// commit only notes that the log passed the first bound.
inline constexpr int copyLogFrames = 1000;
inline constexpr int restartLogFrames = 8192;
// The restart holds the write lock while it waits: writers queue behind it,
// readers never do (new ones read the file alone, all of it copied). It
// succeeds only once every reader that began before it has finished, so it
// waits (for the write lock and the readers together) as long as this
// process's own readers need: 200 ms at first; twice as long after an
// attempt that ran out (a page that reads a large subgraph takes longer), up
// to a bound well within a writer's five seconds; after one that succeeded,
// twice what it took. A writer waits for a restart no longer than that, and
// the copy of the few commits made since the copy before it.
inline constexpr std::chrono::milliseconds restartLogWait{200};
inline constexpr std::chrono::milliseconds longestRestartLogWait{2000};
// The restart also copies, holding the write lock, what was committed since
// the last copy; the copy before it is repeated until one moves no more than
// this (4 MiB), so that little was committed during it.
inline constexpr int restartCopyFrames = 1000;
// A reader that holds one snapshot for long (a backup, an sqlite3 shell
// inside a read transaction) makes every restart fail, however long it
// waits. After a failed attempt the next one therefore comes only once the
// copy has gone this far past the log's end at that attempt: the readers
// that held it back have all let go (the copy never passes a snapshot still
// held), and writers have committed this much in between (back to back,
// failing attempts would leave them without the lock most of the time).
inline constexpr int restartLogRetryFrames = 1024;
// Looks at one file are this far apart at least, unless a commit took the
// log past restartLogFrames: under steady writing each copies many commits
// at once, with one pair of syncs.
inline constexpr std::chrono::milliseconds lookSpacing{100};
// A log left past restartLogFrames (a reader held it, or no commit came
// since it was restarted) is looked at again after this long without a
// commit, so that it is cut back even when writing has stopped.
inline constexpr std::chrono::milliseconds idleLookDelay{1000};

}  // namespace torvaline::detail
