#include "server/server.hpp"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <future>
#include <thread>
#include <vector>

#include "server/connection.hpp"

namespace torvaline {

using namespace transport;

unsigned availableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

unsigned orDefault(unsigned n, unsigned perProcessor) { return n > 0 ? n : perProcessor * availableProcessors(); }

// Blocking work waits on disks and on SQLite, and a writer that queues for
// the database's write lock sleeps on its thread for up to the busy timeout.
// Many more threads than processors (and never fewer than 64) keep a queue
// of writers from starving the readers, which never wait; a sleeping thread
// costs little.
unsigned blockingThreadCount(const ServerLimits& limits) {
    return limits.blockingThreads > 0 ? limits.blockingThreads : std::max(64u, orDefault(0, 16));
}

// Raises the soft descriptor limit to the hard one: every connection takes
// a descriptor, and the usual soft limit of 1024 would cap the server far
// below what the machine can serve.
rlim_t raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur;
}

// Connections the descriptor limit allows, leaving a reserve for what else
// takes descriptors: each blocking thread may hold a database connection's
// files and a static file at once, each network thread its epoll and event
// descriptors, and the process its standard streams and the listener.
std::size_t connectionCapacity(rlim_t descriptors, unsigned networkThreads, unsigned blockingThreads) {
    const rlim_t reserve = 64 + 4 * static_cast<rlim_t>(networkThreads) + 8 * static_cast<rlim_t>(blockingThreads);
    if (descriptors == RLIM_INFINITY) descriptors = 1 << 20;
    const rlim_t capacity = descriptors > 2 * reserve ? descriptors - reserve : descriptors / 2;
    return static_cast<std::size_t>(std::max<rlim_t>(capacity, 1));
}

bool outOfDescriptors(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

struct Server::Impl {
    explicit Impl(Dispatcher dispatcher, ServerLimits limits)
        : context{std::move(dispatcher), limits, nullptr},
          networkThreads(makeNetworkThreads(orDefault(limits.networkThreads, 1))),
          pool(blockingThreadCount(limits)),
          acceptor(networkThreads.front()->ioc) {
        context.pool = &pool;
        for (auto& t : networkThreads) work.emplace_back(asio::make_work_guard(t->ioc));
    }

    static std::vector<std::unique_ptr<NetworkThread>> makeNetworkThreads(unsigned n) {
        std::vector<std::unique_ptr<NetworkThread>> threads;
        for (unsigned i = 0; i < n; ++i) threads.push_back(std::make_unique<NetworkThread>());
        return threads;
    }

    asio::awaitable<void> accept();
    bool makeRoom();
    bool makeRoomFor(std::size_t newcomers);

    ServerContext context;
    std::vector<std::unique_ptr<NetworkThread>> networkThreads;
    // Declared after the io_contexts so that it goes first: work it drops
    // holds connections that belong to them.
    asio::thread_pool pool;
    // Runs on the first network thread.
    asio::basic_socket_acceptor<tcp, Executor> acceptor;
    std::vector<asio::executor_work_guard<Executor>> work;
    std::vector<std::thread> threads;
    std::size_t capacity = 0;
    bool roomMade = false;
    // Closings asked of the network threads and not yet done there.
    std::atomic<std::size_t> closing{0};
    bool stopped = false;
};

// Asks the thread whose idle connection has waited longest to close it.
// False when no connection anywhere is idle.
bool Server::Impl::makeRoom() {
    NetworkThread* oldest = nullptr;
    auto since = Clock::time_point::max();
    for (auto& t : networkThreads) {
        if (auto s = t->oldestIdle(); s < since) {
            since = s;
            oldest = t.get();
        }
    }
    if (!roomMade) {
        roomMade = true;
        std::fprintf(stderr,
                     "%s: %zu connections open, as many as the descriptors allow: closing the longest-idle "
                     "keep-alive connections to make room\n",
                     program_invocation_short_name, context.open.load(std::memory_order_relaxed));
    }
    if (!oldest) return false;
    closing.fetch_add(1, std::memory_order_relaxed);
    asio::post(oldest->ioc, [this, oldest] {
        oldest->closeLongestIdle();
        closing.fetch_sub(1, std::memory_order_relaxed);
    });
    return true;
}

// Asks for as many closings as it takes to bring the open connections,
// with `newcomers` more, back to the capacity. A closing asked for may find
// its connection busy again by then; the connections still open count it
// at the next newcomer, so the excess does not last. False when nothing
// anywhere is idle.
bool Server::Impl::makeRoomFor(std::size_t newcomers) {
    const std::size_t open = context.open.load(std::memory_order_relaxed) + newcomers;
    if (open <= capacity) return true;
    const std::size_t excess = open - capacity;
    // Counted once: closings done meanwhile must not be asked for again.
    for (std::size_t asked = closing.load(std::memory_order_relaxed); asked < excess; ++asked)
        if (!makeRoom()) return false;
    return true;
}

// Connections are handed to the network threads in turn; each stays on its
// thread all its life.
asio::awaitable<void> Server::Impl::accept() {
    Timer pause(acceptor.get_executor());
    std::size_t next = 0;
    for (;;) {
        NetworkThread& home = *networkThreads[next];
        auto [ec, socket] = co_await acceptor.async_accept(home.ioc, useTuple);
        if (!acceptor.is_open()) co_return;
        if (ec) {
            // Out of descriptors, or a connection gone before it was taken:
            // make room and wait a little rather than spin.
            if (outOfDescriptors(ec)) makeRoom();
            pause.expires_after(std::chrono::milliseconds(20));
            co_await pause.async_wait(useTuple);
            continue;
        }
        // The newcomer takes the place of the longest-idle connection; when
        // every connection is busy it cannot be served and is closed.
        if (!makeRoomFor(1)) continue;
        serveConnection(std::move(socket), context, home);
        next = (next + 1) % networkThreads.size();
    }
}

Server::Server(Dispatcher dispatcher, ServerLimits limits)
    : impl_(std::make_unique<Impl>(std::move(dispatcher), limits)) {}

Server::~Server() { stop(); }

void Server::listen(std::uint16_t port) {
    tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
    auto& a = impl_->acceptor;
    boost::system::error_code ec;
    if (a.open(endpoint.protocol(), ec); ec) throw ListenFailure("socket", ec);
    if (a.set_option(tcp::acceptor::reuse_address(true), ec); ec) throw ListenFailure("setsockopt", ec);
    if (a.bind(endpoint, ec); ec) throw ListenFailure("bind", ec);
    if (a.listen(asio::socket_base::max_listen_connections, ec); ec) throw ListenFailure("listen", ec);
}

std::uint16_t Server::port() const {
    boost::system::error_code ec;
    return impl_->acceptor.local_endpoint(ec).port();
}

void Server::start(std::function<void(const std::exception&)> onFatal) {
    const ServerLimits& limits = impl_->context.limits;
    const rlim_t descriptors = raiseDescriptorLimit();
    impl_->capacity = limits.maxConnections > 0
                          ? limits.maxConnections
                          : connectionCapacity(descriptors, static_cast<unsigned>(impl_->networkThreads.size()),
                                               blockingThreadCount(limits));
    asio::co_spawn(impl_->acceptor.get_executor(), impl_->accept(), asio::detached);
    for (auto& t : impl_->networkThreads) {
        impl_->threads.emplace_back([&ioc = t->ioc, onFatal] {
            try {
                ioc.run();
            } catch (const std::exception& e) {
                if (!onFatal) throw;
                onFatal(e);
            }
        });
    }
}

void Server::closeListener() {
    if (impl_->threads.empty()) {
        boost::system::error_code ignored;
        impl_->acceptor.close(ignored);
        return;
    }
    std::promise<void> closed;
    asio::post(impl_->acceptor.get_executor(), [this, &closed] {
        boost::system::error_code ignored;
        impl_->acceptor.close(ignored);
        closed.set_value();
    });
    closed.get_future().wait();
}

void Server::stop() {
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->work.clear();
    for (auto& t : impl_->networkThreads) t->ioc.stop();
    for (auto& t : impl_->threads) t.join();
    impl_->threads.clear();
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->pool.join();
}

}  // namespace torvaline
