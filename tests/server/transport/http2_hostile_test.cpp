// HTTP/2 clients that misbehave on purpose: a shut flow-control window, a
// flood of streams reset at once or queued at once, frames that break the
// rules. Each must cost the server a bounded amount and nobody else's
// service. The misbehaving clients write their frames by hand.

#include <gtest/gtest.h>
#include <malloc.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "gate.hpp"
#include "model/database.hpp"
#include "model/temp_database.hpp"
#include "model/work_bytes.hpp"
#include "http_test_client.hpp"
#include "server_process.hpp"
#include "server/transport/connection.hpp"
#include "server/transport/server.hpp"

namespace torvaline {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Http1Client;
using testing::Http2Client;
using testing::RawConnection;

enum : std::uint8_t {
    kData = 0,
    kHeaders = 1,
    kRstStream = 3,
    kSettings = 4,
    kPing = 6,
    kGoaway = 7,
    kWindowUpdate = 8,
    kContinuation = 9
};
enum : std::uint8_t { kEndStream = 1, kAck = 1, kEndHeaders = 4 };

struct Frame {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t stream = 0;
    std::string payload;
};

std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
    std::string f = be32(static_cast<std::uint32_t>(payload.size()) << 8).substr(0, 3);
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    f += be32(stream);
    f += payload;
    return f;
}

// HPACK without Huffman or the dynamic table (RFC 7541): :method GET (or
// POST) and :scheme http from the static table, :authority and :path as
// literals.
std::string requestFields(std::string_view path, bool post = false) {
    std::string block = post ? "\x83\x86" : "\x82\x86";
    block += '\x01';
    block += static_cast<char>(1);
    block += "t";
    block += '\x04';
    block += static_cast<char>(path.size());
    block += path;
    return block;
}

std::string getRequest(std::uint32_t stream, std::string_view path) {
    return frame(kHeaders, kEndHeaders | kEndStream, stream, requestFields(path));
}

// A header block that never ends: CONTINUATION frames without END_HEADERS,
// far more of them than a block of the largest size takes.
std::string continuationFlood() {
    std::string bytes = frame(kHeaders, kEndStream, 1, "\x82");
    for (int i = 0; i < 1000; ++i) bytes += frame(kContinuation, 0, 1, "\x86");
    return bytes;
}

// `block` as the header block of a request on `stream`, in frames of at
// most `frameSize` bytes: HEADERS, then CONTINUATION frames, the last with
// END_HEADERS (RFC 9113, section 6.10).
std::string headerBlockFrames(std::uint32_t stream, std::string_view block, std::size_t frameSize) {
    std::string bytes;
    std::size_t at = 0;
    do {
        const bool first = at == 0;
        const bool last = at + frameSize >= block.size();
        bytes += frame(first ? kHeaders : kContinuation, (first ? kEndStream : 0) | (last ? kEndHeaders : 0), stream,
                       block.substr(at, frameSize));
        at += frameSize;
    } while (at < block.size());
    return bytes;
}

std::string rstStream(std::uint32_t stream) { return frame(kRstStream, 0, stream, be32(0x8 /* CANCEL */)); }
std::string ping() { return frame(kPing, 0, 0, std::string(8, 'p')); }

// The client preface, with SETTINGS_INITIAL_WINDOW_SIZE set to `window`.
std::string preface(std::uint32_t window = 65535) {
    std::string setting("\x00\x04", 2);
    setting.append(be32(window));
    return "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(kSettings, 0, 0, setting);
}

// A client that writes frames by hand and reads the server's frames.
class RawHttp2 {
public:
    explicit RawHttp2(std::uint16_t port) : connection_(port) {}

    void send(std::string_view bytes) { connection_.send(bytes); }
    int fd() const { return connection_.fd(); }

    // The next frame, or nothing when the server closed the connection.
    // Throws when none comes within `timeout`.
    std::optional<Frame> next(std::chrono::milliseconds timeout = 5s) {
        while (pending_.size() < 9 || pending_.size() < 9 + length()) {
            auto more = connection_.receiveSome(timeout);
            if (more.empty()) return std::nullopt;
            pending_ += more;
        }
        Frame f;
        f.type = static_cast<std::uint8_t>(pending_[3]);
        f.flags = static_cast<std::uint8_t>(pending_[4]);
        f.stream = word(5) & 0x7fffffff;
        f.payload = pending_.substr(9, length());
        pending_.erase(0, 9 + length());
        return f;
    }

    // Frames until the server closes, within `timeout`; throws otherwise.
    std::vector<Frame> untilClosed(std::chrono::milliseconds timeout = 5s) {
        std::vector<Frame> frames;
        auto until = Clock::now() + timeout;
        while (auto f = next(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now())))
            frames.push_back(*f);
        return frames;
    }

private:
    std::size_t length() const { return word(0) >> 8; }
    std::uint32_t word(std::size_t at) const {
        std::uint32_t v = 0;
        for (std::size_t i = at; i < at + 4; ++i) v = v << 8 | static_cast<unsigned char>(pending_[i]);
        return v;
    }

    RawConnection connection_;
    std::string pending_;
};

Response respond(int status, std::string body = {}) { return Response{status, "OK", {}, std::move(body)}; }

constexpr std::size_t kBig = 1024 * 1024;
// More than the kernel's socket buffers take from a client that reads
// nothing, so that the server holds most of it.
constexpr std::size_t kHuge = 16 * kBig;

class Http2HostileTest : public ::testing::Test {
protected:
    static ServerLimits testLimits() {
        ServerLimits limits;
        limits.readTimeout = 5s;
        limits.writeTimeout = 2s;
        limits.networkThreads = 2;
        limits.blockingThreads = 4;
        limits.sendStallTimeout = 600ms;
        return limits;
    }

    void start(ServerLimits limits) {
        server_ = std::make_unique<Server>([this](Request r) { return standIn(std::move(r)); }, limits);
        server_->listen(0);
        server_->start();
    }

    std::uint16_t port() const { return server_->port(); }

    // "/count" is blocking work that counts how often it runs.
    Dispatch standIn(Request request) {
        const std::string& path = request.target;
        if (path == "/big") return respond(200, std::string(kBig, 'b'));
        if (path == "/big-on-the-pool")
            return BlockingWork([this] {
                Response page = respond(200, std::string(kBig, 'b'));
                ++bigOnThePoolMade;
                return page;
            });
        if (path == "/small") return respond(200, "small");
        if (path == "/pool") return BlockingWork([] { return respond(200, "made on the pool"); });
        if (path == "/slow")
            return BlockingWork([this] {
                slow_.pass();
                return respond(200, "slow");
            });
        if (path == "/nap")
            return BlockingWork([this] {
                std::this_thread::sleep_for(50ms);
                ++napsDone;
                return respond(200, "nap");
            });
        if (path == "/huge") return respond(200, std::string(kHuge, 'h'));
        if (path == "/two-and-a-quarter") return respond(200, std::string(2 * kBig + kBig / 4, 'q'));
        // Reads its rows and lays out its page as a page would, so that the
        // room its answer needs is learnt while it is made.
        if (path == "/laid-out")
            return BlockingWork([this] {
                ++laidOutRuns;
                if (auto* watch = workBytesWatch()) watch->beforeAnswer(kBig);
                return respond(200, std::string(kBig, 'l'));
            });
        // Holds room for a page of kBig while it waits at the gate, as a
        // page being made would: room nobody can be closed to give back.
        if (path == "/hold-room")
            return BlockingWork([this] {
                if (auto* watch = workBytesWatch()) watch->beforeAnswer(kBig);
                slow_.pass();
                return respond(200, std::string(kBig, 'r'));
            });
        // Writes a line, then lays out a page larger than all the room
        // there is: a write that has committed is never given up.
        if (path == "/write-then-page")
            return BlockingWork([this] {
                withDatabase(database_.path(), Access::Write, [](Connection& c) {
                    c.command("INSERT INTO lines (domain_iden, txt, color) VALUES (1, 'written', 'abcdef')", {});
                });
                ++writesRan;
                if (auto* watch = workBytesWatch()) watch->beforeAnswer(kBig);
                return respond(200, std::string(kBig, 'w'));
            });
        // A write that waits at the gate before it writes: the work is
        // under way, and what it stores tells whether it ran.
        if (path == "/gated-write")
            return BlockingWork([this] {
                slow_.pass();
                withDatabase(database_.path(), Access::Write, [](Connection& c) {
                    c.command("INSERT INTO lines (domain_iden, txt, color) VALUES (1, 'gated', 'abcdef')", {});
                });
                ++writesRan;
                return respond(200, "written");
            });
        if (path == "/count") {
            ++countDispatched;
            return BlockingWork([this] {
                ++countRan;
                return respond(200, "counted");
            });
        }
        return respond(404);
    }

    ~Http2HostileTest() override { slow_.open(); }

    std::unique_ptr<class Holder> startHeldBy(std::uint64_t budget, bool http2);

    // "/slow" work waits until it opens.
    testing::Gate slow_;
    std::atomic<int> countDispatched{0};
    std::atomic<int> countRan{0};
    std::atomic<int> laidOutRuns{0};
    std::atomic<int> napsDone{0};
    std::atomic<int> writesRan{0};
    std::atomic<int> bigOnThePoolMade{0};
    testing::TempDatabase database_;
    std::unique_ptr<Server> server_;
};

// Waits until `done` holds, for at most `timeout`.
template <class F>
bool eventually(F done, std::chrono::milliseconds timeout = 5s) {
    auto until = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST_F(Http2HostileTest, AZeroWindowClientIsCutOffDespiteItsPingsAndWhatItHeldIsReleased) {
    auto limits = testLimits();
    // Room for the two answers it holds, and not for a third.
    limits.heldAnswerBytesTotal = 5 * kBig / 2;
    start(limits);

    RawHttp2 hostile(port());
    const auto begin = Clock::now();
    hostile.send(preface(0) + getRequest(1, "/big") + getRequest(3, "/big"));
    // Both answers are made and held.
    int headers = 0;
    while (headers < 2) {
        auto f = hostile.next();
        ASSERT_TRUE(f);
        if (f->type == kHeaders) ++headers;
        ASSERT_NE(f->type, kData) << "nothing may be sent into a window of 0";
    }

    // PINGs every 100 ms keep the reading side busy; they are answered, but
    // do not keep the stalled answers alive past the stall timeout.
    int pongs = 0;
    bool closed = false;
    Frame last;
    while (!closed && Clock::now() - begin < 20s) {
        hostile.send(ping());
        auto until = Clock::now() + 100ms;
        while (Clock::now() < until) {
            std::optional<Frame> f;
            try {
                f = hostile.next(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()) + 1ms);
            } catch (const std::runtime_error&) {
                break;  // nothing within the 100 ms
            }
            if (!f) {
                closed = true;
                break;
            }
            if (f->type == kPing && (f->flags & kAck)) ++pongs;
            last = *f;
        }
    }
    EXPECT_TRUE(closed) << "a client that never opens its window is cut off";
    // Told why first (RFC 9113, section 6.8): both streams were processed.
    EXPECT_EQ(last.type, kGoaway);
    EXPECT_EQ(last.payload, be32(3) + be32(0xb)) << "last stream 3, ENHANCE_YOUR_CALM";
    EXPECT_GE(Clock::now() - begin, 600ms);
    EXPECT_GE(pongs, 1);

    // What it held counts no more: the same large answer now goes out (once
    // the server has let go of the connection, a moment after its socket
    // closed).
    EXPECT_TRUE(eventually([&] {
        Http2Client after(port());
        auto big = after.submit("GET", "/big");
        after.finish();
        return after.answer(big).status == 200 && after.answer(big).body.size() == kBig;
    }));
}

// RFC 9113, section 6.8: a connection the server closes because nothing
// came for too long, or to make room for a newcomer, gets GOAWAY NO_ERROR
// first, naming the last stream it processed.
TEST_F(Http2HostileTest, AnIdleConnectionClosedOnItsTimerOrToMakeRoomGetsAGoawayFirst) {
    for (const char* why : {"its read timeout", "a newcomer"}) {
        auto limits = testLimits();
        const bool timer = why == std::string_view("its read timeout");
        limits.readTimeout = timer ? 1s : 20s;
        if (!timer) limits.maxConnections = 1;
        for (std::uint32_t streams : {0u, 1u}) {
            SCOPED_TRACE(std::string(why) + ", after " + std::to_string(streams) + " streams");
            // A server of its own, so that no connection of the case before
            // can still count among the open ones while this one arrives.
            start(limits);
            RawHttp2 client(port());
            client.send(preface() + (streams ? getRequest(1, "/small") : ""));
            // The answer, when there is one, then nothing owed: idle.
            for (bool answered = streams == 0; !answered;) {
                auto f = client.next();
                ASSERT_TRUE(f);
                answered = f->stream == 1 && (f->flags & kEndStream);
            }
            std::unique_ptr<Http1Client> newcomer;
            if (!timer) {
                // Long enough for the server to have marked it idle.
                std::this_thread::sleep_for(300ms);
                newcomer = std::make_unique<Http1Client>(port());
                EXPECT_EQ(newcomer->exchange("GET /small HTTP/1.1\r\nHost: t\r\n\r\n").status, 200);
            }
            const auto frames = client.untilClosed(10s);
            ASSERT_FALSE(frames.empty());
            EXPECT_EQ(frames.back().type, kGoaway);
            EXPECT_EQ(frames.back().payload, be32(streams) + be32(0)) << "last stream, NO_ERROR";
        }
    }
}

// A client whose preface arrived but was not read yet when its connection
// was picked to make room still hears that nothing of it was processed.
TEST(Http2Farewell, APrefaceWaitingUnreadGetsTheServersPrefaceAndAGoaway) {
    struct Case {
        const char* name;
        std::string sent;
        bool told;
    };
    const Case cases[] = {
        {"the preface and SETTINGS", preface(), true},
        {"the preface alone", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", true},
        {"part of the preface", "PRI * HTTP/2.0\r\n", false},
        {"an HTTP/1.1 request", "GET / HTTP/1.1\r\nHost: t\r\n\r\n", false},
        {"nothing", "", false},
    };
    for (const auto& c : cases) {
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        ASSERT_EQ(::write(ends[0], c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
        transport::sayGoAwayIfPrefaceWaits(ends[1]);
        ::close(ends[1]);
        std::string got;
        char buffer[256];
        for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
        ::close(ends[0]);
        const std::string expected = frame(kSettings, 0, 0, "") + frame(kGoaway, 0, 0, be32(0) + be32(0));
        EXPECT_EQ(got, c.told ? expected : "") << c.name;
    }
}

TEST_F(Http2HostileTest, RequestsPastTheConnectionsShareWaitUntilItsAnswersAreSent) {
    // The held answer is made at once, or on the pool while the next
    // request's work already waits for its place.
    for (const char* first : {"/big", "/big-on-the-pool"}) {
        auto limits = testLimits();
        limits.heldAnswerBytesPerConnection = kBig;
        limits.blockingPerConnection = 1;
        limits.sendStallTimeout = 5s;
        start(limits);
        countRan = 0;

        RawHttp2 client(port());
        client.send(preface(0) + getRequest(1, first) + getRequest(3, "/count"));
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(countRan, 0) << first << ": the connection holds its share, the second request waits";

        // Opening the windows lets the first answer out, and then the second
        // request is made.
        std::string opened("\x00\x04", 2);
        opened += be32(2 * kBig);
        client.send(frame(kSettings, 0, 0, opened) + frame(kWindowUpdate, 0, 0, be32(2 * kBig)));
        std::size_t bodyBytes = 0;
        bool counted = false;
        while (!counted) {
            auto f = client.next();
            ASSERT_TRUE(f);
            if (f->type == kData && f->stream == 1) bodyBytes += f->payload.size();
            if (f->type == kData && f->stream == 3) counted = f->payload == "counted";
        }
        EXPECT_EQ(bodyBytes, kBig) << first;
        EXPECT_EQ(countRan, 1) << first;
    }
}

TEST_F(Http2HostileTest, AStreamResetBeforeItsWorkStartsNeverRunsIt) {
    struct Case {
        const char* name;
        unsigned blockingThreads, blockingPerConnection;
        // Where the work of the reset stream waits when the reset comes.
        bool occupyThePoolFromAnotherConnection;
    };
    const Case cases[] = {
        {"queued in its connection", 4, 1, false},
        {"queued on the pool", 1, 8, true},
    };
    for (const auto& c : cases) {
        auto limits = testLimits();
        limits.blockingThreads = c.blockingThreads;
        limits.blockingPerConnection = c.blockingPerConnection;
        start(limits);
        slow_.reset();
        countDispatched = 0;
        countRan = 0;

        std::optional<Http1Client> occupant;
        if (c.occupyThePoolFromAnotherConnection) {
            occupant.emplace(port());
            occupant->send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
            ASSERT_TRUE(slow_.awaitStarted(1, 5s));
        }
        RawHttp2 client(port());
        client.send(preface() + (occupant ? "" : getRequest(1, "/slow")) + getRequest(3, "/count"));
        ASSERT_TRUE(eventually([&] { return countDispatched == 1; })) << c.name;
        client.send(rstStream(3) + getRequest(5, "/count"));
        // Stream 5 is dispatched once the reset before it has been read:
        // only then may the slow work end and let the queued work start.
        ASSERT_TRUE(eventually([&] { return countDispatched == 2; })) << c.name;
        slow_.open();

        bool answered = false;
        while (!answered) {
            auto f = client.next();
            ASSERT_TRUE(f) << c.name;
            answered = f->type == kData && f->stream == 5;
        }
        if (occupant) {
            EXPECT_EQ(occupant->read().body, "slow");
        }
        EXPECT_EQ(countDispatched, 2) << c.name;
        EXPECT_EQ(countRan, 1) << c.name << ": only the stream not reset";
    }
}

TEST_F(Http2HostileTest, AStreamOpenedAndResetInOneReadIsNeverDispatched) {
    start(testLimits());
    RawHttp2 client(port());
    std::string flood = preface();
    for (std::uint32_t id = 1; id < 200; id += 2) flood += getRequest(id, "/count") + rstStream(id);
    client.send(flood + getRequest(201, "/pool"));
    bool answered = false;
    while (!answered) {
        auto f = client.next();
        ASSERT_TRUE(f);
        answered = f->type == kData && f->stream == 201;
    }
    EXPECT_EQ(countDispatched, 0);
    EXPECT_EQ(countRan, 0);
}

TEST_F(Http2HostileTest, OneConnectionsBacklogDoesNotDelayAnotherConnectionsPage) {
    auto limits = testLimits();
    limits.blockingThreads = 2;
    limits.blockingPerConnection = 1;
    start(limits);

    // 99 requests of 50 ms of blocking work each: about 2.5 s of the whole
    // pool if they were all queued on it at once.
    RawHttp2 flood(port());
    std::string requests = preface();
    for (std::uint32_t id = 1; id < 199; id += 2) requests += getRequest(id, "/nap");
    flood.send(requests);
    ASSERT_TRUE(eventually([&] { return napsDone > 0; }));

    // Behind the whole backlog the page would come after the 99th nap; it
    // comes while most of them are still to run, however slow the machine.
    Http2Client other(port());
    auto page = other.submit("GET", "/pool");
    other.finish();
    EXPECT_EQ(other.answer(page).body, "made on the pool");
    EXPECT_LT(napsDone, 50);
}

// An HPACK integer of `prefixBits` bits after `flags` (RFC 7541, section 5.1).
std::string hpackInteger(std::uint8_t flags, int prefixBits, std::size_t value) {
    const std::size_t max = (1u << prefixBits) - 1;
    if (value < max) return std::string(1, static_cast<char>(flags | value));
    std::string bytes(1, static_cast<char>(flags | max));
    for (value -= max; value >= 128; value /= 128) bytes += static_cast<char>(0x80 | (value % 128));
    bytes += static_cast<char>(value);
    return bytes;
}

// A 4,000-byte field added to the dynamic table (literal with incremental
// indexing, RFC 7541 section 6.2.1): 4,038 bytes of header list, and the
// table's only entry, index 62.
constexpr std::size_t kFillEntry = 6 + 4000 + 32;
std::string fillField() {
    return hpackInteger(0x40, 6, 0) + hpackInteger(0, 7, 6) + "x-fill" + hpackInteger(0, 7, 4000) +
           std::string(4000, 'f');
}

// `n` one-byte references to that entry (indexed field, section 6.1): each
// decodes to the whole field.
std::string references(std::size_t n) { return std::string(n, static_cast<char>(0x80 | 62)); }

// An HPACK string literal (RFC 7541, section 5.2): `sent` as it goes on the
// wire, flagged as Huffman-coded when `huffman`.
std::string hpackString(std::string_view sent, bool huffman = false) {
    return hpackInteger(huffman ? 0x80 : 0, 7, sent.size()) + std::string(sent);
}

// A field literal without indexing, with a literal name (section 6.2.2).
std::string literalField(std::string_view name, std::string_view value, bool huffmanValue = false) {
    return std::string(1, '\0') + hpackString(name) + hpackString(value, huffmanValue);
}

// HEADERS without END_STREAM on `n` streams: more open at once than the
// server allows, once its SETTINGS are acknowledged, ends the connection.
std::string manyOpenStreams(std::uint32_t n) {
    std::string bytes;
    for (std::uint32_t i = 0; i < n; ++i) bytes += frame(kHeaders, kEndHeaders, 2 * i + 1, requestFields("/small"));
    return bytes;
}

TEST_F(Http2HostileTest, AFrameThatBreaksTheRulesGetsTheGoawayBeforeTheConnectionCloses) {
    struct Case {
        const char* name;
        std::string bytes;
        std::uint32_t error;  // RFC 9113, section 7
    };
    const Case cases[] = {
        {"DATA on stream 0", frame(kData, 0, 0, "x"), 0x1},
        {"SETTINGS of a length not a multiple of 6", frame(kSettings, 0, 0, "12345"), 0x6},
        {"WINDOW_UPDATE of 0 for the connection", frame(kWindowUpdate, 0, 0, be32(0)), 0x1},
        {"a header block HPACK cannot decode", frame(kHeaders, kEndHeaders | kEndStream, 1, "\xff\xff\xff\xff"), 0x9},
        {"an even stream id", getRequest(2, "/small"), 0x1},
        {"a flood of CONTINUATION frames", continuationFlood(), 0xb},
        {"150 streams open at once", frame(kSettings, kAck, 0, "") + manyOpenStreams(150), 0x1},
        {"a field of 65,600 bytes", headerBlockFrames(1, requestFields("/small") + literalField("x-big", std::string(65600, 'v')), 16384), 0x9},
    };
    start(testLimits());
    for (const auto& c : cases) {
        for (const char* after : {"nothing", "more bytes", "the end of the client's sending"}) {
            RawHttp2 client(port());
            // The server may end while the rest is unread, or see the end of
            // the client's bytes right after the offending frame.
            const bool moreFollows = after == std::string_view("more bytes");
            client.send(preface() + c.bytes + (moreFollows ? ping() + std::string(20000, '\0') : ""));
            if (after == std::string_view("the end of the client's sending")) ::shutdown(client.fd(), SHUT_WR);
            std::vector<Frame> frames;
            try {
                frames = client.untilClosed();
            } catch (const std::exception& e) {
                ADD_FAILURE() << c.name << ": " << e.what();
                continue;
            }
            ASSERT_FALSE(frames.empty()) << c.name;
            EXPECT_EQ(frames.back().type, kGoaway) << c.name << ", then " << after;
            if (frames.back().type == kGoaway && frames.back().payload.size() >= 8) {
                EXPECT_EQ(static_cast<std::uint8_t>(frames.back().payload[7]), c.error) << c.name;
            }
        }
    }
}


// `text` Huffman-coded (RFC 7541, appendix B), for the few characters the
// tests need: '0' takes 5 bits, 'X' 8 and '~' 13. The last byte is padded
// with the most significant bits of EOS.
std::string huffman(std::string_view text) {
    std::string out;
    std::uint64_t bits = 0;
    int held = 0;
    auto put = [&](std::uint32_t code, int length) {
        bits = bits << length | code;
        for (held += length; held >= 8; held -= 8) out += static_cast<char>(bits >> (held - 8));
    };
    for (char ch : text) {
        switch (ch) {
            case '0': put(0x0, 5); break;
            case 'X': put(0xfc, 8); break;
            case '~': put(0x1ffd, 13); break;
            default: throw std::invalid_argument("no code for this character here");
        }
    }
    if (held > 0) put((1u << (8 - held)) - 1, 8 - held);
    return out;
}

// A request for /small that also puts the 4,000-byte field into the
// server's dynamic table.
std::string primingRequest(std::uint32_t stream) {
    return frame(kHeaders, kEndHeaders | kEndStream, stream, requestFields("/small") + fillField());
}

// The :status of each answer on one connection, decoded in the order the
// server's header blocks came (the server indexes fields too).
class Statuses {
public:
    Statuses() { nghttp2_hd_inflate_new(&inflater_); }
    ~Statuses() { nghttp2_hd_inflate_del(inflater_); }
    Statuses(const Statuses&) = delete;
    Statuses& operator=(const Statuses&) = delete;

    // Takes each frame the server sent; the status of a HEADERS frame, 0
    // for anything else.
    int take(const Frame& f) {
        if (f.type != kHeaders) return 0;
        auto in = reinterpret_cast<const std::uint8_t*>(f.payload.data());
        std::size_t left = f.payload.size();
        int status = 0;
        for (;;) {
            nghttp2_nv nv;
            int flags = 0;
            auto n = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
            if (n < 0) throw std::runtime_error("the server's header block does not decode");
            in += n;
            left -= static_cast<std::size_t>(n);
            if ((flags & NGHTTP2_HD_INFLATE_EMIT) &&
                std::string_view(reinterpret_cast<char*>(nv.name), nv.namelen) == ":status")
                status = std::stoi(std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
            if (flags & NGHTTP2_HD_INFLATE_FINAL) break;
        }
        nghttp2_hd_inflate_end_headers(inflater_);
        return status;
    }

private:
    nghttp2_hd_inflater* inflater_ = nullptr;
};

std::chrono::nanoseconds processCpuTime() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// Statuses of the answers on `client` until `last` has its whole answer.
std::map<std::uint32_t, int> answersUntil(RawHttp2& client, Statuses& statuses, std::uint32_t last) {
    std::map<std::uint32_t, int> answers;
    for (;;) {
        auto f = client.next(10s);
        if (!f) throw std::runtime_error("the connection closed");
        if (int status = statuses.take(*f)) answers[f->stream] = status;
        if (f->stream == last && (f->flags & kEndStream)) return answers;
    }
}

TEST_F(Http2HostileTest, AHeaderBlockDecodingFarPastTheLimitEndsItsConnectionUndecoded) {
    // Each block is 16 KB on the wire and 64 MB decoded, a thousand times
    // what the connection may send as one request's header list.
    constexpr std::size_t kReferences = 16000;
    constexpr int kBlocks = 150;
    struct Case {
        const char* name;
        std::string bomb;  // opens stream 3
    };
    const Case cases[] = {
        {"a request's header block",
         frame(kHeaders, kEndHeaders | kEndStream, 3, requestFields("/small") + references(kReferences))},
        {"a block of trailer fields",
         frame(kHeaders, kEndHeaders, 3, requestFields("/small", true)) + frame(kData, 0, 3, "x") +
             frame(kHeaders, kEndHeaders | kEndStream, 3, references(kReferences))},
    };
    start(testLimits());
    for (const auto& c : cases) {
        RawHttp2 hostile(port());
        Statuses statuses;
        hostile.send(preface() + primingRequest(1));
        ASSERT_EQ(answersUntil(hostile, statuses, 1)[1], 200) << c.name;

        // The bomb, and more of them on the following streams, sent while the
        // server's frames are read; the server may end the connection at
        // any point of it.
        const auto cpuBefore = processCpuTime();
        std::thread sender([&] {
            try {
                hostile.send(c.bomb);
                for (std::uint32_t id = 5; id < 3 + 2 * kBlocks; id += 2)
                    hostile.send(frame(kHeaders, kEndHeaders | kEndStream, id,
                                       requestFields("/small") + references(kReferences)));
            } catch (const std::runtime_error&) {
            }
        });
        std::vector<Frame> frames;
        try {
            frames = hostile.untilClosed(30s);
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.name << ": " << e.what();
        }
        const auto cpu = processCpuTime() - cpuBefore;
        ::shutdown(hostile.fd(), SHUT_RDWR);
        sender.join();
        if (frames.empty()) continue;

        const Frame& last = frames.back();
        ASSERT_EQ(last.type, kGoaway) << c.name;
        ASSERT_GE(last.payload.size(), 8u) << c.name;
        std::uint32_t lastStream = 0;
        for (int i = 0; i < 4; ++i) lastStream = lastStream << 8 | static_cast<unsigned char>(last.payload[i]);
        EXPECT_EQ(static_cast<std::uint8_t>(last.payload[7]), 0xb) << c.name << ": ENHANCE_YOUR_CALM";
        // Nothing after the first bomb was taken in: no later stream was
        // opened, none answered.
        EXPECT_LE(lastStream & 0x7fffffff, 3u) << c.name;
        for (const auto& f : frames)
            EXPECT_FALSE(f.type == kHeaders && f.stream >= 3) << c.name << ": an answer on stream " << f.stream;
        // Decoding all of it would take seconds of processor time (every
        // field is checked as it is decoded); stopping at the first block
        // takes a few milliseconds. Processor time, not time on the clock:
        // a loaded machine does not change it.
        EXPECT_LT(cpu, 2s) << c.name;
    }
}

TEST_F(Http2HostileTest, AHeaderListPastTheLimitButShortOfTheCutOffIsAnswered431AndTheConnectionGoesOn) {
    const std::size_t limit = testLimits().headerLimit;
    struct Case {
        const char* name;
        std::size_t references;
    };
    // Each block on its own stays under the cut-off; together they pass it
    // several times, and the connection still goes on.
    const Case cases[] = {
        {"just over the limit", limit / kFillEntry + 1},
        {"eight times the limit", 8 * limit / kFillEntry},
        {"eight times the limit again", 8 * limit / kFillEntry},
        {"eight times the limit a third time", 8 * limit / kFillEntry},
    };
    start(testLimits());
    RawHttp2 client(port());
    Statuses statuses;
    client.send(preface() + primingRequest(1));
    ASSERT_EQ(answersUntil(client, statuses, 1)[1], 200);
    std::uint32_t id = 3;
    for (const auto& c : cases) {
        client.send(frame(kHeaders, kEndHeaders | kEndStream, id, requestFields("/small") + references(c.references)) +
                    getRequest(id + 2, "/small"));
        auto answers = answersUntil(client, statuses, id + 2);
        EXPECT_EQ(answers[id], 431) << c.name;
        EXPECT_EQ(answers[id + 2], 200) << c.name << ": the next request on the same connection";
        id += 4;
    }
}


// A client that asks for a large answer and takes none of it, over either
// protocol: once it waits whole in the server, it holds room in the
// answers' budget.
class Holder {
public:
    Holder(std::uint16_t port, bool http2) : http2_(http2), h2_(port), h1_(port) {
        if (http2_)
            h2_.send(preface(0) + getRequest(1, "/huge"));
        else
            h1_.send("GET /huge HTTP/1.1\r\nHost: t\r\n\r\n");
    }
    // Waits until the answer has begun to come: it is made and held.
    void waitUntilHeld() {
        if (!http2_) {
            EXPECT_FALSE(h1_.receiveSome().empty());
            return;
        }
        for (;;) {
            auto f = h2_.next();
            ASSERT_TRUE(f);
            if (f->type == kHeaders) return;
        }
    }
    // True when the server closes the connection; over h2c, after a GOAWAY.
    bool closedWithin(std::chrono::milliseconds timeout) {
        if (!http2_) return h1_.closedWithin(timeout);
        const auto frames = h2_.untilClosed(timeout);
        return !frames.empty() && frames.back().type == kGoaway;
    }

private:
    bool http2_;
    RawHttp2 h2_;
    RawConnection h1_;
};

// A server whose answers' budget is `budget`, in which a Holder already
// holds a huge answer; it stays as long as the client does not read.
std::unique_ptr<Holder> Http2HostileTest::startHeldBy(std::uint64_t budget, bool http2) {
    auto limits = testLimits();
    limits.heldAnswerBytesTotal = budget;
    limits.sendStallTimeout = 20s;
    limits.writeTimeout = 20s;
    start(limits);
    auto holder = std::make_unique<Holder>(port(), http2);
    holder->waitUntilHeld();
    return holder;
}

// One GET answered on a connection of its own, over either protocol:
// (status, body size, Retry-After or the stream's error code).
struct Fetched {
    int status = 0;
    std::size_t bytes = 0;
    std::string retryAfter;
    std::uint32_t errorCode = 0;
};
Fetched fetch(std::uint16_t port, bool http2, std::string_view path) {
    Fetched out;
    if (http2) {
        Http2Client client(port);
        auto id = client.submit("GET", path);
        client.finish(10s);
        const auto& a = client.answer(id);
        out.status = a.reset ? 0 : a.status;
        out.bytes = a.body.size();
        out.retryAfter = std::string(a.header("retry-after").value_or(""));
        out.errorCode = a.errorCode;
        return out;
    }
    Http1Client client(port);
    client.send("GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n\r\n");
    auto a = client.read(false, 10s);
    out.status = a.status;
    out.bytes = a.body.size();
    out.retryAfter = std::string(a.header("Retry-After").value_or(""));
    return out;
}

// When the answers held fill the server's budget, a connection whose client
// has taken nothing of its answer for longer than the span it is judged
// over is closed to make room (h2c after a GOAWAY), so that others are
// still served.
TEST_F(Http2HostileTest, WhenAnswersFillTheBudgetAHolderWhoseClientTakesNothingIsClosedToMakeRoom) {
    for (bool http2 : {false, true}) {
        SCOPED_TRACE(http2 ? "h2c" : "HTTP/1.1");
        auto hostile = startHeldBy(kHuge + kHuge / 2, http2);

        const auto visitor = fetch(port(), http2, "/huge");
        EXPECT_EQ(visitor.status, 200);
        EXPECT_EQ(visitor.bytes, kHuge) << "never an answer cut short";
        EXPECT_TRUE(hostile->closedWithin(10s));
    }
}

// A request that can have no room within its time (the room is held by a
// page being made, which nothing can give up) is told to come again: 503
// with Retry-After, or REFUSED_STREAM (RFC 9113, section 8.7), and its
// connection goes on. One whose answer is larger than the whole budget is
// told so at once, with no promise that asking again would help.
TEST_F(Http2HostileTest, ARequestThatFindsNoRoomInItsTimeIsTurnedAwayAndItsConnectionGoesOn) {
    testing::BusyTimeout timeout(300ms);
    auto limits = testLimits();
    limits.heldAnswerBytesTotal = kBig + kBig / 2;
    start(limits);
    for (bool http2 : {false, true}) {
        SCOPED_TRACE(http2 ? "h2c" : "HTTP/1.1");
        slow_.reset();
        Http1Client holder(port());
        holder.send("GET /hold-room HTTP/1.1\r\nHost: t\r\n\r\n");
        ASSERT_TRUE(slow_.awaitStarted(1, 5s));
        // Made at once, or on the pool where its size is known as it is laid
        // out.
        for (const char* path : {"/big", "/laid-out"}) {
            SCOPED_TRACE(path);
            if (http2) {
                Http2Client client(port());
                auto big = client.submit("GET", path);
                client.finish(10s);
                auto small = client.submit("GET", "/small");
                client.finish(10s);
                EXPECT_TRUE(client.answer(big).reset);
                EXPECT_EQ(client.answer(big).errorCode, 0x7u) << "REFUSED_STREAM";
                EXPECT_EQ(client.answer(small).status, 200);
            } else {
                Http1Client client(port());
                auto big = client.exchange("GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n\r\n");
                EXPECT_EQ(big.status, 503);
                EXPECT_EQ(big.header("Retry-After").value_or(""), "1");
                EXPECT_EQ(client.exchange("GET /small HTTP/1.1\r\nHost: t\r\n\r\n").status, 200);
            }
        }
        slow_.open();
        EXPECT_EQ(holder.read(false, 10s).status, 200) << "the page that held the room";
    }
}

TEST_F(Http2HostileTest, AnAnswerLargerThanTheWholeBudgetIsRefusedAtOnceWithoutAPromise) {
    auto limits = testLimits();
    limits.heldAnswerBytesTotal = kBig / 2;
    start(limits);
    for (bool http2 : {false, true}) {
        SCOPED_TRACE(http2 ? "h2c" : "HTTP/1.1");
        // Made at once; or on the pool, where its size is learnt as it is
        // laid out, and then known before its work starts.
        for (const char* path : {"/big", "/laid-out", "/laid-out"}) {
            SCOPED_TRACE(path);
            const auto asked = Clock::now();
            const auto answer = fetch(port(), http2, path);
            EXPECT_LT(Clock::now() - asked, busyTimeout() / 2) << "it waited for room no wait can give";
            EXPECT_EQ(answer.status, 503);
            EXPECT_EQ(answer.retryAfter, "") << "asking again would not help";
        }
        EXPECT_EQ(fetch(port(), http2, "/small").status, 200);
    }
}

// The h2c preface with the largest windows, stream and connection: only
// how fast the client reads paces the answer.
std::string wideOpenPreface() {
    return preface(0x7fffffff) + frame(kWindowUpdate, 0, 0, be32(0x7fffffff - 65535));
}

// Reads the one answer on `client` (HTTP/1.1, or h2c on stream 1) at about
// 8 MB/s, a chunk at a time: the body bytes that came before the server
// closed or the answer ended.
std::size_t readSteadily(RawConnection& raw, RawHttp2* h2) {
    std::size_t body = 0;
    if (h2) {
        while (auto f = h2->next(10s)) {
            if (f->type == kData && f->stream == 1) {
                body += f->payload.size();
                std::this_thread::sleep_for(2ms);
                if (f->flags & kEndStream) break;
            }
            if (f->type == kRstStream || f->type == kGoaway) break;
        }
        return body;
    }
    std::string head;
    for (;;) {
        const std::string more = raw.receiveSome(10s);
        if (more.empty()) break;
        if (body == 0 && head.find("\r\n\r\n") == std::string::npos) {
            head += more;
            const auto end = head.find("\r\n\r\n");
            if (end != std::string::npos) body = head.size() - end - 4;
        } else {
            body += more.size();
        }
        if (body >= kHuge) break;
        std::this_thread::sleep_for(4ms);
    }
    return body;
}

// A client that takes its large answer steadily, faster than the floor, is
// never closed to make room, however long a request waits for the room it
// holds: that request gets it once the answer has gone out.
TEST_F(Http2HostileTest, AHolderWhoseClientTakesItsAnswerSteadilyIsNeverClosedToMakeRoom) {
    testing::BusyTimeout timeout(30s);
    for (bool http2 : {false, true}) {
        SCOPED_TRACE(http2 ? "h2c" : "HTTP/1.1");
        auto limits = testLimits();
        limits.heldAnswerBytesTotal = kHuge + kBig / 2;
        limits.writeTimeout = 30s;
        limits.sendStallTimeout = 30s;
        start(limits);
        RawHttp2 h2(port());
        RawConnection h1(port());
        if (http2)
            h2.send(wideOpenPreface() + getRequest(1, "/huge"));
        else
            h1.send("GET /huge HTTP/1.1\r\nHost: t\r\n\r\n");
        std::atomic<bool> visited{false};
        std::atomic<bool> held{false};
        Fetched visitor;
        std::thread visit([&] {
            // Once the reader's answer is held, the visitor's page does not
            // fit beside it: it waits for that room.
            const auto& budget = server_->answers();
            held = eventually([&] { return budget.taken() + kBig > budget.limit(); });
            visitor = fetch(port(), http2, "/big");
            visited = true;
        });
        const std::size_t body = readSteadily(h1, http2 ? &h2 : nullptr);
        visit.join();
        EXPECT_TRUE(held) << "the reader's answer was never seen held: the visitor had room at once";
        EXPECT_EQ(body, kHuge) << "the steady reader got its whole answer";
        EXPECT_EQ(visitor.status, 200);
        EXPECT_EQ(visitor.bytes, kBig);
    }
}

// HTTP/1.1: an answer's room goes back once its last byte is handed to the
// socket, not when its connection ends: a client that lingers after a
// `Connection: close` answer, sending a byte now and then, holds none.
TEST_F(Http2HostileTest, AnAnswersRoomGoesBackWhenItIsSentNotWhenItsConnectionEnds) {
    testing::BusyTimeout timeout(2s);
    auto limits = testLimits();
    limits.heldAnswerBytesTotal = kBig + kBig / 2;
    start(limits);
    RawConnection lingering(port());
    lingering.send("GET /big HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\nx");
    std::size_t got = 0;
    while (got < kBig) {
        const auto more = lingering.receiveSome(10s);
        ASSERT_FALSE(more.empty());
        got += more.size();
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        while (!done) {
            try {
                lingering.send("y");
            } catch (const std::exception&) {
                return;
            }
            std::this_thread::sleep_for(100ms);
        }
    });
    for (int visit = 0; visit < 3; ++visit) {
        const auto answer = fetch(port(), false, "/big");
        EXPECT_EQ(answer.status, 200) << "visit " << visit;
        EXPECT_EQ(answer.bytes, kBig) << "visit " << visit;
    }
    done = true;
    trickle.join();
}

// h2c: requests that wait for their connection's share, or for room, wait
// no longer than their time: then they are refused unstarted.
TEST_F(Http2HostileTest, RequestsPastTheConnectionsShareAreRefusedWhenTheirTimeRunsOut) {
    testing::BusyTimeout timeout(300ms);
    auto limits = testLimits();
    limits.heldAnswerBytesPerConnection = kBig;
    limits.sendStallTimeout = 20s;
    start(limits);
    countRan = 0;
    RawHttp2 client(port());
    client.send(preface(0) + getRequest(1, "/big") + getRequest(3, "/count") + getRequest(5, "/count"));
    std::set<std::uint32_t> refused;
    while (refused.size() < 2) {
        auto f = client.next(10s);
        ASSERT_TRUE(f);
        if (f->type == kRstStream) {
            EXPECT_EQ(f->payload, be32(0x7)) << "REFUSED_STREAM on stream " << f->stream;
            refused.insert(f->stream);
        }
        ASSERT_NE(f->type, kGoaway);
    }
    EXPECT_EQ(refused, (std::set<std::uint32_t>{3, 5}));
    EXPECT_EQ(countRan, 0) << "refused unstarted";
}

// HEAD over h2c (RFC 9110, section 9.3.2): the answer's length goes out, and
// nothing of its body is held, however long its header waits behind an
// answer that the client does not read.
TEST_F(Http2HostileTest, AnAnswerToHeadHoldsNoBodyWhileItWaitsToBeSent) {
    auto limits = testLimits();
    limits.writeTimeout = 20s;
    limits.sendStallTimeout = 20s;
    limits.heldAnswerBytesPerConnection = 4 * kHuge;
    start(limits);
    RawHttp2 client(port());
    const int small = 4096;
    ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    client.send(wideOpenPreface() + getRequest(1, "/huge"));
    // The huge answer is made (its header comes); it fills the sockets and
    // the writer waits for the client, which reads no more.
    for (;;) {
        auto f = client.next(10s);
        ASSERT_TRUE(f) << "closed before the huge answer came";
        if (f->type == kHeaders && f->stream == 1) break;
    }
    auto inUse = [] {
        const auto m = mallinfo2();
        return m.uordblks + m.hblkhd;
    };
    const auto before = inUse();
    constexpr int heads = 24;
    std::string block("\x02\x04HEAD\x86\x01\x01t\x04", 11);
    block += static_cast<char>(std::string_view("/big-on-the-pool").size());
    block += "/big-on-the-pool";
    std::string requests;
    for (std::uint32_t i = 0; i < heads; ++i) requests += frame(kHeaders, kEndHeaders | kEndStream, 3 + 2 * i, block);
    bigOnThePoolMade = 0;
    client.send(requests);
    ASSERT_TRUE(eventually([&] { return bigOnThePoolMade == heads; }, 20s)) << "the pages were never made";
    // Each body is let go of as its page is handed over, the last ones a
    // moment after they are made.
    auto after = inUse();
    eventually([&] { return (after = inUse()) < before + heads * kBig / 4; });
    EXPECT_LT(after, before + heads * kBig / 4) << "the bodies of answers to HEAD are still held";
}

// A work whose transaction wrote and committed is never run again, and the
// page it then lays out takes its room whether it fits or not: the write is
// answered once, and stored once.
TEST_F(Http2HostileTest, AWorkThatCommittedAWriteIsNeitherGivenUpNorMadeAgain) {
    auto limits = testLimits();
    limits.heldAnswerBytesTotal = kBig / 2;
    for (bool http2 : {false, true}) {
        SCOPED_TRACE(http2 ? "h2c" : "HTTP/1.1");
        // A server of its own: the size of that answer, once known, would
        // have the next one refused before its work starts.
        start(limits);
        writesRan = 0;
        const auto answer = fetch(port(), http2, "/write-then-page");
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.bytes, kBig);
        EXPECT_EQ(writesRan, 1);
    }
    const auto rows = withDatabase(database_.path(), [](Connection& c) {
        return c.queryRows("SELECT COUNT(*) FROM lines WHERE txt = 'written'", {});
    });
    EXPECT_EQ(std::get<std::int64_t>(rows.at(0).at(0)), 2);
}

// A server stopped while work waits for the blocking pool drops that work,
// and the room each had taken goes back before its connection is gone (the
// sanitizers would tell of a room given back into freed memory).
TEST_F(Http2HostileTest, WorkDroppedAtTheStopGivesItsRoomBackSafely) {
    auto limits = testLimits();
    limits.blockingThreads = 1;
    start(limits);
    slow_.reset();
    RawConnection first(port());
    first.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(slow_.awaitStarted(1, 5s));
    std::vector<std::unique_ptr<RawConnection>> queued;
    for (int i = 0; i < 3; ++i) {
        queued.push_back(std::make_unique<RawConnection>(port()));
        queued.back()->send("GET /laid-out HTTP/1.1\r\nHost: t\r\n\r\n");
    }
    RawHttp2 h2(port());
    h2.send(preface() + getRequest(1, "/laid-out") + getRequest(3, "/laid-out"));
    // All five wait for the pool's one thread, each holding the room it
    // took, and so does "/slow".
    ASSERT_TRUE(eventually([&] { return server_->answers().taken() >= 6 * transport::AnswerBudget::leastRoom; }))
        << "the queued work never took its room";
    std::thread opener([this] {
        std::this_thread::sleep_for(200ms);
        slow_.open();
    });
    server_->finishBlockingWork();
    server_.reset();
    opener.join();
    EXPECT_EQ(laidOutRuns, 0) << "the work that waited was dropped";
}

// A page that needs more room than it started with, when the budget has no
// more, is given up before it is laid out and made again once room is made;
// the next request for it starts with the room it needs.
TEST_F(Http2HostileTest, APageThatOutgrowsItsRoomIsMadeAgainOnceThereIsRoom) {
    for (bool http2 : {false, true}) {
        SCOPED_TRACE(http2 ? "h2c" : "HTTP/1.1");
        laidOutRuns = 0;
        auto hostile = startHeldBy(kHuge + kBig / 2, http2);

        const auto first = fetch(port(), http2, "/laid-out");
        EXPECT_EQ(first.status, 200);
        EXPECT_EQ(first.bytes, kBig);
        EXPECT_EQ(laidOutRuns, 2) << "refused once for want of room, then made";
        EXPECT_TRUE(hostile->closedWithin(10s));

        const auto again = fetch(port(), http2, "/laid-out");
        EXPECT_EQ(again.status, 200);
        EXPECT_EQ(laidOutRuns, 3) << "started with the room it needs";
    }
}

// nghttp2's decoder refuses a name or value whose length as sent passes
// 64 KiB: the bytes on the wire, Huffman-coded or not, whatever they decode
// to. Within that, the decoded header list is held to the header limit.
TEST_F(Http2HostileTest, OneFieldIsBoundedByItsLengthAsSentHuffmanCodedOrNot) {
    struct Case {
        const char* name;
        std::string field;
        std::size_t sent;  // bytes of the name or value as sent
        int status;        // 0: the connection ends with COMPRESSION_ERROR
    };
    const std::string atBound = huffman(std::string(40328, '~') + "XXX");
    const std::string pastBound = huffman(std::string(40328, '~') + "XXXX");
    const std::string zeros = huffman(std::string(104857, '0'));
    const Case cases[] = {
        {"a value of 65,536 bytes", literalField("x-big", std::string(65536, 'v')), 65536, 431},
        {"a value of 65,537 bytes", literalField("x-big", std::string(65537, 'v')), 65537, 0},
        {"a name of 65,537 bytes", literalField(std::string(65537, 'n'), "v"), 65537, 0},
        {"40,331 characters Huffman-coded into 65,536 bytes", literalField("x-big", atBound, true), atBound.size(),
         200},
        {"40,332 characters Huffman-coded into 65,537 bytes", literalField("x-big", pastBound, true),
         pastBound.size(), 0},
        {"104,857 characters Huffman-coded into 65,536 bytes", literalField("x-big", zeros, true), zeros.size(), 431},
    };
    start(testLimits());
    for (const auto& c : cases) {
        EXPECT_EQ(c.sent, c.status == 0 ? 65537u : 65536u) << c.name;
        RawHttp2 client(port());
        Statuses statuses;
        client.send(preface() + headerBlockFrames(1, requestFields("/small") + c.field, 16384) +
                    getRequest(3, "/small"));
        if (c.status != 0) {
            auto answers = answersUntil(client, statuses, 3);
            EXPECT_EQ(answers[1], c.status) << c.name;
            EXPECT_EQ(answers[3], 200) << c.name << ": the next request on the same connection";
            continue;
        }
        const auto frames = client.untilClosed();
        ASSERT_FALSE(frames.empty()) << c.name;
        EXPECT_EQ(frames.back().type, kGoaway) << c.name;
        EXPECT_EQ(frames.back().payload.substr(4, 4), be32(0x9)) << c.name << ": COMPRESSION_ERROR";
        for (const auto& f : frames) EXPECT_NE(f.type, kHeaders) << c.name << ": an answer on stream " << f.stream;
    }
}

// A block up to the cut-off (16 times the header limit) in frames of the
// size the server allows is answered on its stream, and the connection goes
// on. Beyond it, or in more frames than such a block takes, the connection
// ends with ENHANCE_YOUR_CALM and one line on standard error, which only a
// whole process shows; so it does, with COMPRESSION_ERROR, when a field is
// longer than the decoder takes.
TEST(Http2HeaderBlocks, ABlockUpToTheCutOffInFullFramesIsAnsweredAndOnlyBeyondItTheConnectionEnds) {
    struct Case {
        const char* name;
        std::size_t fields, valueSize, frameSize;
        int status;        // 0: the connection ends
        const char* line;  // what the line on standard error says then
        std::uint32_t error = 0xb;  // and the GOAWAY's error code
    };
    // Each field of 20,000 bytes counts 20,038 bytes of header list and takes
    // 20,011 bytes of the block.
    const Case cases[] = {
        {"200 KB in frames of 16 KiB (13 frames)", 10, 20000, 16384, 431, nullptr},
        {"200 KB in frames of 4 KiB (49 frames)", 10, 20000, 4096, 431, nullptr},
        {"1,042,147 bytes in frames of 16 KiB (64 frames)", 52, 20000, 16384, 431, nullptr},
        {"3 KB in 65 frames", 1, 3000, 47, 200, nullptr},
        {"1,062,185 bytes in frames of 16 KiB (65 frames)", 53, 20000, 16384, 0, "decoded past 1048576 bytes"},
        {"3 KB in 66 frames", 1, 3000, 46, 0, "came in more than 65 frames"},
        {"200 KB in frames of 1 KiB (196 frames)", 10, 20000, 1024, 0, "came in more than 65 frames"},
        {"one field of 65,600 bytes", 1, 65600, 16384, 0, "could not be decoded", 0x9},
    };
    const auto port = testing::freePort();
    testing::ServerProcess server(port, [] {
        return Dispatcher([](Request r) -> Dispatch { return respond(r.target == "/small" ? 200 : 404, "small"); });
    });
    ASSERT_TRUE(testing::connectsWithin(port, 5s));
    for (const auto& c : cases) {
        std::string block = requestFields("/small");
        for (std::size_t i = 0; i < c.fields; ++i) block += literalField("x-bulk", std::string(c.valueSize, 'v'));
        RawHttp2 client(port);
        Statuses statuses;
        client.send(preface());
        // The server may end the connection while the block is still on its way.
        std::thread sender([&] {
            try {
                client.send(headerBlockFrames(1, block, c.frameSize) + getRequest(3, "/small"));
            } catch (const std::runtime_error&) {
            }
        });
        std::vector<Frame> frames;
        std::map<std::uint32_t, int> answers;
        try {
            if (c.status != 0)
                answers = answersUntil(client, statuses, 3);
            else
                frames = client.untilClosed(30s);
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.name << ": " << e.what();
        }
        ::shutdown(client.fd(), SHUT_RDWR);
        sender.join();
        if (c.status != 0) {
            EXPECT_EQ(answers[1], c.status) << c.name;
            EXPECT_EQ(answers[3], 200) << c.name << ": the next request on the same connection";
            EXPECT_EQ(server.err(), "") << c.name;
            continue;
        }
        ASSERT_FALSE(frames.empty()) << c.name;
        EXPECT_EQ(frames.back().type, kGoaway) << c.name;
        EXPECT_EQ(frames.back().payload.substr(4, 4), be32(c.error)) << c.name;
        for (const auto& f : frames) EXPECT_NE(f.type, kHeaders) << c.name << ": an answer on stream " << f.stream;
        std::string err;
        EXPECT_TRUE(eventually([&] {
            err += server.err();
            return !err.empty() && err.back() == '\n';
        })) << c.name;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name << ": " << err;
        EXPECT_NE(err.find(c.line), std::string::npos) << c.name << ": " << err;
        EXPECT_NE(err.find(c.error == 0xb ? "connection ended (ENHANCE_YOUR_CALM)" : "connection ended (COMPRESSION_ERROR)"),
                  std::string::npos)
            << c.name << ": " << err;
    }
}


// The streams whose answers began (HEADERS) on `client`, in that order,
// until `wanted` holds of them; throws when frames stop coming.
template <class Wanted>
std::vector<std::uint32_t> answersBegun(RawHttp2& client, Wanted wanted) {
    std::vector<std::uint32_t> order;
    while (!wanted(order)) {
        auto f = client.next(10s);
        if (!f) throw std::runtime_error("closed");
        if (f->type == kHeaders) order.push_back(f->stream);
    }
    return order;
}

bool holds(const std::vector<std::uint32_t>& streams, std::uint32_t id) {
    return std::find(streams.begin(), streams.end(), id) != streams.end();
}

// HTTP/2 answers the streams of a connection independently: an answer made
// at once goes out at once, whatever blocking work waits on its connection
// for a place or for its turn; such work holds back only work behind it.
TEST_F(Http2HostileTest, AnAnswerMadeAtOnceIsNeverHeldBackByItsNeighboursWork) {
    struct Case {
        const char* name;
        const char* work;
        int count;
    };
    for (const Case c : {Case{"work held at a gate, more than the connection's places", "/slow", 9},
                         Case{"many short pieces of work", "/nap", 40}}) {
        SCOPED_TRACE(c.name);
        start(testLimits());
        slow_.reset();
        RawHttp2 client(port());
        std::string bytes = preface();
        std::uint32_t id = 1;
        for (int i = 0; i < c.count; ++i, id += 2) bytes += getRequest(id, c.work);
        const std::uint32_t made = id, missing = id + 2;
        bytes += getRequest(made, "/small") + getRequest(missing, "/missing");
        const auto asked = Clock::now();
        client.send(bytes);
        const auto first = answersBegun(client, [&](const auto& order) {
            return holds(order, made) && holds(order, missing);
        });
        EXPECT_LT(Clock::now() - asked, 1s);
        // Before any work could be answered but the first places' own.
        EXPECT_LE(first.size(), 2 + testLimits().blockingPerConnection);
        slow_.open();
        const auto all = answersBegun(client, [&](const auto& order) {
            return order.size() + first.size() == static_cast<std::size_t>(c.count) + 2;
        });
        EXPECT_EQ(all.size() + first.size(), static_cast<std::size_t>(c.count) + 2) << "every work answered";
    }
}

// h2c: a connection closed to make room refuses at once, with
// REFUSED_STREAM ahead of its GOAWAY, every request of it that has not
// started (they were not processed, and may be retried); none of them
// starts after, and all the room it holds is back once its socket closes,
// while a write of it already under way still runs: that write finishes and
// is stored once.
TEST_F(Http2HostileTest, AConnectionClosedToMakeRoomStartsNothingMoreAndGivesItsRoomBackAtOnce) {
    testing::BusyTimeout timeout(10s);
    auto limits = testLimits();
    limits.heldAnswerBytesTotal = kHuge + kHuge / 2;
    limits.sendStallTimeout = 20s;
    limits.writeTimeout = 20s;
    start(limits);
    slow_.reset();
    countRan = 0;
    writesRan = 0;
    RawHttp2 holder(port());
    // The write starts, the huge answer is held unread (its window is
    // shut), and the counts wait for the connection's share.
    holder.send(preface(0) + getRequest(1, "/gated-write") + getRequest(3, "/huge") + getRequest(5, "/count") +
                getRequest(7, "/count") + getRequest(9, "/count"));
    ASSERT_TRUE(slow_.awaitStarted(1, 5s));
    answersBegun(holder, [](const auto& order) { return holds(order, 3); });

    const auto visitor = fetch(port(), true, "/huge");
    EXPECT_EQ(visitor.status, 200) << "the holder's room came back while its write still runs";
    EXPECT_EQ(visitor.bytes, kHuge);

    const auto frames = holder.untilClosed(10s);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().type, kGoaway);
    std::set<std::uint32_t> refused;
    for (const auto& f : frames)
        if (f.type == kRstStream && f.payload == be32(0x7)) refused.insert(f.stream);
    EXPECT_EQ(refused, (std::set<std::uint32_t>{5, 7, 9})) << "REFUSED_STREAM before the GOAWAY";

    slow_.open();
    EXPECT_TRUE(eventually([&] { return writesRan == 1; }));
    server_.reset();
    EXPECT_EQ(countRan, 0) << "a refused request never started";
    const auto rows = withDatabase(database_.path(), [](Connection& c) {
        return c.queryRows("SELECT COUNT(*) FROM lines WHERE txt = 'gated'", {});
    });
    EXPECT_EQ(std::get<std::int64_t>(rows.at(0).at(0)), 1) << "the write under way stored once";
}

// Room granted to a request is always used or given back, whatever went
// before it on its connection: here an ordinary page passes a larger
// waiter, outgrows its room and waits again, while a sibling on its
// connection is granted room as an ordinary answer; once every connection
// is gone, an answer that needs all of the budget but a little gets it, and
// the server sits idle.
TEST_F(Http2HostileTest, RoomGrantedToARequestIsUsedOrGivenBackWhateverWentBeforeIt) {
    testing::BusyTimeout timeout(5s);
    auto limits = testLimits();
    limits.heldAnswerBytesTotal = 2 * kBig + kBig / 2;
    start(limits);
    slow_.reset();
    laidOutRuns = 0;
    {
        // Two pages being made hold most of the room.
        Http1Client holdsRoom(port()), holdsMore(port());
        holdsRoom.send("GET /hold-room HTTP/1.1\r\nHost: t\r\n\r\n");
        holdsMore.send("GET /hold-room HTTP/1.1\r\nHost: t\r\n\r\n");
        ASSERT_TRUE(slow_.awaitStarted(2, 5s));
        // A larger answer than what is left waits in the line, and takes
        // its answer once it comes.
        Fetched large;
        std::thread largeWaiter([&] { large = fetch(port(), true, "/two-and-a-quarter"); });
        ASSERT_TRUE(eventually([&] { return server_->answers().waiting() >= 1; }));
        RawHttp2 client(port());
        client.send(preface() + getRequest(1, "/laid-out") + getRequest(3, "/small") + getRequest(5, "/big"));
        answersBegun(client, [](const auto& order) { return holds(order, 3); });
        ASSERT_TRUE(eventually([&] { return laidOutRuns >= 1; }));
        slow_.open();
        EXPECT_EQ(holdsRoom.read(false, 10s).status, 200);
        EXPECT_EQ(holdsMore.read(false, 10s).status, 200);
        largeWaiter.join();
        EXPECT_EQ(large.status, 200);
        answersBegun(client, [](const auto& order) { return holds(order, 1) && holds(order, 5); });
        EXPECT_EQ(laidOutRuns, 2) << "given up for want of room once, then made";
    }
    const auto whole = fetch(port(), false, "/two-and-a-quarter");
    EXPECT_EQ(whole.status, 200) << "room is still taken by requests that are gone";
    EXPECT_EQ(whole.bytes, 2 * kBig + kBig / 4);

    timespec before{}, after{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
    std::this_thread::sleep_for(500ms);
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
    const double busy = (after.tv_sec - before.tv_sec) + (after.tv_nsec - before.tv_nsec) / 1e9;
    EXPECT_LT(busy, 0.25) << "a timer of a request that is gone keeps a thread busy";
}


// h2c: places for work are given one at a time, each once the work before
// has taken its room, so that the connection's share counts that room:
// with two places freed at once and the answers of the first page held
// unread, the second page waits until they are sent.
TEST_F(Http2HostileTest, WorkGivenAPlaceTakesItsRoomBeforeTheNextIsGivenOne) {
    auto limits = testLimits();
    limits.heldAnswerBytesPerConnection = kBig;
    limits.blockingPerConnection = 2;
    limits.sendStallTimeout = 20s;
    start(limits);
    // Its size learnt first, on a connection of its own: the next work
    // for it takes that much room before it starts.
    ASSERT_EQ(fetch(port(), true, "/laid-out").status, 200);
    slow_.reset();
    laidOutRuns = 0;
    RawHttp2 client(port());
    client.send(preface(0) + getRequest(1, "/slow") + getRequest(3, "/slow") + getRequest(5, "/laid-out") +
                getRequest(7, "/laid-out"));
    ASSERT_TRUE(slow_.awaitStarted(2, 5s));
    slow_.open();
    ASSERT_TRUE(eventually([&] { return laidOutRuns == 1; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(laidOutRuns, 1) << "the second page started while the first one's room filled the share";

    std::string opened("\x00\x04", 2);
    opened += be32(4 * kBig);
    client.send(frame(kSettings, 0, 0, opened) + frame(kWindowUpdate, 0, 0, be32(4 * kBig)));
    answersBegun(client, [](const auto& order) { return holds(order, 7); });
    EXPECT_EQ(laidOutRuns, 2) << "once the first page is sent";
}

}  // namespace
}  // namespace torvaline
