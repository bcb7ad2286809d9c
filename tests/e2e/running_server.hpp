#pragma once
// The whole system serving on a free port of its own: the real route table,
// router and transport over a database file made from db/schema.sql and the
// shipped static/ directory.

#include <filesystem>
#include <memory>
#include <utility>

#include "handlers/database_fixture.hpp"
#include "handlers/handlers.hpp"
#include "server/routing/router.hpp"
#include "server/transport/server.hpp"

namespace torvaline::testing {

class RunningServer : public DatabaseFixture {
protected:
    void SetUp() override {
        DatabaseFixture::SetUp();
        router = std::make_unique<Router>(
            makeRouteHandlers(database, (std::filesystem::path(TORVALINE_SOURCE_DIR) / "static").string() + "/"));
        server = std::make_unique<Server>([this](Request r) { return router->route(std::move(r)); });
        server->listen(0);
        server->start();
    }

    void TearDown() override {
        server.reset();
        DatabaseFixture::TearDown();
    }

    std::unique_ptr<Router> router;
    std::unique_ptr<Server> server;
};

}  // namespace torvaline::testing
