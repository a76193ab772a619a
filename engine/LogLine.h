#pragma once
// The engine log's line: local date and time to the millisecond, " : ", the message, CR LF.

#include "platform/SysUtils.h"

#include <string>
#include <string_view>

namespace zd {

// "2026-12-17 14:04:51,010 : <message>" CR LF: the milliseconds always three digits, so that the
// lines of one second sort and read alike. The time is the line's own, in a request or not (a
// flush, the resident server).
std::string LogLineText(TDateTime at, std::string_view message);

} // namespace zd
