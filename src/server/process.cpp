#include "server/process.hpp"

#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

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

// Standard output first, so that the start-up line is out before the
// failure is reported.
void reportFailure(const char* text) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, text);
}

// The server on `port` with its default settings otherwise, serving until
// SIGINT (taken here from `interrupt`, blocked in every thread). Returns 1
// when it cannot start.
int startServer(Dispatcher dispatcher, std::uint16_t port, const sigset_t& interrupt) {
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
    while (sigwait(&interrupt, &signal) != 0) {
    }
    // From here a second SIGINT ends the process at once: it has its
    // default action again and this thread no longer blocks it.
    std::signal(SIGINT, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
    server.closeListener();
    std::fflush(stdout);
    std::fflush(stderr);
    // The parent sees the process ended by SIGINT.
    std::raise(SIGINT);
    std::_Exit(128 + SIGINT);
}

}  // namespace

int runProcess(Dispatcher dispatcher, std::uint16_t port) {
    // A client gone away fails the write to its connection alone.
    std::signal(SIGPIPE, SIG_IGN);
    // SIGINT is taken by this thread with sigwait; every thread made from
    // here on inherits the mask and never sees it.
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &interrupt, &previous);

    std::fputs("Starting...\n", stdout);
    int status = 1;
    try {
        status = startServer(std::move(dispatcher), port, interrupt);
    } catch (const std::exception& e) {
        reportFailure(e.what());
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return status;
}

}  // namespace torvaline
