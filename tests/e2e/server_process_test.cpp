// The whole server as its own process, as an operator runs it: the real
// routes on a database file made from db/schema.sql. What it leaves in the
// file when it is stopped, and what a low descriptor limit leaves it.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/server_child.hpp"
#include "handlers/handlers.hpp"
#include "model/temp_database.hpp"
#include "server/routing/router.hpp"
#include "server/transport/server_process.hpp"

namespace torvaline::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;


using WholeServer = ServerChild;

TEST_F(WholeServer, AfterSigintOrSigtermTheFileAloneHoldsEveryAcknowledgedLine) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        start();
        std::mutex mutex;
        std::set<std::string> acked;
        std::vector<std::string> failures;
        std::atomic<int> count{0};
        std::vector<std::thread> writers;
        for (int w = 0; w < 8; ++w) {
            writers.emplace_back([&, w] {
                try {
                    Http1Client client(port);
                    for (int i = 0; i < 100'000; ++i) {
                        const Answer a = client.exchange(newLine("w" + std::to_string(w) + "-" + std::to_string(i)));
                        std::lock_guard lock(mutex);
                        if (auto id = acknowledged(a)) {
                            acked.insert(*id);
                            ++count;
                        } else {
                            failures.push_back(std::to_string(a.status) + " " + a.body);
                        }
                    }
                } catch (const std::runtime_error&) {
                    // The server has stopped: no more answers.
                }
            });
        }
        for (auto until = std::chrono::steady_clock::now() + 10s; count < 200 && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(5ms);
        ASSERT_EQ(::kill(server->pid(), signal), 0);
        const auto status = server->wait(10s);
        for (auto& t : writers) t.join();

        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == signal);
        EXPECT_EQ(server->out(), "Starting...\n") << "no request failed";
        EXPECT_EQ(failures, std::vector<std::string>{});
        EXPECT_GE(acked.size(), 200u);
        EXPECT_EQ(walBytes(), 0u) << "the write-ahead log was copied into the file";
        const auto copy = copyOfTheFileAlone();
        const auto stored = column(copy, "SELECT iden FROM lines");
        std::vector<std::string> missing;
        for (const auto& id : acked)
            if (!stored.count(id)) missing.push_back(id);
        EXPECT_EQ(missing, std::vector<std::string>{}) << "acknowledged, but not in the copy";
        EXPECT_EQ(column(copy, "PRAGMA integrity_check"), std::set<std::string>{"ok"});
    }
}

// A request that is waiting for the database when the signal comes is
// finished before the process ends; a second signal does not wait for it,
// and what the log still holds is read back at the next start.
TEST_F(WholeServer, TheStopWaitsForDatabaseWorkUnderWayUnlessASecondSignalComes) {
    for (bool second : {false, true}) {
        SCOPED_TRACE(second ? "second signal" : "one signal");
        // The child inherits it: a request that waited out its time would end
        // the process long after the bound below, however loaded the machine.
        BusyTimeout timeout(20s);
        start();
        Http1Client before(port);
        const auto earlier = acknowledged(before.exchange(newLine("earlier")));
        ASSERT_TRUE(earlier.has_value());
        ASSERT_TRUE(awaitBlockingWork(20s)) << "the earlier request's work";

        auto lock = std::make_unique<LockHolder>(db.path(), "BEGIN IMMEDIATE");
        std::optional<Answer> answer;
        std::thread writer([&] {
            try {
                Http1Client client(port);
                answer = client.exchange(newLine("waiting"));
            } catch (const std::runtime_error&) {
            }
        });
        // The request has begun its work; it waits for the lock.
        ASSERT_TRUE(awaitBlockingWork(20s));
        ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
        // The listener closes once the first signal has been taken, and
        // from then on a second one is not merged into it.
        ASSERT_TRUE(refusesWithin(port, 20s));
        EXPECT_FALSE(server->wait(300ms).has_value()) << "ended before the request under way";
        if (second) {
            ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
        }
        const auto startedWaiting = std::chrono::steady_clock::now();
        if (!second) lock.reset();
        const auto status = server->wait(10s);
        ASSERT_TRUE(status.has_value());
        EXPECT_LT(std::chrono::steady_clock::now() - startedWaiting, 5s);
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
        writer.join();
        lock.reset();

        if (second) {
            EXPECT_FALSE(answer.has_value());
            EXPECT_EQ(column(db.path(), "SELECT iden FROM lines WHERE iden = " + *earlier),
                      std::set<std::string>{*earlier});
        } else {
            ASSERT_TRUE(answer.has_value());
            const auto id = acknowledged(*answer);
            ASSERT_TRUE(id.has_value()) << answer->status << " " << answer->body;
            EXPECT_EQ(walBytes(), 0u);
            EXPECT_EQ(column(copyOfTheFileAlone(), "SELECT iden FROM lines WHERE iden IN (" + *earlier + "," + *id + ")"),
                      (std::set<std::string>{*earlier, *id}));
        }
    }
}

// Whatever the descriptor limit, the database and the static files keep the
// descriptors they need: the connections are fewer instead. Here idle
// keep-alive connections take what the limit leaves for connections, and
// writers pile up behind a lock, each waiting with its database files open.
// The child's two processors matter most here: the network threads' reserve
// grows with their number, and on many processors it would take nearly all
// of the 200 descriptors.
TEST_F(WholeServer, UnderALowDescriptorLimitTheDatabaseAndFilesStillHaveTheirDescriptors) {
    start({.descriptors = 200, .processors = 2});
    std::vector<std::unique_ptr<Http1Client>> idle;
    for (int i = 0; i < 120; ++i) {
        idle.push_back(std::make_unique<Http1Client>(port));
        ASSERT_EQ(idle.back()->exchange("GET /torvaline HTTP/1.1\r\nHost: t\r\n\r\n").status, 200);
    }
    TimedLock writer(db.path(), "BEGIN IMMEDIATE", 500ms);
    std::mutex mutex;
    std::vector<std::string> failures;
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
        clients.emplace_back([&, c] {
            try {
                Http2Client client(port);
                std::vector<std::int32_t> writes;
                for (int i = 0; i < 8; ++i) {
                    const std::string form = "src=1&txt=c" + std::to_string(c) + "-" + std::to_string(i) + "&color=%233a7bd5";
                    writes.push_back(client.submit("POST", "/torvaline/g/stop/write-submit",
                                                   {{"content-type", "application/x-www-form-urlencoded"}}, form));
                }
                const auto style = client.submit("GET", "/torvaline/static/styles.css");
                client.finish(20s);
                std::lock_guard lock(mutex);
                for (auto id : writes)
                    if (client.answer(id).status != 302) failures.push_back("write: " + client.answer(id).body);
                if (client.answer(style).status != 200) failures.push_back("styles.css: " + client.answer(style).body);
            } catch (const std::exception& e) {
                std::lock_guard lock(mutex);
                failures.push_back(e.what());
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(failures, std::vector<std::string>{});
    ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
    ASSERT_TRUE(server->wait(5s).has_value());
    EXPECT_EQ(server->out(), "Starting...\n") << "no request failed";
    EXPECT_EQ(column(db.path(), "SELECT COUNT(*) FROM lines"), std::set<std::string>{"65"});
}

}  // namespace
}  // namespace torvaline::testing
