#pragma once
// The router: splits and decodes the request target, walks the route tree,
// runs each route's checks in order, calls its handler and turns the result
// into the answer. Built once, shared read-only by every connection.

#include <functional>
#include <memory>
#include <variant>

#include "server/http_message.hpp"
#include "server/page_renderers.hpp"
#include "server/route_handlers.hpp"

namespace torvaline {

// Work that may block (SQLite, file reads): the transport runs it on the
// blocking pool, never on a network thread, and sends what it returns.
using BlockingWork = std::function<Response()>;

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
