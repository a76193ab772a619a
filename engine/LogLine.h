#pragma once
// The engine log's line: local date and time, ",  ", the request number, " : ", the message, CR LF.

#include "platform/SysUtils.h"

#include <string>
#include <string_view>

namespace zd {

// "2026-12-17 14:04:51,  10 : <message>" CR LF. The number (0 to 999, random per request) tells
// apart the lines of requests served at the same time; outside a request (a flush, the resident
// server's own lines) it is 0.
std::string LogLineText(TDateTime at, std::int32_t requestNo, std::string_view message);

} // namespace zd
