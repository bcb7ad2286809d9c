/*
 * Answers the home route with a default HomeView, made inside guarded as a page result.
 */
#include "server/routing/home_route.hpp"

#include "server/answers/error_responses.hpp"

namespace torvaline {

HomeView homeHandler() noexcept { return HomeView{}; }

RouteResult<HomeView> homeRoute() {
    return guarded([]() -> RouteResult<HomeView> { return homeHandler(); });
}

}  // namespace torvaline
