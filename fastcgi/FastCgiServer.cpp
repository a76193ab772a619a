/*
 * Serves FastCGI with one poller thread and a pool of worker threads. Poll waits on the stop
 * signal, the wake signal, the listener and every connection it holds. It lets readable
 * connections receive, expires those past their deadline, and calls Dispatch, which moves Ready
 * connections to FReady and drops Closed ones. AcceptWaiting adds new connections while FOpen
 * stays below MaxConns. Work takes connections from FReady, runs them, and hands kept ones back
 * through FReturned and FWake. FLock guards FReady, FReturned, FOpen, FRunning and FStopping, and
 * Stop raises FStop, then waits on FEnded until FRunning reaches zero.
 */
#include "fastcgi/FastCgiServer.h"

#include "platform/SysUtils.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

namespace zd {

namespace {

// The longest the poller sleeps without looking at the deadlines.
constexpr int PollCapMs = 1000;
// Connections accepted in one round, so that a flood does not starve the others.
constexpr int AcceptsPerRound = 64;
// Descriptors kept for the program (log, settings, spool, standard streams) and for each request
// in flight (its mail server's socket, spool and upload files).
constexpr std::uint64_t ProgramDescriptors = 32;
// Per worker thread.
constexpr std::uint64_t RequestDescriptors = 8;
// How long a refused address stays quiet in the log.
constexpr auto RefusalLogEvery = std::chrono::minutes(1);
// More than any web server keeps open to one program.
constexpr rlim_t WantedOpenFiles = 65536;

// The open-file limit, raised towards the hard limit first: every kept connection is a file.
std::uint64_t OpenFileLimit() noexcept {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        // If the limit cannot be read, 1024 is assumed.
        return 1024;
    }
    // With a hard limit of 4096, the soft limit is raised to 4096. With an unlimited hard limit,
    // min picks 65536.
    const rlim_t wanted = std::min(limit.rlim_max, WantedOpenFiles);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        rlimit raised = limit;
        raised.rlim_cur = wanted;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    // An unlimited soft limit is reported as WantedOpenFiles, so callers always get a finite
    // number.
    return limit.rlim_cur == RLIM_INFINITY ? WantedOpenFiles : limit.rlim_cur;
}

} // namespace

std::vector<std::string> ParseWebServerAddrs(std::string_view text) {
    std::vector<std::string> list;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        // With npos, substr takes the rest of the text. For example, "a, ,b" gives "a" and "b".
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

std::vector<std::string> UnusableWebServerAddrs(const std::vector<std::string>& list) {
    std::vector<std::string> unusable;
    for (const std::string& entry : list) {
        // 16 bytes is room enough for an IPv6 address.
        unsigned char address[16];
        if (inet_pton(AF_INET, entry.c_str(), address) != 1 &&
            inet_pton(AF_INET6, entry.c_str(), address) != 1) {
            unusable.push_back(entry);
        }
    }
    return unusable;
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

int ConnectionBound(std::uint64_t fdLimit, int workers) noexcept {
    // Example: fdLimit 1024 and 4 workers reserve 32 + 8 * 4 = 64, leaving 960. With fdLimit 50,
    // the reserve exceeds the limit and the bound is 1. The 1,000,000 cap keeps the result within
    // int.
    const std::uint64_t reserved =
        ProgramDescriptors + RequestDescriptors * static_cast<std::uint64_t>(std::max(workers, 1));
    const std::uint64_t bound = fdLimit > reserved ? fdLimit - reserved : 1;
    return static_cast<int>(std::min<std::uint64_t>(std::max<std::uint64_t>(bound, 1), 1'000'000));
}

std::string TRefusalLog::Refused(const std::string& address,
                                 std::chrono::steady_clock::time_point now) {
    auto found = FEntries.find(address);
    // Within a minute of the last line for this address, the refusal is only counted.
    if (found != FEntries.end() && now - found->second.Logged < RefusalLogEvery) {
        ++found->second.Unlogged;
        return {};
    }
    std::string line =
        "FastCgiServer: connection from " + address + " refused: not in FCGI_WEB_SERVER_ADDRS";
    if (found != FEntries.end() && found->second.Unlogged > 0) {
        line +=
            " (" + std::to_string(found->second.Unlogged) + " more refused since the last line)";
    }
    // Addresses quiet for a minute are forgotten, so that the map stays small.
    std::erase_if(FEntries, [now](const auto& entry) {
        return now - entry.second.Logged >= RefusalLogEvery && entry.second.Unlogged == 0;
    });
    // Logging restarts the window and clears the count.
    FEntries[address] = TEntry{now, 0};
    return line;
}

TFastCgiServer::TFastCgiServer(TFastCgiHandler& handler, FileHandle listener, int workers,
                               std::vector<std::string> allowedPeers, const TFastCgiLimits& limits)
    : FHandler(handler)
    , FListener(std::move(listener))
    , FLimits(limits)
    , FAllowedPeers(std::move(allowedPeers))
    , FInternet(IsInternetSocket(FListener.Fd())) {
    // Accepted until none waits: a socket a web server hands over may block in accept.
    const int flags = fcntl(FListener.Fd(), F_GETFL);
    if (flags >= 0) {
        fcntl(FListener.Fd(), F_SETFL, flags | O_NONBLOCK);
    }
    // At least one request slot, even if workers is zero or negative.
    FValues.MaxReqs = std::max(workers, 1);
    FValues.MaxConns = ConnectionBound(OpenFileLimit(), FValues.MaxReqs);
}

TFastCgiServer::~TFastCgiServer() {
    if (!FStopped) {
        Stop(0);
    }
}

void TFastCgiServer::Start() {
    // Thread 0 is the poller, and each of the others is a worker.
    const int threads = FValues.MaxReqs + 1;
    for (int i = 0; i < threads; ++i) {
        {
            const std::lock_guard<std::mutex> hold(FLock);
            // FRunning is raised before the thread exists, so a thread that ends at once cannot
            // bring it below zero, and Stop waits for it.
            ++FRunning;
        }
        try {
            if (i == 0) {
                FThreads.emplace_back([this] { Poll(); });
            } else {
                FThreads.emplace_back([this] { Work(); });
            }
        } catch (const std::system_error& error) {
            {
                const std::lock_guard<std::mutex> hold(FLock);
                --FRunning;
            }
            // Fewer than two started threads means there is no poller or no worker, which cannot
            // serve. Otherwise the server runs with fewer workers than asked.
            if (FThreads.size() < 2) {
                throw Exception(std::string("FastCgiServer: cannot start a thread: ") +
                                error.what());
            }
            FHandler.Log("FastCgiServer: only " + std::to_string(FThreads.size() - 1) +
                         " workers started: " + error.what());
            break;
        }
    }
}

bool TFastCgiServer::Stop(int graceMs) {
    // Set so the destructor does not stop a second time.
    FStopped = true;
    // FStop's descriptor is in the poller's poll set, so raising it wakes the poller.
    FStop.Raise();
    bool allEnded = false;
    {
        std::unique_lock<std::mutex> hold(FLock);
        // Set under FLock and notified so workers waiting for Ready connections see it and leave.
        FStopping = true;
        FReadyChanged.notify_all();
        // With graceMs 0, the predicate is checked once and the call does not wait.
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

void TFastCgiServer::ThreadEnded() {
    const std::lock_guard<std::mutex> hold(FLock);
    --FRunning;
    FEnded.notify_all();
}

void TFastCgiServer::Poll() noexcept {
    std::vector<TConnection> watched;
    std::vector<pollfd> fds;
    while (!FStop.Raised()) {
        bool listening = false;
        {
            const std::lock_guard<std::mutex> hold(FLock);
            for (TConnection& connection : FReturned) {
                watched.push_back(std::move(connection));
            }
            FReturned.clear();
            // At the bound, the listener's slot gets fd -1, which poll ignores, so new connections
            // wait unaccepted.
            listening = FOpen < FValues.MaxConns;
        }
        // FAtBound makes this line appear once each time the bound is reached, not on every round.
        if (!listening && !FAtBound) {
            FAtBound = true;
            FHandler.Log("FastCgiServer: " + std::to_string(FValues.MaxConns) +
                         " connections open, as many as the open-file limit allows; new ones "
                         "wait to be accepted");
        } else if (listening) {
            FAtBound = false;
        }
        // Slots 0 to 2 are fixed; connection i is always at fds[i + 3].
        fds.assign({{FStop.Fd(), POLLIN, 0},
                    {FWake.Fd(), POLLIN, 0},
                    {listening ? FListener.Fd() : -1, POLLIN, 0}});
        // Sleep no longer than the cap, and no later than the earliest deadline.
        auto next = TFastCgiConnection::TClock::now() + std::chrono::milliseconds(PollCapMs);
        for (const TConnection& connection : watched) {
            fds.push_back({connection->Fd(), POLLIN, 0});
            next = std::min(next, connection->Deadline());
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                              next - TFastCgiConnection::TClock::now())
                              .count();
        // One extra millisecond keeps poll from waking just before a deadline. For example, a
        // deadline 250.4 ms away gives 250 and then a wait of 251.
        const int n = poll(fds.data(), fds.size(),
                           static_cast<int>(std::clamp<long long>(wait + 1, 0, PollCapMs)));
        if (n < 0 && errno != EINTR) {
            FHandler.Log(std::string("FastCgiServer: poll failed: ") + std::strerror(errno));
            // After an unexpected failure, waits on the stop signal for up to a second so the loop
            // does not spin.
            WaitReadable(FStop.Fd(), nullptr, PollCapMs);
            continue;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            // Lowered so the next poll does not return at once; returned connections were already
            // collected at the top of the loop.
            FWake.Lower();
        }
        for (std::size_t i = 0; n > 0 && i < watched.size(); ++i) {
            if (fds[i + 3].revents != 0) {
                // Any event, including hangup or error, lets the connection receive and find out
                // its state.
                watched[i]->Receive();
            }
        }
        const auto now = TFastCgiConnection::TClock::now();
        // Deadlines are checked on every round, whether or not poll reported events.
        for (const TConnection& connection : watched) {
            if (now >= connection->Deadline()) {
                connection->Expire();
            }
        }
        // Runs after receiving and expiring, so states changed this round are acted on now.
        Dispatch(watched);
        if (n > 0 && (fds[2].revents & POLLIN) != 0) {
            // Accepted last: new connections are polled from the next round on.
            AcceptWaiting(watched);
        }
    }
    // Stopping: nothing is accepted, and every connection without a request to run closes.
    {
        const std::lock_guard<std::mutex> hold(FLock);
        for (TConnection& connection : FReturned) {
            watched.push_back(std::move(connection));
        }
        FReturned.clear();
        // Only connections the poller holds are counted down here. Those in FReady or running are
        // counted down by the workers, which drop them while FStopping is set.
        FOpen -= static_cast<int>(watched.size());
    }
    watched.clear();
    // Closes the listening socket.
    FListener = FileHandle();
    ThreadEnded();
}

// Requests that became Ready go to the workers; closed connections go.
void TFastCgiServer::Dispatch(std::vector<TConnection>& watched) {
    std::vector<TConnection> keep;
    keep.reserve(watched.size());
    int closed = 0;
    bool ready = false;
    {
        const std::lock_guard<std::mutex> hold(FLock);
        for (TConnection& connection : watched) {
            switch (connection->State()) {
            case TFcgiRequestState::Ready:
                FReady.push_back(std::move(connection));
                ready = true;
                break;
            case TFcgiRequestState::Closed:
                ++closed;
                break;
            default:
                keep.push_back(std::move(connection));
                break;
            }
        }
        // FOpen drops by the closed connections under the same lock that Work and AcceptWaiting
        // use.
        FOpen -= closed;
    }
    if (ready) {
        FReadyChanged.notify_all();
    }
    watched = std::move(keep); // the closed ones close here, outside the lock
}

void TFastCgiServer::AcceptWaiting(std::vector<TConnection>& watched) {
    for (int i = 0; i < AcceptsPerRound; ++i) {
        {
            const std::lock_guard<std::mutex> hold(FLock);
            // Checked before each accept, so FOpen never goes past MaxConns through this loop.
            if (FOpen >= FValues.MaxConns) {
                return;
            }
        }
        // The listener is non-blocking, so an empty queue ends the loop with EAGAIN rather than
        // blocking.
        FileHandle socket(accept4(FListener.Fd(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!socket.IsOpen()) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED &&
                errno != EINTR) {
                // Out of descriptors, say: the next round tries again, after the poll's wait.
                FHandler.Log(std::string("FastCgiServer: accept failed: ") + std::strerror(errno));
            }
            return;
        }
        if (FInternet) {
            const std::string peer = PeerAddress(socket.Fd());
            if (!IsPeerAllowed(FAllowedPeers, peer, FInternet)) {
                const std::string line = FRefusals.Refused(peer, std::chrono::steady_clock::now());
                if (!line.empty()) {
                    FHandler.Log(line);
                }
                continue; // closed unanswered
            }
        }
        try {
            // FOpen is raised only after the connection is added; if construction throws, the
            // socket is not counted.
            watched.push_back(std::make_unique<TFastCgiConnection>(std::move(socket), FHandler,
                                                                   FLimits, FValues));
        } catch (const std::exception& error) {
            FHandler.Log(std::string("FastCgiServer: ") + error.what());
            return;
        }
        const std::lock_guard<std::mutex> hold(FLock);
        ++FOpen;
    }
}

void TFastCgiServer::Work() noexcept {
    for (;;) {
        TConnection connection;
        {
            std::unique_lock<std::mutex> hold(FLock);
            // Workers wake for a Ready connection or for stopping. While stopping, they still
            // drain FReady and leave only once it is empty.
            FReadyChanged.wait(hold, [this] { return !FReady.empty() || FStopping; });
            if (FReady.empty()) {
                break;
            }
            connection = std::move(FReady.front());
            FReady.pop_front();
        }
        // Runs again while the connection stays Ready, for example when the next request already
        // arrived on a kept connection.
        while (connection->State() == TFcgiRequestState::Ready) {
            connection->Run();
        }
        if (FStop.Raised()) {
            // Once stopping has begun, the connection is told to stop after its request.
            connection->Stop();
        }
        const std::lock_guard<std::mutex> hold(FLock);
        // While stopping, the connection is dropped, not returned, because the poller may already
        // have ended.
        if (connection->State() == TFcgiRequestState::Closed || FStopping) {
            --FOpen;
            connection.reset();
        } else {
            FReturned.push_back(std::move(connection));
            // Wakes the poller so it collects FReturned without waiting out its poll.
            FWake.Raise();
        }
    }
    ThreadEnded();
}

} // namespace zd
