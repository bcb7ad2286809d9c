/*
 * Reads media types, their parameters and comma-separated lists with one forward cursor, handing
 * out views into the header text. A caller reads a type, then its parameters until readParameter
 * returns false, and then asks nextElement for the next list entry. A syntax error sets failed_,
 * which is never cleared, so a false result must be told apart from a normal end through failed().
 * Comparisons ignore case for ASCII letters only.
 */
#include "server/answers/media_type.hpp"

#include "server/transport/http_message.hpp"

namespace torvaline {
namespace {

// tchar of RFC 7230, section 3.2.6.
bool isTokenChar(unsigned char c) noexcept {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}

bool isWhiteSpace(char c) noexcept { return c == ' ' || c == '\t'; }

unsigned char lower(unsigned char c) noexcept { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

}  // namespace

void MediaTypeReader::skipWhiteSpace() noexcept {
    while (pos_ < text_.size() && isWhiteSpace(text_[pos_])) ++pos_;
}

// An empty result means that no token stands here. It does not set failed_; the callers decide
// whether that is an error.
std::string_view MediaTypeReader::readToken() noexcept {
    std::size_t start = pos_;
    while (pos_ < text_.size() && isTokenChar(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    return text_.substr(start, pos_ - start);
}

// quoted-string of RFC 7230, section 3.2.6, kept as written.
std::string_view MediaTypeReader::readQuoted() noexcept {
    // The cursor must stand on the opening quote, which the caller has checked. The result keeps
    // both quotes, so an empty quoted value is still two characters long.
    std::size_t start = pos_;
    ++pos_;  // the opening quote
    while (pos_ < text_.size()) {
        char c = text_[pos_];
        if (c == '"') {
            ++pos_;
            return text_.substr(start, pos_ - start);
        }
        if (c == '\\') {
            // A backslash takes the next character with it, so an escaped quote does not end the
            // string. One at the very end of the text has nothing to escape and fails.
            if (pos_ + 1 >= text_.size()) break;
            pos_ += 2;
            continue;
        }
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 && c != '\t') break;
        if (u == 0x7F) break;
        ++pos_;
    }
    failed_ = true;
    return {};
}

bool MediaTypeReader::readType(std::string_view& type, std::string_view& subtype) noexcept {
    skipWhiteSpace();
    type = readToken();
    // The slash must follow the type directly; white space before it is an error.
    if (type.empty() || pos_ >= text_.size() || text_[pos_] != '/') {
        failed_ = true;
        return false;
    }
    ++pos_;
    subtype = readToken();
    if (subtype.empty()) {
        failed_ = true;
        return false;
    }
    return true;
}

bool MediaTypeReader::readParameter(MediaParameter& parameter) noexcept {
    for (;;) {
        skipWhiteSpace();
        // The comma is left unread for nextElement, and failed_ stays as it was, since this is the
        // normal end.
        if (pos_ >= text_.size() || text_[pos_] == ',') return false;
        if (text_[pos_] != ';') {
            failed_ = true;
            return false;
        }
        ++pos_;
        skipWhiteSpace();
        // An empty parameter (";;" or a ";" at the end) is passed over.
        if (pos_ >= text_.size() || text_[pos_] == ';' || text_[pos_] == ',') continue;
        parameter.name = readToken();
        if (parameter.name.empty() || pos_ >= text_.size() || text_[pos_] != '=') {
            failed_ = true;
            return false;
        }
        ++pos_;
        if (pos_ < text_.size() && text_[pos_] == '"') {
            parameter.value = readQuoted();
            // readQuoted reports an error through failed_, so that is tested here rather than an
            // empty value.
            if (failed_) return false;
        } else {
            parameter.value = readToken();
            if (parameter.value.empty()) {
                failed_ = true;
                return false;
            }
        }
        return true;
    }
}

// Passes only white space and commas, not the remains of an element, so the current one must be
// read to its end first. Before ",, text/html" it stops at the "t".
bool MediaTypeReader::nextElement() noexcept {
    for (;;) {
        skipWhiteSpace();
        if (pos_ >= text_.size()) return false;
        if (text_[pos_] != ',') return true;
        ++pos_;
    }
}

bool MediaTypeReader::atEnd() noexcept {
    skipWhiteSpace();
    return pos_ >= text_.size();
}

bool parameterValueEquals(std::string_view written, std::string_view expected) noexcept {
    if (written.size() < 2 || written.front() != '"') return equalsIgnoringAsciiCase(written, expected);
    // A quoted-string means its unescaped content (RFC 7231, section 3.1.1.1).
    std::size_t j = 0;
    // The bounds leave out both quotes. Written "a\bc" with its quotes matches ABC: the backslash
    // is dropped, three characters are compared and j ends at 3.
    for (std::size_t i = 1; i + 1 < written.size(); ++i) {
        char c = written[i];
        if (c == '\\') c = written[++i];
        if (j >= expected.size()) return false;
        if (lower(static_cast<unsigned char>(c)) != lower(static_cast<unsigned char>(expected[j]))) return false;
        ++j;
    }
    return j == expected.size();
}

bool isFormMediaType(std::string_view contentType) noexcept {
    MediaTypeReader reader(contentType);
    std::string_view type, subtype;
    if (!reader.readType(type, subtype)) return false;
    MediaParameter parameter;
    // The parameters are read only to check their syntax, so a malformed one makes the whole value
    // fail.
    while (reader.readParameter(parameter)) {
    }
    // readParameter also stops at a comma, so atEnd is needed to refuse a list of types.
    if (reader.failed() || !reader.atEnd()) return false;
    return equalsIgnoringAsciiCase(type, "application") && equalsIgnoringAsciiCase(subtype, "x-www-form-urlencoded");
}

}  // namespace torvaline
