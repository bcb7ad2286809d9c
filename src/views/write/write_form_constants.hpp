#pragma once
// The fixed attributes and captions of the write form. The post method and
// the submit type are also those of the subgraph page's management forms.
// The form keys match what the write-submit route decodes.

#include <string_view>

#include "views/common/pieces.hpp"
#include "views/frame/html.hpp"

namespace torvaline::writeform {

using html::Attr;
using html::AttrName;

inline constexpr Attr methodPost{AttrName::Method, "post"};
inline constexpr Attr typeSubmit{AttrName::Type, "submit"};
inline constexpr Attr valueSubmit{AttrName::Value, "Submit"};
inline constexpr Attr typeText{AttrName::Type, "text"};
inline constexpr Attr nameSrc{AttrName::Name, "src"};
inline constexpr Attr nameDst{AttrName::Name, "dst"};
// A text input kept out of sight, not a hidden input: the browser still posts it.
inline constexpr Attr hiddenOne{AttrName::Hidden, "1"};
inline constexpr Attr nameTxt{AttrName::Name, "txt"};
inline constexpr Attr idTxt{AttrName::Id, "txt"};
inline constexpr Attr valueEmpty{AttrName::Value, ""};
// The longest line text the write-submit route accepts.
inline constexpr Attr maxlength120{AttrName::Maxlength, "120"};
inline constexpr Attr requiredOne{AttrName::Required, "1"};
inline constexpr Attr forTxt{AttrName::For, "txt"};
inline constexpr Attr typeColor{AttrName::Type, "color"};
inline constexpr Attr nameColor{AttrName::Name, "color"};
inline constexpr Attr idColor{AttrName::Id, "color"};
inline constexpr Attr forColor{AttrName::For, "color"};
inline constexpr Attr classFocus = focusClass;

inline constexpr std::string_view previousLineCaption = "previous line: ";
inline constexpr std::string_view yourLineCaption = "your line: ";
inline constexpr std::string_view yourColorCaption = "your color: ";
inline constexpr std::string_view nextLineCaption = "next line: ";
inline constexpr std::string_view colorPrefix = "#";

}  // namespace torvaline::writeform
