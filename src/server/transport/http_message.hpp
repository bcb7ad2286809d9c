#pragma once
// The neutral request and response that both protocols (HTTP/1.1 and h2c)
// translate to and from. The router sees only these.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvaline {

struct HeaderField {
    std::string name;
    std::string value;
};

struct Request {
    std::string method;  // exact bytes: "get" is not "GET"
    std::string target;  // raw request target: path and query, undecoded
    std::vector<HeaderField> headers;
    std::string body;

    // The value of the first header with this name (compared without regard
    // to ASCII case), or nothing.
    std::optional<std::string_view> header(std::string_view name) const;
};

// A complete answer: status, reason phrase, headers and body, sent exactly
// as they stand (the transport adds only its framing headers). Handlers
// return one in place of a page: redirects and the fixed error answers.
struct Response {
    int status = 200;
    std::string reason = "OK";
    std::vector<HeaderField> headers;
    std::string body;
};

using ErrorResponse = Response;

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept;

}  // namespace torvaline
