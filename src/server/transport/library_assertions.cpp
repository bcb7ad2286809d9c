// Boost's assertions, where they are compiled in (builds without NDEBUG,
// such as the sanitized one), end the program as assert() does, with one
// exception: an assertion of Boost 1.81's HTTP parser that is itself wrong.
// Its chunk parser asserts that a call made after the last chunk's line
// holds at least 5 bytes, but when the first chunk is the last one ("0"
// CRLF) and the final CRLF arrives a byte at a time, a correct call holds
// 4. Beast later asserts 3 there; the code after the check is right either
// way, and builds with NDEBUG skip it. Every other assertion stays live.

#include <boost/assert.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

bool isTheChunkParsersWrongAssertion(const char* expr, const char* function, const char* file) {
    return std::strcmp(expr, "n >= 5") == 0 && std::strstr(function, "parse_chunk_header") != nullptr &&
           std::string_view(file).ends_with("beast/http/impl/basic_parser.ipp");
}

[[noreturn]] void fail(const char* expr, const char* msg, const char* function, const char* file, long line) {
    std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed%s%s.\n", file, line, function, expr, msg ? ": " : "",
                 msg ? msg : "");
    std::abort();
}

}  // namespace

namespace boost {

void assertion_failed(const char* expr, const char* function, const char* file, long line) {
    if (isTheChunkParsersWrongAssertion(expr, function, file)) return;
    fail(expr, nullptr, function, file, line);
}

void assertion_failed_msg(const char* expr, const char* msg, const char* function, const char* file, long line) {
    fail(expr, msg, function, file, line);
}

}  // namespace boost
