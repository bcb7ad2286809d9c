#pragma once
// The static-file responder over the directory "static/": GET and HEAD only,
// regular files only, the base64 MD5 of the content as entity tag, one year
// of caching, and what every file answer gets from the server: length,
// Last-Modified, date conditions and single byte ranges.
//
// It reads the file system and so runs as blocking work.

#include <string>
#include <string_view>
#include <vector>

#include "server/transport/http_message.hpp"

namespace torvaline {

inline constexpr std::string_view staticRouteSegment = "static";
inline constexpr std::string_view staticRoot = "static/";

// Answers `request` for the file named by `segments` (the decoded path
// segments after "static") under `root`, which ends with "/".
Response serveStaticFile(std::string_view root, const Request& request, const std::vector<std::string>& segments);

}  // namespace torvaline
