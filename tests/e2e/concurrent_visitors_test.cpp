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
#include "server/http_test_client.hpp"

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
                if (a.status == 302 && std::regex_search(location, m, std::regex("line=([0-9]+)$"))) {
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

}  // namespace
}  // namespace torvaline::testing
