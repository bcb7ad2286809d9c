/*
 * Exercises serveStaticFile against real files in a temporary directory, calling it directly with
 * path segments, so no server or socket takes part. The fixture lays out a small tree in which
 * every file it writes carries one fixed modification time, which lets the date conditions be
 * checked to the second. Most tests are tables of cases: each row becomes a request through
 * serve(), and the status, body and headers of the answer are compared with the row. Between them
 * they cover plain answers, refusals and redirects, conditional requests, byte ranges and a file
 * whose content cannot be read.
 */
#include "server/static_files.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "server/http_date.hpp"

namespace torvaline {
namespace {

namespace fs = std::filesystem;

// write() stamps this time on each file, so the conditional cases can sit exactly on it or one
// second before it (03:04:04). It must stay in step with the text form below.
constexpr std::time_t kModified = 1577934245;  // Thu, 02 Jan 2020 03:04:05 GMT
constexpr const char* kModifiedText = "Thu, 02 Jan 2020 03:04:05 GMT";

// GoogleTest builds a new fixture for each test, so a file that one test rewrites or adds is gone
// before the next one starts.
class StaticFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's tree.
        // An earlier process may have had the same id and ended before TearDown, hence the removal
        // before anything is created.
        root_ = fs::temp_directory_path() / ("torvaline-static-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "sub");
        write("styles.css", "body{}");
        // The explicit length is needed: the content starts with a NUL, so a view built from the
        // bare literal would be empty.
        write("favicon.ico", std::string_view("\x00\x00\x01\x00", 4));
        write("digits.txt", "0123456789");
        write("empty.txt", "");
        write("LICENSE", "free");
        write("photo.PNG", "png");
        write("sub/inner.txt", "inner");
        write(".env", "SECRET=1");
        write("a/b.css", "b");
        ::mkfifo((root_ / "pipe.css").c_str(), 0600);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Creates missing parent directories, replaces any earlier content and then sets the file's
    // times back to kModified. Rewriting a file therefore changes its content but not its date.
    void write(const std::string& name, std::string_view content) {
        fs::create_directories((root_ / name).parent_path());
        // The stream is a temporary, so it is flushed and closed at the end of this statement.
        // Were it still open when the times are set below, a later flush would move the
        // modification time to now.
        std::ofstream(root_ / name, std::ios::binary) << content;
        timespec times[2] = {{kModified, 0}, {kModified, 0}};
        ::utimensat(AT_FDCWD, (root_ / name).c_str(), times, 0);
    }

    // Sends one request through the code under test. The target is the same for every call; what
    // varies is the segments, headers and method.
    Response serve(std::vector<std::string> segments, std::vector<HeaderField> headers = {},
                   std::string method = "GET") {
        Request request{std::move(method), "/torvaline/static/...", std::move(headers), ""};
        return serveStaticFile(root_.string() + "/", request, segments);
    }

    fs::path root_;
};

// Returns the first header whose name matches exactly, case included. An absent header gives
// nullopt, which the tables below can tell from one with an empty value.
std::optional<std::string> headerOf(const Response& r, std::string_view name) {
    for (const auto& h : r.headers)
        if (h.name == name) return h.value;
    return std::nullopt;
}

TEST_F(StaticFilesTest, ServesARegularFileWithItsMediaTypeCachingHeadersTagAndDate) {
    Response r = serve({"styles.css"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.reason, "OK");
    EXPECT_EQ(r.body, "body{}");
    const std::vector<HeaderField> expected = {
        {"Content-Type", "text/css"},
        {"Cache-Control", "public, max-age=31536000"},
        {"Expires", "Thu, 31 Dec 2037 23:55:55 GMT"},
        {"ETag", "qmdpcrvSto6U746R6B0gvg=="},  // base64 of the MD5 of "body{}"
        {"Last-Modified", kModifiedText},
        {"Accept-Ranges", "bytes"},
    };
    // Stops the test on a mismatch, since the loop below indexes r.headers by the expected size.
    // Comparing by index also pins the order of the headers.
    ASSERT_EQ(r.headers.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(r.headers[i].name, expected[i].name);
        EXPECT_EQ(r.headers[i].value, expected[i].value);
    }
    Response head = serve({"styles.css"}, {}, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "body{}") << "the transport drops the body of every answer to HEAD";
}

TEST_F(StaticFilesTest, TakesTheMediaTypeFromTheExtension) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"favicon.ico"}, "image/vnd.microsoft.icon"},
        {{"digits.txt"}, "text/plain"},
        {{"photo.PNG"}, "image/png"},
        {{"LICENSE"}, "application/octet-stream"},
        {{"sub", "inner.txt"}, "text/plain"},
    };
    for (const auto& [segments, type] : cases) {
        Response r = serve(segments);
        EXPECT_EQ(r.status, 200) << segments.back();
        EXPECT_EQ(headerOf(r, "Content-Type"), type) << segments.back();
    }
    EXPECT_EQ(serve({"favicon.ico"}).body, std::string("\x00\x00\x01\x00", 4));
}

// Several rows fix which check wins. DELETE on a missing file is 405, not 404, and a hidden
// segment after an empty one is 403, not a redirect. A redirect's Location climbs one level for
// each segment but the last, then names the non-empty ones: "a", "", "b.css" has three segments,
// giving "../../a/b.css".
TEST_F(StaticFilesTest, RefusesOtherMethodsHiddenSegmentsEmptySegmentsAndWhatIsNoRegularFile) {
    struct Case {
        std::string method;
        std::vector<std::string> segments;
        int status;
        std::string body;
        std::optional<std::string> location;
    };
    const Case cases[] = {
        {"POST", {"styles.css"}, 405, "Only GET or HEAD is supported", {}},
        {"PUT", {"styles.css"}, 405, "Only GET or HEAD is supported", {}},
        {"DELETE", {"missing"}, 405, "Only GET or HEAD is supported", {}},
        {"get", {"styles.css"}, 405, "Only GET or HEAD is supported", {}},
        {"GET", {"..", "notes.txt"}, 403, "Forbidden", {}},
        {"GET", {".env"}, 403, "Forbidden", {}},
        {"HEAD", {"sub", ".git", "config"}, 403, "Forbidden", {}},
        {"GET", {"a/b.css"}, 403, "Forbidden", {}},
        {"GET", {"a", "", ".x"}, 403, "Forbidden", {}},
        {"GET", {"a", "", "b.css"}, 301, "Redirect", "../../a/b.css"},
        {"GET", {"", "styles.css"}, 301, "Redirect", "../styles.css"},
        {"GET", {"a", "", "", "b c.css"}, 301, "Redirect", "../../../a/b%20c.css"},
        {"GET", {"missing.css"}, 404, "File not found", {}},
        {"GET", {"sub"}, 404, "File not found", {}},
        {"GET", {"sub", ""}, 404, "File not found", {}},
        {"GET", {"styles.css", ""}, 404, "File not found", {}},
        {"GET", {}, 404, "File not found", {}},
        {"GET", {""}, 404, "File not found", {}},
        {"GET", {"pipe.css"}, 404, "File not found", {}},
        // A NUL from %00 must not cut the name short to "styles.css".
        {"GET", {std::string("styles.css\0.txt", 15)}, 404, "File not found", {}},
        {"GET", {std::string("sub\0", 4), "inner.txt"}, 404, "File not found", {}},
    };
    for (const auto& c : cases) {
        Response r = serve(c.segments, {}, c.method);
        std::string label = c.method + " " + std::to_string(c.segments.size()) + " segments";
        for (const auto& s : c.segments) label += " [" + s + "]";
        EXPECT_EQ(r.status, c.status) << label;
        EXPECT_EQ(r.body, c.body) << label;
        EXPECT_EQ(headerOf(r, "Content-Type"), "text/plain") << label;
        EXPECT_EQ(headerOf(r, "Location"), c.location) << label;
        // A redirect carries Content-Type and Location; the other refusals carry Content-Type
        // alone.
        EXPECT_EQ(r.headers.size(), c.location ? 2u : 1u) << label;
    }
}

// The tag is compared as one whole string, without quotes, so a quoted tag, a list holding it and
// "*" all get the full file. The last row shows that a failed If-Unmodified-Since gives 412 even
// when the tag would have given 304.
TEST_F(StaticFilesTest, AnswersNotModifiedToTheExactTagOrAnUnchangedDate) {
    const std::string tag = "qmdpcrvSto6U746R6B0gvg==";
    struct Case {
        std::vector<HeaderField> headers;
        int status;
    };
    const Case cases[] = {
        {{{"If-None-Match", tag}}, 304},
        {{{"If-None-Match", "\"" + tag + "\""}}, 200},
        {{{"If-None-Match", "x, " + tag}}, 200},
        {{{"If-None-Match", "*"}}, 200},
        {{{"If-Modified-Since", kModifiedText}}, 304},
        {{{"If-Modified-Since", "Fri, 03 Jan 2020 00:00:00 GMT"}}, 304},
        {{{"If-Modified-Since", "Thu, 02 Jan 2020 03:04:04 GMT"}}, 200},
        {{{"If-Modified-Since", "yesterday"}}, 200},
        // If-None-Match decides alone when both are sent (RFC 7232, section 3.3).
        {{{"If-None-Match", "other"}, {"If-Modified-Since", kModifiedText}}, 200},
        {{{"If-Unmodified-Since", "Thu, 02 Jan 2020 03:04:04 GMT"}}, 412},
        {{{"If-Unmodified-Since", kModifiedText}}, 200},
        {{{"If-Unmodified-Since", "Thu, 02 Jan 2020 03:04:04 GMT"}, {"If-None-Match", tag}}, 412},
    };
    for (const auto& c : cases) {
        Response r = serve({"styles.css"}, c.headers);
        std::string label = c.headers[0].name + ": " + c.headers[0].value;
        EXPECT_EQ(r.status, c.status) << label;
        if (r.status != 200) {
            EXPECT_TRUE(r.headers.empty()) << label;
            EXPECT_EQ(r.body, "") << label;
        }
    }
    EXPECT_EQ(serve({"styles.css"}, {{"If-None-Match", tag}}, "HEAD").status, 304);
}

// write() restores the same modification time, so the new tag can only come from the changed
// content.
TEST_F(StaticFilesTest, AFileChangedOnDiskGetsANewTag) {
    const std::string oldTag = *headerOf(serve({"styles.css"}), "ETag");
    write("styles.css", "body{color:red}");
    Response r = serve({"styles.css"}, {{"If-None-Match", oldTag}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "body{color:red}");
    EXPECT_NE(headerOf(r, "ETag"), oldTag);
}

// With ten bytes the last offset is 9. "bytes=-3" starts at 10 - 3 = 7, "-30" is held to offset 0,
// and "5-100" ends at 9. A range starting at 10 has no byte to give and is 416, whereas a
// malformed range, several ranges or a stale If-Range fall back to the whole file with 200.
TEST_F(StaticFilesTest, AnswersOneByteRangeWith206AndARangeBeyondTheFileWith416) {
    const std::string tag = *headerOf(serve({"digits.txt"}), "ETag");
    struct Case {
        std::string range;
        std::vector<HeaderField> more;
        int status;
        std::string body;
        std::optional<std::string> contentRange;
    };
    const Case cases[] = {
        {"bytes=0-3", {}, 206, "0123", "bytes 0-3/10"},
        {"bytes=7-", {}, 206, "789", "bytes 7-9/10"},
        {"bytes=-3", {}, 206, "789", "bytes 7-9/10"},
        {"bytes=-30", {}, 206, "0123456789", "bytes 0-9/10"},
        {"bytes=5-100", {}, 206, "56789", "bytes 5-9/10"},
        {"bytes=9-9", {}, 206, "9", "bytes 9-9/10"},
        {"bytes=10-", {}, 416, "", "bytes */10"},
        {"bytes=99999999999999999999999-", {}, 416, "", "bytes */10"},
        {"bytes=-0", {}, 416, "", "bytes */10"},
        {"bytes=0-1,3-4", {}, 200, "0123456789", {}},
        {"bytes=3-1", {}, 200, "0123456789", {}},
        {"bytes=a-b", {}, 200, "0123456789", {}},
        {"items=0-1", {}, 200, "0123456789", {}},
        {"bytes=0-3", {{"If-Range", tag}}, 206, "0123", "bytes 0-3/10"},
        {"bytes=0-3", {{"If-Range", kModifiedText}}, 206, "0123", "bytes 0-3/10"},
        {"bytes=0-3", {{"If-Range", "stale"}}, 200, "0123456789", {}},
        {"bytes=0-3", {{"If-Range", "Wed, 01 Jan 2020 00:00:00 GMT"}}, 200, "0123456789", {}},
    };
    for (const auto& c : cases) {
        // A copy, because the cases are const and the Range header has to be added to the row's
        // own headers.
        auto headers = c.more;
        headers.push_back({"Range", c.range});
        Response r = serve({"digits.txt"}, headers);
        EXPECT_EQ(r.status, c.status) << c.range;
        EXPECT_EQ(r.body, c.body) << c.range;
        EXPECT_EQ(headerOf(r, "Content-Range"), c.contentRange) << c.range;
    }
    EXPECT_EQ(serve({"digits.txt"}, {{"Range", "bytes=0-3"}}, "HEAD").status, 200) << "ranges are for GET alone";
    // An empty file has no first byte, so even a range from 0 lies beyond its end, while a request
    // without a range succeeds.
    EXPECT_EQ(serve({"empty.txt"}, {{"Range", "bytes=0-"}}).status, 416);
    EXPECT_EQ(serve({"empty.txt"}).status, 200);
}

TEST_F(StaticFilesTest, AFileThatCannotBeReadIsNeverAnsweredAsIfItWereEmpty) {
    // Reading /proc/self/mem from offset 0 fails, whoever reads it.
    fs::create_symlink("/proc/self/mem", root_ / "unreadable.bin");
    // stat follows the link, so these checks establish that the target counts as a regular file.
    // Without that, the answer could be the 404 for what is no regular file, and the failing read
    // would go untested.
    struct stat st {};
    ASSERT_EQ(::stat((root_ / "unreadable.bin").c_str(), &st), 0);
    ASSERT_TRUE(S_ISREG(st.st_mode));

    Response r = serve({"unreadable.bin"});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "");
    // The date alone settles this request, so it gets 304 although the content cannot be read.
    Response unchanged = serve({"unreadable.bin"}, {{"If-Modified-Since", formatHttpDate(st.st_mtime)}});
    EXPECT_EQ(unchanged.status, 304);
}

}  // namespace
}  // namespace torvaline
