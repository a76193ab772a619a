#include "cgi/CgiServer.h"

#include "cgi/CgiSEng.h"
#include "cgi/CgiWEng.h"
#include "engine/HttpEng.h"
#include "platform/Directories.h"
#include "platform/EventLoop.h"
#include "platform/Module.h"
#include "platform/Process.h"
#include "platform/Signals.h"
#include "platform/SysUtils.h"
#include "platform/WakeSocket.h"

#include <algorithm>
#include <atomic>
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
constexpr std::size_t RelayFirstBlock = 1024;
constexpr std::size_t RelayBlock = 64 * 1024;
constexpr std::string_view HeaderEnd = "\r\n\r\n";
// A starting server waits this long for instances that are only looking at its lock.
constexpr int PresenceAttempts = 100;
constexpr auto PresenceGap = std::chrono::milliseconds(10);
// A server started by an instance is tried this often within the attempts' patience.
constexpr auto StartRetryGap = std::chrono::milliseconds(20);
constexpr auto HousekeepingEvery = std::chrono::minutes(1);
// Claims a poll makes in a row before it lets the event loop breathe.
constexpr int ClaimsPerPoll = 64;

FileHandle PresenceLock;
int PresenceResult = -1;
bool Ready = false;

std::mutex ThreadsLock;
std::condition_variable ThreadsDone;
int RunningThreads = 0;

std::function<void()> HousekeepingHook;
std::optional<TClock::time_point> LastHousekeeping;

// The pollers of this process, woken together by a call on the server's wake-up socket.
std::vector<TQueuePoller*> Pollers;
TWakeSocket ServerWake;
bool WatchesInstalled = false;

FileHandle OpenOrEmpty(const std::string& path) noexcept {
    try {
        return FileHandle::Open(path, FileAccess::Read);
    } catch (const Exception&) {
        return {};
    }
}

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

// Copies the response file to standard output with a Content-Length line added after the header
// block, when the header block ends within the first 1024 bytes.
void RelayResponse(const TServerData& data) {
    const std::string path = ResponseFileName(data.RequestName);
    FileHandle file = FileHandle::TryOpenExclusive(path, FileAccess::Read);
    TStdHandleStream* output = ThreadCgiStdState().CgiOutput.get();
    if (!file.IsOpen() || !output) {
        return;
    }
    try {
        const std::int64_t size = file.Size();
        std::string block(RelayFirstBlock, '\0');
        const std::size_t n = file.ReadSome(block.data(), RelayFirstBlock);
        block.resize(n);
        const std::size_t k = block.find(HeaderEnd);
        if (k == std::string::npos) {
            output->Write(block.data(), n);
        } else {
            const std::int64_t bodyLength = size - static_cast<std::int64_t>(k + HeaderEnd.size());
            std::string head = block.substr(0, k);
            head.append("\r\nContent-Length: ").append(std::to_string(bodyLength));
            head.append(block, k);
            output->Write(head.data(), head.size());
        }
        if (n == RelayFirstBlock) {
            std::string rest(RelayBlock, '\0');
            for (;;) {
                const std::size_t got = file.ReadSome(rest.data(), rest.size());
                output->Write(rest.data(), got);
                if (got < rest.size()) {
                    break;
                }
            }
        }
    } catch (const Exception& e) {
        WriteLogLine("CgiServer: cannot relay " + path + ": " + e.Message());
    }
    file.Close();
    DeleteFile(path);
}

void CleanUpAfterDeadServer(const TServerData& data, TQueueKind kind) {
    DeleteFile(QueueFilePath());
    if (QueueTraits(kind).HasRequestFiles) {
        DeleteFile(data.RequestName);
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

} // namespace

std::string PresenceLockPath() {
    const std::string base = ServerFileBase();
    return base.empty() ? base : base + "_S.lock";
}

bool ServerPresent() {
    const std::string path = PresenceLockPath();
    if (path.empty()) {
        return false;
    }
    if (PresenceLock.IsOpen()) {
        return Ready;
    }
    FileHandle lock = OpenOrEmpty(path);
    if (!lock.IsOpen() || lock.TryLock(false)) {
        return false; // no one holds it exclusively: no server
    }
    try {
        return lock.Size() > 0; // the server writes its id once it is set up
    } catch (const Exception&) {
        return false;
    }
}

bool BecomeResidentServer() {
    if (PresenceResult >= 0) {
        return PresenceResult == 1;
    }
    PresenceResult = 0;
    const std::string path = PresenceLockPath();
    if (path.empty()) {
        return false;
    }
    for (int attempt = 0; attempt < PresenceAttempts; ++attempt) {
        try {
            PresenceLock = FileHandle::CreateExclusive(path, 0600);
            PresenceResult = 1;
            return true;
        } catch (const Exception&) {
            std::this_thread::sleep_for(PresenceGap);
        }
    }
    return false;
}

void MarkServerReady() {
    if (Ready || !PresenceLock.IsOpen()) {
        return;
    }
    try {
        PresenceLock.Seek(0, SEEK_SET);
        PresenceLock.WriteAll(std::to_string(CurrentProcessId()) + "\n");
        Ready = true;
    } catch (const Exception& e) {
        WriteLogLine("CgiServer: cannot mark the server ready: " + e.Message());
    }
}

void QueueStartupHousekeeping(TQueueKind kind) {
    const std::string queue = QueueFilePath();
    if (queue.empty()) {
        return;
    }
    FileTime modified;
    if (!ServerPresent() && GetFileTime(queue, modified) && IsAbandoned(modified)) {
        DeleteFile(queue);
        if (QueueTraits(kind).StalePauseMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(QueueTraits(kind).StalePauseMs));
        }
    }
    if (kind == TQueueKind::StdCgi && !FileExists(queue)) {
        DeleteLeftovers();
    }
}

void WaitForHandOver(TServerData& data, TQueueKind kind) {
    const std::string queue = QueueFilePath();
    const int signals = TerminationSignalFd();
    TWakeSocket wake = TWakeSocket::Listen(InstanceWakeKey(data.RequestName));
    const auto deadline = TClock::now() + LongestWait;
    bool serverSeen = false;
    while (TClock::now() < deadline && !TerminationSignalPending(signals)) {
        const bool found = ServerPresent();
        if (!found && serverSeen) {
            CleanUpAfterDeadServer(data, kind);
            break;
        }
        const std::uint8_t status = RequestStatus(data);
        FileTime modified;
        if (status != 2 && GetFileTime(queue, modified) && IsAbandoned(modified)) {
            CleanUpAfterDeadServer(data, kind);
            break;
        }
        serverSeen = serverSeen || found;
        if (status == 2) {
            if (QueueTraits(kind).HasRequestFiles) {
                RelayResponse(data);
            }
            break;
        }
        if (status == 3 || status == 4) {
            if (QueueTraits(kind).LogsAbortedServer) {
                WriteLogLine("CGI server aborted");
            }
            break;
        }
        PauseForServer(wake, signals);
        wake.Drain();
    }
    EndProcess();
}

bool StartServerAndRegister(TServerData& data, TQueueKind kind) {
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
    try {
        const std::vector<std::string> args = traits.StartsWithServerArg
                                                  ? std::vector<std::string>{"START_SERVER"}
                                                  : std::vector<std::string>{};
        SpawnDetached(GetModulePath(), args);
    } catch (const Exception& e) {
        WriteLogLine(e.Message());
        return false;
    }
    const auto deadline =
        TClock::now() + std::chrono::milliseconds(traits.StartAttempts * traits.StartPauseMs);
    for (;;) {
        if (RegisterRequest(data, kind)) {
            return true;
        }
        if (TClock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(StartRetryGap);
    }
}

TQueuePoller::TQueuePoller(TComponent* owner, TQueueKind kind, TServeProc serve,
                           TServerData* serverData, bool otherKindServedHere)
    : TComponent(owner)
    , FKind(kind)
    , FServe(std::move(serve))
    , FServerData(serverData)
    , FOtherKindServedHere(otherKindServedHere) {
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
    if (FBusy || FStopped) {
        return;
    }
    FBusy = true;
    FPollTimer->SetEnabled(false);
    for (int claims = 0; claims < ClaimsPerPoll && !FStopped; ++claims) {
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
    if (FStopped) {
        FBusy = false;
        return;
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
    if (record.State != static_cast<std::uint8_t>(TQueueState::Claimed)) {
        // The other engine's record heads the queue. When this process serves that kind too,
        // its poller takes it; otherwise nothing here ever will, and this poller stops.
        if (!FOtherKindServedHere) {
            FStopped = true;
            delete FPollTimer;
            FPollTimer = nullptr;
        }
        return false;
    }
    if (FileExists(record.Name)) {
        FServe(record.Name);
    } else {
        CompleteRequest(*FServerData, FKind, record.Name);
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

std::string ResponseFileName(const std::string& name) {
    return name.substr(0, name.size() - std::min<std::size_t>(3, name.size())) + "OUT";
}

void OpenRequestFiles(const std::string& name) {
    CgiStdRequestState& state = ThreadCgiStdState();
    state.CgiEnvironment.emplace();
    try {
        FileHandle input = FileHandle::Open(name, FileAccess::Read);
        // The environment block: lines end at a run of CR or LF bytes; a run of four (the
        // empty line) ends the block and the body follows.
        std::string line;
        int breaks = 0;
        std::int64_t offset = 0;
        std::string block(RelayBlock, '\0');
        bool ended = false;
        while (!ended) {
            const std::size_t got = input.ReadSome(block.data(), block.size());
            for (std::size_t i = 0; i < got && !ended; ++i) {
                const char c = block[i];
                ++offset;
                if (c != '\r' && c != '\n') {
                    line.push_back(c);
                    breaks = 0;
                    continue;
                }
                ++breaks;
                if (breaks == 2) {
                    state.CgiEnvironment->push_back(std::move(line));
                    line.clear();
                } else if (breaks == 4) {
                    ended = true;
                }
            }
            if (got < block.size()) {
                break;
            }
        }
        input.Seek(offset, SEEK_SET);
        state.CgiInput = std::make_unique<TStdHandleStream>(std::move(input));
    } catch (const Exception&) {
        // The request then runs without input.
    }
    try {
        state.CgiOutput = std::make_unique<TStdHandleStream>(
            FileHandle::CreateNew(ResponseFileName(name), 0600, true));
    } catch (const Exception&) {
        // ... and its output goes nowhere.
    }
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
