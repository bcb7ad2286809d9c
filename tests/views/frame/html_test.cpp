/*
 * Pins the exact markup the HTML writer appends to a caller's string: elements, attributes,
 * escaped text and raw fragments. Each test hands a Writer an empty string and compares the whole
 * result, so order and white space count as much as content. The last test ties the size forecast
 * to the escaping routine by running both on the same text.
 */
#include <gtest/gtest.h>

#include "views/frame/html.hpp"

namespace torvaline::html {
namespace {

TEST(HtmlWriter, WritesAttributesInTheFixedOrderWhateverOrderTheyAreGiven) {
    std::string out;
    Writer w(out);
    w.voidElement("input", {{AttrName::Class, "c"}, {AttrName::Type, "text"}, {AttrName::Value, ""},
                            {AttrName::Style, "s"}, {AttrName::Id, "i"}});
    // An attribute with an empty value comes out as its bare name, without an equals sign.
    EXPECT_EQ(out, R"(<input style="s" value id="i" type="text" class="c">)");
}

TEST(HtmlWriter, EscapesTextAndAttributeValuesAndDropsControlCharacters) {
    struct Case { std::string_view in, out; };
    // The nul case passes its length, 12, because a view built from the pointer alone would end at
    // the first NUL. Its literal is split after \x07 so that the letters "de" aren't read as more
    // hex digits.
    const Case cases[] = {
        {"<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
        {"a & \"b\"", "a &amp; &quot;b&quot;"},
        {"tab\tlf\ncr\r", "tab\tlf\ncr\r"},
        {std::string_view("nul\0bel\x07" "del\x7F", 12), "nulbeldel"},
        // Only the ASCII controls go: U+0085 and U+00A0 are characters like any other.
        {"c1\xC2\x85x\xC2\xA0y", "c1\xC2\x85x\xC2\xA0y"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
    };
    for (const auto& c : cases) {
        std::string out;
        Writer(out).textElement("p", {{AttrName::Class, c.in}}, c.in);
        EXPECT_EQ(out, "<p class=\"" + std::string(c.out) + "\">" + std::string(c.out) + "</p>") << c.in;
    }
}

TEST(HtmlWriter, NestsElementsWithNoWhiteSpaceAndWritesRawFragmentsUnchanged) {
    std::string out;
    Writer w(out);
    w.doctype();
    w.element("div", {}, [&] {
        w.raw("&mdash;<br>");
        w.textElement("a", {{AttrName::Href, "/x?a=1&b=2"}}, "x");
    });
    EXPECT_EQ(out, "<!DOCTYPE HTML><div>&mdash;<br><a href=\"/x?a=1&amp;b=2\">x</a></div>");
}

TEST(HtmlWriter, KnowsHowManyBytesEscapedTextTakesBeforeWritingIt) {
    for (std::string_view text : {"", "plain", "&<>\"'", "tab\tline\nreturn\r", "bell\a del\x7f", "caf\xc3\xa9 & co",
                                  "&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&&"}) {
        std::string out;
        appendEscaped(out, text);
        // For "plain" both sides are 5.
        EXPECT_EQ(escapedSize(text), out.size()) << text;
    }
}

}  // namespace
}  // namespace torvaline::html
