#pragma once
// The Asio types that the transport and the budget's waits share.

#include <boost/asio.hpp>
#include <chrono>

namespace torvaline::transport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// Every connection lives on one network thread's io_context, which that
// thread alone runs: its coroutines, timers and the answers of its blocking
// work never run at the same time, with no strand to order them.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Clock = std::chrono::steady_clock;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor>;

inline constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace torvaline::transport
