#pragma once
// The resident CGI server and the instances that hand it their requests: the server's presence
// lock, the queue polling on the event loop, the worker threads, and the instance's wait for its
// answer. Shared by both CGI engines; the points where they differ are in TQueueTraits.
//
// Instance and server meet through the hand-over files (cgi/CgiQueue.h). Polling the queue is
// the mechanism that always works; a wake-up call beside it (platform/WakeSocket.h) only makes
// both sides look at the files at once instead of at their next poll.

#include "cgi/CgiQueue.h"
#include "platform/Classes.h"

#include <functional>
#include <memory>
#include <string>

namespace zd {

class TTimer;

// ---- the server's presence: a lock held for its whole life, which instances look for ----

// A resident server of this program holds its presence lock and has finished setting up.
bool ServerPresent();
// Takes this process's presence lock (once; later calls give the first answer). False when
// another server holds it or there is no hand-over directory: then this process must not serve.
bool BecomeResidentServer();
// The server is set up: instances may now register. Idempotent.
void MarkServerReady();
// The presence lock file: ServerFileBase() + "_S.lock".
std::string PresenceLockPath();

// ---- start-up of a CGI unit ----

// Deletes an abandoned queue (no server and older than 30 s; standard CGI then pauses 300 ms);
// standard CGI also deletes leftover hand-over files when there is no queue.
void QueueStartupHousekeeping(TQueueKind kind);

// ---- the instance ----

// Waits for the server to serve the registered request (its record gone), for at most three
// minutes, until a termination signal, or until the server is found dead; standard CGI then
// relays the response file to standard output with a Content-Length line. Always ends with
// EndProcess, so it returns only in a library.
void WaitForHandOver(TServerData& data, TQueueKind kind);
// The standard CGI instance's wait.
inline void WaitAndRelay(TServerData& data) {
    WaitForHandOver(data, TQueueKind::StdCgi);
}
// The Windows CGI instance's wait; the server writes the output file itself.
inline void WaitForServer(TServerData& data) {
    WaitForHandOver(data, TQueueKind::WinCgi);
}
// Starts a resident server (detached) and registers the request with it, trying as long as the
// kind's attempts and pauses allow. False when it could not be started or never took the
// request: the caller then serves the request itself, so the client is never left unanswered.
bool StartServerAndRegister(TServerData& data, TQueueKind kind);

// ---- the server ----

// Polls the queue for one engine: PollTimer on the calling thread's event loop at the kind's
// interval, plus the wake-up call. Owned by the engine.
class TQueuePoller : public TComponent {
public:
    using TServeProc = std::function<void(const std::string& name)>;
    // `serve` runs the server branch of the engine's ProcessRequest; `serverData` is the main
    // thread's hand-over data of the engine's unit. `otherKindServedHere`: this process also
    // serves the other kind, so a pending record of that kind is left to its poller rather than
    // ending this one's polling.
    TQueuePoller(TComponent* owner, TQueueKind kind, TServeProc serve, TServerData* serverData,
                 bool otherKindServedHere);
    ~TQueuePoller() override;

    // The timer handler: claims and serves what waits. Ends the process (EndProcess) when the
    // queue file is gone.
    void PollQueue();
    TTimer* PollTimer() const noexcept { return FPollTimer; }
    bool Stopped() const noexcept { return FStopped; }

private:
    bool ServeNext();
    void RunHousekeeping();

    TQueueKind FKind;
    TServeProc FServe;
    TServerData* FServerData;
    bool FOtherKindServedHere;
    TTimer* FPollTimer = nullptr;
    bool FBusy = false;
    bool FStopped = false;
};

// A worker thread of ServerThreadMode: runs `body` for the record `RequestFilePath` and frees
// itself when it ends.
class TCGIRequestThread {
public:
    // Starts the thread at once; the object belongs to the thread.
    static TCGIRequestThread* Start(std::string requestFilePath,
                                    std::function<void(TCGIRequestThread*)> body);
    const std::string RequestFilePath;

private:
    explicit TCGIRequestThread(std::string requestFilePath)
        : RequestFilePath(std::move(requestFilePath)) {}
};

// Waits until every worker thread has ended, for at most `seconds`. True when none runs.
bool WaitForRequestThreads(int seconds);

// Work the server does besides serving, at most once a minute while it is idle (delivering what
// waits in a mail spool, for example). Set by the application before the loop runs.
void SetServerHousekeeping(std::function<void()> hook);

// The standard CGI server's reading of a request file: CgiInput on the request file (positioned
// at the body), CgiOutput on a new response file, CgiEnvironment from the file's lines. Failures
// leave the missing parts absent.
void OpenRequestFiles(const std::string& name);
// The response file that belongs to request file `name`.
std::string ResponseFileName(const std::string& name);

// The standard CGI unit's normal end in the server: deletes the program's "_*" files beside it.
void DeleteServerFilesBesideProgram();

} // namespace zd
