/*
 * Drives ParseIsapiRawData through a table of raw request texts. Each row is checked for the form
 * data, the cookie line and whether a cookie was found.
 */
#include "serverapi/IsapiRawData.h"

#include <gtest/gtest.h>

namespace zd {
namespace {

TEST(IsapiRawDataTest, Parse) {
    struct Row {
        const char* name;
        std::string raw;
        std::string wantForm;
        std::string wantCookie;
        // The flag is checked on its own, since an empty CookieLine alone does not show whether a
        // cookie line was seen.
        bool wantCookieFound;
    };
    const std::string urlencoded = "Content-Type: application/x-www-form-urlencoded\r\n";
    // Expected form data for a url-encoded POST is the trimmed body, an ampersand, then the query.
    // The ampersand stays even with no query. Cookies are expected only for POST, from the eighth
    // character of the last matching line and capped at 4096 characters. The "bare line feeds" row
    // expects a content type of just "urlencoded" to count as url-encoded.
    const Row rows[] = {
        {"GET with a query", "GET /x?a=b HTTP/1.0\r\nHost: h\r\n\r\n", "a=b", "", false},
        {"GET: its cookie is not looked at", "GET /x HTTP/1.0\r\nCookie: s=1\r\n\r\n", "", "",
         false},
        {"POST with query and body", "POST /x?a=b HTTP/1.0\r\n" + urlencoded + "\r\nc=d", "c=d&a=b",
         "", false},
        {"POST without query keeps the ampersand", "POST /x HTTP/1.0\r\n" + urlencoded + "\r\nc=d",
         "c=d&", "", false},
        {"POST body is trimmed", "POST /x HTTP/1.0\r\n" + urlencoded + "\r\n  c=d \r\n", "c=d&", "",
         false},
        {"POST not url-encoded: the query only",
         "POST /x?a=b HTTP/1.0\r\nContent-Type: text/plain\r\n\r\nc=d", "a=b", "", false},
        {"lower-case method and header names",
         "post /x?a=b HTTP/1.0\r\ncontent-type: "
         "application/x-www-form-urlencoded\r\n\r\nc=d",
         "c=d&a=b", "", false},
        {"query ends at the blank", "GET /x?a=b&c=d HTTP/1.1", "a=b&c=d", "", false},
        {"query to the end of the line", "GET /x?a=b", "a=b", "", false},
        {"a ? as the line's first character is no query", "?a=b GET", "", "", false},
        {"cookie of a POST, from its 8th character", "POST /x HTTP/1.0\r\nCookie: sid=42\r\n\r\n",
         "", " sid=42", true},
        {"the last cookie line counts", "POST /x HTTP/1.0\r\nCookie: a=1\r\nCOOKIE:b=2\r\n\r\n", "",
         "b=2", true},
        {"cookie cut to 4096", "POST /x HTTP/1.0\r\nCookie:" + std::string(5000, 'c') + "\r\n\r\n",
         "", std::string(4096, 'c'), true},
        {"a zero byte ends the data",
         "POST /x HTTP/1.0\r\n" + urlencoded + std::string("\r\nc=d\0e=f", 9), "c=d&", "", false},
        {"headers only up to the empty line", "POST /x HTTP/1.0\r\n\r\n" + urlencoded + "\r\nc=d",
         "", "", false},
        {"bare line feeds", "POST /x?q HTTP/1.0\n" + std::string("Content-Type: urlencoded\n\nc=d"),
         "c=d&q", "", false},
        {"empty", "", "", "", false},
    };
    for (const Row& row : rows) {
        // Every row runs in one test, so the trace puts the row's name into any failure message.
        SCOPED_TRACE(row.name);
        const TIsapiRawRequest got = ParseIsapiRawData(row.raw);
        EXPECT_EQ(got.FormData, row.wantForm);
        EXPECT_EQ(got.CookieLine, row.wantCookie);
        EXPECT_EQ(got.CookieFound, row.wantCookieFound);
    }
}

} // namespace
} // namespace zd
