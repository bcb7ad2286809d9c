/*
 * Produces a value-initialized HomeView, built inside guarded().
 */
#include "server/home_route.hpp"

#include "server/error_responses.hpp"

namespace torvaline {

HomeView homeHandler() noexcept { return HomeView{}; }

RouteResult<HomeView> homeRoute() {
    // The lambda's stated return type converts HomeView to RouteResult.
    return guarded([]() -> RouteResult<HomeView> { return homeHandler(); });
}

}  // namespace torvaline
