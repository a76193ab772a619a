#pragma once
// The resident CGI server and the instances that hand it their requests: the queue polling on the
// event loop, the worker threads, the instance's wait for its answer, and the one route a request
// takes through either CGI engine. What the engines do at each turn of that route they pass in;
// nothing here knows an engine.
//
// Instance and server meet through the hand-over files (cgi/CgiQueue.h). Polling the queue is
// the mechanism that always works; a wake-up call beside it (platform/WakeSocket.h) only makes
// both sides look at the files at once instead of at their next poll.

#include "cgi/CgiQueue.h"
#include "engine/HttpEng.h"
#include "platform/Classes.h"

#include <functional>
#include <memory>
#include <string>

namespace zd {

class TTimer;
class TCGIRequestThread;

// ---- start-up of a CGI unit ----

// Deletes an abandoned queue (no server and older than 30 s; standard CGI then pauses 300 ms);
// standard CGI also deletes leftover hand-over files when there is no queue.
void QueueStartupHousekeeping(TQueueKind kind);

// The environment variable that marks a server an instance started: the instance's command line
// came from a client (an ISINDEX query reaches a CGI program as its arguments), its environment
// from the server and the client, so only a variable that neither the web server nor a client
// sets tells the started server from a request.
inline constexpr std::string_view ServerStartMark = "ZDMAIL_SERVER_START";

// ---- the instance ----

// How an instance's wait for the server ended.
enum class THandOverEnd : std::uint8_t {
    Completed,    // the server served the request and removed its record
    NotCompleted, // the server died or its queue was made anew: the instance serves it itself
    GaveUp,       // three minutes passed, or a termination signal came
};

// Waits for the server to serve the request registered in `data`. A server is judged by its
// presence lock alone: a busy one keeps its lock, a dead one has lost it. `answered`, when given,
// tells whether a record that went with its server was answered all the same (a response file
// waits).
THandOverEnd WaitForHandOver(const TServerData& data, TQueueKind kind,
                             const std::function<bool(const std::string&)>& answered = {});

// Starts a resident server (detached, with an environment that holds no request variable) and
// registers `name` with it, trying as long as the kind's attempts and pauses allow. False when
// it could not be started or never took the request: the caller then serves the request
// itself, so the client is never left unanswered.
bool StartServerAndRegister(TServerData& data, TQueueKind kind, const std::string& name);

// ---- one route for a request through either engine ----

// What an engine does at each turn.
struct TRequestRoute {
    TQueueKind Kind;
    TCGIMode Mode;
    bool ServerProcess; // this process is the engine's resident server
    // The server's service of a claimed request, on the polling thread (`thread` nullptr) or on a
    // worker thread of its own in ServerThreadMode.
    std::function<void(const std::string& name, TCGIRequestThread* thread)> ServeHandedOver;
    // The instance outside NormalMode: hands the request to a server it starts. True when the
    // request is answered (the process has ended in a program).
    std::function<bool()> HandOverToNewServer;
    // The request served in this process.
    std::function<void()> ServeHere;
};

// Takes the request `name` along its route: the server serves it (ServerThreadMode: on a worker
// thread); an instance outside NormalMode hands it to a server it starts; what is left is served
// here.
void RouteRequest(const std::string& name, const TRequestRoute& route);

// ---- the server ----

// Polls the queue for one engine: PollTimer on the calling thread's event loop at the kind's
// interval, plus the wake-up call. Owned by the engine.
class TQueuePoller : public TComponent {
public:
    using TServeProc = std::function<void(const std::string& name)>;
    // `serve` takes the claimed request `name` along the engine's route.
    TQueuePoller(TComponent* owner, TQueueKind kind, TServeProc serve);
    ~TQueuePoller() override;

    // The timer handler: claims and serves what waits. Ends the process (EndProcess) when the
    // queue file is gone.
    void PollQueue();
    TTimer* PollTimer() const noexcept { return FPollTimer; }

private:
    bool ServeNext();
    void RunHousekeeping();

    TQueueKind FKind;
    TServeProc FServe;
    TTimer* FPollTimer = nullptr;
    bool FBusy = false;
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

// Work the server does besides serving, offered at most once a minute while it is idle
// (starting the delivery of what waits in a mail spool, for example). It runs on the polling
// thread, so it must return at once and do any long work elsewhere. Set by the application
// before the loop runs.
void SetServerHousekeeping(std::function<void()> hook);

// The standard CGI unit's normal end in the server: deletes the program's "_*" files beside it.
void DeleteServerFilesBesideProgram();

} // namespace zd
