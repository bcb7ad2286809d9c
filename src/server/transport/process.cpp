#include "server/transport/process.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "model/database.hpp"

namespace torvaline {
namespace {

const char* failureKind(const std::error_code& code) {
    switch (code.value()) {
    case EADDRINUSE:
    case EBUSY:
        return "resource busy";
    case EACCES:
    case EPERM:
        return "permission denied";
    case EADDRNOTAVAIL:
    case ENOENT:
        return "does not exist";
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return "resource exhausted";
    case EINVAL:
        return "invalid argument";
    default:
        return "failed";
    }
}

// How long the stop lets clients take the answers already made, and waits
// for other connections' locks to checkpoint the database.
constexpr std::chrono::seconds answersBound{1};
constexpr std::chrono::seconds checkpointBound{2};

// SIGINT and SIGTERM, the signals that stop the server.
sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// A second SIGINT or SIGTERM, during the stop, ends the process at once by
// that signal, but only after standard output and standard error are
// written out: on a file or a pipe they are buffered, and even the
// start-up line would be lost. Both signals stay blocked and this thread
// takes the second with sigwait, so that the flush runs on an ordinary
// thread, where a signal handler could not call fflush. It waits for
// nothing else: detached, it never holds up the end of a stop that
// finishes first.
void* endAtSecondSignal(void*) {
    const sigset_t stopping = stopSignals();
    int signal = 0;
    while (sigwait(&stopping, &signal) != 0) {
    }
    // Unblocked here first, with their default action: a third signal ends
    // the process even while the flush waits for a pipe nobody reads.
    pthread_sigmask(SIG_UNBLOCK, &stopping, nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    std::raise(signal);
    std::_Exit(128 + signal);
}

// Whether a thread running endAtSecondSignal was started.
bool watchForSecondSignal() {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const bool started = pthread_create(&thread, &attributes, endAtSecondSignal, nullptr) == 0;
    pthread_attr_destroy(&attributes);
    return started;
}

// Standard output first, so that the start-up line is out before the
// failure is reported.
void reportFailure(const char* text) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, text);
}

// The server on `port` with its default settings otherwise, serving until
// SIGINT or SIGTERM (taken here from `stopping`, blocked in every thread).
// Returns 1 when it cannot start.
int startServer(Dispatcher dispatcher, std::uint16_t port, const sigset_t& stopping) {
    Server server(std::move(dispatcher));
    try {
        server.listen(port);
    } catch (const ListenFailure& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s: %s (%s)\n", program_invocation_short_name, e.operation(),
                     failureKind(e.code()), e.code().message().c_str());
        return 1;
    }
    server.start([](const std::exception& e) {
        reportFailure(e.what());
        std::_Exit(1);
    });

    int signal = 0;
    while (sigwait(&stopping, &signal) != 0) {
    }
    // From here a second SIGINT or SIGTERM ends the process at once: both
    // have their default action again, and endAtSecondSignal takes the
    // second. Should that thread not start, this one no longer blocks them,
    // and the second ends the process without writing out its output.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    if (!watchForSecondSignal()) pthread_sigmask(SIG_UNBLOCK, &stopping, nullptr);
    server.closeListener();
    // The database work under way finishes (within its requests' own time
    // bounds), so every answer already made stands, and goes out to its
    // client (HTTP/2 ones then hear GOAWAY) unless the client does not read.
    server.finishBlockingWork();
    server.finishAnswers(answersBound);
    // Other processes may have the file open (a shell, a backup tool), and
    // then closing the connections would leave the log as it is: it is
    // copied into the file explicitly first, so that the file alone holds
    // everything. A reader in another process can hold it back; then a log
    // that still holds changes must stay beside the file, which SQLite
    // reads back at its next open. One that holds none (a file read-only to
    // this process, whose log stayed empty) needs no warning beyond why.
    for (const auto& left : checkpointAndCloseConnections(checkpointBound)) {
        if (left.holdsChanges)
            std::fprintf(stderr,
                         "%s: the write-ahead log could not be copied into %s (%s): %s-wal holds committed changes "
                         "and must stay beside %s\n",
                         program_invocation_short_name, left.path.c_str(), left.reason.c_str(), left.path.c_str(),
                         left.path.c_str());
        else
            std::fprintf(stderr, "%s: %s was not checkpointed: %s; its write-ahead log holds nothing the file lacks\n",
                         program_invocation_short_name, left.path.c_str(), left.reason.c_str());
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // The parent sees the process ended by the signal it sent.
    pthread_sigmask(SIG_UNBLOCK, &stopping, nullptr);
    std::raise(signal);
    std::_Exit(128 + signal);
}

}  // namespace

int runProcess(Dispatcher dispatcher, std::uint16_t port) {
    // A client gone away fails the write to its connection alone.
    std::signal(SIGPIPE, SIG_IGN);
    // SIGINT and SIGTERM (how service managers stop a process) are taken by
    // this thread with sigwait; every thread made from here on inherits the
    // mask and never sees them.
    const sigset_t stopping = stopSignals();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &stopping, &previous);

    // One malloc arena per processor, not glibc's eight per processor: each
    // arena keeps free pages of its own (up to twice the largest page made,
    // when pages are large), and 136 threads spread over 64 arenas kept
    // several times the memory of 8 after a peak of large pages, and made
    // them slower to build, each in memory touched less recently. Set before
    // any thread exists, since a thread takes its arena at its first
    // allocation.
    mallopt(M_ARENA_MAX, static_cast<int>(availableProcessors()));
    // Blocks of a MiB and more (large pages, the rows they are made from)
    // are mapped on their own and handed back as soon as they are freed. By
    // default glibc raises this threshold to the largest block freed, and
    // then such blocks come from the arenas, where each arena keeps the peak
    // of its own: many large pages made at once held the server at 1.5
    // times what the answers' budget counts.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    // SQLite's page caches, one per database connection at work, together
    // at most this much: with every blocking thread reading a large
    // subgraph at once they held another 130 MiB. Beyond it, SQLite reuses
    // the pages it read least lately, which the operating system still has.
    // The answers' budget is kept full under a crowd, so what SQLite holds
    // beside it counts at the peak: 16 MiB rather than 32 kept the peak of
    // such crowds under 320 MiB, and reads no slower.
    sqlite3_soft_heap_limit64(16 << 20);

    std::fputs("Starting...\n", stdout);
    int status = 1;
    try {
        status = startServer(std::move(dispatcher), port, stopping);
    } catch (const std::exception& e) {
        reportFailure(e.what());
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return status;
}

}  // namespace torvaline
