#pragma once
// GET /torvaline/new-subgraph: a free random name, and a redirect to its
// page. Nothing is stored; the page creates the subgraph on its first visit.

#include <string>

#include "server/transport/http_message.hpp"

namespace torvaline {

ErrorResponse createSubgraph(const std::string& database);
ErrorResponse newSubgraphRoute(const std::string& database);

}  // namespace torvaline
