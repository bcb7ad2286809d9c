// HTTP/2 with prior knowledge through an nghttp2 server session. Streams of
// one connection are answered concurrently: each request goes to the
// dispatcher once it is complete and the bytes that carried it are read, and
// each answer is submitted as soon as it is ready. What one connection may
// cost is bounded (ServerLimits): the blocking work it runs at once, the
// answers it holds unsent, and how long those may stay without moving.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <deque>
#include <optional>
#include <span>
#include <tuple>
#include <unordered_map>
#include <variant>
#include <vector>

#include "server/transport/answer_making.hpp"
#include "server/transport/connection.hpp"
#include "server/answers/error_responses.hpp"
#include "server/answers/http_date.hpp"
#include "server/routing/request_target.hpp"

namespace torvaline::transport {
namespace {

// How many bytes of DATA frames are gathered for one write before the
// socket takes them.
constexpr std::size_t kWriteBatch = 256 * 1024;

// Bytes of a connection's frames that the kernel may hold unsent
// (TCP_NOTSENT_LOWAT).
constexpr std::size_t kUnsentBound = 128 * 1024;

// How long a connection that this server ended drains what its client still
// sends after the GOAWAY (as HTTP/1.1's lingering close does).
constexpr Clock::duration kGoAwayLinger = std::chrono::seconds(2);

// A header block that decodes to this many times the header limit is no
// client's request but an attempt to make the server decode (HPACK lets a
// one-byte reference stand for a whole field of the dynamic table, and each
// field decoded is checked): the connection ends there (RFC 9113, section
// 10.5.1). A block only a little past the limit is answered 431.
constexpr std::size_t kExcessiveBlockFactor = 16;

// The largest header block of an answer: twice the longest field.
constexpr std::size_t kSentHeaderBlock = 128 * 1024;

// The frame size this server allows (SETTINGS_MAX_FRAME_SIZE left at its
// initial value, RFC 9113 section 6.5.2): nghttp2 buffers some frames whole
// (GOAWAY's debug data), and nghttp2-based clients split header blocks at
// this size whatever the server allows.
constexpr std::size_t kFrameSize = 16384;

// As many CONTINUATION frames as full frames it takes to carry a block of
// the cut-off's size (64 for 1 MiB), so that such a block fits whatever
// part of its HEADERS frame goes to padding and priority. libnghttp2 ends a
// session whose block takes more (by default more than 8, a block past
// about 144 KiB): it decodes the blocks of streams it ignores without
// calling onHeader, and this count alone bounds those.
std::size_t maxContinuations(std::size_t headerLimit) {
    return (kExcessiveBlockFactor * headerLimit + kFrameSize - 1) / kFrameSize;
}

struct Stream {
    std::int32_t id = 0;
    Request request;
    // The request's target, by which the room its answer takes is known.
    std::string target;
    std::string cookies;
    std::optional<std::string> authority;
    std::size_t headerBytes = 0;
    bool headerTooLarge = false;
    // Answered before the request was whole (413, 431): what else arrives
    // on the stream is dropped.
    bool refused = false;
    bool head = false;
    // When the request was whole: its time bounds count from here.
    Clock::time_point arrival;
    Response response;
    // Its answer, or its refusal, is submitted: nothing more is said on it.
    bool answered = false;
    std::size_t planned = 0;  // body bytes handed to nghttp2 for framing
    std::size_t sent = 0;     // body bytes queued for the socket
    bool owes = false;        // a body is submitted and not yet all framed
    // The body's room in the server's answers' budget, and its connection's.
    AnswerRoom room;
    // Dropped when the stream closes, or when it is refused with the rest
    // of its connection's requests: its blocking work then never starts.
    std::shared_ptr<WorkStart> start = std::make_shared<WorkStart>();
};

// RFC 9113, section 8.3.1: the authority is :authority, or without it the
// host field (nghttp2 itself resets a request with two); each is a host
// with an optional port and no user information, as Host is over HTTP/1.1,
// and a host that names another authority than :authority makes the
// request malformed.
bool authorityIsSound(const Stream& stream) {
    if (stream.authority && !isValidHostAndPort(*stream.authority)) return false;
    for (const auto& field : stream.request.headers) {
        if (field.name != "host") continue;
        if (stream.authority ? !sameAuthority(field.value, *stream.authority) : !isValidHostAndPort(field.value))
            return false;
    }
    return true;
}

struct SessionDeleter {
    void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
};

class Http2Connection final : public std::enable_shared_from_this<Http2Connection>, public Farewell {
public:
    explicit Http2Connection(std::shared_ptr<Connection> c)
        : c_(std::move(c)),
          wake_(c_->socket.get_executor()),
          finished_(c_->socket.get_executor()),
          share_([this] { return withinShare(); }),
          places_(limits().blockingPerConnection, [this] { return withinShare(); }) {}
    // A connection cut off while it held answers gives them back here.
    ~Http2Connection() {
        c_->farewell = nullptr;
        settleStop();
        const bool held = this->held() > 0;
        streams_.clear();
        retired_.clear();
        if (held) trimIfPastPeak();
    }

    asio::awaitable<void> run();

    void beforeEviction() noexcept override;
    void closeToMakeRoom() noexcept override;
    void atStop() override;
    bool atDeadline() noexcept override;

private:
    // nghttp2's callbacks; none lets an exception through.
    static int onBeginHeaders(nghttp2_session*, const nghttp2_frame*, void*);
    static int onHeader(nghttp2_session*, const nghttp2_frame*, const std::uint8_t*, std::size_t,
                        const std::uint8_t*, std::size_t, std::uint8_t, void*);
    static int onFrameRecv(nghttp2_session*, const nghttp2_frame*, void*);
    static int onFrameSend(nghttp2_session*, const nghttp2_frame*, void*);
    static int onDataChunkRecv(nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t*, std::size_t,
                               void*);
    static int onStreamClose(nghttp2_session*, std::int32_t, std::uint32_t, void*);
    static ssize_t onSend(nghttp2_session*, const std::uint8_t*, std::size_t, int, void*);
    static int onSendData(nghttp2_session*, nghttp2_frame*, const std::uint8_t*, std::size_t,
                          nghttp2_data_source*, void*);
    static ssize_t readBody(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t, std::uint32_t*,
                            nghttp2_data_source*, void*);

    bool open();
    bool receive(const void* data, std::size_t size);
    void admit(Stream& stream);
    asio::awaitable<void> answer(std::shared_ptr<Http2Connection> self, std::int32_t id,
                                 std::optional<Dispatch> dispatched);
    asio::awaitable<void> answerStream(std::int32_t id, std::optional<Dispatch> dispatched);
    Dispatch dispatch(Stream& stream);
    void turnAway(Stream& stream);
    void abandonRequests();
    void stopDecoding();
    void endSession(std::uint32_t code);
    asio::awaitable<bool> writeBatch();
    void appendFrameBytes(const void* data, std::size_t length);
    void released(std::uint64_t heldBefore);
    void trimIfPastPeak();
    void stopOwing(Stream& stream);
    void submit(Stream& stream, Response response, AnswerRoom room = {});
    void refuse(Stream& stream, int status, const char* reason);
    void endExcessive();
    void wakeWriter();
    void keepDeadline();
    void close();
    void submitGoAway();
    void settleStop();
    asio::awaitable<void> write(std::shared_ptr<Http2Connection> self);

    Stream* streamOf(std::int32_t id) {
        return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session_.get(), id));
    }
    // The stream while it is open; nullptr once it has closed.
    Stream* live(std::int32_t id) {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second.get();
    }
    const ServerLimits& limits() const { return c_->context.limits; }
    // Bytes of answers this connection holds and has being made, counted
    // as the server's budget counts them.
    std::uint64_t held() const { return c_->held->bytes.load(std::memory_order_relaxed); }
    bool withinShare() const { return held() < limits().heldAnswerBytesPerConnection; }

    // Declared first, so that it goes last: the streams' rooms count into it.
    std::shared_ptr<Connection> c_;
    std::unique_ptr<nghttp2_session, SessionDeleter> session_;
    std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams_;
    // Closed streams whose bodies the write in flight may still point into.
    std::vector<std::unique_ptr<Stream>> retired_;

    // The next write: frame bytes copied by nghttp2's callbacks, and body
    // bytes referred to where they lie (in their stream's Response).
    struct Piece {
        const char* external;  // nullptr: `length` bytes of frames_ from `offset`
        std::size_t offset;
        std::size_t length;
    };
    std::string frames_;
    std::vector<Piece> pieces_;
    std::size_t batched_ = 0;
    // Where each frame of the next write ends, counted from its start: a
    // connection closed to make room stops after the frame under way.
    std::vector<std::size_t> frameEnds_;
    std::size_t batchBytes_ = 0;

    Timer wake_;
    // Wakes the reading side, once reading has ended, when the writer is done.
    Timer finished_;
    bool readEnded_ = false;
    bool writerDone_ = false;
    bool writerWaiting_ = false;
    bool writing_ = false;
    bool closed_ = false;
    // Ended by this server (on a deadline, for breaking the rules, to make
    // room): the GOAWAY goes out, then what the client still sends is
    // drained for a moment, and the connection closes; nothing more is
    // decoded or answered.
    bool ending_ = false;
    // The GOAWAY's error code, until the writer has terminated the session.
    std::optional<std::uint32_t> endCode_;
    // Closed to make room: the write under way stops after its frame.
    bool evicting_ = false;
    // The server stops: owed to this thread until the writer has sent what
    // the session holds, GOAWAY included.
    bool owedAtStop_ = false;
    // Requests whose answers are being made (answer()), from their
    // arrival until their answer or refusal is submitted.
    unsigned answering_ = 0;

    // Requests complete in the bytes being read; started once all of them
    // are read, so that a stream reset in the same bytes is never started.
    std::vector<std::int32_t> ready_;
    // A request is dispatched, and its blocking work started, only while
    // the answers this connection holds are within its share: until they
    // are sent, it waits, in order of arrival.
    TurnLine share_;
    // Its places for blocking work (ServerLimits::blockingPerConnection).
    WorkPlaces places_;

    // What the header block being received has decoded to so far, counted
    // as SETTINGS_MAX_HEADER_LIST_SIZE counts; and whether a block went so
    // far past the limit that the session was ended (no further byte is
    // then decoded).
    std::size_t blockBytes_ = 0;
    bool excessive_ = false;

    // Streams owing body bytes, and when body bytes last went out while any
    // did: the measure of a stalled answer.
    unsigned owing_ = 0;
    Clock::time_point lastProgress_;
};

bool Http2Connection::open() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrameRecv);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, onFrameSend);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onDataChunkRecv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onStreamClose);
    nghttp2_session_callbacks_set_send_callback(callbacks, onSend);
    nghttp2_session_callbacks_set_send_data_callback(callbacks, onSendData);
    nghttp2_option* options = nullptr;
    if (nghttp2_option_new(&options) != 0) {
        nghttp2_session_callbacks_del(callbacks);
        return false;
    }
    nghttp2_option_set_max_continuations(options, maxContinuations(limits().headerLimit));
    // An answer's header block may hold a redirect whose Location is as
    // long as a field can be (64 KiB) beside its other fields: libnghttp2
    // would drop a block past 64 KiB unsent, and the stream with it.
    nghttp2_option_set_max_send_header_block_length(options, kSentHeaderBlock);
    nghttp2_session* session = nullptr;
    int rv = nghttp2_session_server_new2(&session, callbacks, this, options);
    nghttp2_option_del(options);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return false;
    session_.reset(session);
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, c_->context.limits.headerLimit},
    };
    return nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
}

asio::awaitable<void> Http2Connection::run() {
    if (!open()) co_return;
    // The kernel takes a connection's frames only while few of those it has
    // are still unsent, so that frames made later (a refusal, a GOAWAY, a
    // small answer) wait behind little of a large answer that a slow client
    // takes: what is not yet sent waits in the batch, where the session's
    // order still applies.
    const int unsentBound = static_cast<int>(kUnsentBound);
    ::setsockopt(c_->socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsentBound, sizeof unsentBound);
    auto self = shared_from_this();
    c_->farewell = this;
    c_->home.listen(*this);
    asio::co_spawn(c_->socket.get_executor(), write(self), asio::detached);

    // The preface and whatever came with it are already in the buffer.
    auto first = c_->buffer.data();
    if (!receive(first.data(), first.size())) stopDecoding();
    c_->buffer.consume(first.size());
    std::array<char, 16384> incoming;
    while (!closed_) {
        keepDeadline();
        auto [ec, n] = co_await c_->socket.async_read_some(asio::buffer(incoming), useTuple);
        // A socket closed while idle, to make room for a newcomer, may still
        // hand over the bytes of a request read just before: its answer
        // could not be sent, so it is not run.
        if (ec || closed_ || !c_->socket.is_open()) break;
        // Once the session has ended, what the client still sends is read
        // and dropped until it closes (see write()).
        if (!ending_ && !receive(incoming.data(), n)) stopDecoding();
    }
    // Whatever the session still has to send goes out before the connection
    // closes, within the write timeout.
    readEnded_ = true;
    wakeWriter();
    if (!closed_ && !writerDone_) {
        finished_.expires_at(Clock::time_point::max());
        co_await finished_.async_wait(useTuple);
    }
    close();
}

// The session has ended (this server ended it, libnghttp2 did for a broken
// rule, or the client's GOAWAY left nothing to do): nothing more is decoded
// or started, and the writer sends what is left, the GOAWAY last.
void Http2Connection::stopDecoding() {
    if (ending_) return;
    ending_ = true;
    ready_.clear();
    abandonRequests();
    c_->setIdle(false);
    wakeWriter();
}

// Ends the session with a GOAWAY of `code` (RFC 9113, section 6.8), after
// the refusals of the requests not started: libnghttp2 sends nothing but
// the GOAWAY once the session is terminated, so the writer terminates it
// only once those refusals are framed (write()).
void Http2Connection::endSession(std::uint32_t code) {
    if (ending_) return;
    endCode_ = code;
    stopDecoding();
}

bool Http2Connection::receive(const void* data, std::size_t size) {
    auto rv = nghttp2_session_mem_recv(session_.get(), static_cast<const std::uint8_t*>(data), size);
    // The rest of these bytes, and whatever follows, stays undecoded; the
    // GOAWAY already submitted goes out before the connection closes.
    if (excessive_) return false;
    if (rv < 0) {
        // For these libnghttp2 gives the session up without a GOAWAY of its
        // own; the client is still told why the connection ends (RFC 9113,
        // section 5.4.1).
        ready_.clear();
        std::uint32_t code = NGHTTP2_INTERNAL_ERROR;
        if (rv == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS) {
            std::fprintf(stderr,
                         "%s: an HTTP/2 header block came in more than %zu frames: connection ended "
                         "(ENHANCE_YOUR_CALM)\n",
                         program_invocation_short_name, maxContinuations(limits().headerLimit) + 1);
            code = NGHTTP2_ENHANCE_YOUR_CALM;
        } else if (rv == NGHTTP2_ERR_FLOODED)
            code = NGHTTP2_ENHANCE_YOUR_CALM;
        else if (rv == NGHTTP2_ERR_BAD_CLIENT_MAGIC)
            code = NGHTTP2_PROTOCOL_ERROR;
        endSession(code);
        return false;
    }
    for (std::int32_t id : ready_)
        if (Stream* stream = live(id)) admit(*stream);
    ready_.clear();
    wakeWriter();
    return nghttp2_session_want_read(session_.get()) != 0;
}

// Nothing arriving counts against the connection only while it owes the
// client nothing; a write must finish within its own time. An answer whose
// body cannot go out because the client keeps its window shut must move
// within the stall timeout, whatever else the client sends.
void Http2Connection::keepDeadline() {
    // Answers made and not all sent: it is among the connections closed
    // first, by how lately they moved, when the answers' budget is spent.
    c_->setHolding(owing_ > 0 || writing_);
    // Its GOAWAY is on the way, within the write timeout the watchdog keeps.
    if (ending_) {
        c_->setIdle(false);
        return;
    }
    // With no stream open, and nothing being written or waiting to be, it
    // is idle, and may be closed to make room: its GOAWAY can then go out
    // at once (beforeEviction), ahead of nothing.
    c_->setIdle(!writing_ && answering_ == 0 && streams_.empty() && pieces_.empty() &&
                !nghttp2_session_want_write(session_.get()));
    if (writing_) return;
    if (owing_ > 0)
        c_->watchdog.expireAfter(lastProgress_ + limits().sendStallTimeout - Clock::now());
    else if (answering_ > 0)
        c_->watchdog.disarm();
    else
        c_->watchdog.expireAfter(limits().readTimeout);
}

void Http2Connection::wakeWriter() {
    if (writerWaiting_) wake_.cancel();
}

// RFC 9113, section 6.8: NO_ERROR with the last stream this server took
// up, so that the client knows that later ones were not processed and may
// be retried elsewhere.
void Http2Connection::submitGoAway() {
    nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_.get()),
                          NGHTTP2_NO_ERROR, nullptr, 0);
}

void Http2Connection::atStop() {
    if (closed_ || owedAtStop_) return;
    submitGoAway();
    owedAtStop_ = true;
    c_->home.owe();
    wakeWriter();
}

// RFC 9113, section 6.8: a connection closed on a deadline is told so
// first, like any other. NO_ERROR when it was idle; ENHANCE_YOUR_CALM when
// the client's window kept an answer from moving, which holds the answer's
// memory as long as it lasts. A write that overran its own time can take
// no GOAWAY either: the connection is closed at once.
bool Http2Connection::atDeadline() noexcept {
    if (closed_ || writing_ || ending_) return false;
    endSession(owing_ > 0 ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_NO_ERROR);
    return true;
}

// Closed to make room, its client taking its answers too slowly: it is told
// so (ENHANCE_YOUR_CALM, as when its window keeps an answer from moving)
// after the frame under way, and closes within the grace, whatever its
// client does; its room comes back then.
void Http2Connection::closeToMakeRoom() noexcept {
    if (closed_) return;
    c_->watchdog.tighten(limits().evictionGrace);
    if (ending_) return;
    evicting_ = true;
    endSession(NGHTTP2_ENHANCE_YOUR_CALM);
}

void Http2Connection::settleStop() {
    if (!owedAtStop_) return;
    owedAtStop_ = false;
    c_->home.paid();
}

// An idle connection owes no answer and its writer is waiting, so nothing
// is in flight: the GOAWAY frame goes out in one non-blocking send (into an
// empty socket buffer, it fits), or is dropped if even that would block;
// the descriptor must be free at once.
void Http2Connection::beforeEviction() noexcept {
    if (closed_ || writing_ || !pieces_.empty()) return;
    try {
        submitGoAway();
        if (nghttp2_session_send(session_.get()) != 0) return;
        std::string bytes;
        for (const auto& p : pieces_) bytes.append(p.external ? p.external : frames_.data() + p.offset, p.length);
        frames_.clear();
        pieces_.clear();
        frameEnds_.clear();
        batched_ = 0;
        batchBytes_ = 0;
        [[maybe_unused]] auto sent =
            ::send(c_->socket.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } catch (...) {
        // Closed without it.
    }
}

void Http2Connection::close() {
    settleStop();
    if (closed_) return;
    closed_ = true;
    // Work not yet started is not wanted any more, nor does any request
    // wait.
    for (auto& [id, stream] : streams_) stream->start->drop();
    c_->abandonWaits();
    boost::system::error_code ignored;
    c_->socket.close(ignored);
    // What its answers hold goes back now, whatever work of it still runs:
    // the socket takes no more of them. (The write under way, if any, ends
    // with the close without reading its buffers again.)
    const auto heldBefore = held();
    auto letGo = [](Stream& stream) {
        stream.room.reset();
        std::string().swap(stream.response.body);
    };
    for (auto& [id, stream] : streams_) letGo(*stream);
    for (auto& stream : retired_) letGo(*stream);
    released(heldBefore);
    wake_.cancel();
    finished_.cancel();
}

// Writes the frames gathered for the socket, each time as much as it takes,
// so that the pace at which the client takes its answers is known; false
// when the connection failed. A connection closed to make room stops after
// the frame under way, so that its GOAWAY can follow.
asio::awaitable<bool> Http2Connection::writeBatch() {
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(pieces_.size());
    for (const auto& p : pieces_) buffers.emplace_back(p.external ? p.external : frames_.data() + p.offset, p.length);
    writing_ = true;
    c_->setIdle(false);
    c_->setHolding(true);
    // Frames made after the connection was told to close (its GOAWAY among
    // them) all go; a batch under way then stops after its frame.
    const bool mayCut = !evicting_;
    if (mayCut) c_->watchdog.expireAfter(c_->context.limits.writeTimeout);
    // What is left to write: buffers[first, last), the first cut at its
    // front as the socket takes it, the last at its end when the batch is.
    std::size_t first = 0;
    std::size_t last = buffers.size();
    std::size_t written = 0;
    bool cut = false;
    boost::system::error_code ec;
    while (!ec && first < last) {
        std::size_t n = 0;
        std::tie(ec, n) = co_await c_->socket.async_write_some(
            std::span<const asio::const_buffer>(buffers.data() + first, last - first), useTuple);
        written += n;
        c_->moved(n);
        for (; first < last && n >= buffers[first].size(); ++first) n -= buffers[first].size();
        if (first < last) buffers[first] += n;
        if (mayCut && evicting_ && !cut && first < last) {
            cut = true;
            const auto end = std::lower_bound(frameEnds_.begin(), frameEnds_.end(), written);
            std::size_t keep = end == frameEnds_.end() ? batchBytes_ - written : *end - written;
            for (last = first; last < buffers.size() && keep > 0; ++last) {
                if (buffers[last].size() > keep) buffers[last] = asio::buffer(buffers[last].data(), keep);
                keep -= buffers[last].size();
            }
        }
    }
    writing_ = false;
    frames_.clear();
    pieces_.clear();
    frameEnds_.clear();
    batched_ = 0;
    batchBytes_ = 0;
    co_return !ec;
}

asio::awaitable<void> Http2Connection::write(std::shared_ptr<Http2Connection> /*keeps this alive*/) {
    while (!closed_) {
        if (nghttp2_session_send(session_.get()) != 0) break;
        if (endCode_) {
            // The refusals are framed (and no more DATA, readBody): the
            // GOAWAY follows them in the same write.
            const bool ended = nghttp2_session_terminate_session(session_.get(), *endCode_) == 0;
            endCode_.reset();
            if (!ended || nghttp2_session_send(session_.get()) != 0) break;
        }
        if (!pieces_.empty()) {
            if (!co_await writeBatch()) break;
            const auto heldBefore = held();
            retired_.clear();
            released(heldBefore);
            keepDeadline();
            continue;
        }
        const auto heldBefore = held();
        retired_.clear();
        released(heldBefore);
        if (closed_ || readEnded_ || ending_) break;
        if (!nghttp2_session_want_read(session_.get()) && !nghttp2_session_want_write(session_.get()) &&
            answering_ == 0)
            break;
        // Every answer made has gone out; one still owing body bytes waits
        // for the client's window (and closes if it stalls).
        if (owing_ == 0) settleStop();
        writerWaiting_ = true;
        wake_.expires_at(Clock::time_point::max());
        co_await wake_.async_wait(useTuple);
        writerWaiting_ = false;
    }
    writerDone_ = true;
    if (ending_ && !closed_ && !readEnded_) {
        // All of it is out, the GOAWAY last. The sending side is shut, so
        // that the client reads the GOAWAY to its end, and what the client
        // still sends is drained (run()) until it closes, for a moment at
        // most: closed with bytes unread, the connection would be reset, and
        // the reset can destroy the GOAWAY before the client reads it.
        boost::system::error_code ignored;
        c_->socket.shutdown(tcp::socket::shutdown_send, ignored);
        c_->watchdog.tighten(kGoAwayLinger);
        settleStop();
        co_return;
    }
    close();
}

// The neutral request reads like an HTTP/1.1 one: the authority is its
// Host, and split cookie fields are joined again (RFC 7540, section
// 8.1.2.5).
Dispatch Http2Connection::dispatch(Stream& stream) {
    Request& request = stream.request;
    stream.head = request.method == "HEAD";
    stream.target = request.target;
    if (stream.authority && !stream.authority->empty() && !request.header("host"))
        request.headers.insert(request.headers.begin(), {"host", std::move(*stream.authority)});
    if (!stream.cookies.empty()) request.headers.push_back({"cookie", std::move(stream.cookies)});
    return dispatchOrFail(c_->context.dispatcher, std::move(request));
}

// A complete request is answered in a coroutine of its own, so that one
// waiting (for this connection's share, a place for its work, or room in
// the answers' budget) holds back only the requests behind it in the same
// line, never an answer made at once. Most answers wait for nothing: with
// nobody before it in the line for this connection's share, and its
// answers held within it, a request is dispatched here, and an answer made
// at once that finds its room at once goes out here too, without the cost
// of a coroutine.
void Http2Connection::admit(Stream& stream) {
    std::optional<Dispatch> dispatched;
    if (share_.empty() && withinShare()) {
        dispatched = dispatch(stream);
        if (auto made = answerAtOnce(*c_, *dispatched)) {
            submit(stream, std::move(made->response), std::move(made->room));
            return;
        }
    }
    ++answering_;
    asio::co_spawn(c_->socket.get_executor(), answer(shared_from_this(), stream.id, std::move(dispatched)),
                   asio::detached);
}

asio::awaitable<void> Http2Connection::answer(std::shared_ptr<Http2Connection> /*keeps this alive*/,
                                              std::int32_t id, std::optional<Dispatch> dispatched) {
    try {
        co_await answerStream(id, std::move(dispatched));
    } catch (...) {
        if (unwindingIsForeign()) throw;
        // Its room or its work failed in the transport's own hands: the
        // client still gets an answer.
        Response failed = failureAnswer(std::current_exception());
        if (Stream* stream = live(id); stream && !stream->answered && !closed_) submit(*stream, std::move(failed));
    }
    --answering_;
    if (closed_) co_return;
    share_.poke();
    places_.poke();
    keepDeadline();
    wakeWriter();
}

// `dispatched`: what admit() already dispatched, when the request did not
// have to wait for this connection's share.
asio::awaitable<void> Http2Connection::answerStream(std::int32_t id, std::optional<Dispatch> dispatched) {
    Stream* stream = live(id);
    if (!stream || closed_ || c_->abandoned) co_return;
    const auto arrival = stream->arrival;
    const auto start = stream->start;
    if (!dispatched) {
        if (!co_await share_.pass(*c_, roomDeadline(arrival))) {
            // Its time ran out while this connection's answers stood in its
            // way; or the connection refused it with the rest.
            if (c_->abandoned) co_return;
            c_->context.answers.countTurnedAway();
            if ((stream = live(id))) turnAway(*stream);
            co_return;
        }
        stream = live(id);
        if (!stream || c_->abandoned) co_return;
        dispatched = dispatch(*stream);
    }
    const std::string target = stream->target;
    MadeAnswer made = co_await makeAnswer(*c_, std::move(*dispatched), arrival, target, &places_, start);
    stream = live(id);
    // Reset by its client meanwhile, or refused with the rest of its
    // connection's requests: nothing more is said on it.
    if (!stream || closed_ || stream->answered) co_return;
    if (made.turnedAway)
        turnAway(*stream);
    else
        submit(*stream, std::move(made.response), std::move(made.room));
}

// Refused unstarted: nothing was done, and it may be retried (RFC 9113,
// section 8.7).
void Http2Connection::turnAway(Stream& stream) {
    if (stream.answered) return;
    stream.answered = true;
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_REFUSED_STREAM);
}

// From now on none of this connection's requests starts: those not yet
// started are refused (before the GOAWAY that ends the session, so that
// the refusals go out ahead of it), and every wait of its requests ends,
// leaving the answers' budget's line at once. Work already on the blocking
// pool finishes; its answer goes out if the session still sends, and the
// GOAWAY's last stream covers it otherwise.
void Http2Connection::abandonRequests() {
    if (c_->abandoned) return;
    for (auto& [id, stream] : streams_)
        if (!stream->answered && stream->start->drop()) turnAway(*stream);
    c_->abandonWaits();
}

// Answers were let go of: requests that waited for this connection's share
// may go on.
void Http2Connection::released(std::uint64_t heldBefore) {
    if (held() >= heldBefore) return;
    trimIfPastPeak();
    if (closed_) return;
    share_.poke();
    places_.poke();
}

void Http2Connection::trimIfPastPeak() {
    ServerContext& context = c_->context;
    if (context.heldPeak.fell(context.answers.taken())) context.trimHeap();
}

void Http2Connection::stopOwing(Stream& stream) {
    if (!stream.owes) return;
    stream.owes = false;
    --owing_;
}

// Sends `response` on the stream: its status and headers (names in lower
// case, RFC 7540 section 8.1.2), Content-Length and Date, and its body
// unless the request was HEAD.
void Http2Connection::submit(Stream& stream, Response response, AnswerRoom room) {
    stream.answered = true;
    if (response.status < 100 || response.status > 999) {
        submit(stream, failureAnswer("invalid status-code"));
        return;
    }
    stream.response = std::move(response);
    const Response& r = stream.response;
    const bool hasBody = statusHasBody(r.status);

    char status[3] = {static_cast<char>('0' + r.status / 100), static_cast<char>('0' + r.status / 10 % 10),
                      static_cast<char>('0' + r.status % 10)};
    char length[24];
    auto lengthEnd = std::to_chars(length, length + sizeof length, r.body.size()).ptr;
    std::string_view date = currentHttpDate();

    std::vector<std::string> lowerNames;
    lowerNames.reserve(r.headers.size());
    std::vector<nghttp2_nv> nva;
    nva.reserve(r.headers.size() + 3);
    auto add = [&nva](std::string_view name, std::string_view value) {
        nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                       reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                       NGHTTP2_NV_FLAG_NONE});
    };
    add(":status", std::string_view(status, 3));
    for (const auto& h : r.headers) {
        auto& lower = lowerNames.emplace_back(h.name);
        for (char& ch : lower)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        add(lower, h.value);
    }
    if (hasBody) add("content-length", std::string_view(length, static_cast<std::size_t>(lengthEnd - length)));
    add("date", date);

    nghttp2_data_provider body{};
    body.source.ptr = &stream;
    body.read_callback = readBody;
    const bool sendBody = hasBody && !stream.head && !r.body.empty();
    if (const int rv = nghttp2_submit_response(session_.get(), stream.id, nva.data(), nva.size(),
                                               sendBody ? &body : nullptr);
        rv != 0) {
        std::string().swap(stream.response.body);
        // The generic answer once; should even that fail, the stream ends
        // alone.
        if (r.status != 500 || r.headers.size() != 0)
            submit(stream, failureAnswer(nghttp2_strerror(rv)));
        else
            nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
        return;
    }
    if (!sendBody) {
        // HEAD, or a status without a body: nghttp2 has copied the header,
        // and nothing of the body is held, nor any room. (Swapped, not
        // assigned: assigning an empty string keeps the buffer.)
        std::string().swap(stream.response.body);
        return;
    }
    if (owing_++ == 0) lastProgress_ = Clock::now();
    stream.owes = true;
    // Held, with its room, until the stream is done with.
    room.settle(r.body.capacity());
    stream.room = std::move(room);
    c_->context.heldPeak.rose(c_->context.answers.taken());
}

void Http2Connection::refuse(Stream& stream, int status, const char* reason) {
    stream.refused = true;
    stream.request = Request{};
    Response r;
    r.status = status;
    r.reason = reason;
    submit(stream, std::move(r));
}

// Ends the session with ENHANCE_YOUR_CALM (RFC 9113, sections 5.4.1 and 7)
// for a header block that decoded far past the limit. Requests already
// complete in the same bytes are not started: their answers could not be
// sent.
void Http2Connection::endExcessive() {
    if (excessive_) return;
    excessive_ = true;
    ready_.clear();
    std::fprintf(stderr, "%s: an HTTP/2 header block decoded past %zu bytes: connection ended (ENHANCE_YOUR_CALM)\n",
                 program_invocation_short_name, kExcessiveBlockFactor * limits().headerLimit);
    endSession(NGHTTP2_ENHANCE_YOUR_CALM);
}

int Http2Connection::onBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    // Header blocks never interleave (RFC 9113, section 4.3): the count of
    // the previous one ends here.
    self->blockBytes_ = 0;
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    try {
        auto stream = std::make_unique<Stream>();
        stream->id = frame->hd.stream_id;
        nghttp2_session_set_stream_user_data(session, stream->id, stream.get());
        self->streams_.emplace(stream->id, std::move(stream));
        return 0;
    } catch (...) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
}

int Http2Connection::onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* nameData,
                              std::size_t nameLength, const std::uint8_t* valueData, std::size_t valueLength,
                              std::uint8_t, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    // Every block counts, trailers and blocks of refused streams too: each
    // field of them is decoded and checked all the same.
    self->blockBytes_ += nameLength + valueLength + 32;
    if (self->blockBytes_ > kExcessiveBlockFactor * self->limits().headerLimit) {
        self->endExcessive();
        // Makes nghttp2_session_mem_recv return at once, the rest of the
        // block undecoded.
        return NGHTTP2_ERR_PAUSE;
    }
    // Trailer fields are not merged into the header (RFC 7230, section 4.1.2).
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    try {
        Stream* stream = self->streamOf(frame->hd.stream_id);
        if (!stream || stream->headerTooLarge) return 0;
        // Counted as SETTINGS_MAX_HEADER_LIST_SIZE counts (RFC 7540, section 6.5.2).
        stream->headerBytes += nameLength + valueLength + 32;
        if (stream->headerBytes > self->c_->context.limits.headerLimit) {
            stream->headerTooLarge = true;
            stream->request = Request{};
            return 0;
        }
        std::string_view name(reinterpret_cast<const char*>(nameData), nameLength);
        std::string_view value(reinterpret_cast<const char*>(valueData), valueLength);
        Request& request = stream->request;
        if (name == ":method")
            request.method = value;
        else if (name == ":path")
            request.target = value;
        else if (name == ":authority")
            stream->authority.emplace(value);
        else if (name == "cookie") {
            if (!stream->cookies.empty()) stream->cookies += "; ";
            stream->cookies += value;
        } else if (name.empty() || name.front() != ':')
            request.headers.push_back({std::string(name), std::string(value)});
        return 0;
    } catch (...) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
}

int Http2Connection::onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    try {
        auto* self = static_cast<Http2Connection*>(user);
        Stream* stream = self->streamOf(frame->hd.stream_id);
        if (!stream || stream->refused) return 0;
        const ServerLimits& limits = self->c_->context.limits;
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            if (stream->headerTooLarge) {
                self->refuse(*stream, 431, "Request Header Fields Too Large");
                return 0;
            }
            if (!authorityIsSound(*stream)) {
                self->refuse(*stream, 400, "Bad Request");
                return 0;
            }
            if (auto length = stream->request.header("content-length")) {
                std::uint64_t n = 0;
                auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), n);
                if (error == std::errc::result_out_of_range || (error == std::errc() && n > limits.bodyLimit)) {
                    self->refuse(*stream, 413, "Payload Too Large");
                    return 0;
                }
            }
        }
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
            stream->arrival = Clock::now();
            self->ready_.push_back(stream->id);
        }
        return 0;
    } catch (...) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
}

int Http2Connection::onFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    // libnghttp2 ends the session itself when a header block cannot be
    // decoded, above all a field longer than its decoder takes (64 KiB as
    // sent): said on standard error, as the other ends of a header block
    // are.
    if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code == NGHTTP2_COMPRESSION_ERROR)
        std::fprintf(stderr,
                     "%s: an HTTP/2 header block could not be decoded (a field past 65536 bytes as sent, or one "
                     "coded wrongly): connection ended (COMPRESSION_ERROR)\n",
                     program_invocation_short_name);
    // After a complete answer to a request still being sent, ask the client
    // to stop sending it (RFC 7540, section 8.1).
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        Stream* stream = static_cast<Http2Connection*>(user)->streamOf(frame->hd.stream_id);
        if (stream && stream->refused && !nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id))
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    }
    return 0;
}

int Http2Connection::onDataChunkRecv(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                                     std::size_t length, void* user) {
    try {
        auto* self = static_cast<Http2Connection*>(user);
        Stream* stream = self->streamOf(id);
        if (!stream || stream->refused) return 0;
        std::string& body = stream->request.body;
        if (body.size() + length > self->c_->context.limits.bodyLimit) {
            self->refuse(*stream, 413, "Payload Too Large");
            return 0;
        }
        body.append(reinterpret_cast<const char*>(data), length);
        return 0;
    } catch (...) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
}

int Http2Connection::onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    try {
        auto* self = static_cast<Http2Connection*>(user);
        auto it = self->streams_.find(id);
        if (it == self->streams_.end()) return 0;
        it->second->start->drop();
        self->stopOwing(*it->second);
        self->retired_.push_back(std::move(it->second));
        self->streams_.erase(it);
        return 0;
    } catch (...) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
}

void Http2Connection::appendFrameBytes(const void* data, std::size_t length) {
    if (!pieces_.empty() && !pieces_.back().external)
        pieces_.back().length += length;
    else
        pieces_.push_back({nullptr, frames_.size(), length});
    frames_.append(static_cast<const char*>(data), length);
    batchBytes_ += length;
}

// nghttp2 hands over whole frames, each in one call: where one ends is where
// a write may stop.
ssize_t Http2Connection::onSend(nghttp2_session*, const std::uint8_t* data, std::size_t length, int, void* user) {
    try {
        auto* self = static_cast<Http2Connection*>(user);
        self->appendFrameBytes(data, length);
        self->frameEnds_.push_back(self->batchBytes_);
        return static_cast<ssize_t>(length);
    } catch (...) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
}

ssize_t Http2Connection::readBody(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length,
                                  std::uint32_t* flags, nghttp2_data_source* source, void* user) {
    auto* stream = static_cast<Stream*>(source->ptr);
    // The session is ending: its GOAWAY goes out next, no more of any body.
    if (static_cast<Http2Connection*>(user)->ending_) return NGHTTP2_ERR_DEFERRED;
    const std::string& body = stream->response.body;
    std::size_t n = std::min(length, body.size() - stream->planned);
    stream->planned += n;
    // The bytes go to the socket from the body itself (onSendData).
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (stream->planned == body.size()) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        static_cast<Http2Connection*>(user)->stopOwing(*stream);
    }
    return static_cast<ssize_t>(n);
}

int Http2Connection::onSendData(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* header,
                                std::size_t length, nghttp2_data_source* source, void* user) {
    try {
        auto* self = static_cast<Http2Connection*>(user);
        auto* stream = static_cast<Stream*>(source->ptr);
        // No padding is ever asked for, but a padded frame must still be whole.
        const std::size_t padding = frame->data.padlen;
        std::string headerBytes(reinterpret_cast<const char*>(header), 9);
        if (padding > 0) headerBytes += static_cast<char>(padding - 1);
        self->appendFrameBytes(headerBytes.data(), headerBytes.size());
        self->pieces_.push_back({stream->response.body.data() + stream->sent, 0, length});
        self->batchBytes_ += length;
        stream->sent += length;
        self->lastProgress_ = Clock::now();
        if (padding > 1) {
            std::string zeros(padding - 1, '\0');
            self->appendFrameBytes(zeros.data(), zeros.size());
        }
        self->frameEnds_.push_back(self->batchBytes_);
        self->batched_ += length;
        return self->batched_ >= kWriteBatch ? NGHTTP2_ERR_PAUSE : 0;
    } catch (...) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
}

// The server's preface (an empty SETTINGS frame) and a GOAWAY that says no
// stream was processed, framed once by nghttp2.
const std::string& goAwayBeforeAnyStream() {
    static const std::string bytes = [] {
        std::string out;
        nghttp2_session_callbacks* callbacks = nullptr;
        if (nghttp2_session_callbacks_new(&callbacks) != 0) return out;
        nghttp2_session_callbacks_set_send_callback(
            callbacks, [](nghttp2_session*, const std::uint8_t* data, std::size_t length, int, void* user) {
                static_cast<std::string*>(user)->append(reinterpret_cast<const char*>(data), length);
                return static_cast<ssize_t>(length);
            });
        nghttp2_session* session = nullptr;
        if (nghttp2_session_server_new(&session, callbacks, &out) == 0) {
            if (nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0) != 0 ||
                nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0) != 0 ||
                nghttp2_session_send(session) != 0)
                out.clear();
            nghttp2_session_del(session);
        }
        nghttp2_session_callbacks_del(callbacks);
        return out;
    }();
    return bytes;
}

}  // namespace

void sayGoAwayIfPrefaceWaits(int fd) noexcept {
    std::array<char, kClientPreface.size()> first;
    const auto n = ::recv(fd, first.data(), first.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n != static_cast<ssize_t>(first.size()) || std::string_view(first.data(), first.size()) != kClientPreface)
        return;
    try {
        const std::string& bytes = goAwayBeforeAnyStream();
        [[maybe_unused]] auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } catch (...) {
        // Closed without it.
    }
}

asio::awaitable<void> serveHttp2(std::shared_ptr<Connection> connection) {
    auto h2 = std::make_shared<Http2Connection>(std::move(connection));
    co_await h2->run();
}

}  // namespace torvaline::transport
