/*
 * Checks at run time which exception family each raised error belongs to, and at compile time that
 * the identifier and text types do not convert implicitly. caughtBy turns a throw into a string
 * made of the handler's prefix and what(), so one comparison covers both type and text. The static
 * assertions need no test run: a broken one stops the build.
 */
#include "model/errors.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "model/types.hpp"

namespace torvaline {
namespace {

// Which catcher took the raised value, and its text form.
std::string caughtBy(const std::function<void()>& raise) {
    try {
        raise();
    } catch (const AppException& e) {
        return std::string("AppException:") + e.what();
    } catch (const DbException& e) {
        return std::string("DbException:") + e.what();
    } catch (const std::exception& e) {
        return std::string("other:") + e.what();
    }
    // A raiser that returns normally ends here, and this text matches no expected string, so a
    // helper that stops throwing fails its case.
    return "nothing";
}

TEST(ErrorValues, EachFamilyCatcherTakesOnlyItsOwnValuesAndTheTextIsTheValuesName) {
    using A = AppException::Value;
    using D = DbException::Value;
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[] { throw AppException(A::IllegalOrphanException); }, "AppException:IllegalOrphanException"},
        {[] { throw AppException(A::DomainNameCreationFailure); }, "AppException:DomainNameCreationFailure"},
        {[] { throw AppException(A::VerseSpecTooLong); }, "AppException:VerseSpecTooLong"},
        {illegalOperationError, "AppException:IllegalOperation"},
        {notFoundError, "DbException:NotFoundException"},
        {[] { throw DbException(D::EmptyVerseException); }, "DbException:EmptyVerseException"},
        {brokenVerseError, "DbException:BrokenVerseException"},
        {headError, "other:HeadException"},
    };
    for (const auto& [raise, expected] : cases) EXPECT_EQ(caughtBy(raise), expected);
}

// The identifier and text types cannot stand in for one another or for
// plain integers and strings.
static_assert(!std::is_convertible_v<LineText, Color>);
static_assert(!std::is_convertible_v<Color, DomainName>);
static_assert(!std::is_convertible_v<std::string, LineText>);
// The trait looks at one direction only, so the two identifier types are checked both ways.
static_assert(!std::is_convertible_v<LineIden, DomainIden>);
static_assert(!std::is_convertible_v<DomainIden, LineIden>);
static_assert(!std::is_convertible_v<std::int64_t, LineIden>);
static_assert(!std::is_convertible_v<LineIden, std::int64_t>);

}  // namespace
}  // namespace torvaline
