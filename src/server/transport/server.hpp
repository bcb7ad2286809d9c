#pragma once
// The HTTP server: one io_context per network thread (one per processor),
// each with its own listening socket on all IPv4 addresses of the one port;
// each connection lives on the thread that accepted it, as one coroutine,
// all its life. HTTP/1.1 through Beast and HTTP/2 with prior
// knowledge through nghttp2 on the same port. Every request goes, as the neutral Request, to one dispatcher; its
// answer is sent exactly, with only the framing headers added.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>

#include "server/transport/http_message.hpp"
#include "server/routing/router.hpp"

namespace torvaline {

namespace transport {
class AnswerBudget;
}

// Called on a network thread; must not block. Work that blocks comes back
// as BlockingWork and runs on the server's blocking pool.
using Dispatcher = std::function<Dispatch(Request)>;

// Chosen so that slow or oversized clients cannot hold the server while any
// browser request passes.
struct ServerLimits {
    // Request line and header fields together.
    std::uint32_t headerLimit = 64 * 1024;
    // Larger bodies are refused with 413.
    std::uint64_t bodyLimit = 1024 * 1024;
    // HTTP/1.1: a whole request must arrive within this, counted from the
    // moment the connection is ready for it (so it also ends idle
    // keep-alive connections). HTTP/2: a connection on which nothing arrives
    // for this long, while no answer is being made or sent, is closed.
    std::chrono::milliseconds readTimeout{30'000};
    // A client must take an answer within this.
    std::chrono::milliseconds writeTimeout{30'000};
    // Network threads; 0 means one per processor available to the process.
    unsigned networkThreads = 0;
    // Threads of the blocking pool; 0 means 16 per processor, at least 64.
    // Fewer when the descriptor limit could not give them their files.
    unsigned blockingThreads = 0;
    // HTTP/2: blocking work of one connection queued on or running in the
    // pool at once. Further requests of that connection wait in the
    // connection, so that one client's flood cannot queue ahead of everyone.
    unsigned blockingPerConnection = 8;
    // HTTP/2: bytes of answers made but not yet sent that one connection may
    // hold. Past it, its further requests wait until it has sent what it
    // holds (a client that keeps its flow-control window shut holds them),
    // at most for their time (busyTimeout()), then REFUSED_STREAM.
    std::uint64_t heldAnswerBytesPerConnection = 16 * 1024 * 1024;
    // Both protocols: the answers' budget, bytes of answers held in memory
    // by all connections together, from before each answer is made until
    // its last byte is handed to the socket (transport::AnswerBudget). A
    // request that finds no room waits in one line, in order of arrival,
    // while the connections that take their answers slower than the floor
    // below are closed to make room; one still without room when its time
    // (busyTimeout(), from its arrival) runs out gets 503 with Retry-After
    // over HTTP/1.1, REFUSED_STREAM over h2c (RFC 9113, section 8.7:
    // nothing was done, it may retry). An answer that would need more than
    // all of it gets 503 at once.
    std::uint64_t heldAnswerBytesTotal = 256 * 1024 * 1024;
    // The floor of the answers' budget: a connection that has held answers
    // for slowReaderSpan, and whose client took fewer than slowReaderBytes
    // of them in the last slowReaderSpan, may be closed to make room.
    std::chrono::milliseconds slowReaderSpan{500};
    std::uint64_t slowReaderBytes = 16 * 1024;
    // HTTP/2: a connection closed to make room gets this long to send the
    // rest of the frame under way and its GOAWAY, then closes.
    std::chrono::milliseconds evictionGrace{250};
    // HTTP/2: a connection owing an answer whose sending makes no progress
    // for this long (the client keeps its flow-control window shut) is
    // closed. Frames that the client sends meanwhile, PINGs included, do not
    // count as progress.
    std::chrono::milliseconds sendStallTimeout{20'000};
    // Open connections at most. Past it, each new connection closes the
    // longest-idle keep-alive connection (HTTP/1.1 waiting for its next
    // request, HTTP/2 with no stream open); when none is idle the newcomer
    // is closed at once. 0 means what the descriptor limit allows, less a
    // reserve for the database, files and the listener (descriptorBudget).
    std::size_t maxConnections = 0;
};

// The listening socket could not be set up; `operation` names the step that
// failed ("socket", "setsockopt", "bind" or "listen").
class ListenFailure : public std::system_error {
public:
    ListenFailure(const char* operation, std::error_code code) : std::system_error(code), operation_(operation) {}
    const char* operation() const noexcept { return operation_; }

private:
    const char* operation_;
};

// Processors this process may run on.
unsigned availableProcessors();

// How a descriptor limit is shared: the threads of the blocking pool, each
// with the descriptors its database and file work may take, and the
// connections the rest allows.
inline constexpr std::uint64_t descriptorsPerBlockingThread = 4;
struct DescriptorBudget {
    unsigned blockingThreads;
    std::size_t connections;
};
DescriptorBudget descriptorBudget(std::uint64_t descriptors, unsigned networkThreads, unsigned blockingThreads);

class Server {
public:
    explicit Server(Dispatcher dispatcher, ServerLimits limits = {});
    ~Server();  // stop()
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds 0.0.0.0:port (0 picks a free port) and listens; throws
    // ListenFailure.
    void listen(std::uint16_t port);
    std::uint16_t port() const;
    // The answers' budget, to look at what it holds.
    const transport::AnswerBudget& answers() const;

    // Raises the process's soft descriptor limit to its hard limit, then
    // starts accepting and the network threads; returns at once. An error
    // that escapes a network thread is handed to onFatal on that thread.
    void start(std::function<void(const std::exception&)> onFatal = {});

    // Stops accepting and closes the listening socket; connections go on.
    // Safe from any thread; returns once the socket is closed.
    void closeListener();

    // Starts no more blocking work and returns once the work running now
    // has finished (each request's own time bounds limit it). Work not yet
    // started is dropped unanswered; answers that need no blocking work are
    // still served.
    void finishBlockingWork();

    // After finishBlockingWork: every network thread writes out the answers
    // already handed to its connections, and each HTTP/2 connection is sent
    // GOAWAY (NO_ERROR, its last stream processed) after them. Returns true
    // once all of it is written (or its writing failed), false when `bound`
    // passes first (a client that does not read). Connections stay open.
    bool finishAnswers(std::chrono::milliseconds bound);

    // Closes everything and joins every thread. Work still on the blocking
    // pool is waited for; its answers are dropped.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace torvaline
