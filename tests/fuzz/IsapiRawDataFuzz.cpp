// The ISAPI filter's parse of a request's raw bytes, which any client controls. Beyond not
// crashing: the cookie text stays within its bound, nothing after a zero byte counts, and the form
// data of a request that is not a POST is a piece of its request line.
#include "serverapi/IsapiRawData.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const zd::TIsapiRawRequest parsed = zd::ParseIsapiRawData(input);
    if (parsed.CookieLine.size() > 4096 || (!parsed.CookieFound && !parsed.CookieLine.empty())) {
        std::abort();
    }
    const std::string_view text = input.substr(0, input.find('\0'));
    if (parsed.FormData.find('\0') != std::string::npos ||
        zd::ParseIsapiRawData(text).FormData != parsed.FormData) {
        std::abort();
    }
    const std::string_view firstLine = text.substr(0, text.find('\n'));
    if (parsed.FormData.find('&') == std::string::npos &&
        firstLine.find(parsed.FormData) == std::string_view::npos) {
        std::abort();
    }
    return 0;
}
