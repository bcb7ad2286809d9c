// Several visitors at once over real sockets, each request on a connection
// of its own: readers of pages (some of them first visits, which create a
// subgraph) and writers of new lines. Nobody may be refused because another
// request holds the database, and every acknowledged line must be stored.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/running_server.hpp"
#include "model/temp_database.hpp"
#include "server/transport/http_test_client.hpp"

namespace torvaline::testing {
namespace {

class ConcurrentVisitors : public RunningServer {
protected:
    Answer exchange(const std::string& request) {
        Http1Client client(server->port());
        return client.exchange(request, false);
    }
    Answer get(const std::string& target) {
        return exchange("GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    }
    Answer post(const std::string& target, const std::string& form) {
        return exchange("POST " + target +
                        " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                        std::to_string(form.size()) + "\r\n\r\n" + form);
    }
};

TEST_F(ConcurrentVisitors, ReadersAndWritersTogetherGetNo500AndEveryAcknowledgedLineIsStored) {
    ASSERT_EQ(get("/torvaline/g/crowd").status, 200);
    const std::string first = rows("SELECT MIN(iden) FROM lines").at(0);

    constexpr int readers = 6, writers = 4, readsEach = 30, writesEach = 12;
    std::mutex mutex;
    std::vector<std::string> failures;
    std::set<std::string> acknowledged;
    auto fail = [&](std::string what) {
        std::lock_guard lock(mutex);
        failures.push_back(std::move(what));
    };

    // Built before the threads: std::regex's first use sets up shared
    // locale state, which the threads would otherwise race to build.
    const std::regex lineId("line=([0-9]+)$");
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; ++r) {
        threads.emplace_back([&, r] {
            for (int i = 0; i < readsEach; ++i) {
                // Every fifth read is the first visit of a new subgraph.
                const std::string target =
                    i % 5 == 0 ? "/torvaline/g/crowd-" + std::to_string(r) + "-" + std::to_string(i)
                    : i % 5 == 1 ? "/torvaline/g/crowd/read"
                    : i % 5 == 2 ? "/torvaline/g/crowd/walk?line=" + first
                                 : "/torvaline/g/crowd";
                const Answer a = get(target);
                if (a.status != 200 && a.status != 302) fail(target + ": " + std::to_string(a.status) + " " + a.body);
            }
        });
    }
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < writesEach; ++i) {
                const Answer a = post("/torvaline/g/crowd/write-submit",
                                      "src=" + first + "&txt=line+" + std::to_string(w) + "+" + std::to_string(i) +
                                          "&color=%233a7bd5");
                std::smatch m;
                const std::string location(a.header("location").value_or(""));
                if (a.status == 302 && std::regex_search(location, m, lineId)) {
                    std::lock_guard lock(mutex);
                    acknowledged.insert(m[1]);
                } else {
                    fail("write-submit: " + std::to_string(a.status) + " " + a.body);
                }
            }
        });
    }
    for (auto& t : threads) t.join();

    EXPECT_EQ(failures, std::vector<std::string>{});
    EXPECT_EQ(acknowledged.size(), std::size_t{writers * writesEach});
    std::set<std::string> stored;
    for (const auto& iden : rows("SELECT iden FROM lines WHERE txt LIKE 'line %'")) stored.insert(iden);
    EXPECT_EQ(stored, acknowledged);
    EXPECT_EQ(rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// Five seconds in all per request, counted from its arrival: requests that
// wait in their HTTP/2 connection for a place among the eight it may run at
// once, or for a thread, do not start their clock late. The eight that
// reached the database fail there (500); those still waiting when their
// time runs out are turned away unstarted (REFUSED_STREAM: nothing was
// done, they may be retried).
TEST_F(ConcurrentVisitors, RequestsQueuedBehindALockedDatabaseAllGiveUpWhenTheirTimeFromArrivalRunsOut) {
    using namespace std::chrono_literals;
    ASSERT_EQ(get("/torvaline/g/queued").status, 200);
    const std::string first = rows("SELECT MIN(iden) FROM lines").at(0);
    // Three rounds of eight: a clock started late would make the last round
    // give up only after three timeouts, and two are room enough for a loaded
    // machine.
    constexpr auto allowed = 2000ms;
    BusyTimeout timeout(allowed);
    TimedLock writer(database, "BEGIN IMMEDIATE", 4 * allowed);

    Http2Client client(server->port());
    std::vector<std::int32_t> streams;
    for (int i = 0; i < 24; ++i)
        streams.push_back(client.submit("POST", "/torvaline/g/queued/write-submit",
                                        {{"content-type", "application/x-www-form-urlencoded"}},
                                        "src=" + first + "&txt=queued+" + std::to_string(i) + "&color=%233a7bd5"));
    const auto start = std::chrono::steady_clock::now();
    client.finish(20s);
    const auto slowest = std::chrono::steady_clock::now() - start;

    for (std::size_t i = 0; i < streams.size(); ++i) {
        const auto& answer = client.answer(streams[i]);
        if (i < 8)
            EXPECT_EQ(answer.status, 500) << "stream " << streams[i];
        else
            EXPECT_TRUE(answer.status == 500 || (answer.reset && answer.errorCode == 0x7u))
                << "stream " << streams[i] << ": " << answer.status << ", error code " << answer.errorCode;
    }
    EXPECT_LT(slowest, 2 * allowed) << "a queued request started its clock late";
    EXPECT_EQ(rows("SELECT COUNT(*) FROM lines WHERE txt LIKE 'queued %'"), std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace torvaline::testing
