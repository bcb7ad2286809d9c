#pragma once
// The URL text of every route that a page or a handler points at, and the
// redirect built from one. Links are absolute paths with no host.

#include <optional>
#include <string>
#include <string_view>

#include "model/types.hpp"
#include "server/transport/http_message.hpp"

namespace torvaline {

// The first path segment of every route, and the same escaped as a path
// segment: the first segment of every link.
inline constexpr std::string_view urlPrefix = "torvaline";
const std::string& escapedUrlPrefix();

// Fixed segments and query keys, shared with the route table.
namespace seg {
inline constexpr std::string_view prefix = urlPrefix;
inline constexpr std::string_view g = "g";
inline constexpr std::string_view newSubgraph = "new-subgraph";
inline constexpr std::string_view staticFiles = "static";
inline constexpr std::string_view read = "read";
inline constexpr std::string_view write = "write";
inline constexpr std::string_view writeSubmit = "write-submit";
inline constexpr std::string_view walk = "walk";
inline constexpr std::string_view clear = "clear";
inline constexpr std::string_view reset = "reset";
inline constexpr std::string_view remove = "delete";
}  // namespace seg

namespace key {
inline constexpr std::string_view verse = "verse";
inline constexpr std::string_view src = "src";
inline constexpr std::string_view dst = "dst";
inline constexpr std::string_view init = "init";
inline constexpr std::string_view line = "line";
}  // namespace key

// RFC 3986 unreserved characters stay; every other byte becomes %XX (upper case).
std::string escapeLinkPart(std::string_view text);

const std::string& homeLink();         // "/torvaline"
const std::string& newSubgraphLink();  // "/torvaline/new-subgraph"
std::string subgraphLink(const DomainName& name);
std::string readLink(const DomainName& name, const std::optional<VerseSpec>& verse);
std::string writeLink(const DomainName& name, std::optional<LineIden> src, std::optional<LineIden> dst, bool init);
std::string writeSubmitLink(const DomainName& name);
std::string walkLink(const DomainName& name, std::optional<LineIden> line);
std::string clearLink(const DomainName& name);
std::string resetLink(const DomainName& name);
std::string deleteLink(const DomainName& name);

// 302 "Found" with the one header Location and an empty body.
ErrorResponse redirectTo(std::string link);

}  // namespace torvaline
