#include "engine/LogLine.h"

#include <cstdio>

namespace zd {

std::string LogLineText(TDateTime at, std::string_view message) {
    char millis[8];
    std::snprintf(millis, sizeof millis, ",%03d : ", DecodeDateTime(at).Millisecond);
    std::string line = DateTimeToStr(at);
    line.append(millis).append(message).append("\r\n");
    return line;
}

} // namespace zd
