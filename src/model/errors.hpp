#pragma once
// The system's error values. Three unrelated families: a catcher selects the
// family by type first, then the value by comparison. None derives from
// another; what they share is only std::exception, so that a catch-all
// takes them too. The text form of every value is its own name.

#include <exception>

namespace torvaline {

class AppException : public std::exception {
public:
    enum class Value { IllegalOrphanException, DomainNameCreationFailure, VerseSpecTooLong, IllegalOperation };

    explicit AppException(Value value) noexcept : value_(value) {}
    Value value() const noexcept { return value_; }
    const char* what() const noexcept override;

private:
    Value value_;
};

class DbException : public std::exception {
public:
    enum class Value { NotFoundException, EmptyVerseException, BrokenVerseException };

    explicit DbException(Value value) noexcept : value_(value) {}
    Value value() const noexcept { return value_; }
    const char* what() const noexcept override;

private:
    Value value_;
};

// A COUNT(*) query returned no row.
class HeadException : public std::exception {
public:
    const char* what() const noexcept override { return "HeadException"; }
};

[[noreturn]] void notFoundError();
[[noreturn]] void brokenVerseError();
[[noreturn]] void illegalOperationError();
[[noreturn]] void headError();

}  // namespace torvaline
