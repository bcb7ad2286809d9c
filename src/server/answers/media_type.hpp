#pragma once
// A reader of media types and media ranges as HTTP writes them in Accept and
// Content-Type (RFC 7231, sections 3.1.1.1 and 5.3.2), over the header's own
// bytes: nothing is copied, so reading a header allocates nothing.

#include <cstddef>
#include <string_view>

namespace torvaline {

struct MediaParameter {
    std::string_view name;
    // As written: a token, or a quoted-string with its quotes and escapes.
    std::string_view value;
};

class MediaTypeReader {
public:
    explicit MediaTypeReader(std::string_view text) noexcept : text_(text) {}

    // type "/" subtype, after optional white space. False when none stands here.
    bool readType(std::string_view& type, std::string_view& subtype) noexcept;

    // The next OWS ";" OWS parameter of the current media type. False at the
    // end of the media type (end of text or a ","); sets failed() when what
    // follows is neither a parameter nor the end.
    bool readParameter(MediaParameter& parameter) noexcept;

    // In an Accept list: skips OWS and the "," (and any empty list elements,
    // RFC 7230 section 7) that close one element. False at the end of text.
    bool nextElement() noexcept;

    bool atEnd() noexcept;
    bool failed() const noexcept { return failed_; }

private:
    void skipWhiteSpace() noexcept;
    std::string_view readToken() noexcept;
    std::string_view readQuoted() noexcept;

    std::string_view text_;
    std::size_t pos_ = 0;
    bool failed_ = false;
};

// A parameter value (token or quoted-string) against a plain text, without
// regard to ASCII case.
bool parameterValueEquals(std::string_view written, std::string_view expected) noexcept;

// True when the Content-Type value is application/x-www-form-urlencoded
// (type and subtype in any case; parameters allowed and ignored).
bool isFormMediaType(std::string_view contentType) noexcept;

}  // namespace torvaline
