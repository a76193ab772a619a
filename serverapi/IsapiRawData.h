#pragma once
// What an ISAPI filter learns from the raw bytes of a request as the server first reads them: the
// form data of the request line's query and, for a URL-encoded POST, of the body, and the cookie
// header. Stands alone so that tests and the fuzz target reach it without a server.

#include <string>
#include <string_view>

namespace zd {

struct TIsapiRawRequest {
    // The query of the request line; for a URL-encoded POST the trimmed rest of the data after
    // the header, "&", and that query (the "&" even without a query).
    std::string FormData;
    // The text after "COOKIE:" (from the line's 8th character, at most 4096 of them) of the last
    // cookie line met.
    std::string CookieLine;
    bool CookieFound = false;
};

// Parses `data` up to its first zero byte. Only the request line of a request that is not a POST
// is looked at; a POST's header lines are read up to the empty line.
TIsapiRawRequest ParseIsapiRawData(std::string_view data);

} // namespace zd
