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
    const std::string pid = std::to_string(CurrentProcessId());
    const std::string line = program + ": serving as the resident CGI server; queue " +
                             QueueFilePath() + "; stop it with kill " + pid + " (or Ctrl-C)\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    // A server that a request started has no terminal: the log is where anyone learns of it.
    WriteLogLine("ResidentServer: started (process " + pid + "), queue " + QueueFilePath());
}

void NoteStop() {
    WriteLogLine("ResidentServer: stopped (process " + std::to_string(CurrentProcessId()) + ")");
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
        if (server) {
            NoteStop();
        }
        throw;
    }
    if (server) {
        WaitForRequestThreads(WorkerGraceSeconds);
        NoteStop();
    }
}

} // namespace zd
