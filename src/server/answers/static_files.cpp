#include "server/answers/static_files.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>

#include "model/work_bytes.hpp"
#include "server/answers/http_date.hpp"

namespace torvaline {
namespace {

constexpr std::string_view kCacheControl = "public, max-age=31536000";
constexpr std::string_view kExpires = "Thu, 31 Dec 2037 23:55:55 GMT";
// The longest field value Beast writes: it keeps a value and its line end
// within 16-bit offsets.
constexpr std::size_t kLongestLocation = 65535 - 2;

struct MediaType {
    std::string_view extension;
    std::string_view type;
};

constexpr MediaType kMediaTypes[] = {
    {"css", "text/css"},
    {"ico", "image/vnd.microsoft.icon"},
    {"html", "text/html"},
    {"htm", "text/html"},
    {"txt", "text/plain"},
    {"js", "application/javascript"},
    {"mjs", "application/javascript"},
    {"json", "application/json"},
    {"xml", "application/xml"},
    {"pdf", "application/pdf"},
    {"wasm", "application/wasm"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"svg", "image/svg+xml"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
};

std::string_view mediaTypeOf(std::string_view fileName) {
    auto dot = fileName.rfind('.');
    if (dot != std::string_view::npos) {
        auto extension = fileName.substr(dot + 1);
        for (const auto& m : kMediaTypes)
            if (equalsIgnoringAsciiCase(m.extension, extension)) return m.type;
    }
    return "application/octet-stream";
}

Response answer(int status, std::string_view reason) {
    Response r;
    r.status = status;
    r.reason = std::string(reason);
    return r;
}

Response plainText(int status, std::string_view reason, std::string_view body) {
    Response r = answer(status, reason);
    r.headers.push_back({"Content-Type", "text/plain"});
    r.body = std::string(body);
    return r;
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

struct FoundFile {
    std::string path;
    std::time_t modified;
};

std::optional<FoundFile> lookup(std::string_view root, const std::vector<std::string>& segments) {
    std::string path(root);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) path += '/';
        path += segments[i];
    }
    // A NUL (from %00) would end the name early at the system call and name
    // another file than the one asked for.
    if (path.find('\0') != std::string::npos) return std::nullopt;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FoundFile{std::move(path), st.st_mtime};
}

// The whole content, or nothing when the file cannot be read. The answer
// holds the file's bytes once: the buffer is sized to the file and never
// grown merely to find its end, since a string grows by doubling and the
// room counts its capacity.
std::optional<std::string> readWhole(const std::string& path) {
    // O_NONBLOCK: should the name have become a FIFO since it was looked up,
    // opening it must not wait for a writer.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // The file is held whole while it is sent: its room comes first.
    WorkBytesWatch* watch = workBytesWatch();
    if (watch) watch->beforeAnswer(static_cast<std::size_t>(st.st_size));
    std::string content(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t filled = 0;
    for (;;) {
        if (filled < content.size()) {
            ssize_t n = ::read(fd.get(), content.data() + filled, content.size() - filled);
            if (n < 0) return std::nullopt;
            if (n == 0) break;
            filled += static_cast<std::size_t>(n);
            continue;
        }
        // The buffer is full: the end of the file is found with a read into
        // a small buffer on the stack, which usually brings nothing.
        char beyond[16384];
        ssize_t n = ::read(fd.get(), beyond, sizeof beyond);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        // The file grew while it was read. The larger buffer takes what the
        // file measures now, and is counted before it is taken, together
        // with the old one that is held until its bytes are copied over.
        const std::size_t got = static_cast<std::size_t>(n);
        std::size_t size = filled + got;
        struct stat now {};
        if (::fstat(fd.get(), &now) == 0 && static_cast<std::size_t>(now.st_size) > size)
            size = static_cast<std::size_t>(now.st_size);
        if (watch) watch->beforeAnswer(content.capacity() + size);
        std::string larger(size, '\0');
        std::copy_n(content.data(), filled, larger.data());
        std::copy_n(beyond, got, larger.data() + filled);
        filled += got;
        content = std::move(larger);
    }
    content.resize(filled);
    return content;
}

std::optional<std::string> contentTag(std::string_view content) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(content.data(), content.size(), digest, &length, EVP_md5(), nullptr) != 1) return std::nullopt;
    std::string tag(4 * ((length + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(tag.data()), digest, static_cast<int>(length));
    return tag;
}

// Keeps what may stand in a path segment (RFC 3986, section 3.3).
std::string encodeSegment(std::string_view segment) {
    static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@";
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : segment) {
        auto u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
            kKept.find(c) != std::string_view::npos) {
            out += c;
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 15];
        }
    }
    return out;
}

// A reference, relative to the requested path, to the same path without
// its empty segments: "../" climbs from the request's last directory back
// to the root of the route, then the kept segments follow.
std::string withoutEmptySegments(const std::vector<std::string>& segments) {
    std::string location;
    for (std::size_t i = 1; i < segments.size(); ++i) location += "../";
    bool first = true;
    for (const auto& s : segments) {
        if (s.empty()) continue;
        if (!first) location += '/';
        location += encodeSegment(s);
        first = false;
    }
    return location;
}

struct ByteRange {
    std::uint64_t first;
    std::uint64_t last;
};

enum class RangeOutcome { Whole, Part, Unsatisfiable };

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Digits only; a number too large for 64 bits saturates, which past the end
// of any file means the same.
std::optional<std::uint64_t> bytePosition(std::string_view s) {
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (error == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
    return value;
}

// One byte range (RFC 7233, section 2.1). A list of ranges and a value that
// does not parse are ignored and the whole file is sent, as section 3.1
// allows.
RangeOutcome selectRange(std::string_view value, std::uint64_t size, ByteRange& range) {
    value = trimBlanks(value);
    if (value.size() < 6 || !equalsIgnoringAsciiCase(value.substr(0, 6), "bytes=")) return RangeOutcome::Whole;
    auto spec = trimBlanks(value.substr(6));
    auto dash = spec.find('-');
    if (spec.find(',') != std::string_view::npos || dash == std::string_view::npos) return RangeOutcome::Whole;
    auto firstText = spec.substr(0, dash);
    auto lastText = spec.substr(dash + 1);
    if (firstText.empty()) {
        auto suffix = bytePosition(lastText);
        if (!suffix) return RangeOutcome::Whole;
        if (*suffix == 0 || size == 0) return RangeOutcome::Unsatisfiable;
        range = {*suffix >= size ? 0 : size - *suffix, size - 1};
        return RangeOutcome::Part;
    }
    auto first = bytePosition(firstText);
    if (!first) return RangeOutcome::Whole;
    std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
    if (!lastText.empty()) {
        auto parsed = bytePosition(lastText);
        if (!parsed || *parsed < *first) return RangeOutcome::Whole;
        last = *parsed;
    }
    if (*first >= size) return RangeOutcome::Unsatisfiable;
    range = {*first, std::min(last, size - 1)};
    return RangeOutcome::Part;
}

// If-Range holds the entity tag or the modification date, both compared
// exactly (RFC 7233, section 3.2).
bool ifRangeHolds(const Request& request, const std::string& tag, std::time_t modified) {
    auto value = request.header("If-Range");
    if (!value) return true;
    if (*value == tag) return true;
    auto date = parseHttpDate(*value);
    return date && *date == modified;
}

}  // namespace

Response serveStaticFile(std::string_view root, const Request& request, const std::vector<std::string>& segments) {
    if (request.method != "GET" && request.method != "HEAD")
        return plainText(405, "Method Not Allowed", "Only GET or HEAD is supported");
    for (const auto& s : segments)
        if ((!s.empty() && s.front() == '.') || s.find('/') != std::string::npos)
            return plainText(403, "Forbidden", "Forbidden");
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        if (segments[i].empty()) {
            std::string location = withoutEmptySegments(segments);
            // A Location longer than a field can hold could not be sent:
            // the cleaned path is too long to redirect to (RFC 9110,
            // section 15.5.15).
            if (location.size() > kLongestLocation) return plainText(414, "URI Too Long", "URI Too Long");
            Response r = plainText(301, "Moved Permanently", "Redirect");
            r.headers.push_back({"Location", std::move(location)});
            return r;
        }
    }

    auto found = lookup(root, segments);
    if (!found) return plainText(404, "Not Found", "File not found");
    auto content = readWhole(found->path);
    std::optional<std::string> tag;
    if (content) tag = contentTag(*content);
    const std::time_t modified = found->modified;

    // Conditions in the order of RFC 7232, section 6.
    if (auto since = request.header("If-Unmodified-Since")) {
        auto date = parseHttpDate(*since);
        if (date && modified > *date) return answer(412, "Precondition Failed");
    }
    auto noneMatch = request.header("If-None-Match");
    if (noneMatch && tag && *noneMatch == *tag) return answer(304, "Not Modified");
    if (!noneMatch || !tag) {
        if (auto since = request.header("If-Modified-Since")) {
            auto date = parseHttpDate(*since);
            if (date && modified <= *date) return answer(304, "Not Modified");
        }
    }
    // A file that is there but cannot be read has no content to send; a 200
    // would report its failure as success.
    if (!content || !tag) return answer(500, "Internal Server Error");

    Response r = answer(200, "OK");
    r.headers.reserve(7);
    r.headers.push_back({"Content-Type", std::string(mediaTypeOf(segments.empty() ? "" : segments.back()))});
    r.headers.push_back({"Cache-Control", std::string(kCacheControl)});
    r.headers.push_back({"Expires", std::string(kExpires)});
    r.headers.push_back({"ETag", *tag});
    r.headers.push_back({"Last-Modified", formatHttpDate(modified)});
    r.headers.push_back({"Accept-Ranges", "bytes"});

    // Ranges apply to GET alone (RFC 7233, section 3.1).
    auto rangeHeader = request.header("Range");
    if (rangeHeader && request.method == "GET" && ifRangeHolds(request, *tag, modified)) {
        const auto size = static_cast<std::uint64_t>(content->size());
        ByteRange range{};
        switch (selectRange(*rangeHeader, size, range)) {
        case RangeOutcome::Whole:
            break;
        case RangeOutcome::Unsatisfiable: {
            Response refused = answer(416, "Range Not Satisfiable");
            refused.headers.push_back({"Content-Range", "bytes */" + std::to_string(size)});
            return refused;
        }
        case RangeOutcome::Part:
            r.status = 206;
            r.reason = "Partial Content";
            r.headers.push_back({"Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                      std::to_string(range.last) + "/" + std::to_string(size)});
            const auto length = static_cast<std::size_t>(range.last - range.first + 1);
            if (length < content->size() / 2) {
                // A small part is copied out, and the file's buffer freed as
                // this returns; until then both are held.
                if (auto* watch = workBytesWatch()) watch->beforeAnswer(content->capacity() + length);
                r.body = content->substr(static_cast<std::size_t>(range.first), length);
            } else {
                // A large part is cut out of the file's own buffer: the
                // bytes are held once, in at most twice the part's room.
                content->resize(static_cast<std::size_t>(range.last) + 1);
                content->erase(0, static_cast<std::size_t>(range.first));
                r.body = std::move(*content);
            }
            return r;
        }
    }
    r.body = std::move(*content);
    return r;
}

}  // namespace torvaline
