#include "server/server.hpp"

#include <sched.h>

#include <future>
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

}  // namespace

struct Server::Impl {
    explicit Impl(Dispatcher dispatcher, ServerLimits limits)
        : context{std::move(dispatcher), limits, nullptr},
          ioc(static_cast<int>(orDefault(limits.networkThreads, 1))),
          // Blocking work waits on disks and on SQLite, and a writer that
          // queues for the database's write lock sleeps on its thread for
          // up to the busy timeout. Many more threads than processors (and
          // never fewer than 64) keep a queue of writers from starving the
          // readers, which never wait; a sleeping thread costs little.
          pool(limits.blockingThreads > 0 ? limits.blockingThreads : std::max(64u, orDefault(0, 16))),
          acceptor(asio::make_strand(ioc)),
          work(asio::make_work_guard(ioc)) {
        context.pool = &pool;
    }

    asio::awaitable<void> accept();

    ServerContext context;
    asio::io_context ioc;
    // Declared after the io_context so that it goes first: work it drops
    // holds connections that belong to the io_context.
    asio::thread_pool pool;
    asio::basic_socket_acceptor<tcp, Strand> acceptor;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::thread> threads;
    bool stopped = false;
};

asio::awaitable<void> Server::Impl::accept() {
    asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Strand> pause(acceptor.get_executor());
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), useTuple);
        if (!acceptor.is_open()) co_return;
        if (ec) {
            // Out of descriptors, or a connection gone before it was taken:
            // wait a little rather than spin.
            pause.expires_after(std::chrono::milliseconds(20));
            co_await pause.async_wait(useTuple);
            continue;
        }
        serveConnection(std::move(socket), context);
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
    asio::co_spawn(impl_->acceptor.get_executor(), impl_->accept(), asio::detached);
    const unsigned n = orDefault(impl_->context.limits.networkThreads, 1);
    for (unsigned i = 0; i < n; ++i) {
        impl_->threads.emplace_back([this, onFatal] {
            try {
                impl_->ioc.run();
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
    impl_->work.reset();
    impl_->ioc.stop();
    for (auto& t : impl_->threads) t.join();
    impl_->threads.clear();
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->pool.join();
}

}  // namespace torvaline
