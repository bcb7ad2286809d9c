#pragma once
// Small blocking clients for the server tests: HTTP/1.1 over a plain socket
// (Beast parses the answers) and h2c over an nghttp2 client session. Every
// wait is bounded, so a server that does not answer fails the test instead
// of hanging it.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/transport/http_message.hpp"

namespace torvaline::testing {

using namespace std::chrono_literals;

struct Answer {
    int status = 0;
    std::string reason;  // HTTP/1.1 only
    std::vector<HeaderField> headers;
    std::string body;

    std::optional<std::string_view> header(std::string_view name) const;
    // Header names in lower case, in order, for comparing across protocols.
    std::vector<std::string> headerNames() const;
};

// The parts of an answer Beast has parsed, moved out of it.
Answer answerOf(boost::beast::http::response<boost::beast::http::string_body> message);

// A TCP connection to 127.0.0.1:port.
class RawConnection {
public:
    explicit RawConnection(std::uint16_t port);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    void send(std::string_view bytes);
    // Bytes received within the timeout; empty at end of stream. Throws on
    // timeout.
    std::string receiveSome(std::chrono::milliseconds timeout = 5s);
    // True when the server closes the connection within the timeout.
    bool closedWithin(std::chrono::milliseconds timeout);
    // Closes with a reset instead of an orderly end.
    void reset();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

class Http1Client {
public:
    explicit Http1Client(std::uint16_t port) : connection_(port) {}

    void send(std::string_view bytes) { connection_.send(bytes); }
    // Reads one answer; `head` when it answers a HEAD request.
    Answer read(bool head = false, std::chrono::milliseconds timeout = 5s);
    Answer exchange(std::string_view request, bool head = false) {
        send(request);
        return read(head);
    }
    RawConnection& connection() { return connection_; }

private:
    RawConnection connection_;
    std::string pending_;
};

struct Http2Answer : Answer {
    bool reset = false;  // ended by RST_STREAM instead of an answer
    std::uint32_t errorCode = 0;
};

class Http2Client {
public:
    static constexpr std::string_view kNoAuthority = "(none)";

    explicit Http2Client(std::uint16_t port);
    ~Http2Client();
    Http2Client(const Http2Client&) = delete;
    Http2Client& operator=(const Http2Client&) = delete;

    // Submits a request; returns its stream id. `headers` follow the
    // pseudo-headers :method, :scheme, :authority and :path; an :authority
    // among them takes the place of the default one, or with the value
    // kNoAuthority leaves the request without one.
    std::int32_t submit(std::string_view method, std::string_view path, std::vector<HeaderField> headers = {},
                        std::optional<std::string> body = std::nullopt);
    // Runs the session until every submitted stream has closed.
    void finish(std::chrono::milliseconds timeout = 5s);

    const Http2Answer& answer(std::int32_t stream) const { return answers_.at(stream); }
    RawConnection& connection() { return connection_; }
    // Stream ids in the order their answers completed.
    const std::vector<std::int32_t>& completed() const { return completed_; }

    struct Impl;

private:
    RawConnection connection_;
    Impl* impl_;
    std::map<std::int32_t, Http2Answer> answers_;
    std::vector<std::int32_t> completed_;
    std::size_t open_ = 0;
    friend struct Impl;
};

}  // namespace torvaline::testing
