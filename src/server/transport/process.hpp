#pragma once
// The process entry: the start-up line, the server on its port, and the end
// by SIGINT or SIGTERM.

#include <cstdint>

#include "server/routing/router.hpp"
#include "server/transport/server.hpp"

namespace torvaline {

inline constexpr std::uint16_t serverPort = 8080;

// Writes "Starting..." to standard output through its buffer, then serves
// every request with `dispatcher` on `port` of all IPv4 addresses until
// SIGINT or SIGTERM. That signal closes the listener, lets the blocking
// work already running finish (work not yet started is dropped), writes out
// the answers made (within about a second; HTTP/2 connections then get
// GOAWAY), checkpoints every database file it opened so that the file alone
// holds every committed change even while other processes have it open (or
// says on standard error which write-ahead log must stay beside its file,
// when another connection keeps it from that), closes the database
// connections, flushes standard output and standard error and ends the
// process by that same signal; a second one ends it at once, by that
// second signal, once standard output and standard error are written out
// (a third does not wait for them). SIGPIPE is ignored. Returns 1 when the
// server cannot start, after flushing standard output and writing the
// failure to standard error; it does not return otherwise.
//
// Call it from the process's first thread before any other thread exists:
// the threads it makes inherit a signal mask that leaves SIGINT and SIGTERM
// to it.
int runProcess(Dispatcher dispatcher, std::uint16_t port = serverPort);

inline int runProcess(const Router& router) {
    return runProcess([&router](Request request) { return router.route(std::move(request)); });
}

}  // namespace torvaline
