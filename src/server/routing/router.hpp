#pragma once
// The router: splits and decodes the request target, walks the route tree,
// runs each route's checks in order, calls its handler and turns the result
// into the answer. Built once, shared read-only by every connection.

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>

#include "server/transport/http_message.hpp"
#include "server/routing/page_renderers.hpp"
#include "server/routing/route_handlers.hpp"

namespace torvaline {

// Work that may block (SQLite, file reads): the transport runs it on the
// blocking pool, never on a network thread, and sends what it returns.
class BlockingWork {
public:
    BlockingWork() = default;
    // `answerKey` names what makes the answer: the route and the
    // parameters that the work reads, so that requests that differ only in
    // what the work ignores (another query parameter, another order) share
    // it. Answers under one key are about the same size, which the
    // transport remembers, so that the next one starts with the memory it
    // needs. Empty: the request's target names it.
    template <class F>
        requires(!std::is_same_v<std::decay_t<F>, BlockingWork> && std::is_invocable_r_v<Response, F&>)
    BlockingWork(F work, std::string answerKey = {}) : work_(std::move(work)), answerKey_(std::move(answerKey)) {}

    Response operator()() const { return work_(); }
    const std::string& answerKey() const noexcept { return answerKey_; }

private:
    std::function<Response()> work_;
    std::string answerKey_;
};

// Either the answer itself (the router's own refusals and answers that need
// no blocking work) or the work that makes it.
using Dispatch = std::variant<Response, BlockingWork>;

class Router {
public:
    // The page renderers default to the views' own.
    explicit Router(RouteHandlers handlers, PageRenderers renderers = viewPageRenderers());
    ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // HEAD is answered here like GET; the transport leaves out the body of
    // every answer to HEAD. A BlockingWork refers to this router, which must
    // outlive it.
    Dispatch route(Request request) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace torvaline
