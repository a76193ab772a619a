#include "serverapi/IsapiRawData.h"

#include "platform/SysUtils.h"

namespace zd {

namespace {

constexpr std::size_t MaxCookieLine = 4096;
// "COOKIE:" is seven characters: the cookie text starts at the eighth.
constexpr std::size_t CookieValueStart = 7;

// The query of a request line: after the first "?" (which must not be the line's first
// character) up to the next blank.
bool FindQuery(std::string_view line, std::string& query) {
    const std::size_t mark = line.find('?');
    if (mark == std::string_view::npos || mark == 0) {
        return false;
    }
    const std::string_view rest = line.substr(mark + 1);
    query.assign(rest.substr(0, rest.find(' ')));
    return true;
}

bool IsHeaderEnd(std::string_view rest) {
    return rest.empty() || rest.front() == '\r' || rest.front() == '\n';
}

} // namespace

TIsapiRawRequest ParseIsapiRawData(std::string_view data) {
    data = data.substr(0, data.find('\0'));
    TIsapiRawRequest result;
    bool isPost = false;
    bool isUrlEncoded = false;
    std::string_view rest = data;
    for (;;) {
        const std::size_t lineEnd = rest.find('\n');
        const std::string line = Trim(rest.substr(0, lineEnd));
        rest = lineEnd == std::string_view::npos ? std::string_view() : rest.substr(lineEnd + 1);
        if (!line.empty()) {
            const std::string upper = UpperCase(line);
            if (!isPost) {
                isPost = upper.starts_with("POST");
                FindQuery(line, result.FormData);
            } else if (upper.starts_with("CONTENT-TYPE:")) {
                isUrlEncoded = upper.find("URLENCODED") != std::string::npos;
            }
            if (upper.starts_with("COOKIE:")) {
                result.CookieLine = line.substr(CookieValueStart, MaxCookieLine);
                result.CookieFound = true;
            }
        }
        // Only the request line of a request that is not a POST is examined.
        if (IsHeaderEnd(rest) || !isPost) {
            break;
        }
    }
    if (isPost && isUrlEncoded) {
        result.FormData = Trim(rest) + "&" + result.FormData;
    }
    return result;
}

} // namespace zd
