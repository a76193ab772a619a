/*
 * Builds one engine log line by appending the request number, the message and CR LF to the
 * formatted date and time.
 */
#include "engine/LogLine.h"

#include <string>

namespace zd {

std::string LogLineText(TDateTime at, std::int32_t requestNo, std::string_view message) {
    std::string line = DateTimeToStr(at);
    line.append(",  ")
        .append(std::to_string(requestNo))
        .append(" : ")
        .append(message)
        .append("\r\n");
    return line;
}

} // namespace zd
