/*
 * Checks how `guarded` turns whatever a handler throws into a fixed response plus one line on
 * standard output, and that `homeRoute` prints nothing. Standard output is captured around each
 * call, because the log line goes there. `runGuarded` does this for a callable that is meant to
 * throw. Two tests cover what must pass through the wrapper untouched: returned values and thread
 * cancellation.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <stdexcept>

#include "server/answers/error_responses.hpp"
#include "server/routing/home_route.hpp"
#include "server/routing/links.hpp"

namespace torvaline {
namespace {

struct Outcome {
    ErrorResponse response;
    std::string log;
};

// If `raise` returned instead of throwing, the redirect would come back with status 302, which no
// case in the table expects, so a missing throw shows as a failure.
Outcome runGuarded(const std::function<void()>& raise) {
    testing::internal::CaptureStdout();
    ErrorResponse r = guarded([&]() -> ErrorResponse {
        raise();
        return redirectTo("/unreached");
    });
    std::fflush(stdout);
    return {r, testing::internal::GetCapturedStdout()};
}

TEST(ErrorWrapper, MapsEachRaisedValueToItsFixedResponseAndLogsItsNameOnOneLine) {
    using A = AppException::Value;
    using D = DbException::Value;
    struct Case {
        std::function<void()> raise;
        std::string line;
        int status;
        std::string reason, body;
        // Counted apart from `body`, so an edit to the text must be matched here: "403: You can't
        // do that." is 23 bytes.
        std::size_t bodyBytes;
    };
    // The last three rows share one 500 body: the text of a foreign exception such as "no such
    // table: domains" goes to the log and not into the response. A thrown `int` has no text, hence
    // the fixed line.
    const Case cases[] = {
        {[] { throw AppException(A::IllegalOrphanException); }, "IllegalOrphanException\n", 400, "Bad Request",
         "400: Cannot create an orphaned node in a nonempty subgraph.", 59},
        {[] { throw AppException(A::DomainNameCreationFailure); }, "DomainNameCreationFailure\n", 500,
         "Internal Server Error", "500: Failed to create subgraph name.", 36},
        {[] { throw AppException(A::VerseSpecTooLong); }, "VerseSpecTooLong\n", 400, "Bad Request",
         "400: Verse specification is too long.", 37},
        {[] { illegalOperationError(); }, "IllegalOperation\n", 403, "Forbidden", "403: You can't do that.", 23},
        {[] { notFoundError(); }, "NotFoundException\n", 404, "Not Found",
         "404: The requested resource could not be found.", 47},
        {[] { throw DbException(D::EmptyVerseException); }, "EmptyVerseException\n", 400, "Bad Request",
         "400: Cannot display an empty verse.", 35},
        {[] { brokenVerseError(); }, "BrokenVerseException\n", 400, "Bad Request",
         "400: The requested lines do not compose a path in the subgraph.", 63},
        {[] { headError(); }, "HeadException\n", 500, "Internal Server Error", "500: An unexpected error occurred.",
         34},
        {[] { throw std::runtime_error("no such table: domains"); }, "no such table: domains\n", 500,
         "Internal Server Error", "500: An unexpected error occurred.", 34},
        {[] { throw 42; }, "unknown failure\n", 500, "Internal Server Error", "500: An unexpected error occurred.", 34},
    };
    for (const auto& c : cases) {
        auto [r, log] = runGuarded(c.raise);
        EXPECT_EQ(log, c.line);
        EXPECT_EQ(r.status, c.status) << c.line;
        EXPECT_EQ(r.reason, c.reason) << c.line;
        EXPECT_EQ(r.body, c.body) << c.line;
        EXPECT_EQ(r.body.size(), c.bodyBytes) << c.line;
        EXPECT_TRUE(r.headers.empty()) << c.line;
    }
}

TEST(ErrorWrapper, PassesAReturnedRedirectOrViewUnchangedAndLogsNothing) {
    testing::internal::CaptureStdout();
    ErrorResponse redirect = guarded([] { return redirectTo("/torvaline/g/x"); });
    RouteResult<DomainReadView> view = guarded([]() -> RouteResult<DomainReadView> {
        return DomainReadView{DomainName("x"), std::nullopt};
    });
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(redirect.status, 302);
    ASSERT_EQ(redirect.headers.size(), 1u);
    EXPECT_EQ(redirect.headers[0].value, "/torvaline/g/x");
    ASSERT_TRUE(std::holds_alternative<DomainReadView>(view));
    EXPECT_EQ(std::get<DomainReadView>(view).name, "x");
}

TEST(ErrorWrapper, TurnsAFailureIntoAnErrorResponseOfAPageRouteResult) {
    testing::internal::CaptureStdout();
    // The lambda never reaches a return, so the wrapper itself has to place the 404 in the
    // `ErrorResponse` alternative.
    RouteResult<DomainView> result = guarded([]() -> RouteResult<DomainView> { notFoundError(); });
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(std::holds_alternative<ErrorResponse>(result));
    EXPECT_EQ(std::get<ErrorResponse>(result).status, 404);
}

// Thread cancellation unwinds through the wrapper: swallowing it would end
// the process, and it is no error of the request.
TEST(ErrorWrapper, LetsThreadCancellationUnwindWithoutAnswerOrLine) {
    testing::internal::CaptureStdout();
    pthread_t thread;
    // Static, so that the thread body captures nothing and converts to the plain function pointer
    // `pthread_create` takes. It keeps its value between runs in one process, hence the reset
    // below.
    static bool answered;
    answered = false;
    auto body = [](void*) -> void* {
        guarded([]() -> ErrorResponse {
            for (;;) pause();  // a cancellation point
        });
        // Reached only if `guarded` returned, meaning it swallowed the cancellation.
        answered = true;
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, nullptr, body, nullptr), 0);
    // Gives the thread time to enter the wrapper. A cancel request stays pending until a
    // cancellation point, so a slower thread is still ended at `pause`.
    usleep(10000);
    pthread_cancel(thread);
    void* result = nullptr;
    pthread_join(thread, &result);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(result, PTHREAD_CANCELED);
    EXPECT_FALSE(answered);
}

TEST(HomeRoute, GivesTheHomeViewAndLogsNothing) {
    testing::internal::CaptureStdout();
    auto result = homeRoute();
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(std::holds_alternative<HomeView>(result));
}

}  // namespace
}  // namespace torvaline
