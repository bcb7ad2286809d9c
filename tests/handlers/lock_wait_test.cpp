// Every request that writes waits for another connection's write lock, and
// answers the generic 500 with nothing stored only when the wait runs out.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "database_fixture.hpp"
#include "handlers/domain.hpp"
#include "handlers/managed.hpp"
#include "handlers/write_submit.hpp"
#include "model/temp_database.hpp"

namespace torvaline::testing {
namespace {

using namespace std::chrono_literals;

// Holds one subgraph, \"held\", with a single line, and a list of calls that each write to the
// database. Both tests run each call while a second connection has the write lock; they differ in
// whether the lock or the wait lasts longer.
class WritersUnderALock : public DatabaseFixture {
protected:
    void SetUp() override {
        DatabaseFixture::SetUp();
        first = addLine(addDomain("held"), "first");
    }

    // The status a writing route answers, its body when it is no page.
    struct Outcome {
        int status;
        std::string body;
    };

    // The closures outlive this call, so they copy the local name and helper. The member first is
    // reached through this and read when a closure runs, so write-submit uses the new iden after
    // the test has put the line back.
    std::vector<std::pair<const char*, std::function<Outcome()>>> writers() {
        auto answer = [](const Response& r) { return Outcome{r.status, r.body}; };
        const DomainName held("held");
        return {
            {"write-submit",
             [=, this] {
                 return answer(writeSubmitHandler(
                     database, held, WriteSubmitForm{LineIden(first), std::nullopt, LineText("new"), Color("abcdef")}));
             }},
            {"clear", [=, this] { return answer(clearHandler(database, held)); }},
            {"reset", [=, this] { return answer(resetHandler(database, held)); }},
            {"delete", [=, this] { return answer(deleteHandler(database, held)); }},
            {"first visit of a subgraph page",
             [this] {
                 // Nothing has created \"fresh\", so the visit has to write. A page record carries
                 // no status and is reported as 200.
                 auto result = domainHandler(database, DomainName("fresh"));
                 if (std::holds_alternative<DomainView>(result)) return Outcome{200, {}};
                 return Outcome{std::get<Response>(result).status, std::get<Response>(result).body};
             }},
        };
    }

    std::int64_t first = 0;
};

TEST_F(WritersUnderALock, WaitForALockReleasedInTime) {
    // The wait of 5000 ms is far longer than the 150 ms lock, so each writer should get through.
    BusyTimeout timeout(5000ms);
    for (auto& [name, run] : writers()) {
        const auto before = snapshot();
        Outcome outcome;
        {
            // BEGIN IMMEDIATE takes SQLite's write lock at once, without waiting for a first
            // write, so the handler meets a lock even though this transaction changes nothing.
            TimedLock other(database, "BEGIN IMMEDIATE", 150ms);
            outcome = run();
        }
        EXPECT_TRUE(outcome.status == 302 || outcome.status == 200) << name << ": " << outcome.status << " " << outcome.body;
        // A success status is not enough: the rows must differ too. The one line in \"held\" gives
        // clear something to remove.
        EXPECT_NE(snapshot(), before) << name << " stored nothing";
        // Put the subgraph back for the next writer.
        exec("DELETE FROM domains; DELETE FROM lines; DELETE FROM arrows;");
        first = addLine(addDomain("held"), "first");
    }
}

TEST_F(WritersUnderALock, AnswerTheGeneric500AndStoreNothingWhenTheWaitRunsOut) {
    // Here the wait of 100 ms runs out long before the 5000 ms lock does.
    BusyTimeout timeout(100ms);
    for (auto& [name, run] : writers()) {
        const auto before = snapshot();
        Outcome outcome;
        {
            TimedLock other(database, "BEGIN IMMEDIATE", 5000ms);
            outcome = run();
        }
        EXPECT_EQ(outcome.status, 500) << name;
        EXPECT_EQ(outcome.body, unexpectedBody) << name;
        // Since nothing may have changed, the next writer finds \"held\" as it was and no rows
        // need to be put back.
        EXPECT_EQ(snapshot(), before) << name;
    }
}

}  // namespace
}  // namespace torvaline::testing
