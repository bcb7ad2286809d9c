// The stop: answers already made reach their clients, HTTP/2 clients hear
// GOAWAY before the server closes their connection (at the stop and when an
// idle one makes room), and the database file is whole on its own even
// while another process has it open.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "e2e/server_child.hpp"
#include "handlers/handlers.hpp"
#include "model/temp_database.hpp"
#include "server/transport/gate.hpp"
#include "server/routing/router.hpp"
#include "server/transport/server.hpp"
#include "server/transport/server_process.hpp"

namespace torvaline::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// --- h2c spoken frame by frame, to see exactly what the server sends ---

constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kSettings = 0x4, kGoAway = 0x7, kWindowUpdate = 0x8;

std::string frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream, const std::string& payload) {
    std::string out;
    const auto n = payload.size();
    out += static_cast<char>(n >> 16);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    for (int shift : {24, 16, 8, 0}) out += static_cast<char>(stream >> shift);
    return out + payload;
}

// A GET on `stream`, its header block in HPACK's static table and literals
// without indexing (RFC 7541, sections 6.1 and 6.2.2).
std::string getOn(std::int32_t stream, const std::string& path) {
    std::string block = "\x82\x86";  // :method GET, :scheme http
    block += '\x04';                 // :path
    block += static_cast<char>(path.size());
    block += path;
    block += "\x01\x01t";  // :authority t
    return frame(kHeaders, 0x5 /* END_STREAM | END_HEADERS */, stream, block);
}

struct Frame {
    std::uint8_t type;
    std::uint8_t flags;
    std::int32_t stream;
    std::string payload;
};

struct GoAway {
    std::int32_t lastStream;
    std::uint32_t errorCode;
    bool operator==(const GoAway&) const = default;
};

std::uint32_t bigEndian32(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

class RawH2 {
public:
    // Opens with the preface and returns once the server has sent its
    // SETTINGS and acknowledged ours: the connection is served as HTTP/2
    // and owes nothing.
    // Its flow-control windows are opened wide at once, so that it never
    // has to send anything for an answer to come whole.
    explicit RawH2(std::uint16_t port) : connection_(port) {
        const std::string wideWindow = {0, 4, 0x7f, '\xff', '\xff', '\xff'};  // SETTINGS_INITIAL_WINDOW_SIZE
        const std::string connectionWindow = {0x7f, '\xff', 0, 0};             // + 2^31 - 65536
        connection_.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(kSettings, 0, 0, wideWindow) +
                         frame(kWindowUpdate, 0, 0, connectionWindow));
        bool settings = false, acknowledged = false;
        while (!settings || !acknowledged) {
            auto f = next();
            if (!f) throw std::runtime_error("closed before its SETTINGS");
            if (f->type != kSettings) continue;
            (f->flags & 0x1 ? acknowledged : settings) = true;
        }
    }

    void send(const std::string& bytes) { connection_.send(bytes); }

    // The next frame; nothing when the server has closed the connection.
    std::optional<Frame> next(std::chrono::milliseconds timeout = 10s) {
        while (pending_.size() < 9 || pending_.size() < 9 + payloadLength()) {
            auto bytes = connection_.receiveSome(timeout);
            if (bytes.empty()) return std::nullopt;
            pending_ += bytes;
        }
        const std::size_t n = payloadLength();
        Frame f{static_cast<std::uint8_t>(pending_[3]), static_cast<std::uint8_t>(pending_[4]),
                static_cast<std::int32_t>(bigEndian32(pending_, 5) & 0x7fffffff), pending_.substr(9, n)};
        pending_.erase(0, 9 + n);
        return f;
    }

    // Reads the answer on `stream` to its end: its status if it is 200 (the
    // static table's one-byte form, RFC 7541 appendix A) or 0, and the
    // bytes of its body.
    std::pair<int, std::size_t> answerOn(std::int32_t stream) {
        int status = 0;
        std::size_t bytes = 0;
        for (;;) {
            auto f = next();
            if (!f) throw std::runtime_error("closed before the answer ended");
            if (f->stream != stream) continue;
            if (f->type == kHeaders && !f->payload.empty() && f->payload[0] == '\x88') status = 200;
            if (f->type == kData) bytes += f->payload.size();
            if (f->flags & 0x1) return {status, bytes};
        }
    }

    // Reads until the answer on `stream` has ended.
    void awaitAnswer(std::int32_t stream) {
        for (;;) {
            auto f = next();
            if (!f) throw std::runtime_error("closed before the answer");
            if (f->stream == stream && (f->flags & 0x1)) return;
        }
    }

    // The GOAWAY frames the server sends until it closes the connection.
    std::vector<GoAway> goAwaysUntilClosed() {
        std::vector<GoAway> seen;
        while (auto f = next())
            if (f->type == kGoAway && f->payload.size() >= 8)
                seen.push_back({static_cast<std::int32_t>(bigEndian32(f->payload, 0) & 0x7fffffff),
                                bigEndian32(f->payload, 4)});
        return seen;
    }

private:
    std::size_t payloadLength() const {
        return static_cast<unsigned char>(pending_[0]) << 16 | static_cast<unsigned char>(pending_[1]) << 8 |
               static_cast<unsigned char>(pending_[2]);
    }

    RawConnection connection_;
    std::string pending_;
};

// --- the transport in this process, with a stand-in dispatcher ---

class StoppingServer : public ::testing::Test {
protected:
    static ServerLimits testLimits() {
        ServerLimits limits;
        limits.readTimeout = 20s;  // nothing here may end by timing out
        limits.writeTimeout = 20s;
        limits.networkThreads = 2;
        limits.blockingThreads = 4;
        return limits;
    }

    void SetUp() override { start(testLimits()); }
    void TearDown() override {
        made_.open();
        server.reset();
    }

    void start(ServerLimits limits) {
        made_.reset();
        server = std::make_unique<Server>([this](Request r) { return standIn(std::move(r)); }, limits);
        server->listen(0);
        server->start();
    }

    std::uint16_t port() const { return server->port(); }

    // "/ok" is answered at once; "/made" on the pool, once the gate opens,
    // with a body far larger than any socket buffer.
    Dispatch standIn(Request request) {
        if (request.target == "/ok") return Response{200, "OK", {}, "ok"};
        return BlockingWork([this] {
            made_.pass();
            return Response{200, "OK", {}, std::string(kMadeBytes, 'm')};
        });
    }

    void awaitWorkStarted() { ASSERT_TRUE(made_.awaitStarted(1, 10s)); }
    void openGate() { made_.open(); }

    // The stop as the process makes it, up to the database: the bound is
    // only there so that a fault fails instead of hanging.
    bool stopServing() {
        server->closeListener();
        server->finishBlockingWork();
        return server->finishAnswers(30s);
    }

    static constexpr std::size_t kMadeBytes = 8 * 1024 * 1024;
    std::unique_ptr<Server> server;

private:
    Gate made_;
};

// An answer whose work finishes while the server stops is written out whole
// before the stop goes on; once the stop has gone on, the network threads
// end at once (as the process ends), so a cut-off answer shows here.
TEST_F(StoppingServer, AnAnswerMadeDuringTheStopIsWrittenOutBeforeTheStopGoesOn) {
    for (bool http2 : {false, true}) {
        SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
        if (http2) start(testLimits());
        int status = 0;
        std::size_t bytes = 0;
        std::string failure;
        std::thread client([&] {
            try {
                if (http2) {
                    RawH2 c(port());
                    c.send(getOn(1, "/made"));
                    std::tie(status, bytes) = c.answerOn(1);
                } else {
                    Http1Client c(port());
                    c.send("GET /made HTTP/1.1\r\nHost: t\r\n\r\n");
                    const auto a = c.read(false, 30s);
                    status = a.status;
                    bytes = a.body.size();
                }
            } catch (const std::exception& e) {
                failure = e.what();
            }
        });
        awaitWorkStarted();
        openGate();
        EXPECT_TRUE(stopServing());
        server->stop();
        server.reset();
        client.join();
        EXPECT_EQ(failure, "");
        EXPECT_EQ(status, 200);
        EXPECT_EQ(bytes, kMadeBytes);
    }
}

// RFC 9113, section 6.8: each HTTP/2 connection is told, with NO_ERROR,
// the last stream the server processed on it, then closed.
TEST_F(StoppingServer, AtTheStopEveryHttp2ConnectionHearsGoAwayWithItsLastStream) {
    std::vector<std::unique_ptr<RawH2>> idle;
    for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<RawH2>(port()));
    RawH2 used(port());
    used.send(getOn(1, "/ok") + getOn(3, "/ok"));
    used.awaitAnswer(1);
    used.awaitAnswer(3);

    EXPECT_TRUE(stopServing());
    const std::vector<GoAway> noStream = {{0, 0}}, lastStream3 = {{3, 0}};
    for (auto& c : idle) EXPECT_EQ(c->goAwaysUntilClosed(), noStream);
    EXPECT_EQ(used.goAwaysUntilClosed(), lastStream3);
}

// The same when the connection is closed, idle, to make room for a newcomer:
// GOAWAY first, and the newcomer is served.
TEST_F(StoppingServer, AnIdleHttp2ConnectionClosedToMakeRoomHearsGoAwayFirst) {
    for (int requests : {0, 2}) {
        SCOPED_TRACE(std::to_string(requests) + " requests before");
        auto limits = testLimits();
        limits.maxConnections = 1;
        start(limits);
        RawH2 old(port());
        for (int i = 0; i < requests; ++i) {
            old.send(getOn(2 * i + 1, "/ok"));
            old.awaitAnswer(2 * i + 1);
        }
        // The old connection counts as idle only once the server has seen
        // its last stream close, which may come just after the client has
        // read the answer: until then a newcomer finds no room and is
        // closed, so it comes again.
        std::optional<Answer> served;
        for (auto until = std::chrono::steady_clock::now() + 20s; !served && std::chrono::steady_clock::now() < until;) {
            try {
                Http1Client newcomer(port());
                served = newcomer.exchange("GET /ok HTTP/1.1\r\nHost: t\r\n\r\n");
            } catch (const std::runtime_error&) {
                std::this_thread::sleep_for(10ms);
            }
        }
        ASSERT_TRUE(served.has_value());
        EXPECT_EQ(served->status, 200);
        const std::vector<GoAway> expected = {{requests > 0 ? 2 * requests - 1 : 0, 0}};
        EXPECT_EQ(old.goAwaysUntilClosed(), expected);
    }
}

// --- the whole process on the real routes ---


using StoppingProcess = ServerChild;

// An operator's sqlite3 shell left open keeps SQLite from checkpointing at
// the last close; the stop checkpoints anyway. A reader inside a transaction
// that began before the lines were added keeps the log from being emptied:
// then the process says which file must stay beside torvaline.db, and with
// it nothing is lost.
TEST_F(StoppingProcess, WithAnotherProcessOnTheFileTheStopLeavesItWholeOrSaysWhichLogToKeep) {
    struct Case {
        const char* other;
        bool whole;
    };
    const Case cases[] = {
        {"SELECT COUNT(*) FROM lines", true},
        {"BEGIN; SELECT COUNT(*) FROM lines", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.other);
        start();
        auto other = std::make_unique<LockHolder>(db.path(), k.other);
        std::set<std::string> acked;
        {
            Http1Client client(port);
            for (int i = 0; i < 60; ++i) {
                const auto id = acknowledged(client.exchange(newLine("l" + std::to_string(i))));
                ASSERT_TRUE(id.has_value());
                acked.insert(*id);
            }
        }
        ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
        const auto status = server->wait(20s);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
        EXPECT_EQ(server->out(), "Starting...\n");
        const std::string err = server->err();
        if (k.whole) {
            EXPECT_EQ(err, "");
            EXPECT_EQ(walBytes(), 0u) << "the log was copied into the file";
            EXPECT_EQ(notIn(acked, column(copyOfTheFileAlone(), "SELECT iden FROM lines")), std::vector<std::string>{});
        } else {
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
            EXPECT_NE(err.find(db.path() + "-wal"), std::string::npos) << err;
            EXPECT_NE(err.find("must stay beside " + db.path() + "\n"), std::string::npos) << err;
        }
        other.reset();
        EXPECT_EQ(notIn(acked, column(db.path(), "SELECT iden FROM lines")), std::vector<std::string>{});
        EXPECT_EQ(column(db.path(), "PRAGMA integrity_check"), std::set<std::string>{"ok"});
    }
}

// A torvaline.db the server may read but not write: pages are served, a
// new line is refused, and at the stop the server says in one line why it
// could not checkpoint, without asking to keep a log that holds nothing.
// Root may write any file, so a test run as root runs the server as nobody.
TEST_F(StoppingProcess, AFileReadOnlyToTheServerIsNotSaidToLeaveChangesInItsLog) {
    ChildOptions options;
    if (::geteuid() == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        options.user = ChildOptions::User{nobody->pw_uid, nobody->pw_gid};
    }
    // The server makes torvaline.db-wal and -shm beside the file, read-only
    // as the file is.
    fs::permissions(db.dir(), fs::perms::all);
    fs::permissions(db.path(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    start(options);
    const std::string page = "GET /torvaline/g/stop HTTP/1.1\r\nHost: t\r\n\r\n";
    EXPECT_EQ(Http1Client(port).exchange(page).status, 200);
    EXPECT_EQ(Http1Client(port).exchange(newLine("refused")).status, 500);
    EXPECT_EQ(Http1Client(port).exchange(page).status, 200);
    ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
    const auto status = server->wait(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
    EXPECT_EQ(walBytes(), 0u);
    // The refused line's own error, then the stop's one line.
    const std::string err = server->err();
    const auto stop = err.rfind('\n', err.size() - 2) + 1;
    EXPECT_EQ(err.substr(stop), std::string(program_invocation_short_name) + ": " + db.path() +
                                    " was not checkpointed: the database is read-only to this process (SQLite error 8: "
                                    "attempt to write a readonly database); its write-ahead log holds nothing the "
                                    "file lacks\n")
        << err;
    EXPECT_EQ(err.find("must stay beside"), std::string::npos) << err;
}

// A request waiting for the database when SIGTERM comes is answered once it
// is done, over HTTP/2 as over HTTP/1.1; every HTTP/2 connection then hears
// GOAWAY before the process ends.
TEST_F(StoppingProcess, AtSigtermTheAnswerUnderWayArrivesAndHttp2ConnectionsHearGoAway) {
    start();
    RawH2 idle(port);
    auto lock = std::make_unique<LockHolder>(db.path(), "BEGIN IMMEDIATE");
    std::optional<Http2Answer> answer;
    std::string failure;
    std::thread writer([&] {
        try {
            Http2Client client(port);
            const auto id = client.submit("POST", "/torvaline/g/stop/write-submit",
                                          {{"content-type", "application/x-www-form-urlencoded"}}, form("waiting"));
            client.finish(20s);
            answer = client.answer(id);
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    // Its work has begun, and waits for the lock up to the busy timeout
    // (five seconds): the stop waits for it.
    ASSERT_TRUE(awaitBlockingWork(20s));
    ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
    lock.reset();
    const auto status = server->wait(20s);
    writer.join();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
    EXPECT_EQ(failure, "");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 302);
    const std::vector<GoAway> noStream = {{0, 0}};
    EXPECT_EQ(idle.goAwaysUntilClosed(), noStream);
    EXPECT_EQ(walBytes(), 0u);
    EXPECT_EQ(column(copyOfTheFileAlone(), "SELECT COUNT(*) FROM lines"), std::set<std::string>{"2"});
}

// A second signal during a stop that is slow (a write waits for a lock
// another process holds) ends the process at once, by that second signal,
// and what standard output held in its buffer, on a pipe, is still written
// out; the lines committed before stay in the database.
TEST_F(StoppingProcess, ASecondSignalEndsTheStopAtOnceAfterWritingOutStandardOutput) {
    const std::pair<int, int> cases[] = {{SIGTERM, SIGINT}, {SIGINT, SIGTERM}};
    for (const auto& [first, second] : cases) {
        SCOPED_TRACE(std::string(strsignal(first)) + ", then " + strsignal(second));
        // The child inherits it: the stop lasts as long as the lock is held,
        // however loaded the machine.
        BusyTimeout timeout(20s);
        start();
        std::set<std::string> acked;
        {
            Http1Client client(port);
            for (int i = 0; i < 5; ++i) {
                const auto id = acknowledged(client.exchange(newLine("kept" + std::to_string(i))));
                ASSERT_TRUE(id.has_value());
                acked.insert(*id);
                ASSERT_TRUE(awaitBlockingWork(20s)) << "that line's work";
            }
        }
        auto lock = std::make_unique<LockHolder>(db.path(), "BEGIN IMMEDIATE");
        Http1Client waiting(port);
        waiting.send(newLine("waiting"));
        ASSERT_TRUE(awaitBlockingWork(20s));
        ASSERT_EQ(::kill(server->pid(), first), 0);
        // The listener closes once the first signal has been taken; the
        // stop then waits for the lock.
        ASSERT_TRUE(refusesWithin(port, 20s));
        ASSERT_EQ(::kill(server->pid(), second), 0);
        const auto status = server->wait(20s);
        lock.reset();
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == second) << "wait status " << *status;
        EXPECT_EQ(server->out(), "Starting...\n");
        EXPECT_EQ(server->err(), "");
        EXPECT_EQ(notIn(acked, column(db.path(), "SELECT iden FROM lines")), std::vector<std::string>{});
        EXPECT_EQ(column(db.path(), "PRAGMA integrity_check"), std::set<std::string>{"ok"});
    }
}

}  // namespace
}  // namespace torvaline::testing
