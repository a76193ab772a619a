#pragma once
// One connection from a web server, speaking FastCGI's responder role without multiplexing. It
// knows no engine: a request runs through the TFastCgiHandler it is given, which reads the
// request's variables and body and writes its answer through the connection.
//
// The connection does not wait on its socket by itself while no request can run: its owner (the
// server's poller) calls Receive when the socket is readable and Expire when Deadline passes, and
// hands it to a worker thread (Run) once a request is Ready: its variables are all there, and as
// much of its body as the handler reads before it answers. So a peer that sends slowly, or keeps
// a connection open between requests, holds no thread. Serve does all of it on the calling thread.

#include "fastcgi/FastCgiRecord.h"
#include "platform/Files.h"
#include "platform/StreamServer.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace zd {

// Bounds on what a peer may send, each logged when hit. The defaults leave room for what nginx,
// lighttpd and Apache send for an ordinary request and a 10 MB upload in records of any size.
struct TFastCgiLimits {
    // Bytes of one request's PARAMS stream (its header lines and CGI variables).
    std::size_t MaxParamsBytes = 256 * 1024;
    // Records of one request, of any type: a peer that sends a body one byte per record is
    // stopped long before it costs more than the body would.
    std::size_t MaxRecordsPerRequest = 1'000'000;
    // A kept connection with no request for this long is closed. Longer than nginx's
    // keepalive_timeout (60 s), so that a web server that keeps connections closes its idle ones
    // itself, and never sends a request on one that is being closed here.
    int IdleTimeoutMs = 75'000;
    // A request must arrive whole (its records and the body it is read with), and the rest of
    // its body be thrown away, within this time of its BEGIN_REQUEST.
    int RequestTimeoutMs = 75'000;
    // A peer that takes no response bytes for this long is given up.
    int WriteTimeoutMs = 60'000;
    // Body bytes read and thrown away after the response, so that the connection can carry the
    // next request; a longer rest closes the connection instead.
    std::size_t MaxDrainBytes = 64 * 1024 * 1024;
    // Body bytes collected before the request runs; the rest is read while it runs.
    std::size_t MaxBodyBeforeRun = 1024 * 1024;
    // After a closing answer, how long what the peer still sends is read and thrown away, so
    // that its writes do not fail before it has read the answer.
    int LingerMs = 2'000;
};

// What FCGI_GET_VALUES answers.
struct TFastCgiValues {
    int MaxConns = 1; // connections the program keeps open at once
    int MaxReqs = 1;  // requests it runs at once
};

// Where a connection's request is.
enum class TFcgiRequestState : std::uint8_t {
    Idle,     // no request: before the first, or between two on a kept connection
    Params,   // BEGIN_REQUEST came; its PARAMS are arriving
    Body,     // PARAMS ended; the body bytes the request is read with are arriving
    Ready,    // collected: waits for a thread to run it
    Running,  // the handler runs it
    Draining, // answered; the rest of its body is read and thrown away
    Closing,  // answered, not to be kept: what the peer still sends is thrown away a while
    Closed,   // over: the socket is to be closed
};

class TFastCgiConnection;

class TFastCgiHandler {
public:
    virtual ~TFastCgiHandler() = default;

    // What the request does with its body, given its CGI variables.
    struct TBodyUse {
        std::int64_t Read = 0; // bytes it reads before it answers (0: none)
        bool Refused = false;  // it answers without reading a body it will not take
    };
    virtual TBodyUse BodyUse(const std::vector<TFcgiPair>& params) = 0;
    // Runs the request on the calling thread, through the connection's Params, ReadBody and
    // WriteStdout. Exceptions leaving it are logged and end the request with appStatus 1.
    virtual void ServeRequest(TFastCgiConnection& connection) = 0;
    // Writes a line to the program's log: what the connection and the server note go there.
    virtual void Log(std::string_view line) noexcept = 0;
};

class TFastCgiConnection {
public:
    using TClock = std::chrono::steady_clock;

    TFastCgiConnection(FileHandle socket, TFastCgiHandler& handler, const TFastCgiLimits& limits,
                       const TFastCgiValues& values);
    TFastCgiConnection(const TFastCgiConnection&) = delete;
    TFastCgiConnection& operator=(const TFastCgiConnection&) = delete;

    int Fd() const noexcept { return FSocket.Fd(); }
    TFcgiRequestState State() const noexcept { return FState; }
    // When the state's time runs out: the idle limit, the request's deadline or the linger.
    TClock::time_point Deadline() const noexcept { return FDeadline; }

    // The socket is readable: reads what it has (once) and takes the records read.
    void Receive();
    // Deadline has passed: a request not whole is logged and the connection closed.
    void Expire();
    // Runs the Ready request on the calling thread, answers it, then takes what was read after
    // it (which may make the next request Ready).
    void Run();
    // Ends the connection unless a request is Ready or Running (the program stops).
    void Stop();
    // Serves the connection on the calling thread until it is Closed, or `stop` is raised while
    // no request is Ready or Running.
    void Serve(const TStopSignal& stop);

    // For the handler, while it runs:
    const std::vector<TFcgiPair>& Params() const noexcept { return FParams; }
    // Body bytes until `count` have come or the stream ends: the number read, -1 when nothing
    // could be read because the request was aborted or the connection is gone.
    std::int32_t ReadBody(char* buffer, std::int32_t count);
    void WriteStdout(const char* data, std::size_t count);
    // Whether the body stopped short of `contentLength`: the request was aborted, its connection
    // closed or its stream ended early.
    bool BodyCutShort(std::int64_t contentLength) const noexcept;
    std::int64_t BodyReceived() const noexcept { return FBodyReceived; }

private:
    void ReadSome();
    void Take(TFcgiRecord record);
    void TakeBegin(const TFcgiRecord& record);
    void TakeParams(const TFcgiRecord& record);
    void TakeStdin(const TFcgiRecord& record);
    void TakeDrained(const TFcgiRecord& record);
    void TakePending();
    bool CountRecord();
    void AnswerManagement(const TFcgiRecord& record);
    void RunHandler();
    void AfterAnswer();
    void RequestOver();
    void BeginClosing();
    void FailRequest(std::string_view logLine);
    bool BodyCollected() const noexcept;
    bool FetchBlocking();
    void EndRequest(std::uint32_t appStatus, TFcgiProtocolStatus status);
    void Send(const std::string& bytes);
    void SetState(TFcgiRequestState state, int forMs);

    FileHandle FSocket;
    TFastCgiHandler& FHandler;
    const TFastCgiLimits FLimits;
    const TFastCgiValues FValues;
    TFcgiRecordReader FReader;
    std::deque<TFcgiRecord> FPending;
    // The peer closed its end, the stream broke, or a write failed: nothing more comes.
    bool FGone = false;
    TFcgiRequestState FState = TFcgiRequestState::Idle;
    // The state's deadline: from Params until the answer, the whole request's.
    TClock::time_point FDeadline;

    // The request; FRequestId 0 when there is none.
    std::uint16_t FRequestId = 0;
    bool FKeepConn = false;
    bool FAborted = false;
    bool FFailed = false; // the handler ended by an exception
    bool FStdinEnded = false;
    std::size_t FRecordCount = 0;
    std::string FParamsStream;
    std::vector<TFcgiPair> FParams;
    TFastCgiHandler::TBodyUse FBodyUse;
    std::int64_t FContentLength = -1;
    std::string FBody;
    std::size_t FBodyPos = 0;
    std::int64_t FBodyReceived = 0;
    std::size_t FDrained = 0;
    std::string FOutput;
};

} // namespace zd
