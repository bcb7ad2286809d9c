// The process entry in a child process: the start-up line and its buffering,
// a busy port, SIGPIPE and the end by SIGINT or SIGTERM.

#include "server/process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "http_test_client.hpp"
#include "server/error_responses.hpp"

namespace torvaline {
namespace {

using namespace std::chrono_literals;

// A listening socket on all IPv4 addresses, on a port the system picks.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 1);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_;
};

std::uint16_t freePort() { return Listener().port(); }

std::string drain(int fd) {
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

// runProcess in a child whose standard output and error are pipes.
class Child {
public:
    explicit Child(std::uint16_t port) {
        int out[2], err[2];
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        // Nothing of this process's own buffers may reach the child's pipes.
        std::fflush(stdout);
        std::fflush(stderr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            // As in a process started with its output on a pipe.
            std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
            Dispatcher answer = [](Request r) -> Dispatch {
                if (r.target == "/big") return Response{200, "OK", {}, std::string(8 * 1024 * 1024, 'b')};
                if (r.target == "/fail") return unexpectedExceptionHandler("request failed");
                return Response{200, "OK", {}, "served"};
            };
            ::_exit(runProcess(answer, port));
        }
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
        ::fcntl(out_, F_SETFL, O_NONBLOCK);
        ::fcntl(err_, F_SETFL, O_NONBLOCK);
    }
    ~Child() {
        if (!waited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
        ::close(err_);
    }

    // The wait status once the child has ended, or nothing after 5 s.
    std::optional<int> wait() {
        for (int i = 0; i < 500; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                waited_ = true;
                return status;
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }
    pid_t pid() const { return pid_; }
    std::string out() { return drain(out_); }
    std::string err() { return drain(err_); }

private:
    pid_t pid_;
    int out_, err_;
    bool waited_ = false;
};

bool connectsWithin(std::uint16_t port, std::chrono::milliseconds timeout) {
    for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
        try {
            testing::RawConnection probe(port);
            return true;
        } catch (const std::runtime_error&) {
            std::this_thread::sleep_for(10ms);
        }
    }
    return false;
}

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
        std::this_thread::sleep_for(20ms);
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
