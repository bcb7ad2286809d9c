#include "server/routing/negotiation.hpp"

#include "server/transport/http_message.hpp"
#include "server/answers/media_type.hpp"

namespace torvaline {
namespace {

// qvalue of RFC 7231, section 5.3.1, in thousandths.
bool parseQuality(std::string_view text, int& thousandths) noexcept {
    if (text.empty() || (text[0] != '0' && text[0] != '1')) return false;
    int whole = text[0] - '0';
    int fraction = 0;
    std::size_t digits = 0;
    if (text.size() > 1) {
        if (text[1] != '.' || text.size() > 5) return false;
        for (std::size_t i = 2; i < text.size(); ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
            fraction = fraction * 10 + (text[i] - '0');
            ++digits;
        }
    }
    for (; digits < 3; ++digits) fraction *= 10;
    if (whole == 1 && fraction != 0) return false;
    thousandths = whole * 1000 + fraction;
    return true;
}

// What one media range says about the two media types of htmlMediaTypes.
struct Match {
    int specificity = -1;  // -1: no range has matched yet
    int quality = 0;
};

}  // namespace

std::optional<std::string_view> negotiateHtml(std::string_view accept) {
    Match matches[2];
    MediaTypeReader reader(accept);
    while (reader.nextElement()) {
        std::string_view type, subtype;
        if (!reader.readType(type, subtype)) return std::nullopt;
        int base;
        if (type == "*") {
            if (subtype != "*") return std::nullopt;  // "*/html" is no media range
            base = 0;
        } else if (equalsIgnoringAsciiCase(type, "text")) {
            if (subtype == "*") base = 1;
            else if (equalsIgnoringAsciiCase(subtype, "html")) base = 2;
            else base = -1;
        } else {
            base = -1;
        }

        // Parameters before "q" belong to the range; those after it are
        // accept-ext and say nothing about the media type.
        int quality = 1000;
        int rangeParameters = 0;
        bool charsetUtf8 = false;
        bool afterQuality = false;
        MediaParameter parameter;
        while (reader.readParameter(parameter)) {
            if (afterQuality) continue;
            if (equalsIgnoringAsciiCase(parameter.name, "q")) {
                if (!parseQuality(parameter.value, quality)) return std::nullopt;
                afterQuality = true;
                continue;
            }
            ++rangeParameters;
            if (equalsIgnoringAsciiCase(parameter.name, "charset") && parameterValueEquals(parameter.value, "utf-8"))
                charsetUtf8 = true;
        }
        if (reader.failed()) return std::nullopt;
        if (base < 0) continue;

        // A range with parameters matches only the media type that has exactly
        // those parameters, and is more specific than the same range without.
        const bool admits[2] = {rangeParameters == 0 || (rangeParameters == 1 && charsetUtf8), rangeParameters == 0};
        const int specificity = base * 2 + (rangeParameters > 0 ? 1 : 0);
        for (int i = 0; i < 2; ++i) {
            if (admits[i] && specificity > matches[i].specificity) matches[i] = {specificity, quality};
        }
    }
    if (reader.failed()) return std::nullopt;

    int chosen = -1;
    for (int i = 0; i < 2; ++i) {
        if (matches[i].specificity < 0 || matches[i].quality == 0) continue;
        if (chosen < 0 || matches[i].quality > matches[chosen].quality) chosen = i;
    }
    if (chosen < 0) return std::nullopt;
    return htmlMediaTypeTexts[chosen];
}

}  // namespace torvaline
