#pragma once
// The program's message loop, which in the resident CGI server is its whole life.

#include "engine/HttpEng.h"

#include <string_view>

namespace zd {

// The CGIMode a setting names ("ServerMode", "ServerThreadMode", in any case); NormalMode for
// anything else, so that a mistyped value keeps the plain one-process-per-request run.
TCGIMode ParseCGIMode(std::string_view text);

// Runs the calling thread's event loop until it is told to end. In the resident server it first
// writes one line on standard error (that it serves, where its queue is, how to stop it), and
// before the process ends, in order or through EndProcess, it lets running worker threads finish
// their requests.
void RunMessageLoop();

} // namespace zd
