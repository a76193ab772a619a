/*
 * Implements the text, number and date-time helpers: integer parsing shared by StrToInt and
 * StrToIntDef, ASCII case folding on which the case-blind comparisons and searches build,
 * '/'-separated path splitting, and conversion of day-count date-times. Date-times are doubles
 * counting days from 30 December 1899, with the time of day as the fraction. DaysFromCivil and
 * CivilFromDays map calendar dates to day counts from 1970-01-01, and UnixEpochDays shifts between
 * the two origins. Conversions to and from Unix seconds go through the C library's local time;
 * DecodeDateTime and EncodeDateTime themselves apply no time zone.
 */
#include "platform/SysUtils.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

namespace zd {

bool IsBlankOrControl(char c) noexcept {
    // The cast to unsigned makes bytes above 127 ordinary characters, so only bytes 0 to 32 count
    // as blank or control.
    return static_cast<unsigned char>(c) <= ' ';
}

namespace {

bool ParseInt(std::string_view text, std::int32_t& out) noexcept {
    std::size_t i = 0;
    // Surrounding blanks are trimmed first: " -12 " becomes "-12", giving -12.
    while (i < text.size() && IsBlankOrControl(text[i])) {
        ++i;
    }
    std::size_t end = text.size();
    while (end > i && IsBlankOrControl(text[end - 1])) {
        --end;
    }
    std::string_view s = text.substr(i, end - i);
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    // A sign may come before the hex marker, so "-$10" gives -16; a lone "0" stays decimal because
    // "0x" needs two characters.
    if (!s.empty() && s[0] == '$') {
        base = 16;
        s.remove_prefix(1);
    } else if (s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    // A bare sign or marker such as "+", "$" or "0x" leaves nothing to parse and fails.
    if (s.empty()) {
        return false;
    }
    std::uint64_t value = 0;
    for (const char c : s) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return false;
        }
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
        // Checked after each digit, so the value never exceeds 0xFFFFFFFF*16+15, far below uint64
        // overflow; "$100000000" fails at its ninth digit.
        if (value > 0xFFFFFFFFull) {
            return false;
        }
    }
    if (base == 10) {
        // Decimal allows one more step on the negative side: "-2147483648" parses, "2147483648"
        // fails.
        const std::uint64_t limit = negative ? 0x80000000ull : 0x7FFFFFFFull;
        if (value > limit) {
            return false;
        }
        out = negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(value))
                       : static_cast<std::int32_t>(value);
    } else {
        // Hexadecimal spells the bit pattern, as "$FFFFFFFF" = -1.
        const auto bits = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
        // "$FFFFFFFF" gives bits -1, and "-$FFFFFFFF" negates that to 1.
        out = negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(bits)) : bits;
    }
    return true;
}

} // namespace

std::int32_t StrToInt(std::string_view text) {
    std::int32_t value = 0;
    if (!ParseInt(text, value)) {
        throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
    }
    return value;
}

std::int32_t StrToIntDef(std::string_view text, std::int32_t fallback) noexcept {
    std::int32_t value = 0;
    return ParseInt(text, value) ? value : fallback;
}

std::string IntToStr(std::int64_t value) {
    return std::to_string(value);
}

char UpCase(char c) noexcept {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}
char LoCase(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

std::string UpperCase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = UpCase(c);
    }
    return out;
}

std::string LowerCase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = LoCase(c);
    }
    return out;
}

bool SameText(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (UpCase(a[i]) != UpCase(b[i])) {
            return false;
        }
    }
    return true;
}

std::size_t FindText(std::string_view text, std::string_view part) noexcept {
    // An empty part matches at 0, even in empty text; each start position is compared with
    // SameText, so the cost grows with text length times part length.
    for (std::size_t at = 0; at + part.size() <= text.size(); ++at) {
        if (SameText(text.substr(at, part.size()), part)) {
            return at;
        }
    }
    return std::string_view::npos;
}

bool ContainsText(std::string_view text, std::string_view part) noexcept {
    return FindText(text, part) != std::string_view::npos;
}

bool StartsText(std::string_view text, std::string_view prefix) noexcept {
    return text.size() >= prefix.size() && SameText(text.substr(0, prefix.size()), prefix);
}

std::string Trim(std::string_view text) {
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && IsBlankOrControl(text[b])) {
        ++b;
    }
    while (e > b && IsBlankOrControl(text[e - 1])) {
        --e;
    }
    return std::string(text.substr(b, e - b));
}

std::string ExtractFilePath(std::string_view path) {
    const auto pos = path.rfind('/');
    // "/a/b.txt" gives "/a/", and a name without any '/' gives "".
    return pos == std::string_view::npos ? std::string() : std::string(path.substr(0, pos + 1));
}

std::string ExtractFileDir(std::string_view path) {
    const auto pos = path.rfind('/');
    if (pos == std::string_view::npos) {
        return {};
    }
    // "/a/b.txt" gives "/a"; a file at the root, "/x", gives "/" instead of an empty string.
    return pos == 0 ? std::string("/") : std::string(path.substr(0, pos));
}

std::string ExtractFileName(std::string_view path) {
    const auto pos = path.rfind('/');
    // A path ending in '/' gives an empty name.
    return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

bool IsAbsolutePath(std::string_view path) noexcept {
    return !path.empty() && path[0] == '/';
}

namespace {

constexpr std::int64_t UnixEpochDays = 25569; // 1970-01-01 as a date-time value

std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) noexcept {
    // Counting years from March puts the leap day at the year's end, so January and February are
    // counted with the previous year.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil: z counts days from 1970-01-01 and comes back as a Gregorian year,
// month and day.
void CivilFromDays(std::int64_t z, int& year, int& month, int& day) noexcept {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
    month = static_cast<int>(m);
    day = static_cast<int>(d);
}

} // namespace

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                         int millisecond) noexcept {
    const std::int64_t days =
        DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) +
        UnixEpochDays;
    const double ms =
        ((static_cast<double>(hour) * 60 + minute) * 60 + second) * 1000.0 + millisecond;
    // 1970-01-01 12:00:00 gives 25569 + 43200000 / 86400000 = 25569.5.
    return static_cast<double>(days) + ms / 86400000.0;
}

DateTimeParts DecodeDateTime(TDateTime value) noexcept {
    DateTimeParts p{};
    // Rounding to whole milliseconds first keeps a value a hair below a full second from decoding
    // as 59.999 and losing that second.
    auto totalMs = static_cast<std::int64_t>(std::llround(value * 86400000.0));
    std::int64_t days = totalMs / 86400000;
    std::int64_t msOfDay = totalMs % 86400000;
    // Division truncates toward zero, so -0.25 first gives days 0 and msOfDay -21600000; the
    // correction makes it day -1 at 18:00, which is 1899-12-29.
    if (msOfDay < 0) {
        msOfDay += 86400000;
        --days;
    }
    CivilFromDays(days - UnixEpochDays, p.Year, p.Month, p.Day);
    p.Hour = static_cast<int>(msOfDay / 3600000);
    p.Minute = static_cast<int>(msOfDay / 60000 % 60);
    p.Second = static_cast<int>(msOfDay / 1000 % 60);
    p.Millisecond = static_cast<int>(msOfDay % 1000);
    // 1899-12-30 was a Saturday.
    p.DayOfWeek = static_cast<int>(((days % 7) + 7 + 6) % 7);
    return p;
}

TDateTime UnixToLocalDateTime(std::int64_t seconds) {
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // localtime_r applies the system's time zone; the input is in whole seconds, so the result has
    // no milliseconds.
    localtime_r(&t, &tm);
    return EncodeDateTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                          tm.tm_sec);
}

std::int64_t LocalDateTimeToUnix(TDateTime value) {
    const DateTimeParts p = DecodeDateTime(value);
    std::tm tm{};
    tm.tm_year = p.Year - 1900;
    tm.tm_mon = p.Month - 1;
    tm.tm_mday = p.Day;
    tm.tm_hour = p.Hour;
    tm.tm_min = p.Minute;
    tm.tm_sec = p.Second;
    // -1 lets mktime decide whether daylight saving applies at that local time; milliseconds are
    // dropped.
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm));
}

int TimeZoneBiasMinutes(TDateTime value) {
    const auto t = static_cast<std::time_t>(LocalDateTimeToUnix(value));
    std::tm tm{};
    localtime_r(&t, &tm);
    // tm_gmtoff is seconds east of UTC, so +3600 gives a bias of -60: UTC is one hour behind local
    // time.
    return static_cast<int>(-tm.tm_gmtoff / 60);
}

TDateTime Now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const TDateTime whole = UnixToLocalDateTime(ts.tv_sec);
    // Whole milliseconds are added to the seconds-based value: 123456789 ns adds 123 ms.
    return whole + static_cast<double>(ts.tv_nsec / 1000000) / 86400000.0;
}

std::string DateTimeToStr(TDateTime value) {
    const DateTimeParts p = DecodeDateTime(value);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", p.Year, p.Month, p.Day, p.Hour,
                  p.Minute, p.Second);
    return buf;
}

} // namespace zd
