#include "app/FastCgiMain.h"

#include "engine/GenEng.h"
#include "fastcgi/FastCgiEng.h"
#include "fastcgi/FastCgiServer.h"
#include "platform/Files.h"
#include "platform/IniFile.h"
#include "platform/Signals.h"
#include "platform/StreamServer.h"
#include "platform/SysUtils.h"
#include "platform/Users.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <thread>
#include <unistd.h>

namespace zd {

namespace {

// How often the once-a-minute work is offered its turn; the work itself keeps to its minute.
constexpr int EveryMinuteTickMs = 10'000;
// How long the requests in flight may take to end after SIGTERM. A server that sends SIGKILL
// sooner cuts them short.
constexpr int StopGraceMs = 30'000;
constexpr int MaxWorkers = 256;
// The end-signal wait looks at its descriptor at least this often.
constexpr int EndSignalQuietMs = 60'000;

std::atomic<bool> ServingFastCgi{false};

int DefaultWorkers() {
    const unsigned cores = std::thread::hardware_concurrency();
    return static_cast<int>(cores == 0 ? 2 : 2 * cores);
}

// [ServerSettings] FastCgiWorkers: the worker threads, each running one request at a time.
// Absent, not a number, or out of range: twice the cores.
int WorkerCount(const std::string& settingsPath) {
    if (settingsPath.empty()) {
        return DefaultWorkers();
    }
    const TIniFile ini(settingsPath);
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

void RunEveryMinute(const std::function<void()>& work, const TStopSignal& stop) noexcept {
    if (!work) {
        return;
    }
    do {
        try {
            work();
        } catch (...) {
            // Work on the side: serving goes on.
        }
    } while (WaitReadable(stop.Fd(), nullptr, EveryMinuteTickMs) == TWaitResult::TimedOut);
}

// The form's engine selector, whose settings the FastCGI engine takes.
const TGeneralHttpEngine* FindSelector(const TForm& form) {
    for (const TComponent* component : form.Components()) {
        if (const auto* selector = dynamic_cast<const TGeneralHttpEngine*>(component)) {
            return selector;
        }
    }
    return nullptr;
}

bool IsLoopbackAddress(const std::string& hostPort) {
    return hostPort.starts_with("127.");
}

} // namespace

bool StartedAsFastCgi() noexcept {
    return IsListeningSocket(STDIN_FILENO);
}

bool FastCgiProcess() noexcept {
    return ServingFastCgi.load();
}

FileHandle OpenFastCgiAddress(const std::string& address, const std::string& webServerAddrs) {
    constexpr std::string_view UnixPrefix = "unix:";
    if (address.starts_with(UnixPrefix)) {
        const std::string path = address.substr(UnixPrefix.size());
        const std::string dir = ExtractFileDir(path);
        // /run is emptied at each boot: the folder of a socket there is gone after a restart.
        if (!dir.empty() && (!DirectoryExists(dir) || !CanWriteDirectory(dir))) {
            const std::string user = EffectiveUserName();
            throw Exception("--fastcgi " + address + ": the folder " + dir +
                            (DirectoryExists(dir) ? " is not writable by " + user
                                                  : std::string(" does not exist")) +
                            "; as root: install -d -m 0755 -o " + user + " -g " + user + " " + dir +
                            " (after each boot for a folder in /run; systemd's "
                            "RuntimeDirectory= makes it when the service starts)");
        }
        return ListenUnixSocket(path);
    }
    if (!IsLoopbackAddress(address) && ParseWebServerAddrs(webServerAddrs).empty()) {
        throw Exception("--fastcgi " + address +
                        " would take requests from any machine that reaches it: set "
                        "FCGI_WEB_SERVER_ADDRS to the web servers' addresses (comma-separated), "
                        "or listen on 127.0.0.1 or a unix: socket");
    }
    return ListenTcpSocket(address);
}

int RunFastCgiProgram(FileHandle listener, const TFastCgiProgram& program) {
    ServingFastCgi = true;
    // SIGPIPE ignored; SIGTERM, SIGINT and SIGHUP taken as a descriptor before any thread starts,
    // so that every worker inherits them blocked and only this thread sees them.
    InstallEndSignalHandlers();
    const int signals = TerminationSignalFd();
    return RunToProcessEnd([&listener, &program, signals] {
        // The selector must not create a CGI engine: nothing of this process is a CGI request.
        SetEngineCreators({});
        TForm* form = StartKitForm(program.MakeForm);
        const TGeneralHttpEngine* selector = form ? FindSelector(*form) : nullptr;
        TFastCgiEngine* engine = TFastCgiEngine::CreateWithSettings(
            form, selector ? selector->Settings() : TEngineSettings{});
        const std::vector<std::string> allowed =
            ParseWebServerAddrs(GetEnvVar("FCGI_WEB_SERVER_ADDRS"));
        for (const std::string& entry : UnusableWebServerAddrs(allowed)) {
            const std::string line = "FastCGI: FCGI_WEB_SERVER_ADDRS entry '" + entry +
                                     "' is no IP address; no web server can match it";
            WriteLogLine(line);
            std::fprintf(stderr, "%s\n", line.c_str());
        }
        const int workers = WorkerCount(program.SettingsPath);
        TFastCgiServer server(*engine, std::move(listener), workers, allowed);
        // Before the first connection can be logged.
        WriteLogLine("FastCGI: serving with " + std::to_string(workers) + " workers");
        server.Start();
        std::thread everyMinute(
            [&program, &server] { RunEveryMinute(program.EveryMinute, server.StopSignal()); });

        WaitForEndSignal(signals, EndSignalQuietMs, [] {
            WriteLogLine("FastCGI: SIGHUP: the log is reopened with its next line");
        });
        WriteLogLine("FastCGI: stopping; requests in flight may take up to " +
                     std::to_string(StopGraceMs / 1000) + " s");
        const bool allEnded = server.Stop(StopGraceMs);
        everyMinute.join();
        if (!allEnded) {
            WriteLogLine("FastCGI: requests still running after the grace; ended with the process");
        }
        WriteLogLine("FastCGI: stopped");
        return 0;
    });
}

} // namespace zd
