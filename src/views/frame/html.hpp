#pragma once
// A small HTML writer: elements, attributes, escaped text and raw fragments,
// written as UTF-8 into one buffer with no white space between elements.
// Attributes always come out in one fixed order of their names, whatever
// order the caller lists them in.

#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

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

// Appends text with & < > " ' escaped and the ASCII control characters (but
// tab, line feed and carriage return) and DEL left out.
void appendEscaped(std::string& out, std::string_view text);
// The bytes appendEscaped writes for text.
std::size_t escapedSize(std::string_view text) noexcept;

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

private:
    void startTag(std::string_view tag, std::initializer_list<Attr> attrs);
    std::string& out_;
};

// A piece of HTML handed to another piece to be written in place: a
// non-owning reference to anything callable as f(Writer&). It only borrows
// the callable, so make it in the call that uses it; a Fragment kept past
// the end of that full expression dangles.
class Fragment {
public:
    template <class F>
        requires std::is_object_v<F> && std::invocable<const F&, Writer&> &&
                 (!std::same_as<std::remove_cvref_t<F>, Fragment>)
    Fragment(const F& write) noexcept  // implicit: a lambda stands where a Fragment is wanted
        : callable_(&write), call_([](const void* f, Writer& w) { (*static_cast<const F*>(f))(w); }) {}

    void operator()(Writer& w) const { call_(callable_, w); }

private:
    const void* callable_;
    void (*call_)(const void*, Writer&);
};

}  // namespace torvaline::html
