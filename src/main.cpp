// The torvaline server: port 8080, "torvaline.db" and "static/" in the
// working directory. It reads no argument and no environment of its own.

#include "handlers/handlers.hpp"
#include "server/transport/process.hpp"
#include "server/routing/router.hpp"

int main() {
    // Built once, before any thread exists, and shared read-only.
    static const torvaline::Router apiRouter(torvaline::makeRouteHandlers());
    return torvaline::runProcess(apiRouter);
}
