/*
 * Both protocols sit on one blocking loopback socket whose receive call polls first and throws
 * when nothing arrives in time. The HTTP/1.1 side feeds received bytes to a Beast parser and keeps
 * what one answer did not use for the next read. The HTTP/2 side only queues requests in submit;
 * finish then alternates between flushing the nghttp2 session and feeding it received bytes, and
 * the session's callbacks fill in the answers. A count of open streams, raised by submit and
 * lowered by the close callback, tells finish when to stop, so answers are complete only after it
 * returns.
 */
#include "http_test_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http.hpp>
#include <deque>
#include <stdexcept>

namespace torvaline::testing {

namespace http = boost::beast::http;

std::optional<std::string_view> Answer::header(std::string_view name) const {
    // With repeated fields the first one wins; the later ones can be read only from the list
    // itself.
    for (const auto& h : headers)
        if (equalsIgnoringAsciiCase(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}

std::vector<std::string> Answer::headerNames() const {
    std::vector<std::string> names;
    for (const auto& h : headers) {
        std::string n = h.name;
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values, which a plain char may hold.
        for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        names.push_back(n);
    }
    return names;
}

RawConnection::RawConnection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A constructor that throws gets no destructor call, so the descriptor has to be closed here
    // by hand.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        throw std::runtime_error("connect");
    }
    // Without TCP_NODELAY the kernel may hold back a small write until earlier data is
    // acknowledged, which would blur tests that send a request in pieces.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawConnection::~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
}

void RawConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write
        // to a closed peer into an error return, where SIGPIPE would by default end the test
        // process.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string RawConnection::receiveSome(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    // Poll also reports a hangup or socket error as ready, so those cases reach recv below and do
    // not count as a timeout.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) throw std::runtime_error("no answer in time");
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return {};  // a reset ends the stream too
    return std::string(buffer, static_cast<std::size_t>(n));
}

bool RawConnection::closedWithin(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // Data that still arrives is discarded, and each round waits only for what is left of the
        // deadline. Stopping at zero also keeps a negative value from poll, which would take it as
        // an unlimited wait.
        if (left.count() <= 0) return false;
        try {
            if (receiveSome(left).empty()) return true;
        } catch (const std::runtime_error&) {
            return false;
        }
    }
}

void RawConnection::reset() {
    // Lingering enabled with a time of zero makes close drop unsent data and send RST. Setting fd_
    // to -1 afterwards keeps the destructor from closing the descriptor again.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
}

Answer Http1Client::read(bool head, std::chrono::milliseconds timeout) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    // Any head the server can write, a field of 64 KiB included.
    parser.header_limit(1024 * 1024);
    // Eager parsing lets one put go on from the header into the body, where it would otherwise
    // stop after the header.
    parser.eager(true);
    // An answer to HEAD may carry a Content-Length with no body behind it; without skip the parser
    // would wait for bytes that never come.
    parser.skip(head);
    for (;;) {
        if (!pending_.empty()) {
            boost::beast::error_code ec;
            auto used = parser.put(boost::asio::buffer(pending_), ec);
            // Only consumed bytes are removed. An incomplete header stays in pending_ and is
            // parsed again once more has arrived, and the start of a following pipelined answer
            // stays for the next call.
            pending_.erase(0, used);
            if (ec && ec != http::error::need_more) throw std::runtime_error("bad answer: " + ec.message());
            if (parser.is_done()) break;
            if (!ec && used > 0) continue;
        }
        // The timeout bounds each wait for bytes, not the whole answer.
        auto more = connection_.receiveSome(timeout);
        if (more.empty()) {
            // Beast takes an end before the first byte for a whole answer
            // with no header.
            if (!parser.got_some()) throw std::runtime_error("connection ended before an answer");
            boost::beast::error_code ec;
            // A body with neither a length nor chunking ends with the connection, so the end
            // completes it here. A body shorter than its Content-Length gives an error.
            parser.put_eof(ec);
            if (ec || !parser.is_done()) throw std::runtime_error("connection ended within an answer");
            break;
        }
        pending_ += more;
    }
    return answerOf(parser.release());
}

Answer answerOf(http::response<http::string_body> message) {
    Answer a;
    a.status = static_cast<int>(message.result_int());
    a.reason = std::string(message.reason());
    for (const auto& f : message) a.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    a.body = std::move(message.body());
    return a;
}

struct Http2Client::Impl {
    nghttp2_session* session = nullptr;
    // A deque because push_back leaves existing elements in place: nghttp2 holds a pointer to each
    // string while later requests are added.
    std::deque<std::string> bodies;  // request bodies being sent
    std::map<std::int32_t, std::size_t> bodyOffsets;

    static Http2Client* client(void* user) { return static_cast<Http2Client*>(user); }

    // Exceptions must not unwind through the C library, so a failed write becomes an error code,
    // which finish turns back into an exception.
    static ssize_t send(nghttp2_session*, const std::uint8_t* data, std::size_t length, int, void* user) {
        try {
            client(user)->connection_.send({reinterpret_cast<const char*>(data), length});
            return static_cast<ssize_t>(length);
        } catch (...) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
    }
    static int header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLength,
                      const std::uint8_t* value, std::size_t valueLength, std::uint8_t, void* user) {
        auto& a = client(user)->answers_[frame->hd.stream_id];
        std::string n(reinterpret_cast<const char*>(name), nameLength);
        std::string v(reinterpret_cast<const char*>(value), valueLength);
        if (n == ":status")
            a.status = std::stoi(v);
        else
            a.headers.push_back({n, v});
        return 0;
    }
    static int data(nghttp2_session*, std::uint8_t, std::int32_t stream, const std::uint8_t* bytes,
                    std::size_t length, void* user) {
        client(user)->answers_[stream].body.append(reinterpret_cast<const char*>(bytes), length);
        return 0;
    }
    static int close(nghttp2_session*, std::int32_t stream, std::uint32_t error, void* user) {
        auto* c = client(user);
        auto& a = c->answers_[stream];
        a.errorCode = error;
        // A stream closed without an error code but before any status arrived also counts as
        // reset.
        a.reset = error != NGHTTP2_NO_ERROR || a.status == 0;
        c->completed_.push_back(stream);
        --c->open_;
        return 0;
    }
    static ssize_t readBody(nghttp2_session*, std::int32_t stream, std::uint8_t* buffer, std::size_t length,
                            std::uint32_t* flags, nghttp2_data_source* source, void* user) {
        auto* body = static_cast<std::string*>(source->ptr);
        auto& offset = client(user)->impl_->bodyOffsets[stream];
        // A new stream's offset starts at zero. With a 20000-byte body and room for 16384, the
        // first call copies 16384 bytes and the second the remaining 3616 and sets EOF. An empty
        // body sets EOF at once with nothing copied.
        std::size_t n = std::min(length, body->size() - offset);
        std::copy_n(body->data() + offset, n, buffer);
        offset += n;
        if (offset == body->size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }
};

Http2Client::Http2Client(std::uint16_t port) : connection_(port), impl_(new Impl) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_send_callback(callbacks, Impl::send);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, Impl::header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Impl::data);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Impl::close);
    nghttp2_session_client_new(&impl_->session, callbacks, this);
    // The session keeps its own copy of the callbacks, so the table can go now. The SETTINGS below
    // are only queued until finish first sends.
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(impl_->session, NGHTTP2_FLAG_NONE, nullptr, 0);
}

Http2Client::~Http2Client() {
    nghttp2_session_del(impl_->session);
    delete impl_;
}

std::int32_t Http2Client::submit(std::string_view method, std::string_view path, std::vector<HeaderField> headers,
                                 std::optional<std::string> body) {
    // Pseudo-headers must precede regular fields, and :authority must stay at index 2, which the
    // code below relies on.
    std::vector<HeaderField> fields = {
        {":method", std::string(method)}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", std::string(path)}};
    bool withoutAuthority = false;
    for (auto& h : headers) {
        if (h.name == ":authority" && h.value == kNoAuthority)
            withoutAuthority = true;
        else if (h.name == ":authority")
            fields[2].value = std::move(h.value);
        else
            fields.push_back(std::move(h));
    }
    if (withoutAuthority) fields.erase(fields.begin() + 2);
    // These entries point into the strings of fields, so fields must not change from here on.
    // Without the no-copy flags nghttp2 copies names and values during the submit call.
    std::vector<nghttp2_nv> nva;
    for (auto& f : fields)
        nva.push_back({reinterpret_cast<std::uint8_t*>(f.name.data()), reinterpret_cast<std::uint8_t*>(f.value.data()),
                       f.name.size(), f.value.size(), NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider provider{};
    if (body) {
        impl_->bodies.push_back(std::move(*body));
        provider.source.ptr = &impl_->bodies.back();
        provider.read_callback = Impl::readBody;
    }
    // A null provider makes the request end with its header block.
    std::int32_t id = nghttp2_submit_request(impl_->session, nullptr, nva.data(), nva.size(), body ? &provider : nullptr,
                                             nullptr);
    if (id < 0) throw std::runtime_error("submit");
    // Creates an empty entry, so answer() finds the stream even before anything has arrived for
    // it.
    answers_[id];
    ++open_;
    return id;
}

void Http2Client::finish(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Sending comes before the check for open streams, so queued frames go out even when
        // nothing is awaited. It also flushes what the previous receive queued, such as SETTINGS
        // acknowledgements and window updates.
        if (nghttp2_session_send(impl_->session) != 0) throw std::runtime_error("h2 send");
        if (open_ == 0) return;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("h2 answers not in time");
        auto bytes = connection_.receiveSome(left);
        if (bytes.empty()) throw std::runtime_error("h2 connection closed");
        // The header, data and close callbacks run inside this call, so open_ may have dropped by
        // the next round.
        if (nghttp2_session_mem_recv(impl_->session, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                     bytes.size()) < 0)
            throw std::runtime_error("h2 receive");
    }
}

}  // namespace torvaline::testing
