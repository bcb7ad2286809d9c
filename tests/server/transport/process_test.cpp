// The process entry in a child process: the start-up line and its buffering,
// a busy port, SIGPIPE and the end by SIGINT or SIGTERM.

#include "server/transport/process.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "server/answers/error_responses.hpp"
#include "server_process.hpp"

namespace torvaline {
namespace {

using namespace std::chrono_literals;

using testing::connectsWithin;
using testing::freePort;
using testing::Listener;

// runProcess in a child with a stand-in dispatcher.
class Child : public testing::ServerProcess {
public:
    explicit Child(std::uint16_t port) : ServerProcess(port, [] { return Dispatcher(answer); }) {}

private:
    static Dispatch answer(Request r) {
        if (r.target == "/big") return Response{200, "OK", {}, std::string(8 * 1024 * 1024, 'b')};
        if (r.target == "/fail") return unexpectedExceptionHandler("request failed");
        return Response{200, "OK", {}, "served"};
    }
};

TEST(Process, KeepsTheStartingLineInTheBufferWhileServingAndFlushesItWhenSigintEndsTheProcess) {
    const auto port = freePort();
    Child child(port);
    ASSERT_TRUE(connectsWithin(port, 5s));

    testing::Http1Client client(port);
    EXPECT_EQ(client.exchange("GET / HTTP/1.1\r\nHost: t\r\n\r\n").body, "served");
    // Clients that leave in the middle of an answer fail their own writes
    // alone: SIGPIPE does not end the process.
    for (int i = 0; i < 3; ++i) {
        testing::Http1Client leaving(port);
        leaving.send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
        EXPECT_FALSE(leaving.connection().receiveSome().empty()) << "the answer has begun";
        leaving.connection().reset();
    }
    EXPECT_EQ(client.exchange("GET / HTTP/1.1\r\nHost: t\r\n\r\n").body, "served");
    EXPECT_EQ(child.out(), "") << "standard output is block-buffered on a pipe and not flushed while serving";

    ASSERT_EQ(::kill(child.pid(), SIGINT), 0);
    auto status = child.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGINT);
    EXPECT_EQ(child.out(), "Starting...\n");
    EXPECT_EQ(child.err(), "");
}

// A terminal's interrupt and a service manager's SIGTERM both keep the log:
// the lines that requests wrote are still in the buffer when the signal
// comes, and must reach the pipe before the process ends.
TEST(Process, SigintAndSigtermFlushTheLogOfRequestsAndEndTheProcessByThatSignal) {
    for (int signal : {SIGINT, SIGTERM}) {
        const auto port = freePort();
        Child child(port);
        ASSERT_TRUE(connectsWithin(port, 5s)) << strsignal(signal);
        testing::Http1Client client(port);
        EXPECT_EQ(client.exchange("GET /fail HTTP/1.1\r\nHost: t\r\n\r\n").status, 500) << strsignal(signal);
        EXPECT_EQ(client.exchange("GET /fail HTTP/1.1\r\nHost: t\r\n\r\n").status, 500) << strsignal(signal);
        EXPECT_EQ(child.out(), "") << strsignal(signal);

        ASSERT_EQ(::kill(child.pid(), signal), 0);
        auto status = child.wait();
        ASSERT_TRUE(status.has_value()) << strsignal(signal);
        EXPECT_TRUE(WIFSIGNALED(*status)) << strsignal(signal);
        EXPECT_EQ(WTERMSIG(*status), signal) << strsignal(signal);
        EXPECT_EQ(child.out(), "Starting...\nrequest failed\nrequest failed\n") << strsignal(signal);
        EXPECT_EQ(child.err(), "") << strsignal(signal);
    }
}

TEST(Process, ABusyPortEndsTheStartWithOneLineNamingTheFailedBindAndStatusOne) {
    Listener busy;
    Child child(busy.port());
    auto status = child.wait();
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_EQ(child.out(), "Starting...\n");
    EXPECT_EQ(child.err(),
              std::string(program_invocation_short_name) + ": bind: resource busy (Address already in use)\n");
}

}  // namespace
}  // namespace torvaline
