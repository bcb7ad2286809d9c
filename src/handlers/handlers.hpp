#pragma once
// The handler record of the route table, filled with every handler of the
// system. The database file and the static directory are parameters only so
// that tests can point them elsewhere; the product uses the built-in names.

#include <string>
#include <string_view>

#include "model/database.hpp"
#include "server/route_handlers.hpp"

namespace torvaline {

inline constexpr std::string_view staticDirectory = "static";

RouteHandlers makeRouteHandlers(std::string database = std::string(databaseFile),
                                std::string staticDir = std::string(staticDirectory));

}  // namespace torvaline
