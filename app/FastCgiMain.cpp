#include "app/FastCgiMain.h"

#include "app/KitEngines.h"
#include "app/Main.h"
#include "app/Paths.h"
#include "app/QuizSettings.h"
#include "app/Spool.h"
#include "engine/GenEng.h"
#include "fastcgi/FastCgiEng.h"
#include "fastcgi/FastCgiServer.h"
#include "platform/IniFile.h"
#include "platform/Module.h"
#include "platform/Signals.h"
#include "platform/StreamServer.h"
#include "platform/SysUtils.h"

#include <atomic>
#include <csignal>
#include <thread>
#include <unistd.h>

namespace zd {

namespace {

// The spool is delivered once a minute by a thread of its own, so that a school running the
// FastCGI program needs no cron line for it, and no request waits on it.
constexpr int SpoolFlushIntervalMs = 60'000;
// How long the requests in flight may take to end after SIGTERM: a mail server's time-out and
// some. A server that sends SIGKILL sooner cuts them short.
constexpr int StopGraceMs = 30'000;
constexpr int MaxWorkers = 256;

int DefaultWorkers() {
    const unsigned cores = std::thread::hardware_concurrency();
    return static_cast<int>(cores == 0 ? 2 : 2 * cores);
}

// zdmail.ini [ServerSettings] FastCgiWorkers: the worker threads, each serving one connection at
// a time. Absent, not a number, or out of range: twice the cores.
int WorkerCount() {
    const TIniFile ini(SettingsFilePath());
    const std::string text = ini.ReadString("ServerSettings", "FastCgiWorkers", "");
    if (text.empty()) {
        return DefaultWorkers();
    }
    const std::int32_t value = StrToIntDef(text, 0);
    if (value < 1 || value > MaxWorkers) {
        WriteLogLine("FastCGI: FastCgiWorkers=" + text + " is not a number from 1 to " +
                     std::to_string(MaxWorkers) + "; " + std::to_string(DefaultWorkers()) +
                     " workers");
        return DefaultWorkers();
    }
    return value;
}

void FlushSpoolQuietly() {
    try {
        FlushSpool(ReadQuizSettings(SettingsFilePath()), SettingsDirectory(),
                   [](std::string_view line) { WriteLogLine(line); });
    } catch (const Exception&) {
        // A spool that is switched off or unusable is the request path's to report.
    }
}

// The first flush at once: what an earlier run left in the spool goes as soon as it can.
void FlushSpoolEveryMinute(const TStopSignal& stop) noexcept {
    do {
        FlushSpoolQuietly();
    } while (WaitReadable(stop.Fd(), nullptr, SpoolFlushIntervalMs) == TWaitResult::TimedOut);
}

// Blocks until SIGTERM or SIGINT; SIGHUP is noted and waited past.
void WaitForEndSignal(int signals) {
    for (;;) {
        if (signals < 0) {
            pause();
            continue;
        }
        WaitReadable(signals, nullptr, 60'000);
        const int number = TakeTerminationSignalNumber(signals);
        if (number == SIGHUP) {
            WriteLogLine("FastCGI: SIGHUP: the log is reopened with its next line");
        } else if (number != 0) {
            return;
        }
    }
}

std::atomic<bool> ServingFastCgi{false};

} // namespace

bool StartedAsFastCgi() noexcept {
    return IsListeningSocket(STDIN_FILENO);
}

FileHandle OpenFastCgiAddress(const std::string& address) {
    constexpr std::string_view UnixPrefix = "unix:";
    if (address.starts_with(UnixPrefix)) {
        return ListenUnixSocket(address.substr(UnixPrefix.size()));
    }
    return ListenTcpSocket(address);
}

bool FastCgiProcess() noexcept {
    return ServingFastCgi.load();
}

int RunFastCgiProgram(FileHandle listener) {
    ServingFastCgi = true;
    // SIGPIPE ignored; SIGTERM, SIGINT and SIGHUP taken as a descriptor before any thread starts,
    // so that every worker inherits them blocked and only this thread sees them.
    InstallEndSignalHandlers();
    const int signals = TerminationSignalFd();
    return RunToProcessEnd([&listener, signals] {
        // The selector must not create a CGI engine: nothing of this process is a CGI request.
        SetEngineCreators({});
        auto* form =
            static_cast<TForm1*>(StartKitForm([](TComponent* owner) { return new TForm1(owner); }));
        TFastCgiEngine* engine =
            TFastCgiEngine::CreateWithSettings(form, form->GeneralHttpEngine1->Settings());
        const int workers = WorkerCount();
        TFastCgiServer server(*engine, std::move(listener), workers,
                              ParseWebServerAddrs(GetEnvVar("FCGI_WEB_SERVER_ADDRS")));
        server.Start();
        std::thread flusher([&server] { FlushSpoolEveryMinute(server.StopSignal()); });
        WriteLogLine("FastCGI: serving with " + std::to_string(workers) + " workers");

        WaitForEndSignal(signals);
        WriteLogLine("FastCGI: stopping; requests in flight may take up to " +
                     std::to_string(StopGraceMs / 1000) + " s");
        const bool allEnded = server.Stop(StopGraceMs);
        flusher.join();
        if (!allEnded) {
            WriteLogLine("FastCGI: requests still running after the grace; ended with the process");
        }
        WriteLogLine("FastCGI: stopped");
        return 0;
    });
}

} // namespace zd
