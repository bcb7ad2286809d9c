#pragma once
// The home route: its handler needs no database and raises nothing, but runs
// under the error wrapper like every other route handler.

#include "model/types.hpp"
#include "server/routing/route_handlers.hpp"

namespace torvaline {

HomeView homeHandler() noexcept;
RouteResult<HomeView> homeRoute();

}  // namespace torvaline
