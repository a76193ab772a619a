#include "fastcgi/FastCgiServer.h"

#include "platform/SysUtils.h"

#include <algorithm>
#include <chrono>

namespace zd {

namespace {

// How often an idle worker looks at the stop signal besides being woken by it.
constexpr int AcceptWaitMs = 1000;

bool ConnectionWaiting(int listenFd) {
    return WaitReadable(listenFd, nullptr, 0) == TWaitResult::Ready;
}

// Whether the calling worker gave up its idle connection for a waiting one.
bool& ThreadYielded() {
    thread_local bool yielded = false;
    return yielded;
}

} // namespace

std::vector<std::string> ParseWebServerAddrs(std::string_view text) {
    std::vector<std::string> list;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string entry = Trim(std::string(text.substr(0, comma)));
        if (!entry.empty()) {
            list.push_back(entry);
        }
        if (comma == std::string_view::npos) {
            break;
        }
        text.remove_prefix(comma + 1);
    }
    return list;
}

bool IsPeerAllowed(const std::vector<std::string>& allowed, const std::string& address,
                   bool internet) {
    if (!internet || allowed.empty()) {
        return true;
    }
    // An IPv4 peer on a dual-stack socket shows as ::ffff:a.b.c.d.
    constexpr std::string_view Mapped = "::ffff:";
    const std::string plain = address.starts_with(Mapped) ? address.substr(Mapped.size()) : address;
    return std::find(allowed.begin(), allowed.end(), plain) != allowed.end();
}

TFastCgiServer::TFastCgiServer(TFastCgiEngine& engine, FileHandle listener, int workers,
                               std::vector<std::string> allowedPeers)
    : FEngine(engine)
    , FListener(std::move(listener))
    , FWorkers(std::max(workers, 1))
    , FAllowedPeers(std::move(allowedPeers))
    , FInternet(IsInternetSocket(FListener.Fd())) {
    FEngine.SetMaxConnections(FWorkers);
    FYield.ListenFd = FListener.Fd();
    FYield.ShouldYield = [this] { return ClaimYield(); };
}

// One idle connection yields per worker that is missing in accept: the first thread to ask gets
// it, the others keep their connections.
bool TFastCgiServer::ClaimYield() {
    const std::lock_guard<std::mutex> hold(FFreeLock);
    // Looked at again under the lock: a free worker may have taken the connection that woke
    // this one between the wake-up and now (it counts itself busy only after accepting).
    if (FFree + FYielding > 0 || !ConnectionWaiting(FListener.Fd())) {
        return false;
    }
    ++FYielding;
    ThreadYielded() = true;
    return true;
}

TFastCgiServer::~TFastCgiServer() {
    if (!FStopped) {
        Stop(0);
    }
}

void TFastCgiServer::Start() {
    for (int i = 0; i < FWorkers; ++i) {
        // Counted free before it runs: an idle connection must not yield for a worker that is
        // only starting.
        {
            const std::lock_guard<std::mutex> hold(FLock);
            ++FRunning;
        }
        {
            const std::lock_guard<std::mutex> hold(FFreeLock);
            ++FFree;
        }
        try {
            FThreads.emplace_back([this] { Work(); });
        } catch (const std::system_error& error) {
            {
                const std::lock_guard<std::mutex> hold(FFreeLock);
                --FFree;
            }
            const std::lock_guard<std::mutex> hold(FLock);
            --FRunning;
            if (FThreads.empty()) {
                throw Exception(std::string("FastCgiServer: cannot start a worker: ") +
                                error.what());
            }
            WriteLogLine("FastCgiServer: only " + std::to_string(FThreads.size()) +
                         " workers started: " + error.what());
            break;
        }
    }
}

bool TFastCgiServer::Stop(int graceMs) {
    FStopped = true;
    FStop.Raise();
    bool allEnded = false;
    {
        std::unique_lock<std::mutex> hold(FLock);
        allEnded = FEnded.wait_for(hold, std::chrono::milliseconds(graceMs),
                                   [this] { return FRunning == 0; });
    }
    for (std::thread& thread : FThreads) {
        if (allEnded) {
            thread.join();
        } else {
            // Still in a request past the grace: the process ends around it.
            thread.detach();
        }
    }
    FThreads.clear();
    return allEnded;
}

void TFastCgiServer::Work() noexcept {
    while (!FStop.Raised()) {
        TWaitResult result = TWaitResult::TimedOut;
        FileHandle connection = AcceptConnection(FListener.Fd(), FStop, AcceptWaitMs, result);
        if (connection.IsOpen()) {
            {
                const std::lock_guard<std::mutex> hold(FFreeLock);
                --FFree;
            }
            ThreadYielded() = false;
            ServeOne(std::move(connection));
            const std::lock_guard<std::mutex> hold(FFreeLock);
            ++FFree;
            // A thread that gave up its idle connection is free now, as it promised.
            if (ThreadYielded()) {
                --FYielding;
            }
        } else if (result == TWaitResult::Failed) {
            // A listening socket that fails (out of descriptors) must not turn into a busy loop.
            WaitReadable(FStop.Fd(), nullptr, AcceptWaitMs);
        }
    }
    const std::lock_guard<std::mutex> hold(FLock);
    --FRunning;
    FEnded.notify_all();
}

void TFastCgiServer::ServeOne(FileHandle connection) noexcept {
    try {
        const std::string peer = PeerAddress(connection.Fd());
        if (!IsPeerAllowed(FAllowedPeers, peer, FInternet)) {
            WriteLogLine("FastCgiServer: connection from " + peer +
                         " refused: not in FCGI_WEB_SERVER_ADDRS");
            return;
        }
    } catch (const std::exception& error) {
        WriteLogLine(std::string("FastCgiServer: ") + error.what());
        return;
    }
    FEngine.ServeConnection(std::move(connection), FStop, &FYield);
}

} // namespace zd
