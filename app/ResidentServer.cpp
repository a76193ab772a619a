#include "app/ResidentServer.h"

#include "cgi/CgiSEng.h"
#include "cgi/CgiServer.h"
#include "cgi/CgiWEng.h"
#include "engine/HttpEng.h"
#include "platform/Directories.h"
#include "platform/EventLoop.h"
#include "platform/Module.h"
#include "platform/Process.h"
#include "platform/SysUtils.h"

#include <cstdio>
#include <string>

namespace zd {

namespace {

// A worker thread may be in the middle of a mail delivery, which has this long at most.
constexpr int WorkerGraceSeconds = 200;

void Announce() {
    const std::string program = ExtractFileName(GetModulePath());
    const std::string line = program + ": serving as the resident CGI server; queue " +
                             QueueFilePath() + "; stop it with kill " +
                             std::to_string(CurrentProcessId()) + " (or Ctrl-C)\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

} // namespace

TCGIMode ParseCGIMode(std::string_view text) {
    const std::string mode = Trim(text);
    if (SameText(mode, "ServerMode")) {
        return TCGIMode::ServerMode;
    }
    if (SameText(mode, "ServerThreadMode")) {
        return TCGIMode::ServerThreadMode;
    }
    return TCGIMode::NormalMode;
}

void RunMessageLoop() {
    const bool server = CgiServerProcess() || WinServerProcess();
    if (server) {
        Announce();
    }
    try {
        TEventLoop::Current().Run();
    } catch (const TProcessEnd&) {
        WaitForRequestThreads(WorkerGraceSeconds);
        throw;
    }
    if (server) {
        WaitForRequestThreads(WorkerGraceSeconds);
    }
}

} // namespace zd
