/*
 * Table tests for the string and date helpers. StrToInt takes decimal or hex and throws
 * EConvertError on bad input, while StrToIntDef returns the default for the same inputs. The Text
 * functions compare case-blind for ASCII only, and EncodeDateTime and DecodeDateTime must
 * round-trip.
 */
#include "platform/SysUtils.h"

#include <cstdint>
#include <gtest/gtest.h>

namespace zd {
namespace {

TEST(StrToInt, Table) {
    struct Case {
        const char* text;
        bool ok;
        std::int32_t want;
    };
    // Hex ("$" or "0x") may use all 32 bits, so "$FFFFFFFF" wraps to -1. Decimal text must stay
    // within the int32 range, so "2147483648" fails. Surrounding spaces and a leading '+' are
    // accepted.
    const Case cases[] = {
        {"123", true, 123},
        {" -42 ", true, -42},
        {"+7", true, 7},
        {"$FF", true, 255},
        {"0x10", true, 16},
        {"$FFFFFFFF", true, -1},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, INT32_MIN},
        {"2147483648", false, 0},
        {"", false, 0},
        {"abc", false, 0},
        {"12a", false, 0},
        {"-", false, 0},
        {"99999999999999999999", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.ok) {
            EXPECT_EQ(StrToInt(c.text), c.want);
        } else {
            EXPECT_THROW(StrToInt(c.text), EConvertError);
            // StrToIntDef returns its default on each input that makes StrToInt throw, overflow
            // included.
            EXPECT_EQ(StrToIntDef(c.text, -5), -5);
        }
    }
    try {
        StrToInt("abc");
    } catch (const EConvertError& e) {
        // The message quotes the rejected text as given.
        EXPECT_EQ(e.Message(), "'abc' is not a valid integer value");
    }
}

TEST(FindText, CaseBlindAsciiOnly) {
    EXPECT_EQ(FindText("Apache/2.4", "APACHE"), 0u);
    // The result is a byte offset: "WIN" starts at index 9 of "cgi/1.1 (win)".
    EXPECT_EQ(FindText("cgi/1.1 (win)", "WIN"), 9u);
    // An empty needle matches at offset 0, and a needle longer than the text never matches.
    EXPECT_EQ(FindText("abc", ""), 0u);
    EXPECT_EQ(FindText("ab", "abc"), std::string_view::npos);
    EXPECT_EQ(FindText("\xe9", "\xc9"), std::string_view::npos); // bytes above 127 are not folded
    EXPECT_TRUE(ContainsText("multipart/Form-Data; boundary=x", "MULTIPART/FORM-DATA;"));
    // The text has no ';', so the longer needle cannot match.
    EXPECT_FALSE(ContainsText("multipart/form-data", "MULTIPART/FORM-DATA;"));
    EXPECT_TRUE(StartsText("content-type: text/plain", "CONTENT"));
    // StartsText matches only at offset 0, not anywhere in the text.
    EXPECT_FALSE(StartsText("x-content", "CONTENT"));
}

TEST(DateTime, EncodeDecodeRoundTrip) {
    struct Case {
        int year, month, day, hour, minute, second, dayOfWeek;
    };
    // The expected DayOfWeek values run from 0 for Sunday (1994-11-06) to 6 for Saturday
    // (1899-12-30). The cases include a leap day and a date before 1899.
    const Case cases[] = {
        {1899, 12, 30, 0, 0, 0, 6},  {1994, 11, 6, 8, 49, 37, 0}, {2000, 2, 29, 23, 59, 59, 2},
        {2024, 12, 31, 12, 0, 1, 2}, {1850, 1, 1, 6, 30, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.year);
        const DateTimeParts p =
            DecodeDateTime(EncodeDateTime(c.year, c.month, c.day, c.hour, c.minute, c.second));
        EXPECT_EQ(p.Year, c.year);
        EXPECT_EQ(p.Month, c.month);
        EXPECT_EQ(p.Day, c.day);
        EXPECT_EQ(p.Hour, c.hour);
        EXPECT_EQ(p.Minute, c.minute);
        EXPECT_EQ(p.Second, c.second);
        EXPECT_EQ(p.DayOfWeek, c.dayOfWeek);
    }
}

} // namespace
} // namespace zd
