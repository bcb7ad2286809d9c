// The answers' budget after a crowd: clients that hold large answers and
// take none of them (closed to make room), visitors over both protocols
// asking for answers made at once and on the pool, some turned away. Once
// everyone has left, the budget holds nothing, counts nothing on its way
// back and keeps nobody in its line.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/transport/http_test_client.hpp"
#include "model/temp_database.hpp"
#include "model/work_bytes.hpp"
#include "server/budget/answer_budget.hpp"
#include "server/transport/server.hpp"

namespace torvaline {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBig = 1024 * 1024;
// More than the kernel's socket buffers take from a client that reads
// nothing, so that the server holds most of it.
constexpr std::size_t kHuge = 16 * kBig;

Response page(std::size_t bytes) { return Response{200, "OK", {}, std::string(bytes, 'p')}; }

Dispatch standIn(Request request) {
    const std::string& path = request.target;
    if (path == "/huge") return page(kHuge);
    if (path == "/big") return page(kBig);
    if (path == "/small") return page(5);
    // Reads rows, then lays out its page, growing its room as it goes.
    if (path == "/laid-out")
        return BlockingWork([] {
            if (auto* watch = workBytesWatch()) {
                for (int rows = 0; rows < 8; ++rows) watch->rowsRead(64 * 1024);
                watch->beforeAnswer(kBig);
            }
            return page(kBig);
        });
    return Response{404, "Not Found", {}, {}};
}

// One GET on a connection of its own; whatever the answer, or none.
void visit(std::uint16_t port, bool http2, const std::string& path) {
    try {
        if (http2) {
            testing::Http2Client client(port);
            client.submit("GET", path);
            client.finish(10s);
        } else {
            testing::Http1Client client(port);
            client.send("GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n");
            client.read(false, 10s);
        }
    } catch (const std::exception&) {
        // Refused, cut off or closed: all the same here.
    }
}

TEST(AnswerBudgetUnderLoad, OnceEveryoneHasLeftTheBudgetHoldsNothingCountsNothingComingBackAndKeepsNobodyWaiting) {
    testing::BusyTimeout timeout(1s);
    ServerLimits limits;
    limits.networkThreads = 2;
    limits.blockingThreads = 4;
    limits.readTimeout = 5s;
    limits.writeTimeout = 2s;
    limits.sendStallTimeout = 600ms;
    limits.heldAnswerBytesTotal = kHuge + kHuge / 2;
    Server server(standIn, limits);
    server.listen(0);
    server.start();
    const std::uint16_t port = server.port();
    const transport::AnswerBudget& budget = server.answers();

    {
        // Clients that ask for huge answers and read nothing: the second
        // does not fit beside the first, and visitors do not either.
        std::vector<std::unique_ptr<testing::RawConnection>> holders;
        for (int i = 0; i < 4; ++i) {
            holders.push_back(std::make_unique<testing::RawConnection>(port));
            if (i % 2 == 0) {
                holders.back()->send("GET /huge HTTP/1.1\r\nHost: t\r\n\r\n");
            } else {
                // h2c with no window: nothing of the answer can be sent.
                std::string preface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x06\x04\x00\x00\x00\x00\x00"
                                    "\x00\x04\x00\x00\x00\x00",
                                    24 + 9 + 6);
                const std::string path = "/huge";
                std::string fields("\x82\x86\x01\x01t\x04", 6);
                fields += static_cast<char>(path.size());
                fields += path;
                std::string headers("\x00\x00", 2);
                headers += static_cast<char>(fields.size());
                headers += std::string("\x01\x05\x00\x00\x00\x01", 6);  // HEADERS, END_STREAM|END_HEADERS, stream 1
                holders.back()->send(preface + headers + fields);
            }
        }
        const char* paths[] = {"/huge", "/big", "/laid-out", "/small"};
        std::vector<std::thread> visitors;
        for (int v = 0; v < 8; ++v)
            visitors.emplace_back([&, v] {
                for (int i = 0; i < 6; ++i) visit(port, (v + i) % 2 == 1, paths[(v + i) % 4]);
            });
        for (auto& t : visitors) t.join();
    }

    // Everyone has left; the server lets go of each connection as it sees
    // it closed.
    std::uint64_t taken = 0;
    std::uint64_t coming = 0;
    std::size_t waiting = 0;
    const auto until = Clock::now() + 20s;
    do {
        taken = budget.taken();
        coming = budget.comingBack();
        waiting = budget.waiting();
        if (taken == 0 && coming == 0 && waiting == 0) break;
        std::this_thread::sleep_for(10ms);
    } while (Clock::now() < until);
    EXPECT_EQ(taken, 0u) << "room still taken";
    EXPECT_EQ(coming, 0u) << "room still counted on its way back";
    EXPECT_EQ(waiting, 0u) << "requests still in the line";
    EXPECT_EQ(budget.shortfall(), 0u);
}

}  // namespace
}  // namespace torvaline
