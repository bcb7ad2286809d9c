#include "server/transport/server.hpp"

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "server/budget/room_making.hpp"
#include "server/transport/connection.hpp"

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

// Asio's reactor keeps the state of every socket it has registered (168
// bytes) in a pool for reuse and never frees it. Made one at a time as
// connections arrive, each state lands in a hole between the memory of the
// connections around it; once those are gone, each pins a page of the heap
// that the trim cannot hand back (a flood of 12,000 connections left 4,473
// pages holding nothing else). Registering many sockets at once fills the
// holes and lays the rest of the states side by side, and the connections
// that follow reuse them. Returns how many were registered (fewer when
// descriptors ran out).
constexpr std::size_t leastSocketStateBlock = 64;
std::size_t reserveSocketStates(NetworkThread& thread, std::size_t n) {
    std::vector<Socket> sockets;
    sockets.reserve(n);
    while (sockets.size() < n) {
        boost::system::error_code ec;
        Socket socket(thread.ioc.get_executor());
        if (socket.open(tcp::v4(), ec); ec) break;
        sockets.push_back(std::move(socket));
    }
    return sockets.size();
}  // closing them puts their states in the reactor's pool

}  // namespace

struct Server::Impl {
    using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;

    explicit Impl(Dispatcher dispatcher, ServerLimits limits)
        : context{countingBlockingAnswers(std::move(dispatcher), context.blockingAnswerBytes), limits, nullptr},
          networkThreads(makeNetworkThreads(orDefault(limits.networkThreads, 1))),
          trimmer(networkThreads.front()->ioc.get_executor(), std::chrono::seconds(1), [this] { trimHeap(); }),
          shortage(networkThreads.front()->ioc.get_executor()) {
        context.trimmer = &trimmer;
        // A request joined the line of the answers' budget: room is made
        // for it on the first network thread.
        context.answers.onShortage([this] {
            if (shortagePoked.exchange(true)) return;
            asio::post(networkThreads.front()->ioc, [this] { shortage.cancel(); });
        });
        for (auto& t : networkThreads) {
            acceptors.emplace_back(t->ioc);
            work.emplace_back(asio::make_work_guard(t->ioc));
        }
    }

    // The answers of blocking work are the large ones (pages, files); the
    // ones made at once on a network thread (the home page, redirects,
    // refusals) are small and many, and go uncounted so as to cost nothing.
    static Dispatcher countingBlockingAnswers(Dispatcher dispatcher, std::atomic<std::uint64_t>& bytes) {
        return [dispatcher = std::move(dispatcher), &bytes](Request request) -> Dispatch {
            Dispatch dispatch = dispatcher(std::move(request));
            if (auto* work = std::get_if<BlockingWork>(&dispatch)) {
                dispatch = BlockingWork([work = std::move(*work), &bytes] {
                    Response response = work();
                    bytes.fetch_add(response.body.size(), std::memory_order_relaxed);
                    return response;
                });
            }
            return dispatch;
        };
    }

    static std::vector<std::unique_ptr<NetworkThread>> makeNetworkThreads(unsigned n) {
        std::vector<std::unique_ptr<NetworkThread>> threads;
        for (unsigned i = 0; i < n; ++i) threads.push_back(std::make_unique<NetworkThread>());
        return threads;
    }

    // Hands the free heap back, on the blocking pool: a large heap takes
    // milliseconds to trim, and the SQLite caches are let go of first, so
    // that their pages are free by then.
    void trimHeap() {
        if (!pool) return;
        asio::post(*pool, [] {
            releaseIdleConnectionMemory();
            malloc_trim(0);
        });
    }

    asio::awaitable<void> accept(std::size_t index);
    asio::awaitable<void> trimWhenQuiet();
    void noticeRefusals();
    asio::awaitable<bool> closeOn(NetworkThread& there, Clock::time_point chosen, NetworkThread& here);
    asio::awaitable<bool> closeOldestIdle(NetworkThread& here);
    asio::awaitable<bool> roomForNewcomer(NetworkThread& here);
    asio::awaitable<void> makeRoom();
    asio::awaitable<void> onEveryThread(NetworkThread& here, const std::function<void(NetworkThread&)>& each);
    void closeAcceptors();

    ServerContext context;
    std::vector<std::unique_ptr<NetworkThread>> networkThreads;
    // Its timer lives on the first network thread.
    HeapTrimmer trimmer;
    // Made by start(), once the descriptors it may use are known. Declared
    // after the io_contexts so that it goes first: work it drops holds
    // connections that belong to them.
    std::optional<asio::thread_pool> pool;
    // One listening socket per network thread, on that thread (listen): every
    // thread accepts, and serves what it accepts.
    std::vector<Acceptor> acceptors;
    std::vector<asio::executor_work_guard<Executor>> work;
    std::vector<std::thread> threads;
    std::size_t capacity = 0;
    std::atomic<bool> roomMade{false};
    // Per network thread, touched by its acceptor alone: the socket states
    // laid out in its reactor's pool (reserveSocketStates).
    std::vector<std::size_t> socketStates;
    // Wakes makeRoom(), on the first network thread, when a request joins
    // the budget's line; once until it finds the line served.
    Timer shortage;
    std::atomic<bool> shortagePoked{false};
    bool stopped = false;
};

// Closes the longest-idle connection on `there`, on its own thread, if it
// is still the longest idle of all: it became idle no later than `chosen`
// (the one the caller chose is still there, and every other thread's
// longest idle can only have become so later since), or no later than the
// longest idle that every other thread publishes now. The second keeps
// acceptors that chose the same connection at once from failing in turn:
// the one that comes second takes the next if it is still the oldest.
// Returns once that is done (so that the next choice sees it gone). The
// closing wakes this coroutine through a timer of its own thread: nothing
// that owns the coroutine ever waits in another thread's io_context, which
// may be destroyed first when the server stops.
asio::awaitable<bool> Server::Impl::closeOn(NetworkThread& there, Clock::time_point chosen, NetworkThread& here) {
    auto closeThere = [this, &there, chosen] {
        auto othersOldest = Clock::time_point::max();
        for (auto& t : networkThreads)
            if (t.get() != &there) othersOldest = std::min(othersOldest, t->oldestIdle());
        return there.closeOldestIdle(std::max(chosen, othersOldest));
    };
    if (&there == &here) co_return closeThere();
    Timer done(here.ioc.get_executor(), Clock::time_point::max());
    bool closed = false;
    asio::post(there.ioc, [closeThere, &closed, &done, home = here.ioc.get_executor()] {
        const bool result = closeThere();
        asio::post(home, [result, &closed, &done] {
            closed = result;
            done.cancel();
        });
    });
    co_await done.async_wait(useTuple);
    co_return closed;
}

// Closes the longest-idle connection across all threads. A thread's longest
// idle may have moved on, or been closed by another thread, since it was
// published: then the choice is made again. After that many tries every
// thread is asked in turn, oldest first, to close whatever it holds first,
// so that a list emptied under the last choice does not hide a connection
// elsewhere. False when no connection anywhere is idle.
asio::awaitable<bool> Server::Impl::closeOldestIdle(NetworkThread& here) {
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
        const bool closed = co_await closeOn(*oldest, since, here);
        if (closed) co_return true;
    }
    std::vector<std::pair<Clock::time_point, NetworkThread*>> order;
    for (auto& t : networkThreads) order.emplace_back(t->oldestIdle(), t.get());
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [since, t] : order) {
        const bool closed = co_await closeOn(*t, Clock::time_point::max(), here);
        if (closed) co_return true;
    }
    co_return false;
}

// Calls each(thread) on every network thread, on that thread, and returns
// once all have, on `here` (woken, as closeOn is, through a timer of its
// own thread).
asio::awaitable<void> Server::Impl::onEveryThread(NetworkThread& here, const std::function<void(NetworkThread&)>& each) {
    Timer done(here.ioc.get_executor(), Clock::time_point::max());
    auto left = std::make_shared<std::atomic<std::size_t>>(networkThreads.size());
    for (auto& t : networkThreads) {
        asio::post(t->ioc, [each, left, thread = t.get(), &done, home = here.ioc.get_executor()] {
            each(*thread);
            if (left->fetch_sub(1) == 1) asio::post(home, [&done] { done.cancel(); });
        });
    }
    co_await done.async_wait(useTuple);
}

// Makes room in the answers' budget for the requests waiting in its line.
// While they wait for more than is free and on its way back, the holders
// whose clients take their answers slower than the floor
// (ServerLimits::slowReaderBytes in slowReaderSpan) are closed, the slowest
// first, as many as it takes to cover all of it at once: one closing serves
// every request that its room reaches. Holders that take their answers
// faster are never closed: the requests wait for room they give back, and
// those that find none in their time are turned away. Runs on the first
// network thread.
asio::awaitable<void> Server::Impl::makeRoom() {
    NetworkThread& here = *networkThreads.front();
    AnswerBudget& budget = context.answers;
    // A holder becomes slow, or is first judged, at most a slice later.
    const Clock::duration judge =
        std::max<Clock::duration>(context.limits.slowReaderSpan / 5, std::chrono::milliseconds(10));
    // Rooms come back as closed connections unwind: counted as on their
    // way back meanwhile, and looked at again a moment later.
    const Clock::duration settle = std::chrono::milliseconds(20);
    // Named here, not made in the co_await expressions: g++ 12 destroys a
    // temporary argument of a coroutine call there twice.
    auto seen = std::make_shared<SlowHolders>();
    auto chosen = std::make_shared<std::vector<SlowHolder>>();
    const std::function<void(NetworkThread&)> gather = [seen](NetworkThread& t) { seen->add(t); };
    const std::function<void(NetworkThread&)> close = [chosen](NetworkThread& t) { t.closeToMakeRoom(*chosen); };
    for (;;) {
        std::uint64_t shortfall = budget.shortfall();
        if (shortfall == 0) {
            shortagePoked.store(false);
            shortfall = budget.shortfall();
        }
        if (shortfall == 0) {
            shortage.expires_at(Clock::time_point::max());
        } else {
            seen->clear(Clock::now());
            co_await onEveryThread(here, gather);
            *chosen = seen->slowestCovering(shortfall);
            if (!chosen->empty()) {
                co_await onEveryThread(here, close);
                // The pages of those closed go back to the system at once,
                // but the rows they were made from stay in the heap.
                context.trimHeap();
            }
            shortage.expires_after(chosen->empty() ? judge : settle);
        }
        co_await shortage.async_wait(useTuple);
    }
}

// Makes room for a newcomer that has already taken its place among the open
// connections: when that put them over the capacity, one longest-idle
// connection is closed for it, and no more, so that newcomers accepted at
// once on several threads close one each. False when the newcomer cannot be
// served (every connection is busy); it must then give its place back.
asio::awaitable<bool> Server::Impl::roomForNewcomer(NetworkThread& here) {
    if (context.open.load(std::memory_order_relaxed) <= capacity) co_return true;
    if (!roomMade.exchange(true, std::memory_order_relaxed)) {
        std::fprintf(stderr,
                     "%s: as many connections are open as the descriptors allow (%zu): closing the "
                     "longest-idle keep-alive connections to make room\n",
                     program_invocation_short_name, context.open.load(std::memory_order_relaxed) - 1);
    }
    co_return co_await closeOldestIdle(here);
}

// Once a second, on the first network thread: a trim when the server has
// gone quiet after making many bytes of pages. Reading one counter costs the
// requests nothing.
// Under a crowd that keeps the answers' budget full, pages are made and let
// go of without pause and the budget never falls from its peak: the heap
// then keeps what their rows left free, beside the budget. It is handed back
// each time pages of as much as the whole budget have been made since.
asio::awaitable<void> Server::Impl::trimWhenQuiet() {
    Timer tick(networkThreads.front()->ioc.get_executor());
    std::uint64_t madeAtTrim = 0;
    for (;;) {
        tick.expires_after(std::chrono::seconds(1));
        if (auto [ec] = co_await tick.async_wait(useTuple); ec) co_return;
        const std::uint64_t made = context.blockingAnswerBytes.load(std::memory_order_relaxed);
        if (context.quietWatch.tick(made) || made - madeAtTrim >= context.answers.limit()) {
            madeAtTrim = made;
            context.trimHeap();
        }
        noticeRefusals();
    }
}

// What the answers' budget turned away or closed in the last second, in one
// line on standard error, at most once a second: each request so turned
// away would otherwise go unseen, and a line for each would flood the log.
void Server::Impl::noticeRefusals() {
    const auto refused = context.answers.takeRefusals();
    if (refused.turnedAway == 0 && refused.tooLarge == 0 && refused.closed == 0) return;
    const ServerLimits& limits = context.limits;
    std::fprintf(stderr,
                 "%s: answers held in memory (at most %llu MiB), in the last second: turned away %llu "
                 "(no room in time: 503, or REFUSED_STREAM over h2c), closed %llu (connections whose clients took "
                 "less than %llu bytes in %lld ms), too large %llu (503)\n",
                 program_invocation_short_name, static_cast<unsigned long long>(limits.heldAnswerBytesTotal >> 20),
                 static_cast<unsigned long long>(refused.turnedAway), static_cast<unsigned long long>(refused.closed),
                 static_cast<unsigned long long>(limits.slowReaderBytes),
                 static_cast<long long>(limits.slowReaderSpan.count()),
                 static_cast<unsigned long long>(refused.tooLarge));
}

// Every network thread accepts on its own listening socket and serves what
// it accepts: none waits for another to hand it a connection.
asio::awaitable<void> Server::Impl::accept(std::size_t index) {
    NetworkThread& home = *networkThreads[index];
    Acceptor& acceptor = acceptors[index];
    Timer pause(home.ioc.get_executor());
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(home.ioc, useTuple);
        if (!acceptor.is_open()) co_return;
        if (ec) {
            // Out of descriptors, or a connection gone before it was taken:
            // make room and wait a little rather than spin.
            if (outOfDescriptors(ec)) co_await closeOldestIdle(home);
            pause.expires_after(std::chrono::milliseconds(20));
            co_await pause.async_wait(useTuple);
            continue;
        }
        // The newcomer takes the place of the longest-idle connection; when
        // every connection is busy it cannot be served and is closed.
        context.countIn();
        const bool room = co_await roomForNewcomer(home);
        if (!room || !acceptor.is_open()) {
            boost::system::error_code ignored;
            socket.close(ignored);
            context.countOut();
            if (!acceptor.is_open()) co_return;
            continue;
        }
        serveConnection(std::move(socket), context, home);
        // Once this thread serves as many connections as it has states laid
        // out, as many again are laid out (at least 64), so that a flood
        // lays them out in a few large blocks. Only when the block fits
        // among the descriptors left, even should every thread take one at
        // once: the sockets must not make an acceptor close idle
        // connections for want of descriptors.
        if (home.serving() >= socketStates[index]) {
            const std::size_t open = context.open.load(std::memory_order_relaxed);
            const std::size_t spare = (capacity - std::min(open, capacity)) / networkThreads.size();
            const std::size_t block = std::max(leastSocketStateBlock, socketStates[index]);
            if (block <= spare) socketStates[index] += reserveSocketStates(home, block);
        }
    }
}

// Each listening socket is closed on its own thread, where its pending
// accept ends.
void Server::Impl::closeAcceptors() {
    std::vector<std::future<void>> closed;
    for (std::size_t i = 0; i < acceptors.size(); ++i) {
        auto& ioc = networkThreads[i]->ioc;
        auto& acceptor = acceptors[i];
        if (threads.empty() || ioc.get_executor().running_in_this_thread()) {
            boost::system::error_code ignored;
            acceptor.close(ignored);
            continue;
        }
        auto done = std::make_shared<std::promise<void>>();
        closed.push_back(done->get_future());
        asio::post(ioc, [&acceptor, done] {
            boost::system::error_code ignored;
            acceptor.close(ignored);
            done->set_value();
        });
    }
    for (auto& f : closed) f.wait();
}

Server::Server(Dispatcher dispatcher, ServerLimits limits)
    : impl_(std::make_unique<Impl>(std::move(dispatcher), limits)) {}

Server::~Server() { stop(); }

// Each network thread listens on a socket of its own, all bound to the port
// with SO_REUSEPORT: the kernel spreads new connections over them, so no
// thread wakes for a connection another one takes. The first socket is bound
// without the option and only then given it: a second server on the port,
// whose first bind is made the same way, meets a socket bound without it
// and fails with "address in use" instead of joining the group.
void Server::listen(std::uint16_t port) {
    tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
    using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
    boost::system::error_code ec;
    for (std::size_t i = 0; i < impl_->acceptors.size(); ++i) {
        auto& a = impl_->acceptors[i];
        if (a.open(endpoint.protocol(), ec); ec) throw ListenFailure("socket", ec);
        if (a.set_option(tcp::acceptor::reuse_address(true), ec); ec) throw ListenFailure("setsockopt", ec);
        if (i > 0)
            if (a.set_option(ReusePort(true), ec); ec) throw ListenFailure("setsockopt", ec);
        if (a.bind(endpoint, ec); ec) throw ListenFailure("bind", ec);
        if (i == 0) {
            if (a.set_option(ReusePort(true), ec); ec) throw ListenFailure("setsockopt", ec);
            // Port 0 picked a free port; the others join the first there.
            endpoint.port(a.local_endpoint().port());
        }
        if (a.listen(asio::socket_base::max_listen_connections, ec); ec) throw ListenFailure("listen", ec);
    }
}

std::uint16_t Server::port() const {
    boost::system::error_code ec;
    return impl_->acceptors.front().local_endpoint(ec).port();
}

const transport::AnswerBudget& Server::answers() const { return impl_->context.answers; }

void Server::start(std::function<void(const std::exception&)> onFatal) {
    const ServerLimits& limits = impl_->context.limits;
    const auto budget = descriptorBudget(raiseDescriptorLimit(), static_cast<unsigned>(impl_->networkThreads.size()),
                                         blockingThreadCount(limits));
    impl_->capacity = limits.maxConnections > 0 ? limits.maxConnections : budget.connections;
    impl_->pool.emplace(budget.blockingThreads);
    impl_->context.pool = &*impl_->pool;
    impl_->socketStates.assign(impl_->acceptors.size(), 0);
    for (std::size_t i = 0; i < impl_->acceptors.size(); ++i)
        asio::co_spawn(impl_->networkThreads[i]->ioc, impl_->accept(i), asio::detached);
    asio::co_spawn(impl_->networkThreads.front()->ioc, impl_->trimWhenQuiet(), asio::detached);
    asio::co_spawn(impl_->networkThreads.front()->ioc, impl_->makeRoom(), asio::detached);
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

void Server::closeListener() { impl_->closeAcceptors(); }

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
    // Rooms given back from here on (work dropped, connections destroyed
    // with their io_contexts) grant nothing: no network thread runs to hear
    // of it, and their io_contexts go one after another.
    impl_->context.answers.close();
    impl_->closeAcceptors();
    if (impl_->pool) impl_->pool->join();
    // Connections that the pool's dropped work or the io_contexts still
    // hold are destroyed after the trimmer.
    impl_->context.trimmer = nullptr;
}

}  // namespace torvaline
