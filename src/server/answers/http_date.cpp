/*
 * Formats times as fixed-width HTTP dates and parses three date layouts back into a time. The
 * parser tells the layouts apart by the place of the comma, checks separators and digits at fixed
 * offsets, and leaves the ranges of the fields to toTime. Names of days and months must match in
 * exact case. currentHttpDate keeps the last formatted text in each thread, so it needs no lock.
 */
#include "server/answers/http_date.hpp"

#include <array>

namespace torvaline {
namespace {

constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                    "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Fills from the right and pads with zeros: 7 in width 2 gives "07". Exactly width characters are
// written, with no terminator.
void putDigits(char* out, int value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

// Reads exactly `width` digits at `pos`, or fails.
bool digits(std::string_view s, std::size_t pos, std::size_t width, int& out) {
    if (pos + width > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + width; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// The -1 for an unknown name is not checked by the callers; toTime refuses it.
int monthIndex(std::string_view s) {
    for (std::size_t i = 0; i < kMonths.size(); ++i)
        if (kMonths[i] == s) return static_cast<int>(i);
    return -1;
}

// Only the spelling is checked, not whether the day fits the date.
bool isDayName(std::string_view s, const auto& names) {
    for (auto n : names)
        if (n == s) return true;
    return false;
}

// Time of day "HH:MM:SS" at `pos`.
bool timeOfDay(std::string_view s, std::size_t pos, std::tm& tm) {
    // The first digits call proves only two characters, so the length is tested before the
    // separators are indexed directly.
    return digits(s, pos, 2, tm.tm_hour) && pos + 8 <= s.size() && s[pos + 2] == ':' &&
           digits(s, pos + 3, 2, tm.tm_min) && s[pos + 5] == ':' && digits(s, pos + 6, 2, tm.tm_sec);
}

std::optional<std::time_t> toTime(std::tm& tm) {
    static constexpr int kMonthDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is tested first because it then indexes the table. Second 60 is accepted for a
    // leap second, and timegm carries it into the next minute.
    if (tm.tm_mon < 0 || tm.tm_mday < 1 || tm.tm_mday > kMonthDays[tm.tm_mon] || tm.tm_hour > 23 ||
        tm.tm_min > 59 || tm.tm_sec > 60)
        return std::nullopt;
    return timegm(&tm);
}

}  // namespace

std::string formatHttpDate(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    // The template fixes the length at 29 and holds the separators; each write below replaces a
    // field at its own offset without moving the others.
    std::string out = "Sun, 00 Jan 0000 00:00:00 GMT";
    out.replace(0, 3, kDays[static_cast<std::size_t>(tm.tm_wday)]);
    putDigits(out.data() + 5, tm.tm_mday, 2);
    out.replace(8, 3, kMonths[static_cast<std::size_t>(tm.tm_mon)]);
    putDigits(out.data() + 12, tm.tm_year + 1900, 4);
    putDigits(out.data() + 17, tm.tm_hour, 2);
    putDigits(out.data() + 20, tm.tm_min, 2);
    putDigits(out.data() + 23, tm.tm_sec, 2);
    return out;
}

std::optional<std::time_t> parseHttpDate(std::string_view s) {
    std::tm tm{};
    auto comma = s.find(',');
    if (comma == 3 && s.size() == 29) {
        // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
        if (!isDayName(s.substr(0, 3), kDays) || s[4] != ' ' || !digits(s, 5, 2, tm.tm_mday) || s[7] != ' ' ||
            s[11] != ' ' || !digits(s, 12, 4, tm.tm_year) || s[16] != ' ' || !timeOfDay(s, 17, tm) ||
            s.substr(25) != " GMT")
            return std::nullopt;
        tm.tm_mon = monthIndex(s.substr(8, 3));
        // tm_year counts from 1900, so 1994 becomes 94.
        tm.tm_year -= 1900;
        return toTime(tm);
    }
    if (comma != std::string_view::npos) {
        // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
        auto rest = s.substr(comma);
        // Long day names differ in length, so the offsets count from the comma, and the rest is 24
        // characters long. Year 94 stays 94, which is 1994, while 06 becomes 106, which is 2006.
        int year = 0;
        if (!isDayName(s.substr(0, comma), kLongDays) || rest.size() != 24 || rest[1] != ' ' ||
            !digits(rest, 2, 2, tm.tm_mday) || rest[4] != '-' || rest[8] != '-' || !digits(rest, 9, 2, year) ||
            rest[11] != ' ' || !timeOfDay(rest, 12, tm) || rest.substr(20) != " GMT")
            return std::nullopt;
        tm.tm_mon = monthIndex(rest.substr(5, 3));
        // A two-digit year is read as the nearest one not more than 50 years
        // ahead (RFC 7231, section 7.1.1.1); for dates after 1970 that is this.
        tm.tm_year = year < 70 ? year + 100 : year;
        return toTime(tm);
    }
    // asctime: "Sun Nov  6 08:49:37 1994"
    if (s.size() != 24 || !isDayName(s.substr(0, 3), kDays) || s[3] != ' ' || s[7] != ' ' || s[10] != ' ' ||
        !timeOfDay(s, 11, tm) || s[19] != ' ' || !digits(s, 20, 4, tm.tm_year))
        return std::nullopt;
    // A day below 10 is padded with a space in this form, so the single digit stands at offset 9.
    if (s[8] == ' ') {
        if (!digits(s, 9, 1, tm.tm_mday)) return std::nullopt;
    } else if (!digits(s, 8, 2, tm.tm_mday)) {
        return std::nullopt;
    }
    tm.tm_mon = monthIndex(s.substr(4, 3));
    tm.tm_year -= 1900;
    return toTime(tm);
}

std::string_view currentHttpDate() {
    thread_local std::time_t cachedSecond = -1;
    thread_local std::string cached;
    std::time_t now = std::time(nullptr);
    if (now != cachedSecond) {
        cached = formatHttpDate(now);
        // Set only after formatting has succeeded, so an exception there leaves the second
        // unmarked and the next call tries again.
        cachedSecond = now;
    }
    return cached;
}

}  // namespace torvaline
