#pragma once
// runProcess in a forked child on a free port, its standard output and
// error on pipes: for what only a whole process shows (its start-up line,
// its end by a signal, its descriptor limit, the files it leaves behind).
// The child builds its dispatcher itself, so that nothing the parent opened
// (above all no database connection) is shared across the fork.

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "http_test_client.hpp"
#include "server/transport/process.hpp"

namespace torvaline::testing {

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
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_;
};

inline std::uint16_t freePort() { return Listener().port(); }

inline std::string drain(int fd) {
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

struct ChildOptions {
    // Soft and hard descriptor limit of the child; unchanged when unset.
    std::optional<rlim_t> descriptors;
    // Runs the child on this many of this process's processors (all of them
    // when there are fewer); on all of them when unset. The server starts a
    // network thread per processor and a pool that grows with them: two keep
    // what a test measures, its start and its stop the same on any machine.
    std::optional<int> processors = 2;
    // Runs the child as this user and group (from a test run as root, whom
    // file modes do not stop); as this process's when unset.
    struct User {
        uid_t uid;
        gid_t gid;
    };
    std::optional<User> user = std::nullopt;
};

// The first `count` processors of `from`.
inline cpu_set_t firstProcessors(const cpu_set_t& from, int count) {
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&some) < count; ++cpu)
        if (CPU_ISSET(cpu, &from)) CPU_SET(cpu, &some);
    return some;
}

class ServerProcess {
public:
    ServerProcess(std::uint16_t port, std::function<Dispatcher()> makeDispatcher, ChildOptions options = {}) {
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
            if (options.processors) {
                cpu_set_t all;
                if (::sched_getaffinity(0, sizeof all, &all) != 0) ::_exit(3);
                const cpu_set_t some = firstProcessors(all, *options.processors);
                if (::sched_setaffinity(0, sizeof some, &some) != 0) ::_exit(3);
            }
            if (options.descriptors) {
                const rlimit limit{*options.descriptors, *options.descriptors};
                if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
            }
            if (options.user && (::setgroups(0, nullptr) != 0 || ::setgid(options.user->gid) != 0 ||
                                 ::setuid(options.user->uid) != 0))
                ::_exit(3);
            ::_exit(runProcess(makeDispatcher(), port));
        }
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
        ::fcntl(out_, F_SETFL, O_NONBLOCK);
        ::fcntl(err_, F_SETFL, O_NONBLOCK);
    }
    ~ServerProcess() {
        if (!waited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
        ::close(err_);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // The wait status once the child has ended, or nothing after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                waited_ = true;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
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

inline bool connectsWithin(std::uint16_t port, std::chrono::milliseconds timeout) {
    for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
        try {
            RawConnection probe(port);
            return true;
        } catch (const std::runtime_error&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return false;
}

// Whether the port refuses connections within `timeout`: the server has
// closed its listener.
inline bool refusesWithin(std::uint16_t port, std::chrono::milliseconds timeout) {
    for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
        try {
            RawConnection probe(port);
        } catch (const std::runtime_error&) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace torvaline::testing
