#include "cgi/CgiServer.h"

#include "platform/Directories.h"
#include "platform/Environment.h"
#include "platform/EventLoop.h"
#include "platform/Module.h"
#include "platform/Process.h"
#include "platform/Signals.h"
#include "platform/SysUtils.h"
#include "platform/WakeSocket.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <poll.h>
#include <thread>
#include <vector>

namespace zd {

namespace {

using TClock = std::chrono::steady_clock;

constexpr auto LongestWait = std::chrono::minutes(3);
constexpr int InstancePauseMs = 100;
// A server started by an instance is tried this often within the attempts' patience.
constexpr auto StartRetryGap = std::chrono::milliseconds(20);
constexpr auto HousekeepingEvery = std::chrono::minutes(1);
// Claims a poll makes in a row before it lets the event loop breathe.
constexpr int ClaimsPerPoll = 64;
// What a started server takes from its starter's environment: where to log and how to show
// times, the settings file the web server names for the program (ZDMAIL_CONFIG), and for
// standard CGI the web server's name (it makes the started server a standard CGI server).
// Nothing of the request: a client writes QUERY_STRING, PATH_INFO and every HTTP_ one.
constexpr std::array<std::string_view, 4> ServerEnvironment = {"PATH", "CGI_LOG_DIR", "TZ",
                                                               "ZDMAIL_CONFIG"};

std::mutex ThreadsLock;
std::condition_variable ThreadsDone;
int RunningThreads = 0;

std::function<void()> HousekeepingHook;
std::optional<TClock::time_point> LastHousekeeping;

// The pollers of this process, woken together by a call on the server's wake-up socket.
std::vector<TQueuePoller*> Pollers;
TWakeSocket ServerWake;
bool WatchesInstalled = false;

void InstallServerWatches() {
    if (WatchesInstalled) {
        return;
    }
    WatchesInstalled = true;
    TEventLoop& loop = TEventLoop::Current();
    // A server started by hand ends in order on Ctrl-C or kill: its loop stops and the unit
    // shut-downs delete the queue. Worker threads started later inherit the blocked signals.
    const int signals = TerminationSignalFd();
    if (signals >= 0) {
        loop.AddWatch(signals, TEventLoop::Readable, [](int fd, short) {
            TakeTerminationSignal(fd);
            TEventLoop::Current().Terminate();
        });
    }
    ServerWake = TWakeSocket::Listen(QueueFilePath());
    if (ServerWake.IsOpen()) {
        loop.AddWatch(ServerWake.Fd(), TEventLoop::Readable, [](int, short) {
            ServerWake.Drain();
            const std::vector<TQueuePoller*> pollers = Pollers;
            for (TQueuePoller* poller : pollers) {
                if (std::find(Pollers.begin(), Pollers.end(), poller) != Pollers.end()) {
                    poller->PollQueue();
                }
            }
        });
    }
}

// Sleeps up to the instance's pause, or less when the server calls or a termination signal
// arrives.
void PauseForServer(const TWakeSocket& wake, int signals) {
    pollfd fds[2] = {{wake.Fd(), POLLIN, 0}, {signals, POLLIN, 0}};
    ::poll(fds, 2, InstancePauseMs);
}

void ThreadEnded() {
    const std::lock_guard guard(ThreadsLock);
    --RunningThreads;
    ThreadsDone.notify_all();
}

std::vector<std::string> StartedServerEnvironment(TQueueKind kind) {
    std::vector<std::string> environment;
    for (const std::string_view name : ServerEnvironment) {
        if (const std::optional<std::string> value = GetEnvironmentVariable(name)) {
            environment.push_back(std::string(name) + "=" + *value);
        }
    }
    if (kind == TQueueKind::StdCgi) {
        environment.push_back("SERVER_SOFTWARE=" + GetEnvVar("SERVER_SOFTWARE"));
        environment.push_back(std::string(ServerStartMark) + "=1");
    }
    return environment;
}

} // namespace

void QueueStartupHousekeeping(TQueueKind kind) {
    const std::string queue = QueueFilePath();
    if (queue.empty()) {
        return;
    }
    FileTime modified;
    if (!ServerAlive() && GetFileTime(queue, modified) && IsAbandoned(modified)) {
        DeleteFile(queue);
        if (QueueTraits(kind).StalePauseMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(QueueTraits(kind).StalePauseMs));
        }
    }
    if (kind == TQueueKind::StdCgi && !FileExists(queue)) {
        DeleteLeftovers();
    }
}

THandOverEnd WaitForHandOver(const TServerData& data, TQueueKind kind,
                             const std::function<bool(const std::string&)>& answered) {
    const int signals = TerminationSignalFd();
    TWakeSocket wake = TWakeSocket::Listen(InstanceWakeKey(data.RequestName));
    const auto deadline = TClock::now() + LongestWait;
    while (TClock::now() < deadline && !TerminationSignalPending(signals)) {
        // Whether the server lives is asked before the record: a server found dead cannot change
        // the record any more, so what the record says then is final (it may have served the
        // request just before it died).
        const bool alive = ServerAlive();
        const TRequestStatus status = RequestStatus(data);
        if (status == TRequestStatus::Served) {
            return THandOverEnd::Completed;
        }
        // The queue is made anew while a server starts: a record gone with it, or with a dead
        // server, may have been answered all the same.
        const bool gone = status == TRequestStatus::Replaced || status == TRequestStatus::NoServer;
        if (gone || !alive) {
            if (answered && answered(data.RequestName)) {
                return THandOverEnd::Completed;
            }
            if (QueueTraits(kind).LogsAbortedServer) {
                WriteLogLine("CGI server aborted");
            }
            return THandOverEnd::NotCompleted;
        }
        PauseForServer(wake, signals);
        wake.Drain();
    }
    return THandOverEnd::GaveUp;
}

bool StartServerAndRegister(TServerData& data, TQueueKind kind, const std::string& name) {
    const TQueueTraits& traits = QueueTraits(kind);
    const std::string queue = QueueFilePath();
    if (queue.empty()) {
        return false;
    }
    if (kind == TQueueKind::StdCgi && !FileExists(queue)) {
        try {
            FileHandle::CreateNew(queue, 0600, false);
        } catch (const Exception&) {
            // Another instance made it meanwhile, or the server will.
        }
    }
    // Another instance's server may be setting up already: one more would only end again.
    if (!ServerAlive()) {
        try {
            const std::vector<std::string> args = traits.StartsWithServerArg
                                                      ? std::vector<std::string>{"START_SERVER"}
                                                      : std::vector<std::string>{};
            SpawnDetached(GetModulePath(), args, StartedServerEnvironment(kind));
        } catch (const Exception& e) {
            WriteLogLine(e.Message());
            return false;
        }
    }
    const auto deadline =
        TClock::now() + std::chrono::milliseconds(traits.StartAttempts * traits.StartPauseMs);
    for (;;) {
        if (RegisterRequest(data, kind, name)) {
            return true;
        }
        if (TClock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(StartRetryGap);
    }
}

void RouteRequest(const std::string& name, const TRequestRoute& route) {
    if (route.ServerProcess) {
        if (route.Mode != TCGIMode::ServerThreadMode) {
            route.ServeHandedOver(name, nullptr);
            return;
        }
        TCGIRequestThread::Start(name, [serve = route.ServeHandedOver](TCGIRequestThread* thread) {
            serve(thread->RequestFilePath, thread);
        });
        return;
    }
    if (route.Mode != TCGIMode::NormalMode && route.HandOverToNewServer()) {
        return;
    }
    route.ServeHere();
}

TQueuePoller::TQueuePoller(TComponent* owner, TQueueKind kind, TServeProc serve)
    : TComponent(owner)
    , FKind(kind)
    , FServe(std::move(serve)) {
    FPollTimer = new TTimer(this);
    FPollTimer->SetName("PollTimer");
    FPollTimer->SetInterval(QueueTraits(kind).PollIntervalMs);
    FPollTimer->OnTimer = [this] { PollQueue(); };
    FPollTimer->SetEnabled(true);
    InstallServerWatches();
    Pollers.push_back(this);
}

TQueuePoller::~TQueuePoller() {
    Pollers.erase(std::remove(Pollers.begin(), Pollers.end(), this), Pollers.end());
}

void TQueuePoller::PollQueue() {
    // A request served here may pump the event loop (the mail sender waits in it); the poll must
    // not start again inside itself.
    if (FBusy) {
        return;
    }
    FBusy = true;
    FPollTimer->SetEnabled(false);
    for (int claims = 0; claims < ClaimsPerPoll; ++claims) {
        bool served = false;
        try {
            served = ServeNext();
        } catch (const TProcessEnd&) {
            throw;
        } catch (...) {
            // A failed request or a failed look at the queue must not stop the server.
        }
        if (!served) {
            break;
        }
    }
    if (!FileExists(QueueFilePath())) {
        EndProcess();
    }
    FPollTimer->SetEnabled(true);
    FBusy = false;
}

// True when a request of this poller's kind was claimed and served (or dropped for a missing
// request file); false when there was nothing to do.
bool TQueuePoller::ServeNext() {
    QueueRecord record;
    if (!ClaimNextRequest(FKind, record)) {
        RunHousekeeping();
        return false;
    }
    if (FileExists(record.Name)) {
        FServe(record.Name);
    } else {
        CompleteRequest(FKind, record.Name);
    }
    return true;
}

void TQueuePoller::RunHousekeeping() {
    if (!HousekeepingHook) {
        return;
    }
    const auto now = TClock::now();
    if (LastHousekeeping && now - *LastHousekeeping < HousekeepingEvery) {
        return;
    }
    LastHousekeeping = now;
    try {
        HousekeepingHook();
    } catch (const TProcessEnd&) {
        throw;
    } catch (...) {
        // Housekeeping is a service on the side; serving goes on.
    }
}

TCGIRequestThread* TCGIRequestThread::Start(std::string requestFilePath,
                                            std::function<void(TCGIRequestThread*)> body) {
    auto owned =
        std::unique_ptr<TCGIRequestThread>(new TCGIRequestThread(std::move(requestFilePath)));
    TCGIRequestThread* self = owned.get();
    {
        const std::lock_guard guard(ThreadsLock);
        ++RunningThreads;
    }
    try {
        std::thread([owned = std::move(owned), body = std::move(body)]() mutable {
            try {
                body(owned.get());
            } catch (...) {
                // The body completes its request itself; nothing may leave a thread.
            }
            owned.reset();
            ThreadEnded();
        }).detach();
    } catch (...) {
        ThreadEnded();
        throw;
    }
    return self;
}

bool WaitForRequestThreads(int seconds) {
    std::unique_lock guard(ThreadsLock);
    return ThreadsDone.wait_for(guard, std::chrono::seconds(seconds),
                                [] { return RunningThreads == 0; });
}

void SetServerHousekeeping(std::function<void()> hook) {
    HousekeepingHook = std::move(hook);
}

void DeleteServerFilesBesideProgram() {
    const std::string pattern = GetModulePath() + "_*";
    const std::string dir = ExtractFileDir(pattern);
    std::string entry;
    while (FindFileEntry(pattern, 0, entry) == 0) {
        if (!DeleteFile(dir + "/" + entry)) {
            break;
        }
    }
}

} // namespace zd
