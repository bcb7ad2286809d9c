/*
 * Turns the text of a submitted form into a WriteSubmitForm, or into the message of the first
 * check that failed. The body is split at its separators while still encoded, each part is
 * decoded, and the values are gathered in a list per key. The fields are then looked up by key and
 * handed to the parser or validator for their type. Failures travel up as refused Validated
 * values, each step passing on the message it was given.
 */
#include "model/write_form.hpp"

#include "model/unicode.hpp"
#include "model/validation.hpp"
#include "model/verse_spec.hpp"

namespace torvaline {

namespace {

// The value of a hex digit in either case, or -1, which the caller uses to tell an escape from a
// plain "%".
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A "%" not followed by two hex digits stays as it is. Each byte that is
// not part of well-formed UTF-8 becomes a U+FFFD of its own, so a line text
// cut in the middle of a character still counts every byte that was sent.
std::string decodeFormPart(std::string_view part) {
    std::string bytes;
    bytes.reserve(part.size());
    // For "%41" the last index read is 2, just inside the part; a cut "%4" fails the length test
    // and is kept literally.
    for (std::size_t i = 0; i < part.size(); ++i) {
        const char c = part[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < part.size() && hexValue(part[i + 1]) >= 0 && hexValue(part[i + 2]) >= 0) {
            bytes += static_cast<char>(hexValue(part[i + 1]) * 16 + hexValue(part[i + 2]));
            i += 2;
        } else {
            bytes += c;
        }
    }
    // UTF-8 is checked only once all escapes are decoded, since one character may span several of
    // them: "%C3%A9" is two bytes but one character.
    return replaceEachInvalidByte(bytes);
}

// Gives at least one piece, and empty ones are kept: "a&&b" makes three and "a&" two. The pieces
// are views into `text`, which must outlive them.
std::vector<std::string_view> splitAt(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        const std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

std::string quotedKey(std::string_view key) {
    std::string out = "\"";
    out.append(key);
    out += '"';
    return out;
}

template <class T>
Validated<T> refuse(std::string message) {
    return Validated<T>::refuse(std::move(message));
}

}  // namespace

// Splitting comes before decoding, so an escaped "%26" or "%3D" ends up inside a key or value
// instead of separating anything. An empty body is an empty form, but an empty pair within a body,
// as in "a=1&", refuses the whole of it.
Validated<Form> decodeFormBody(std::string_view body) {
    Form form;
    if (body.empty()) return Validated<Form>::accept(std::move(form));
    for (std::string_view pair : splitAt(body, '&')) {
        // An empty pair has no part at all, not one empty part.
        std::vector<std::string> parts;
        if (!pair.empty())
            for (std::string_view part : splitAt(pair, '=')) parts.push_back(decodeFormPart(part));
        // "a=b=c" has three parts and is refused; the message joins the decoded parts again.
        if (parts.empty() || parts.size() > 2) {
            std::string message = "not a valid pair: ";
            for (std::size_t i = 0; i < parts.size(); ++i) {
                if (i > 0) message += '=';
                message += parts[i];
            }
            return refuse<Form>(std::move(message));
        }
        // A key without "=" gets the empty string as its value, the same as "key=".
        std::string value = parts.size() == 2 ? std::move(parts[1]) : std::string();
        form[std::move(parts[0])].push_back(std::move(value));
    }
    return Validated<Form>::accept(std::move(form));
}

// A missing key is accepted as nullopt, while a key sent with an empty value is present and yields
// "". A repeated key is refused even when its values are equal.
Validated<std::optional<std::string>> lookupOptionalField(std::string_view key, const Form& form) {
    using Result = Validated<std::optional<std::string>>;
    const auto it = form.find(key);
    if (it == form.end() || it->second.empty()) return Result::accept(std::nullopt);
    if (it->second.size() > 1) return Result::refuse("Duplicate key " + quotedKey(key));
    return Result::accept(it->second.front());
}

Validated<std::string> lookupRequiredField(std::string_view key, const Form& form) {
    auto found = lookupOptionalField(key, form);
    if (!found) return refuse<std::string>(found.message());
    if (!found.value()) return refuse<std::string>("Could not find key " + quotedKey(key));
    return Validated<std::string>::accept(*std::move(found).value());
}

// The order of the checks decides which message is returned when several fields are wrong: src,
// dst, txt, then color.
Validated<WriteSubmitForm> writeSubmitFormFromForm(const Form& form) {
    using Result = Validated<WriteSubmitForm>;

    const auto optionalIden = [&form](std::string_view key) -> Validated<std::optional<LineIden>> {
        using IdenResult = Validated<std::optional<LineIden>>;
        auto field = lookupOptionalField(key, form);
        if (!field) return IdenResult::refuse(field.message());
        if (!field.value()) return IdenResult::accept(std::nullopt);
        // An empty value reaches the parser and is refused there, so an absent id has to be left
        // out of the form. An id beyond the 64-bit range is accepted and passed on as such.
        auto iden = parseLineIden(*field.value());
        if (!iden) return IdenResult::refuse(iden.message());
        return IdenResult::accept(iden.value());
    };

    auto src = optionalIden(formKeyTexts.src);
    if (!src) return Result::refuse(src.message());
    auto dst = optionalIden(formKeyTexts.dst);
    if (!dst) return Result::refuse(dst.message());

    auto txtField = lookupRequiredField(formKeyTexts.txt, form);
    if (!txtField) return Result::refuse(txtField.message());
    auto txt = validateLineText(txtField.value());
    if (!txt) return Result::refuse(txt.message());

    auto colorField = lookupRequiredField(formKeyTexts.color, form);
    if (!colorField) return Result::refuse(colorField.message());
    // The first character is dropped unseen: "#a1b2c3" passes, while a bare "a1b2c3" leaves five
    // characters and is refused.
    auto color = validateColor(colorField.value());
    if (!color) return Result::refuse(color.message());

    return Result::accept(WriteSubmitForm{src.value(), dst.value(), std::move(txt).value(), std::move(color).value()});
}

Validated<WriteSubmitForm> writeSubmitFormUnrender(std::string_view body) {
    auto form = decodeFormBody(body);
    if (!form) return Validated<WriteSubmitForm>::refuse(form.message());
    return writeSubmitFormFromForm(form.value());
}

// The body is read as a form whatever media type is given.
Validated<WriteSubmitForm> writeSubmitFormUnrender(std::string_view /*mediaType*/, std::string_view body) {
    return writeSubmitFormUnrender(body);
}

}  // namespace torvaline
