#pragma once
// The handler record from which the router is built: one handler per route,
// in the order of the route table. Injectable, so the router can be tested
// with stand-ins.

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/types.hpp"
#include "server/transport/http_message.hpp"

namespace torvaline {

// A page route's result: its page record, or a complete answer of its own
// (a redirect or a fixed error answer).
template <class View>
using RouteResult = std::variant<View, ErrorResponse>;

struct RouteHandlers {
    std::function<RouteResult<HomeView>()> homeRoute;
    std::function<ErrorResponse()> newSubgraphRoute;
    std::function<RouteResult<DomainView>(const DomainName&)> domainHandler;
    std::function<RouteResult<DomainReadView>(const DomainName&, const std::optional<VerseSpec>&)> readHandler;
    // name, "src", "dst", "init" present
    std::function<RouteResult<DomainWriteView>(const DomainName&, std::optional<LineIden>, std::optional<LineIden>, bool)>
        writeHandler;
    std::function<ErrorResponse(const DomainName&, const WriteSubmitForm&)> writeSubmitHandler;
    std::function<RouteResult<DomainWalkView>(const DomainName&, std::optional<LineIden>)> walkHandler;
    std::function<ErrorResponse(const DomainName&)> clearHandler;
    std::function<ErrorResponse(const DomainName&)> resetHandler;
    std::function<ErrorResponse(const DomainName&)> deleteHandler;
    // The static-file route: the request and the decoded path segments that
    // follow "static".
    std::function<Response(const Request&, const std::vector<std::string>&)> staticFilesApp;
};

}  // namespace torvaline
