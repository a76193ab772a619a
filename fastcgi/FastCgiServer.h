#pragma once
// The FastCGI server: one poller thread owns the listening socket and every connection while no
// request of it can run (between requests, and while a request's records and body arrive); a
// fixed number of worker threads run the requests that are Ready, one each, and give a kept
// connection back to the poller afterwards. So idle and slow connections hold no worker, and a
// worker is busy only while a request is in flight.

#include "fastcgi/FastCgiConnection.h"
#include "platform/Files.h"
#include "platform/StreamServer.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zd {

// The addresses of FCGI_WEB_SERVER_ADDRS ("127.0.0.1,192.0.2.7"): blanks around each are
// ignored, empty entries dropped. An empty list allows every peer.
std::vector<std::string> ParseWebServerAddrs(std::string_view text);

// The entries of that list that are no IP address (so no peer can ever match them).
std::vector<std::string> UnusableWebServerAddrs(const std::vector<std::string>& list);

// Whether a peer at `address` may connect: always on a Unix socket (`internet` false, the file's
// mode decides), otherwise when the list is empty or names the address.
bool IsPeerAllowed(const std::vector<std::string>& allowed, const std::string& address,
                   bool internet);

// The connections the process may keep open with a descriptor limit of `fdLimit` and `workers`
// worker threads: the limit less what the requests and the program need besides.
int ConnectionBound(std::uint64_t fdLimit, int workers) noexcept;

// Refusals of peers not in FCGI_WEB_SERVER_ADDRS, for the log: at most one line per address a
// minute, which counts those not logged since.
class TRefusalLog {
public:
    // The line to log for a refusal at `now`, or "" when one was logged less than a minute ago.
    std::string Refused(const std::string& address, std::chrono::steady_clock::time_point now);

private:
    struct TEntry {
        std::chrono::steady_clock::time_point Logged;
        std::uint64_t Unlogged = 0;
    };
    std::map<std::string, TEntry> FEntries;
};

class TFastCgiServer {
public:
    // Serves `listener` with `workers` threads through `handler` (which must outlive the server).
    // `allowedPeers` as ParseWebServerAddrs gives it.
    TFastCgiServer(TFastCgiHandler& handler, FileHandle listener, int workers,
                   std::vector<std::string> allowedPeers, const TFastCgiLimits& limits = {});
    // Stops (with no grace) when Stop has not been called.
    ~TFastCgiServer();
    TFastCgiServer(const TFastCgiServer&) = delete;
    TFastCgiServer& operator=(const TFastCgiServer&) = delete;

    // Starts the poller and the workers. Throws Exception when they cannot be started.
    void Start();
    // Stops accepting, closes every connection without a request in flight, and waits up to
    // `graceMs` for those in flight to end. True when every thread ended; the others are left to
    // the process's end.
    bool Stop(int graceMs);

    const TStopSignal& StopSignal() const noexcept { return FStop; }
    const TFastCgiValues& Values() const noexcept { return FValues; }

private:
    using TConnection = std::unique_ptr<TFastCgiConnection>;

    void Poll() noexcept;
    void AcceptWaiting(std::vector<TConnection>& watched);
    void Dispatch(std::vector<TConnection>& watched);
    void Work() noexcept;
    void ThreadEnded();

    TFastCgiHandler& FHandler;
    FileHandle FListener;
    TFastCgiLimits FLimits;
    TFastCgiValues FValues;
    std::vector<std::string> FAllowedPeers;
    bool FInternet = false;
    TRefusalLog FRefusals; // the poller's
    bool FAtBound = false; // the poller's: the bound was reached and logged
    TStopSignal FStop;
    TStopSignal FWake; // raised by a worker that gives a connection back; the poller lowers it
    std::vector<std::thread> FThreads;

    std::mutex FLock;
    std::condition_variable FReadyChanged;
    std::condition_variable FEnded;
    std::deque<TConnection> FReady;     // to be run by a worker
    std::vector<TConnection> FReturned; // given back by workers to the poller
    int FOpen = 0;                      // connections open: watched, ready, running, returned
    int FRunning = 0;                   // threads running
    bool FStopping = false;
    bool FStopped = false;
};

} // namespace zd
