/*
 * Calls `serveStaticFile` on a temporary directory that is built anew for each test, and checks
 * status, headers and body. The files the fixture writes get one fixed modification time, so dates
 * and conditional requests can be checked against constants. `serve` passes path segments and
 * headers straight in, with no socket between. Later tests add a watch that records the byte
 * counts told before an answer is built, and compare them with the capacity of the body returned.
 */
#include "server/answers/static_files.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "model/work_bytes.hpp"
#include "server/answers/http_date.hpp"

namespace torvaline {
namespace {

namespace fs = std::filesystem;

constexpr std::time_t kModified = 1577934245;  // Thu, 02 Jan 2020 03:04:05 GMT
// The same instant as `kModified`, so both change together. Some cases below use the second before
// it.
constexpr const char* kModifiedText = "Thu, 02 Jan 2020 03:04:05 GMT";

class StaticFilesTest : public ::testing::Test {
protected:
    // The process id keeps test processes running side by side out of each other's directory, and
    // the first `remove_all` clears what a crashed run left behind. `.env` and `a/b.css` exist so
    // that their refusals cannot come from a missing file. `pipe.css` has a servable extension but
    // is a FIFO, so only its file type can rule it out.
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("torvaline-static-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "sub");
        write("styles.css", "body{}");
        // The length is given because the content starts with a NUL, at which a plain literal
        // would end.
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

    void write(const std::string& name, std::string_view content) {
        fs::create_directories((root_ / name).parent_path());
        // The temporary stream closes at the end of this statement; data flushed after `utimensat`
        // would replace the fixed time.
        std::ofstream(root_ / name, std::ios::binary) << content;
        timespec times[2] = {{kModified, 0}, {kModified, 0}};
        ::utimensat(AT_FDCWD, (root_ / name).c_str(), times, 0);
    }

    Response serve(std::vector<std::string> segments, std::vector<HeaderField> headers = {},
                   std::string method = "GET") {
        Request request{std::move(method), "/torvaline/static/...", std::move(headers), ""};
        return serveStaticFile(root_.string() + "/", request, segments);
    }

    fs::path root_;
};

// Gives the first field with exactly this name. `nullopt` means absent, so a comparison can also
// demand that a header is not sent.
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
    ASSERT_EQ(r.headers.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(r.headers[i].name, expected[i].name);
        EXPECT_EQ(r.headers[i].value, expected[i].value);
    }
    Response head = serve({"styles.css"}, {}, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "body{}") << "the transport drops the body of every answer to HEAD";
}

// Case in the extension does not matter, as `photo.PNG` shows, and a name without one falls back
// to `application/octet-stream`.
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

TEST_F(StaticFilesTest, RefusesOtherMethodsHiddenSegmentsEmptySegmentsAndWhatIsNoRegularFile) {
    struct Case {
        std::string method;
        std::vector<std::string> segments;
        int status;
        std::string body;
        std::optional<std::string> location;
    };
    // The order of the checks shows in rows that break two rules: DELETE on a missing file gives
    // 405, and a hidden segment after an empty one gives 403, not a redirect. The Location has one
    // "../" for every segment but the last, then the path without its empty segments: {"a", "",
    // "", "b c.css"} has four, so three "../" and "a/b%20c.css". An empty last segment gives 404
    // instead. In the 414 row with two empty segments, 2 * 3 + 65528 = 65534 bytes is one too
    // many.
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
        // A Location of 65,533 bytes is the longest a field can hold; the
        // cleaned path one byte longer cannot be redirected to.
        {"GET", {"", std::string(65530, 'a')}, 301, "Redirect", "../" + std::string(65530, 'a')},
        {"HEAD", {"", std::string(65531, 'a')}, 414, "URI Too Long", {}},
        {"GET", {"", "", std::string(65528, 'a')}, 414, "URI Too Long", {}},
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
        // The media type, and the Location when there is one, are all the headers: no tag and no
        // caching fields.
        EXPECT_EQ(r.headers.size(), c.location ? 2u : 1u) << label;
    }
}

TEST_F(StaticFilesTest, AnswersNotModifiedToTheExactTagOrAnUnchangedDate) {
    const std::string tag = "qmdpcrvSto6U746R6B0gvg==";
    struct Case {
        std::vector<HeaderField> headers;
        int status;
    };
    // `If-None-Match` must equal the tag byte for byte; quotes, a list or "*" do not match. The
    // file is dated 03:04:05, so for 03:04:04 it counts as changed since: 200 for
    // `If-Modified-Since`, 412 for `If-Unmodified-Since`. An unreadable date is ignored. In the
    // last row a failing `If-Unmodified-Since` stands beside a matching tag, and 412 wins over
    // 304.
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

TEST_F(StaticFilesTest, AFileChangedOnDiskGetsANewTag) {
    const std::string oldTag = *headerOf(serve({"styles.css"}), "ETag");
    // `write` sets the same modification time again, so the new tag cannot come from the date.
    write("styles.css", "body{color:red}");
    Response r = serve({"styles.css"}, {{"If-None-Match", oldTag}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "body{color:red}");
    EXPECT_NE(headerOf(r, "ETag"), oldTag);
}

TEST_F(StaticFilesTest, AnswersOneByteRangeWith206AndARangeBeyondTheFileWith416) {
    const std::string tag = *headerOf(serve({"digits.txt"}), "ETag");
    struct Case {
        std::string range;
        std::vector<HeaderField> more;
        int status;
        std::string body;
        std::optional<std::string> contentRange;
    };
    // With 10 bytes the last valid position is 9: "5-100" is cut to 5-9, "-3" starts at 10 - 3 =
    // 7, and "-30" covers the whole file. A start of 10 or more, however many digits it has, and a
    // suffix of zero length give 416. Several ranges, a reversed one, text that is no number and
    // other units are ignored, giving the whole file with 200. `If-Range` keeps the range only if
    // it carries the current tag or date.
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
        auto headers = c.more;
        headers.push_back({"Range", c.range});
        Response r = serve({"digits.txt"}, headers);
        EXPECT_EQ(r.status, c.status) << c.range;
        EXPECT_EQ(r.body, c.body) << c.range;
        EXPECT_EQ(headerOf(r, "Content-Range"), c.contentRange) << c.range;
    }
    EXPECT_EQ(serve({"digits.txt"}, {{"Range", "bytes=0-3"}}, "HEAD").status, 200) << "ranges are for GET alone";
    // An empty file has no byte 0, so even an open range cannot be met; without a range it is
    // served as usual.
    EXPECT_EQ(serve({"empty.txt"}, {{"Range", "bytes=0-"}}).status, 416);
    EXPECT_EQ(serve({"empty.txt"}).status, 200);
}

// Hears what the work says it is about to hold, and refuses what is more
// than `limit`.
struct TellingWatch final : WorkBytesWatch {
    explicit TellingWatch(std::size_t limit = std::numeric_limits<std::size_t>::max()) : limit(limit) {}
    void rowsRead(std::size_t) override {}
    void beforeAnswer(std::size_t bytes) override {
        told.push_back(bytes);
        if (bytes > limit) throw RoomRefused{bytes};
    }
    // The amounts are taken as totals held at once, not as increments, so the largest counts and
    // not the sum.
    std::size_t largest() const { return told.empty() ? 0 : *std::max_element(told.begin(), told.end()); }
    std::size_t limit;
    std::vector<std::size_t> told;
};

std::string patterned(std::size_t size) {
    std::string content(size, '\0');
    // `i * 131` alone would repeat every 256 bytes; `i / 251` shifts it, so bytes 0, 256 and 16384
    // are 0, 1 and 65. A part taken one such block too early or too late therefore compares
    // unequal.
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + i / 251) % 256);
    return content;
}

TEST_F(StaticFilesTest, AnAnswerHoldsTheFileOnceAndTellsTheWatchOfAllItHoldsBeforehand) {
    const std::string big = patterned(100000);
    const std::string blocks = patterned(4 * 16384);  // the end of the file falls on a whole read
    write("big.bin", big);
    write("blocks.bin", blocks);
    // Measures 0 bytes and reads as more: a file that grew after it was measured.
    fs::create_symlink("/proc/self/cmdline", root_ / "cmdline.bin");
    // Copied until the stream ends and not by the measured size, which is 0. The test and the
    // served link read the same process's command line, so the texts agree.
    std::ostringstream cmdlineText;
    cmdlineText << std::ifstream("/proc/self/cmdline", std::ios::binary).rdbuf();
    const std::string cmdline = cmdlineText.str();
    ASSERT_FALSE(cmdline.empty());

    // The part is copied out of the file when it is less than half of it;
    // otherwise it is cut out of the file's own buffer.
    enum class Held { Whole, Copied, InPlace };
    struct Case {
        std::string file;
        std::optional<std::string> range;
        const std::string& content;
        std::size_t first;
        std::size_t length;
        Held held;
    };
    const std::string none;
    // "1000-99998" is 99998 - 1000 + 1 = 98999 bytes and leaves something out at both ends, so the
    // buffer is cut front and back. The `blocks.bin` ranges start on a read boundary: 65536 -
    // 16384 = 49152 bytes are more than half and stay in place, while the last 16384 are copied.
    const Case cases[] = {
        {"big.bin", {}, big, 0, big.size(), Held::Whole},
        {"big.bin", "bytes=100-1099", big, 100, 1000, Held::Copied},
        {"big.bin", "bytes=1000-99998", big, 1000, 98999, Held::InPlace},
        {"big.bin", "bytes=0-", big, 0, big.size(), Held::InPlace},
        {"big.bin", "bytes=-500", big, big.size() - 500, 500, Held::Copied},
        {"big.bin", "bytes=-60000", big, big.size() - 60000, 60000, Held::InPlace},
        {"blocks.bin", {}, blocks, 0, blocks.size(), Held::Whole},
        {"blocks.bin", "bytes=16384-", blocks, 16384, blocks.size() - 16384, Held::InPlace},
        {"blocks.bin", "bytes=-16384", blocks, blocks.size() - 16384, 16384, Held::Copied},
        {"empty.txt", {}, none, 0, 0, Held::Whole},
        {"cmdline.bin", {}, cmdline, 0, cmdline.size(), Held::Whole},
    };
    constexpr std::size_t kSlack = 32;  // a short string's own buffer, at most
    for (const auto& c : cases) {
        const std::string label = c.file + " " + c.range.value_or("whole");
        std::vector<HeaderField> headers;
        if (c.range) headers.push_back({"Range", *c.range});
        TellingWatch watch;
        Response r;
        {
            WatchWorkHere watching(watch);
            r = serve({c.file}, headers);
        }
        EXPECT_EQ(r.status, c.range ? 206 : 200) << label;
        EXPECT_TRUE(r.body == c.content.substr(c.first, c.length)) << label;
        if (c.range) {
            EXPECT_EQ(headerOf(r, "Content-Range"), "bytes " + std::to_string(c.first) + "-" +
                                                         std::to_string(c.first + c.length - 1) + "/" +
                                                         std::to_string(c.content.size()))
                << label;
        }
        if (c.held == Held::InPlace) {
            // The file's own buffer, cut down: a copy would be no larger
            // than the part.
            EXPECT_GE(r.body.capacity(), c.content.size()) << label;
            EXPECT_LE(r.body.capacity(), c.content.size() + kSlack) << label;
        } else {
            EXPECT_LE(r.body.capacity(), r.body.size() + kSlack) << label;
        }
        // Told before anything was held, and of at least all that was held
        // at once: the file and its copied part together.
        ASSERT_FALSE(watch.told.empty()) << label;
        // The first amount told is the measured size, which for `cmdline.bin` is 0 although bytes
        // follow.
        EXPECT_EQ(watch.told.front(), c.file == "cmdline.bin" ? 0 : c.content.size()) << label;
        const std::size_t heldAtOnce =
            c.held == Held::Copied ? c.content.size() + r.body.capacity() : r.body.capacity();
        if (heldAtOnce > kSlack) {
            EXPECT_GE(watch.largest(), heldAtOnce) << label;
        }
        // For bytes 100-1099 of `big.bin` this is 100000 + 1000 = 101000; a part cut in place adds
        // nothing to the file's 100000.
        const std::size_t needed = c.held == Held::Copied ? c.content.size() + c.length : c.content.size();
        EXPECT_LE(watch.largest(), needed + kSlack) << label << ": counted far more than was held";

        // One byte less room than that stops the answer, and the watch's
        // refusal passes through untouched.
        if (c.file == "cmdline.bin" || needed == 0) continue;
        // `needed` is at least 1 here; 0 - 1 would wrap to the largest size and refuse nothing.
        // With 100999 allowed for the range 100-1099, the file's own 100000 still fit, so the
        // refusal has to come when the copy is announced.
        TellingWatch tight(needed - 1);
        WatchWorkHere watching(tight);
        try {
            serve({c.file}, headers);
            ADD_FAILURE() << label << ": served within " << needed - 1 << " bytes";
        } catch (const RoomRefused& refused) {
            EXPECT_GE(refused.bytes, needed) << label;
        }
    }
}

TEST_F(StaticFilesTest, AFileThatCannotBeReadIsNeverAnsweredAsIfItWereEmpty) {
    // Reading /proc/self/mem from offset 0 fails, whoever reads it.
    fs::create_symlink("/proc/self/mem", root_ / "unreadable.bin");
    // Makes sure of the premise: the link leads to what `stat` calls a regular file, so the
    // request is not turned away for its file type and fails only at reading.
    struct stat st {};
    ASSERT_EQ(::stat((root_ / "unreadable.bin").c_str(), &st), 0);
    ASSERT_TRUE(S_ISREG(st.st_mode));

    Response r = serve({"unreadable.bin"});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "");
    // The link's target has a time of its own, so the date comes from `stat`. A matching date
    // needs nothing of the content, which is why 304 is possible for a file that cannot be read.
    Response unchanged = serve({"unreadable.bin"}, {{"If-Modified-Since", formatHttpDate(st.st_mtime)}});
    EXPECT_EQ(unchanged.status, 304);
}

}  // namespace
}  // namespace torvaline
