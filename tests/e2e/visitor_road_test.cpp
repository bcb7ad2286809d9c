// A visitor's whole road through the running server, over real sockets:
// open a subgraph, follow "write a line", submit the form exactly as a
// browser would from the page's own fields, land on the walk page of the new
// line and read a verse through it.

#include <gtest/gtest.h>

#include <filesystem>
#include <cctype>
#include <cstdint>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/running_server.hpp"
#include "server/transport/http_test_client.hpp"
#include "views/common/read_view.hpp"

namespace torvaline::testing {
namespace {

// application/x-www-form-urlencoded as browsers write it (HTML form
// submission: space as "+", everything but alphanumerics and *-._ escaped).
std::string formEncode(std::string_view text) {
    // Upper-case digits, as percent escapes are normally written: ':' is 0x3A, so its high half
    // picks '3', its low half 'A', and the result is "%3A".
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Bytes are taken as unsigned because std::isalnum is undefined for negative values, and
    // because a byte of 0x80 or more must shift down to an index from 8 to 15. A multi-byte
    // character is escaped byte by byte.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The "&amp;" entry must stay last. With it last, "&amp;lt;" ends as the text "&lt;"; if it ran
// first, the "&lt;" it leaves would be turned into "<" by a later pass.
std::string unescapeAttribute(std::string text) {
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"&quot;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
        // The search resumes behind the replacement, so the "&" just written is not read again:
        // "&amp;amp;" becomes "&amp;" and not "&".
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    }
    return text;
}

// Reads a double-quoted attribute out of a single tag. The space in front of the name keeps "name"
// from matching inside "data-name". A missing attribute and an empty one both give an empty
// string. The name goes into the pattern unescaped, so it must hold no regex characters.
std::string attribute(const std::string& tag, const std::string& name) {
    std::smatch m;
    if (std::regex_search(tag, m, std::regex(" " + name + "=\"([^\"]*)\""))) return unescapeAttribute(m[1]);
    return {};
}

class VisitorRoad : public RunningServer {
protected:
    // Sends a request without a body and waits for its answer. The blank line at the end closes
    // the headers. A test passes the same client each time, so its requests share one connection.
    Answer get(Http1Client& client, const std::string& target) {
        return client.exchange("GET " + target + " HTTP/1.1\r\nHost: localhost\r\nAccept: " + browserAccept +
                               "\r\n\r\n");
    }

    static constexpr const char* browserAccept =
        "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8";

};

TEST_F(VisitorRoad, AVisitorWritesALineFromThePageFormAndReadsAVerseThroughIt) {
    Http1Client client(server->port());

    const Answer subgraph = get(client, "/torvaline/g/road");
    ASSERT_EQ(subgraph.status, 200);
    // A match result holds iterators into the string it searched, so the answer's body has to
    // outlive it. That is why the answer is a named variable here.
    std::smatch link;
    ASSERT_TRUE(std::regex_search(subgraph.body, link, std::regex("<a href=\"([^\"]*)\">write a line</a>")));

    Answer write = get(client, link[1]);
    // Without lines named, the write route proposes some and redirects.
    for (int hops = 0; write.status == 302 && hops < 2; ++hops) write = get(client, std::string(*write.header("Location")));
    // Also catches a route that keeps redirecting: after two hops the loop gives up and the status
    // is still 302.
    ASSERT_EQ(write.status, 200) << write.body;

    std::smatch form;
    ASSERT_TRUE(std::regex_search(write.body, form, std::regex("<form[^>]*>")));
    // The target is taken from the page, not written out here, so a form that points to the wrong
    // route makes the submission below fail.
    const std::string action = attribute(form[0], "action");
    EXPECT_EQ(attribute(form[0], "method"), "post");

    // Holds all five characters that HTML escapes, and with the spaces and the colon it also
    // exercises the form encoding.
    const std::string text = "Ink & salt: the tide's \"slow\" <grammar>";
    std::string body;
    std::map<std::string, std::string> fields;
    const std::string page = write.body;
    // The pattern needs a name of its own, since the iterator below keeps a pointer to it while it
    // walks the page.
    const std::regex input("<input[^>]*>");
    for (std::sregex_iterator it(page.begin(), page.end(), input), end; it != end; ++it) {
        const std::string tag = it->str();
        const std::string name = attribute(tag, "name");
        if (name.empty()) continue;  // the submit button
        // Only the text field is typed in by the visitor; the other inputs go back with the values
        // the page gave them. They were unescaped from HTML on reading and are form-encoded below.
        const std::string value = name == "txt" ? text : attribute(tag, "value");
        // Kept for the later checks on colour and neighbours. Were a name to occur twice, the map
        // would hold its last value while the body carried both.
        fields[name] = value;
        body += (body.empty() ? "" : "&") + formEncode(name) + "=" + formEncode(value);
    }
    // Stops here if either field is absent, because fields["color"] further down would otherwise
    // insert an empty string and compare against that.
    ASSERT_TRUE(fields.count("txt") && fields.count("color")) << page;

    // Content-Length counts the bytes after encoding, which is what travels. A smaller number
    // would leave part of the body to be read as the start of the next request.
    client.send("POST " + action + " HTTP/1.1\r\nHost: localhost\r\nAccept: " + browserAccept +
                "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
    const Answer submitted = client.read();
    ASSERT_EQ(submitted.status, 302) << submitted.body;
    const std::string walkTarget(*submitted.header("Location"));
    std::smatch id;
    // regex_match must cover the whole string, so the redirect has to be a bare path with a purely
    // numeric line and nothing after it.
    ASSERT_TRUE(std::regex_match(walkTarget, id, std::regex("/torvaline/g/road/walk\\?line=([0-9]+)")));
    const std::string newLine = id[1];

    const Answer walk = get(client, walkTarget);
    ASSERT_EQ(walk.status, 200);
    // The text must come back escaped exactly once. An unescaped page would show a raw
    // "<grammar>", and a doubly escaped one would show "&amp;amp;".
    EXPECT_NE(walk.body.find("Ink &amp; salt: the tide&#39;s &quot;slow&quot; &lt;grammar&gt;"), std::string::npos);
    EXPECT_NE(walk.body.find("style=\"color: " + fields["color"] + "\""), std::string::npos);

    // A verse through the new line, with whichever neighbours it was given.
    std::string verse = newLine;
    if (fields.count("src")) verse = fields["src"] + "-" + verse;
    if (fields.count("dst")) verse += "-" + fields["dst"];
    const Answer read = get(client, "/torvaline/g/road/read?verse=" + verse);
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_NE(read.body.find("Ink &amp; salt"), std::string::npos);
    // The table holds the text as typed, without HTML escapes, and holds it once. The doubled
    // quote is how SQL writes a single one inside a literal.
    EXPECT_EQ(count("SELECT COUNT(*) FROM lines WHERE txt='Ink & salt: the tide''s \"slow\" <grammar>'"), 1);
}

TEST_F(VisitorRoad, EveryUndecodableByteOfASubmittedLineIsStoredAsItsOwnReplacementCharacter) {
    Http1Client client(server->port());
    ASSERT_EQ(get(client, "/torvaline/g/bytes").status, 200);
    // Any stored line will do as the source. The visit above has to come first, since it creates
    // the subgraph and at(0) throws when there are no rows.
    const std::string src = rows("SELECT MIN(iden) FROM lines").at(0);
    // Pastes txt into the body as it is, so the caller must already have percent-encoded it. This
    // is what lets the test send bytes that are not valid UTF-8. "%23" is the "#" of the colour.
    const auto submit = [&](const std::string& txt) {
        const std::string body = "src=" + src + "&txt=" + txt + "&color=%23204a87";
        client.send("POST /torvaline/g/bytes/write-submit HTTP/1.1\r\nHost: localhost\r\nAccept: " +
                    std::string(browserAccept) +
                    "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
        return client.read();
    };
    const std::int64_t before = count("SELECT COUNT(*) FROM lines");

    // 119 letters and the first two bytes of a three-byte character: 121.
    const Answer tooLong = submit(std::string(119, 'a') + "%E2%82");
    // Each stray byte counts as a character of its own: 119 + 2 = 121, one over the limit. If the
    // pair became a single replacement character, the count would be 120 and the line would be
    // accepted.
    EXPECT_EQ(tooLong.status, 400);
    EXPECT_EQ(tooLong.body, "line text over 120 characters");
    // A refused line must leave no row behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM lines"), before);

    const Answer stored = submit("ab%E2%82x");
    ASSERT_EQ(stored.status, 302) << stored.body;
    // The newest line has the highest iden. EF BF BD is U+FFFD in UTF-8 and stands here twice,
    // once for E2 and once for 82, while the letters around the pair are kept. The final x is not
    // a hex digit, so it ends the last escape and is a plain letter.
    EXPECT_EQ(rows("SELECT txt FROM lines WHERE iden=(SELECT MAX(iden) FROM lines)"),
              std::vector<std::string>{"ab\xEF\xBF\xBD\xEF\xBF\xBDx"});
    EXPECT_EQ(count("SELECT COUNT(*) FROM lines"), before + 1);
}

TEST_F(VisitorRoad, TheReadPageIsTheSeededVerseAsLineLinksOrTheEmptyMessageOnceCleared) {
    Http1Client client(server->port());
    ASSERT_EQ(get(client, "/torvaline/g/reader").status, 200);

    // Asked without a verse, the read route picks one and redirects to it, so the test learns the
    // verse from the Location header.
    const Answer random = get(client, "/torvaline/g/reader/read");
    ASSERT_EQ(random.status, 302);
    const std::string target(*random.header("Location"));
    const std::string head = "/torvaline/g/reader/read?verse=";
    // rfind starting at position 0 can match only there, which makes this a test for a prefix. The
    // substr below relies on it.
    ASSERT_EQ(target.rfind(head, 0), 0u) << target;
    Verse verse;
    std::stringstream ids(target.substr(head.size()));
    // Rebuilds the verse from the database, in the order of the idens in the address. An iden
    // without a row makes at(0) throw and the test fail.
    for (std::string id; std::getline(ids, id, '-');) {
        const std::string where = " FROM lines WHERE iden=" + id;
        verse.push_back(Line{LineIden(std::stoll(id)), Color(rows("SELECT color" + where).at(0)),
                             LineText(rows("SELECT txt" + where).at(0))});
    }
    ASSERT_FALSE(verse.empty());

    const Answer read = get(client, target);
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(read.header("Content-Type"), "text/html;charset=utf-8");
    // The whole page is compared with the view rendered from the stored rows, so a wrong order,
    // text or colour in the served verse shows up as a difference.
    EXPECT_EQ(read.body, renderReadView(DomainReadView{DomainName("reader"), verse}));

    client.send("POST /torvaline/g/reader/clear HTTP/1.1\r\nHost: localhost\r\nAccept: " + std::string(browserAccept) +
                "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 0\r\n\r\n");
    // The answer is read here even though only its status matters; left unread, it would be taken
    // for the answer to the next request on this connection.
    ASSERT_EQ(client.read().status, 302);
    const Answer empty = get(client, "/torvaline/g/reader/read");
    ASSERT_EQ(empty.status, 200) << empty.body;
    // With no lines left there is no verse to redirect to, so the route answers 200 itself with
    // the view of an absent verse.
    EXPECT_EQ(empty.body, renderReadView(DomainReadView{DomainName("reader"), std::nullopt}));
    // These two checks name the markup directly, because the comparison above would also pass if
    // the renderer itself produced the wrong page.
    EXPECT_NE(empty.body.find("<p><span>Nothing here yet. </span>"), std::string::npos);
    EXPECT_EQ(empty.body.find("verse-container"), std::string::npos);
}

// Little-endian fields of the ICO and BMP headers.
std::uint32_t le(const std::string& bytes, std::size_t at, int width) {
    std::uint32_t v = 0;
    // Starts at the highest byte and shifts each lower one in: the bytes 28 00 00 00 give 40. The
    // width may be at most 4, as the result has 32 bits. Reading past the end throws through at().
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes.at(at + i));
    return v;
}

TEST_F(VisitorRoad, TheLinkedIconIsServedAsTheShippedFileAndHoldsA16And32PixelImage) {
    const std::string onDisk =
        readWholeFile(std::filesystem::path(TORVALINE_SOURCE_DIR) / "static" / "favicon.ico");
    Http1Client client(server->port());
    const Answer home = get(client, "/torvaline");
    std::smatch link;
    ASSERT_TRUE(std::regex_search(home.body, link, std::regex("<link href=\"([^\"]*)\" type=\"image/x-icon\"")));
    const Answer icon = get(client, link[1]);
    ASSERT_EQ(icon.status, 200);
    // Byte for byte, so any text conversion or cut on the way out would show.
    EXPECT_EQ(icon.body, onDisk);

    // An icon directory (reserved 0, type 1) whose entries each point at a
    // 32-bit BMP of their stated size inside the file; the BMP height counts
    // the colour rows and the mask rows.
    const std::string& ico = icon.body;
    // The fixed header is 6 bytes long and must be there before its fields are read.
    ASSERT_GE(ico.size(), 6u);
    EXPECT_EQ(le(ico, 0, 2), 0u);
    EXPECT_EQ(le(ico, 2, 2), 1u);
    std::vector<std::uint32_t> sizes;
    for (std::uint32_t i = 0, n = le(ico, 4, 2); i < n; ++i) {
        // Entries of 16 bytes follow the 6-byte header, so the first starts at 6 and the second at
        // 22. The check below keeps the direct indexing into the entry within the file.
        const std::size_t entry = 6 + 16 * i;
        ASSERT_LE(entry + 16, ico.size());
        const std::uint32_t side = static_cast<unsigned char>(ico[entry]);
        const std::uint32_t length = le(ico, entry + 8, 4), offset = le(ico, entry + 12, 4);
        SCOPED_TRACE("image of " + std::to_string(side) + " px");
        // The sum is made in 64 bits, since two large 32-bit fields could wrap round and seem to
        // fit.
        ASSERT_LE(std::uint64_t{offset} + length, ico.size());
        EXPECT_EQ(static_cast<unsigned char>(ico[entry + 1]), side);
        EXPECT_EQ(le(ico, offset, 4), 40u);  // BITMAPINFOHEADER
        EXPECT_EQ(le(ico, offset + 4, 4), side);
        EXPECT_EQ(le(ico, offset + 8, 4), 2 * side);
        EXPECT_EQ(le(ico, offset + 14, 2), 32u);
        // The mask has one bit per pixel, with rows padded to 4 bytes, so both 16 and 32 pixels
        // need 4 bytes a row. The full length is then 40 + 1024 + 64 = 1128 for 16 pixels and 40 +
        // 4096 + 128 = 4264 for 32.
        const std::uint32_t maskRow = (side + 31) / 32 * 4;
        EXPECT_EQ(length, 40 + side * side * 4 + maskRow * side);
        sizes.push_back(side);
    }
    // The order counts too: the 16 pixel image comes first in the directory.
    EXPECT_EQ(sizes, (std::vector<std::uint32_t>{16, 32}));
}

TEST_F(VisitorRoad, TheSamePagesAnswerOverHttp2WithPriorKnowledge) {
    Http2Client client(server->port());
    // The first visit creates the subgraph; it goes alone, so that the
    // pages after it find the subgraph made.
    const auto subgraph = client.submit("GET", "/torvaline/g/h2c-road");
    client.finish();
    const auto home = client.submit("GET", "/torvaline");
    const auto css = client.submit("GET", "/torvaline/static/styles.css");
    // Twenty nines do not fit in 64 bits. The number must lead to the ordinary 404 page and not to
    // a server error.
    const auto missing = client.submit("GET", "/torvaline/g/h2c-road/walk?line=99999999999999999999");
    client.finish();

    EXPECT_EQ(client.answer(home).status, 200);
    // HTTP/2 carries header names in lower case, hence the spelling here against "Content-Type" in
    // the HTTP/1.1 tests.
    EXPECT_EQ(client.answer(home).header("content-type"), "text/html;charset=utf-8");
    EXPECT_EQ(client.answer(subgraph).status, 200);
    // A newly created subgraph comes with its seeded lines, which the page counts.
    EXPECT_NE(client.answer(subgraph).body.find("This subgraph contains 7 nodes"), std::string::npos);
    EXPECT_EQ(client.answer(css).status, 200);
    EXPECT_EQ(client.answer(css).header("content-type"), "text/css");
    EXPECT_EQ(client.answer(missing).status, 404);
    EXPECT_EQ(client.answer(missing).body, "404: The requested resource could not be found.");
}

}  // namespace
}  // namespace torvaline::testing
