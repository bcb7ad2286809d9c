/*
 * Turns error values into their texts and holds the throwing functions through which other code
 * raises the common ones. The texts are string literals, so what() allocates nothing and its
 * pointer outlives the exception.
 */
#include "model/errors.hpp"

namespace torvaline {

const char* AppException::what() const noexcept {
    switch (value_) {
        case Value::IllegalOrphanException: return "IllegalOrphanException";
        case Value::DomainNameCreationFailure: return "DomainNameCreationFailure";
        case Value::VerseSpecTooLong: return "VerseSpecTooLong";
        case Value::IllegalOperation: return "IllegalOperation";
    }
    // Reached only by a value that is no enumerator. Without a default case, compilers can warn
    // when a new enumerator lacks its text.
    return "AppException";
}

const char* DbException::what() const noexcept {
    switch (value_) {
        case Value::NotFoundException: return "NotFoundException";
        case Value::EmptyVerseException: return "EmptyVerseException";
        case Value::BrokenVerseException: return "BrokenVerseException";
    }
    return "DbException";
}

void notFoundError() { throw DbException(DbException::Value::NotFoundException); }
void brokenVerseError() { throw DbException(DbException::Value::BrokenVerseException); }
void illegalOperationError() { throw AppException(AppException::Value::IllegalOperation); }
void headError() { throw HeadException(); }

}  // namespace torvaline
