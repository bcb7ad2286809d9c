#pragma once
// The view pieces that several pages share. Each appends one fragment to
// the writer; none reads state or a database, and they may run on any
// thread at once.

#include <string_view>

#include "model/types.hpp"
#include "views/frame/html.hpp"

namespace torvaline {

// The div around a list of lines (read and walk pages); its only attribute.
inline constexpr html::Attr verseContainerClass{html::AttrName::Class, "verse-container"};
// The ul of lines inside that div (read and walk pages).
inline constexpr html::Attr verseClass{html::AttrName::Class, "verse"};
// Marks the current place: the current mode's link, the write form's labels.
inline constexpr html::Attr focusClass{html::AttrName::Class, "focus"};
inline constexpr std::string_view commaSeparator = ", ";

struct EmptyMessageTexts {
    std::string_view nothingYet;  // "Nothing here yet. ", its trailing blank included
    std::string_view writeALine;  // the link's text
};
inline constexpr EmptyMessageTexts emptyMessageTexts{"Nothing here yet. ", "Write a line"};

// <a href="/torvaline/g/{name}" class="focus domain-name">{name}</a>
void subgraphCrumb(html::Writer& w, const DomainName& name);

// <p><span>Nothing here yet. </span><a href="/torvaline/g/{name}/write">Write a line</a><span>.</span></p>
void emptySubgraphMessage(html::Writer& w, const DomainName& name);

// <a style="color: #{color}" href="/torvaline/g/{name}/walk?line={id}" class="outline">{text}</a>,
// with the bare attribute class when the colour is not too light.
// The brightness test's error passes through when the colour does not
// begin with a hexadecimal digit (no validated or generated colour does so).
void lineLink(html::Writer& w, const DomainName& name, const Line& line);

// <span class="nonbreaking"><span>{ </span><a ...>read</a><span>, </span>
// <a ...>write</a><span>, </span><a ...>walk</a><span> }</span></span>,
// the current mode's link with class "focus", the others with bare class.
void modeNav(html::Writer& w, const DomainName& name, ActionMode mode);

}  // namespace torvaline
