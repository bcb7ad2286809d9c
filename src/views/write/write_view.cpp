/*
 * Renders the page that asks for a new line, as one HTML form that also shows the lines it may
 * follow and precede. renderWriteView hands pageFrame callbacks that draw into the writer they are
 * given, and writeForm runs the field functions in display order. The neighbours travel with the
 * post as src and dst inputs kept out of sight; an absent neighbour leaves its key out of the post
 * altogether.
 */
#include "views/write/write_view.hpp"

#include "server/routing/links.hpp"
#include "views/common/pieces.hpp"
#include "views/frame/page_frame.hpp"
#include "views/write/write_form_constants.hpp"

namespace torvaline {
namespace {

using namespace writeform;

// An absent line leaves an empty div in its place, so the form's children
// keep their order.
void emptyField(html::Writer& w) { w.element("div", {}, [] {}); }

void previousLineField(html::Writer& w, const DomainName& name, const std::optional<Line>& previous) {
    if (!previous) return emptyField(w);
    // Kept in a local because the lambda below takes it by reference: it must last until element
    // returns.
    const std::string id = std::to_string(previous->iden.value());
    w.element("p", {}, [&] {
        w.textElement("label", previousLineCaption);
        w.element("span", {}, [&] { lineLink(w, name, *previous); });
        w.voidElement("input", {typeText, nameSrc, {AttrName::Value, id}, hiddenOne});
    });
}

void lineTextField(html::Writer& w) {
    w.element("p", {}, [&] {
        w.textElement("label", {forTxt, classFocus}, yourLineCaption);
        w.voidElement("input", {typeText, nameTxt, idTxt, valueEmpty, maxlength120, requiredOne});
    });
}

void colorField(html::Writer& w, const Color& proposed) {
    // A color input takes its value as # and six hex digits, so a proposed text of 3a7bd5 becomes
    // #3a7bd5.
    std::string value;
    value.reserve(colorPrefix.size() + proposed.text().size());
    value.append(colorPrefix).append(proposed.text());
    w.element("p", {}, [&] {
        w.textElement("label", {forColor, classFocus}, yourColorCaption);
        w.voidElement("input", {typeColor, nameColor, idColor, {AttrName::Value, value}});
    });
}

// Unlike the previous-line field, the hidden input comes first here.
void nextLineField(html::Writer& w, const DomainName& name, const std::optional<Line>& next) {
    if (!next) return emptyField(w);
    const std::string id = std::to_string(next->iden.value());
    w.element("p", {}, [&] {
        w.voidElement("input", {typeText, nameDst, {AttrName::Value, id}, hiddenOne});
        w.textElement("label", nextLineCaption);
        w.element("span", {}, [&] { lineLink(w, name, *next); });
    });
}

// The button has no name, so it adds no field to the post.
void submitParagraph(html::Writer& w) {
    w.element("p", {}, [&] { w.voidElement("input", {typeSubmit, valueSubmit}); });
}

void writeForm(html::Writer& w, const DomainWriteView& view) {
    const std::string action = writeSubmitLink(view.name);
    w.element("form", {{AttrName::Action, action}, methodPost}, [&] {
        previousLineField(w, view.name, view.previous);
        lineTextField(w);
        colorField(w, view.color);
        nextLineField(w, view.name, view.next);
        submitParagraph(w);
    });
}

std::size_t lineBytes(const std::optional<Line>& line, std::size_t nameSize) {
    // A 20-byte line under a 6-byte name counts 180 + 6 + 20 = 206; an absent line counts nothing.
    return line ? 180 + nameSize + line->text.text().size() : 0;
}

}  // namespace

std::string renderWriteView(const DomainWriteView& view) {
    const DomainName& name = view.name;
    // With a 6-byte name, a 20-byte previous line and no next one, the last argument is 900 + 36 +
    // 206 + 0 = 1142.
    return pageFrame(
        name.text(),
        {[&](html::Writer& w) { subgraphCrumb(w, name); },
         [&](html::Writer& w) { modeNav(w, name, ActionMode::Write); }},
        [&](html::Writer& w) { w.element("div", {}, [&] { writeForm(w, view); }); },
        900 + 6 * name.text().size() + lineBytes(view.previous, name.text().size()) +
            lineBytes(view.next, name.text().size()));
}

std::optional<NegotiatedPage> writeViewAcceptHandler(std::string_view accept, const DomainWriteView& view) {
    // Passed as a callable, so nothing is rendered before acceptHtml calls it.
    return acceptHtml(accept, [&] { return renderWriteView(view); });
}

}  // namespace torvaline
