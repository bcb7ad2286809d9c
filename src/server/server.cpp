#include "server/server.hpp"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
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

}  // namespace

// The reserve grows with the threads: each blocking thread may hold a
// database connection's files (the database and its write-ahead log; the
// idle connections kept are never more than the threads that used them)
// and a static file at once, with one to spare for a temporary file;
// each network thread holds its epoll, event and timer descriptors; the
// process its standard streams, the listener and the shared WAL index. The
// blocking work must always find its descriptors, so a low limit shrinks
// the connections first and the blocking pool only when connections would
// otherwise get less than half of what the fixed reserve leaves. As the
// limit grows the pool never shrinks, and connections lose only the
// descriptors that a new thread takes.
// The least the server runs with is one blocking thread and one connection.
// A limit below the fixed reserve plus that least gets just that least: the
// budget then promises more than the limit holds, and the acceptor's
// handling of running out of descriptors bounds the rest.
DescriptorBudget descriptorBudget(std::uint64_t descriptors, unsigned networkThreads, unsigned blockingThreads) {
    const std::uint64_t fixed = 64 + 4 * std::uint64_t{networkThreads};
    descriptors = std::min<std::uint64_t>(descriptors, 1 << 20);
    if (descriptors < fixed + descriptorsPerBlockingThread + 1) return {1, 1};
    const std::uint64_t available = descriptors - fixed;
    const std::uint64_t poolShare = available - available / 2;
    const std::uint64_t threads =
        std::clamp<std::uint64_t>(poolShare / descriptorsPerBlockingThread, 1, std::max(1u, blockingThreads));
    return {static_cast<unsigned>(threads), static_cast<std::size_t>(available - threads * descriptorsPerBlockingThread)};
}

namespace {

bool outOfDescriptors(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

struct Server::Impl {
    explicit Impl(Dispatcher dispatcher, ServerLimits limits)
        : context{std::move(dispatcher), limits, nullptr},
          networkThreads(makeNetworkThreads(orDefault(limits.networkThreads, 1))),
          trimmer(networkThreads.front()->ioc.get_executor()),
          acceptor(networkThreads.front()->ioc) {
        context.trimmer = &trimmer;
        for (auto& t : networkThreads) work.emplace_back(asio::make_work_guard(t->ioc));
    }

    static std::vector<std::unique_ptr<NetworkThread>> makeNetworkThreads(unsigned n) {
        std::vector<std::unique_ptr<NetworkThread>> threads;
        for (unsigned i = 0; i < n; ++i) threads.push_back(std::make_unique<NetworkThread>());
        return threads;
    }

    asio::awaitable<void> accept();
    asio::awaitable<bool> closeLongestIdle();
    asio::awaitable<bool> roomForNewcomer();

    ServerContext context;
    std::vector<std::unique_ptr<NetworkThread>> networkThreads;
    // Its timer lives on the first network thread.
    HeapTrimmer trimmer;
    // Made by start(), once the descriptors it may use are known. Declared
    // after the io_contexts so that it goes first: work it drops holds
    // connections that belong to them.
    std::optional<asio::thread_pool> pool;
    // Runs on the first network thread.
    asio::basic_socket_acceptor<tcp, Executor> acceptor;
    std::vector<asio::executor_work_guard<Executor>> work;
    std::vector<std::thread> threads;
    std::size_t capacity = 0;
    bool roomMade = false;
    bool stopped = false;
};

// Closes the connection that has been idle longest across all threads, on
// its own thread, and returns once it is closed (so the next choice sees
// it gone). A thread's oldest may have become busy since it was published:
// then that thread publishes anew and the choice is made again; the last
// try takes whatever is oldest there. False when no connection anywhere is
// idle.
asio::awaitable<bool> Server::Impl::closeLongestIdle() {
    constexpr int tries = 8;
    for (int attempt = 1; attempt <= tries; ++attempt) {
        NetworkThread* oldest = nullptr;
        auto since = Clock::time_point::max();
        for (auto& t : networkThreads) {
            if (auto s = t->oldestIdle(); s < since) {
                since = s;
                oldest = t.get();
            }
        }
        if (!oldest) co_return false;
        const auto notAfter = attempt == tries ? Clock::time_point::max() : since;
        // The closing runs on the connection's thread and wakes this
        // coroutine through a timer of this thread: nothing that owns the
        // coroutine ever waits in another thread's io_context, which may
        // be destroyed first when the server stops.
        Timer done(acceptor.get_executor(), Clock::time_point::max());
        bool closed = false;
        asio::post(oldest->ioc, [oldest, notAfter, &closed, &done, here = acceptor.get_executor()] {
            const bool result = oldest->closeLongestIdle(notAfter);
            asio::post(here, [result, &closed, &done] {
                closed = result;
                done.cancel();
            });
        });
        co_await done.async_wait(useTuple);
        if (closed) co_return true;
    }
    co_return false;
}

// Makes room for one more connection by closing as many of the longest-idle
// ones as the open connections exceed the capacity with it. A closed
// connection leaves the count at once, so a burst of newcomers asks for one
// closing each and no more. False when the newcomer cannot be served: every
// connection is busy.
asio::awaitable<bool> Server::Impl::roomForNewcomer() {
    while (context.open.load(std::memory_order_relaxed) + 1 > capacity) {
        if (!roomMade) {
            roomMade = true;
            std::fprintf(stderr,
                         "%s: %zu connections open, as many as the descriptors allow: closing the longest-idle "
                         "keep-alive connections to make room\n",
                         program_invocation_short_name, context.open.load(std::memory_order_relaxed));
        }
        // (Awaited outside the condition: g++ 12 miscompiles a co_await
        // there.)
        const bool closed = co_await closeLongestIdle();
        if (!closed) co_return false;
    }
    co_return true;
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
            if (outOfDescriptors(ec)) co_await closeLongestIdle();
            pause.expires_after(std::chrono::milliseconds(20));
            co_await pause.async_wait(useTuple);
            continue;
        }
        // The newcomer takes the place of the longest-idle connection; when
        // every connection is busy it cannot be served and is closed.
        const bool room = co_await roomForNewcomer();
        if (!room) continue;
        if (!acceptor.is_open()) co_return;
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
    const auto budget = descriptorBudget(raiseDescriptorLimit(), static_cast<unsigned>(impl_->networkThreads.size()),
                                         blockingThreadCount(limits));
    impl_->capacity = limits.maxConnections > 0 ? limits.maxConnections : budget.connections;
    impl_->pool.emplace(budget.blockingThreads);
    impl_->context.pool = &*impl_->pool;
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

void Server::finishBlockingWork() {
    if (!impl_->pool) return;
    impl_->pool->stop();
    impl_->pool->join();
}

bool Server::finishAnswers(std::chrono::milliseconds bound) {
    if (impl_->threads.empty()) return true;
    // Shared with the threads, which may still report after a bound passed.
    struct Pending {
        std::mutex mutex;
        std::condition_variable done;
        std::size_t threads;
    };
    auto pending = std::make_shared<Pending>();
    pending->threads = impl_->networkThreads.size();
    // Posted after every answer the pool has handed over (it has joined),
    // so each thread sees them all before this runs.
    for (auto& t : impl_->networkThreads) {
        asio::post(t->ioc, [thread = t.get(), pending] {
            thread->finishAnswers([pending] {
                std::lock_guard lock(pending->mutex);
                if (--pending->threads == 0) pending->done.notify_all();
            });
        });
    }
    std::unique_lock lock(pending->mutex);
    return pending->done.wait_for(lock, bound, [&] { return pending->threads == 0; });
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
    if (impl_->pool) impl_->pool->join();
    // Connections that the pool's dropped work or the io_contexts still
    // hold are destroyed after the trimmer.
    impl_->context.trimmer = nullptr;
}

}  // namespace torvaline
