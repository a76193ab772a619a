#pragma once
// The FastCGI server: a fixed number of worker threads that take connections from one listening
// socket and serve each on the engine, one connection per thread at a time, so that a slow client
// or a slow mail server holds only its own thread.

#include "fastcgi/FastCgiEng.h"
#include "platform/Files.h"
#include "platform/StreamServer.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zd {

// The addresses of FCGI_WEB_SERVER_ADDRS ("127.0.0.1,192.0.2.7"): blanks around each are
// ignored, empty entries dropped. An empty list allows every peer.
std::vector<std::string> ParseWebServerAddrs(std::string_view text);

// Whether a peer at `address` may connect: always on a Unix socket (`internet` false, the file's
// mode decides), otherwise when the list is empty or names the address.
bool IsPeerAllowed(const std::vector<std::string>& allowed, const std::string& address,
                   bool internet);

class TFastCgiServer {
public:
    // Serves `listener` with `workers` threads on `engine` (which must outlive the server).
    // `allowedPeers` as ParseWebServerAddrs gives it.
    TFastCgiServer(TFastCgiEngine& engine, FileHandle listener, int workers,
                   std::vector<std::string> allowedPeers);
    // Stops (with no grace) when Stop has not been called.
    ~TFastCgiServer();
    TFastCgiServer(const TFastCgiServer&) = delete;
    TFastCgiServer& operator=(const TFastCgiServer&) = delete;

    // Starts the worker threads. Throws Exception when none can be started.
    void Start();
    // Stops accepting, closes idle connections, and waits up to `graceMs` for the requests in
    // flight to end. True when every worker ended; the others are left to the process's end.
    bool Stop(int graceMs);

    const TStopSignal& StopSignal() const noexcept { return FStop; }

private:
    void Work() noexcept;
    void ServeOne(FileHandle connection) noexcept;
    bool ClaimYield();

    TFastCgiEngine& FEngine;
    FileHandle FListener;
    int FWorkers;
    std::vector<std::string> FAllowedPeers;
    bool FInternet = false;
    TStopSignal FStop;
    std::vector<std::thread> FThreads;
    std::mutex FLock;
    std::condition_variable FEnded;
    int FRunning = 0;
    bool FStopped = false;
    // Workers waiting in accept, and those that gave up an idle connection to become one.
    std::mutex FFreeLock;
    int FFree = 0;
    int FYielding = 0;
    TFastCgiIdleYield FYield;
};

} // namespace zd
