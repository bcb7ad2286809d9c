#pragma once
// GET /torvaline/g/{name}/walk: one line with its predecessors and
// successors, or a redirect to a random line.

#include <optional>
#include <string>

#include "model/types.hpp"
#include "server/routing/route_handlers.hpp"

namespace torvaline {

RouteResult<DomainWalkView> walkHandler(const std::string& database, const DomainName& name,
                                        std::optional<LineIden> line);

}  // namespace torvaline
