/*
 * Turns error values and caught exceptions into prepared HTTP responses and writes a line for each
 * handled failure to standard output. safeCatchHandler finds the type of the failure and passes it
 * to one of three handlers, which log first and then return a copy of the fixed response. The
 * responses live in one shared constant object, built on first use and only read afterwards.
 */
#include "server/answers/error_responses.hpp"

#include <cstdio>
#include <stdexcept>
#include <string>

namespace torvaline {
namespace {

ErrorResponse fixed(int status, const char* reason, const char* body) { return ErrorResponse{status, reason, {}, body}; }

struct FixedResponses {
    ErrorResponse illegalOrphan = fixed(400, "Bad Request", "400: Cannot create an orphaned node in a nonempty subgraph.");
    ErrorResponse nameCreationFailure = fixed(500, "Internal Server Error", "500: Failed to create subgraph name.");
    ErrorResponse verseSpecTooLong = fixed(400, "Bad Request", "400: Verse specification is too long.");
    ErrorResponse illegalOperation = fixed(403, "Forbidden", "403: You can't do that.");
    ErrorResponse notFound = fixed(404, "Not Found", "404: The requested resource could not be found.");
    ErrorResponse emptyVerse = fixed(400, "Bad Request", "400: Cannot display an empty verse.");
    ErrorResponse brokenVerse =
        fixed(400, "Bad Request", "400: The requested lines do not compose a path in the subgraph.");
    ErrorResponse unexpected = fixed(500, "Internal Server Error", "500: An unexpected error occurred.");
};

// The language makes the first initialisation of a local static safe between threads. Since the
// function is noexcept, an exception while the texts are built, such as a failed allocation, ends
// the program.
const FixedResponses& responses() noexcept {
    static const FixedResponses instance;
    return instance;
}

// The line and its "\n" go to the stream in one call: stdio locks the stream
// for the call, so lines of concurrent requests stay whole. Never flushed.
void writeLogLine(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line += '\n';
    // Standard output may be buffered, so a full count means that stdio accepted the line, not
    // that it has reached its destination.
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size())
        throw std::runtime_error("failed to write the error line to standard output");
}

}  // namespace

const ErrorResponse& fixedResponse(AppException::Value value) noexcept {
    const auto& r = responses();
    switch (value) {
        case AppException::Value::IllegalOrphanException: return r.illegalOrphan;
        case AppException::Value::DomainNameCreationFailure: return r.nameCreationFailure;
        case AppException::Value::VerseSpecTooLong: return r.verseSpecTooLong;
        case AppException::Value::IllegalOperation: return r.illegalOperation;
    }
    // Reached only by a value outside the cases above. With no default in the switch, a compiler
    // can warn when a new enumerator is left out.
    return r.unexpected;
}

const ErrorResponse& fixedResponse(DbException::Value value) noexcept {
    const auto& r = responses();
    switch (value) {
        case DbException::Value::NotFoundException: return r.notFound;
        case DbException::Value::EmptyVerseException: return r.emptyVerse;
        case DbException::Value::BrokenVerseException: return r.brokenVerse;
    }
    return r.unexpected;
}

const ErrorResponse& unexpectedErrorResponse() noexcept { return responses().unexpected; }

// The line is written before the response is chosen, so a failed write leaves by exception and no
// response is returned.
ErrorResponse appExceptionHandler(const AppException& error) {
    writeLogLine(error.what());
    return fixedResponse(error.value());
}

ErrorResponse dbExceptionHandler(const DbException& error) {
    writeLogLine(error.what());
    return fixedResponse(error.value());
}

ErrorResponse unexpectedExceptionHandler(std::string_view description) {
    writeLogLine(description);
    return unexpectedErrorResponse();
}

// The pointer must not be null, since rethrowing a null exception_ptr is undefined.
ErrorResponse safeCatchHandler(std::exception_ptr failure) {
    try {
        // Rethrowing is how the stored exception gets its type back. The first matching clause
        // wins, so the specific types stand before std::exception. An exception thrown inside one
        // clause is not caught by the clauses beside it, so a log failure goes on to the caller.
        std::rethrow_exception(failure);
    } catch (const AppException& e) {
        return appExceptionHandler(e);
    } catch (const DbException& e) {
        return dbExceptionHandler(e);
    } catch (const std::exception& e) {
        return unexpectedExceptionHandler(e.what());
    } catch (...) {
        return unexpectedExceptionHandler("unknown failure");
    }
}

}  // namespace torvaline
