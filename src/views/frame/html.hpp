#pragma once
// A small HTML writer: elements, attributes, escaped text and raw fragments,
// written as UTF-8 into one buffer with no white space between elements.
// Attributes always come out in one fixed order of their names, whatever
// order the caller lists them in.

#include <initializer_list>
#include <string>
#include <string_view>

namespace torvaline::html {

// Declaration order is the written order.
enum class AttrName {
    Style, Maxlength, Value, Action, Required, Href, Content, Name, Method,
    Charset, Hidden, Id, Type, Rel, For, Class,
};

struct Attr {
    AttrName name;
    std::string_view value;  // unescaped; an empty value is written as the bare name
};

// Appends text with & < > " ' escaped and control characters (but tab, line
// feed and carriage return) and DEL left out.
void appendEscaped(std::string& out, std::string_view text);

class Writer {
public:
    explicit Writer(std::string& out) noexcept : out_(out) {}

    // "<tag attrs>"; pair with close().
    void open(std::string_view tag, std::initializer_list<Attr> attrs = {});
    void close(std::string_view tag);
    // A void element (meta, link, input): the start tag alone, no slash.
    void voidElement(std::string_view tag, std::initializer_list<Attr> attrs = {});
    // An element whose only content is escaped text.
    void textElement(std::string_view tag, std::initializer_list<Attr> attrs, std::string_view text);
    void textElement(std::string_view tag, std::string_view text) { textElement(tag, {}, text); }

    template <class Children>
    void element(std::string_view tag, std::initializer_list<Attr> attrs, Children&& children) {
        open(tag, attrs);
        children();
        close(tag);
    }

    void text(std::string_view text) { appendEscaped(out_, text); }
    void raw(std::string_view fragment) { out_.append(fragment); }
    void doctype() { out_.append("<!DOCTYPE HTML>"); }

    std::string& buffer() noexcept { return out_; }

private:
    void startTag(std::string_view tag, std::initializer_list<Attr> attrs);
    std::string& out_;
};

}  // namespace torvaline::html
