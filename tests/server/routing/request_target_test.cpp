/*
 * Covers the steps that turn a raw request target into path segments and query parameters, and the
 * checks on targets and hosts. An absolute target is reduced to its path and query, which are
 * split at the question mark. Segments and pairs are percent-decoded only after they are cut, so
 * an encoded separator stays data. Bytes that are not UTF-8 are replaced, not refused.
 */
#include <gtest/gtest.h>

#include "server/routing/request_target.hpp"

namespace torvaline {
namespace {

using Segments = std::vector<std::string>;

TEST(RequestTarget, SplitsThePathAtTheFirstQuestionMark) {
    auto t = splitTarget("/a/b?x=1?y");
    EXPECT_EQ(t.path, "/a/b");
    EXPECT_EQ(t.query, "x=1?y");
    t = splitTarget("/a");
    EXPECT_EQ(t.path, "/a");
    EXPECT_EQ(t.query, "");
}

TEST(RequestTarget, AbsoluteFormIsReducedToItsPathAndQueryAndRefusedWithoutAHostAndPort) {
    struct Case {
        std::string_view target;
        std::optional<std::string> origin;  // nothing: refused
    };
    const Case cases[] = {
        {"http://host/torvaline?x", "/torvaline?x"},
        {"http://host:8080/torvaline/g/a%2Fb/read?verse=1-2", "/torvaline/g/a%2Fb/read?verse=1-2"},
        {"HTTPS://[::1]:1/a", "/a"},
        {"http://host:/a", "/a"},
        {"hTtP://host", "/"},
        {"http://host?x=/y", "/?x=/y"},
        // RFC 9110, section 4.2.1: an http URI with an empty host is invalid.
        {"http:///a", std::nullopt},
        {"HTTPS://", std::nullopt},
        {"http://?x", std::nullopt},
        {"http://user@/a", std::nullopt},
        {"http://:8080/a", std::nullopt},
        // Section 4.2.4: user information is an error; a port is digits.
        {"http://user:pw@host/a", std::nullopt},
        {"http://user@host/a", std::nullopt},
        {"HTTPS://user@[::1]:1/a", std::nullopt},
        {"http://host:abc/a", std::nullopt},
        {"http://host:80:80/a", std::nullopt},
        {"http://[::1/a", std::nullopt},
        // Origin form and targets that are not http URIs stay as they are.
        {"/torvaline?next=http://host/a", "/torvaline?next=http://host/a"},
        {"/http://host/a", "/http://host/a"},
        {"ftp://host/a", "ftp://host/a"},
        {"http:/a", "http:/a"},
        {"*", "*"},
        {"", ""},
    };
    // Comparing optionals keeps the empty target, which is returned as it is, apart from a
    // refusal.
    for (const auto& c : cases) EXPECT_EQ(originForm(c.target), c.origin) << c.target;
}

// RFC 9112, section 3.2: origin, absolute, authority (CONNECT alone) and
// asterisk form.
TEST(RequestTarget, OnlyTheFourFormsOfARequestTargetAreTaken) {
    struct Case {
        std::string_view method, target;
        bool taken;
    };
    // A scheme starts with a letter, so 1http and [ begin none. This is why CONNECT with [::1]:44x
    // fails both as an authority and as a URI, while t:44x passes as a URI.
    const Case cases[] = {
        {"GET", "/", true},
        {"GET", "/torvaline/g/x?a=b", true},
        {"GET", "http://t/a", true},
        {"GET", "ftp://t/a", true},
        {"GET", "t+1.x-y:z", true},  // any scheme
        {"OPTIONS", "*", true},
        {"CONNECT", "t:443", true},
        {"CONNECT", "[::1]:443", true},
        {"CONNECT", "/a", true},
        {"GET", "", false},
        {"GET", "torvaline/g/x", false},
        {"GET", "1http://t/a", false},
        {"GET", ":a", false},
        {"GET", "ht~tp://t/a", false},
        {"GET", "[::1]:443", false},  // authority form is for CONNECT
        {"GET", "**", false},
        {"CONNECT", "t", false},
        {"CONNECT", ":443", false},
        {"CONNECT", "[::1]", false},
        {"CONNECT", "[::1]:", false},
        {"CONNECT", "[::1]:44x", false},
        {"CONNECT", "t:44x", true},  // an absolute URI of scheme "t"
    };
    for (const auto& c : cases) EXPECT_EQ(isRequestTargetForm(c.method, c.target), c.taken) << c.method << " " << c.target;
}

// RFC 3986, section 3.2.2 and 3.2.3.
TEST(RequestTarget, AHostValueIsAHostWithAnOptionalPortOfDigits) {
    struct Case {
        std::string_view value;
        bool valid;
    };
    // Host and port may each be empty. A percent sign needs two hex digits after it. Colons within
    // a host need brackets, as a bare colon starts the port; brackets take an IPv6 address without
    // a zone, or a version such as v1, a dot and some text.
    const Case cases[] = {
        {"", true},
        {"t", true},
        {"t:8080", true},
        {"t:", true},
        {":8080", true},
        {"xn--caf-dma.example", true},
        {"a%20b", true},
        {"127.0.0.1:80", true},
        {"!$&'()*+,;=-._~", true},
        {"[::1]", true},
        {"[::1]:8080", true},
        {"[2001:db8::7]", true},
        {"[::ffff:127.0.0.1]", true},
        {"[v1.fe:x]", true},
        {"a:b", false},
        {"a:80:80", false},
        {"a b", false},
        {"a/b", false},
        {"u@a", false},
        {"%", false},
        {"a%zz", false},
        {"a%2", false},
        {"[::1", false},
        {"]", false},
        {"[]", false},
        {"[::1]x", false},
        {"[::1]:x", false},
        {"[:::]", false},
        {"[127.0.0.1]", false},
        {"[fe80::1%25lo]", false},
        {"[v.x]", false},
        {"[v1.]", false},
        {"[v1x]", false},
        {"::1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isValidHostAndPort(c.value), c.valid) << c.value;
}

TEST(RequestTarget, ComparesAuthoritiesOnceNormalised) {
    struct Case {
        std::string_view a, b;
        bool same;
    };
    // Ports compare by number, so 8080 equals 08080, and an empty port counts as none; port 0 is
    // still a port, so x:0 differs from x. An authority that does not parse equals nothing, not
    // even itself, as with u@x.
    const Case cases[] = {
        {"x", "x", true},         {"Example.ORG", "example.org", true}, {"x:8080", "x:08080", true},
        {"x:", "x", true},        {"x:0", "x:00", true},                {"[::1]:80", "[::1]:80", true},
        {"", "", true},           {"x", "y", false},                    {"x:8080", "x", false},
        {"x:0", "x", false},      {"x:80", "x:8080", false},            {"u@x", "u@x", false},
        {"x:8a", "x:8a", false},  {"[::1]", "[::2]", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sameAuthority(c.a, c.b), c.same) << c.a << " / " << c.b;
        EXPECT_EQ(sameAuthority(c.b, c.a), c.same) << c.b << " / " << c.a;
    }
}

TEST(RequestTarget, CutsThePathIntoDecodedSegments) {
    struct Case {
        std::string_view path;
        Segments segments;
    };
    // U+FFFD in UTF-8, written in place of bytes that do not form a character.
    const std::string replacement = "\xEF\xBF\xBD";
    // A lone slash gives no segments, but a slash after a segment adds an empty one. E2 82 is a
    // character cut short and gives one replacement, while ED A0 80 gives three, as A0 cannot
    // follow ED. Broken escapes stay as text, and so does the plus sign.
    const Case cases[] = {
        {"", {}},
        {"/", {}},
        {"/torvaline", {"torvaline"}},
        {"/torvaline/", {"torvaline", ""}},
        {"//", {"", ""}},
        {"/g//read", {"g", "", "read"}},
        {"/a%2Fb/c", {"a/b", "c"}},
        {"/%41%62", {"Ab"}},
        {"/a+b", {"a+b"}},
        {"/caf%C3%A9", {"caf\xC3\xA9"}},
        {"/100%", {"100%"}},
        {"/%zz%4", {"%zz%4"}},
        {"/a%00b", {std::string("a\0b", 3)}},
        {"/%FF", {replacement}},
        {"/%C3", {replacement}},
        {"/x%E2%82y", {"x" + replacement + "y"}},
        {"/%ED%A0%80", {replacement + replacement + replacement}},  // no surrogates
        {"/%F0%9F%98%80", {"\xF0\x9F\x98\x80"}},
        {"/\xC3\xA9\xFF", {"\xC3\xA9" + replacement}},
    };
    for (const auto& c : cases) EXPECT_EQ(decodePathSegments(c.path), c.segments) << c.path;
}

TEST(RequestTarget, ASegmentWithNothingToDecodeIsReturnedWithoutCopying) {
    std::string scratch;
    std::string_view raw = "torvaline";
    // Equal data pointers prove that the view still points into raw, so the result is valid only
    // as long as that text is.
    EXPECT_EQ(decodePathSegment(raw, scratch).data(), raw.data());
    EXPECT_TRUE(scratch.empty());
}

TEST(RequestTarget, CutsTheQueryIntoPairsAtAmpersandsAndSemicolons) {
    struct Case {
        std::string_view query;
        std::vector<QueryPair> pairs;
    };
    const std::string replacement = "\xEF\xBF\xBD";
    // Only the first equals sign divides a pair. A name without one has no value, which differs
    // from the empty value of "line=". Two separators in a row give a pair with an empty name. A
    // plus sign means a space here, unlike in a path, so a real plus comes as %2B.
    const Case cases[] = {
        {"", {}},
        {"src=1;dst=2", {{"src", "1"}, {"dst", "2"}}},
        {"a=1&b=2;c=3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        {"line", {{"line", std::nullopt}}},
        {"line=", {{"line", ""}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"txt=Hello+there", {{"txt", "Hello there"}}},
        {"line=%2B5", {{"line", "+5"}}},
        {"v=a%2Fb%26c", {{"v", "a/b&c"}}},
        {"k%3D=%3B", {{"k=", ";"}}},
        {"v=%FF", {{"v", replacement}}},
        {"a&&b", {{"a", std::nullopt}, {"", std::nullopt}, {"b", std::nullopt}}},
    };
    for (const auto& c : cases) {
        auto pairs = parseQuery(c.query);
        ASSERT_EQ(pairs.size(), c.pairs.size()) << c.query;
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            EXPECT_EQ(pairs[i].name, c.pairs[i].name) << c.query;
            EXPECT_EQ(pairs[i].value, c.pairs[i].value) << c.query;
        }
    }
}

TEST(RequestTarget, AParameterIsReadFromTheFirstPairWithItsExactName) {
    struct Case {
        std::string_view query;
        std::optional<std::string> line;
    };
    // The plus sign in +5 arrives as a space, since parseQuery has decoded it by then. A missing
    // name and a name without a value give the same empty result.
    const Case cases[] = {
        {"line=3&line=abc", "3"},
        {"line&line=3", std::nullopt},  // the first pair has no value: absent
        {"line", std::nullopt},
        {"line=", ""},
        {"Line=3", std::nullopt},
        {"other=1", std::nullopt},
        {"x=1;line=+5", " 5"},
    };
    for (const auto& c : cases) EXPECT_EQ(queryParameter(parseQuery(c.query), "line"), c.line) << c.query;
}

}  // namespace
}  // namespace torvaline
