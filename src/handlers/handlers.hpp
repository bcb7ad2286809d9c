#pragma once
// The handler record of the route table, filled with every handler of the
// system. The database file and the static directory are parameters only so
// that tests can point them elsewhere; the product uses the built-in names.
// The static directory ends with "/".

#include <string>

#include "model/database.hpp"
#include "server/routing/route_handlers.hpp"
#include "server/answers/static_files.hpp"

namespace torvaline {

RouteHandlers makeRouteHandlers(std::string database = std::string(databaseFile),
                                std::string staticDir = std::string(staticRoot));

}  // namespace torvaline
