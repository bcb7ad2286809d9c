#pragma once
// GET /torvaline/g/{name}/write: the page on which a new line is written.

#include <optional>
#include <string>

#include "model/types.hpp"
#include "server/transport/http_message.hpp"
#include "server/routing/route_handlers.hpp"

namespace torvaline {

// With "src", "dst" or "init": the page. Without any: a redirect to the same
// route with random suggestions, or "init" for a subgraph without lines.
RouteResult<DomainWriteView> writeHandler(const std::string& database, const DomainName& name,
                                          std::optional<LineIden> src, std::optional<LineIden> dst, bool init);

}  // namespace torvaline
