/*
 * Runs one FastCGI connection as a state machine over FState. ReadSome turns socket bytes into
 * records through FReader and queues them in FPending, and TakePending feeds them to Take, which
 * moves a request from Idle through Params and Body to Ready. Run calls the handler, whose
 * ReadBody and WriteStdout use FBody and FOutput and fall back to FetchBlocking when the collected
 * body runs out. AfterAnswer then ends the request and chooses to drain, keep, close or linger.
 * FGone or a failed reader, once FPending is empty, means nothing more will come; states entered
 * through SetState get a fresh FDeadline.
 */
#include "fastcgi/FastCgiConnection.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace zd {

namespace {

// One read takes at most this many bytes; the block is a local array in ReadSome, so it sits on
// the stack of whichever thread reads.
constexpr std::size_t ReadBlockSize = 64 * 1024;
// Response bytes collected before they go out as full records: one write per ordinary page.
constexpr std::size_t OutputFlushSize = FcgiMaxContent;
// A CGI program's exit code for a request that could not be served.
constexpr std::uint32_t FailedAppStatus = 1;

// Whole seconds, truncated: 75'000 ms gives "75 s", 1'500 ms gives "1 s".
std::string Seconds(int ms) {
    return std::to_string(ms / 1000) + " s";
}

// CONTENT_LENGTH when it is a number, else -1.
std::int64_t ContentLengthOf(const std::vector<TFcgiPair>& params) {
    // Only the first CONTENT_LENGTH pair counts; a later one with the same name is never looked
    // at.
    for (const TFcgiPair& pair : params) {
        if (pair.first != "CONTENT_LENGTH") {
            continue;
        }
        const std::string& text = pair.second;
        // Digits only, at most 18, so std::stoll cannot overflow: "", "-5" and "12a" all give -1,
        // while "007" gives 7.
        if (text.empty() || text.size() > 18 ||
            !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return -1;
        }
        return std::stoll(text);
    }
    return -1;
}

// Milliseconds left, clamped to 0..24 h so the int cast cannot overflow: a deadline 1.5 s ahead
// gives 1500, one already passed gives 0.
int MsUntil(TFastCgiConnection::TClock::time_point when) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          when - TFastCgiConnection::TClock::now())
                          .count();
    return static_cast<int>(std::clamp<long long>(left, 0, 24 * 3600 * 1000));
}

} // namespace

TFastCgiConnection::TFastCgiConnection(FileHandle socket, TFastCgiHandler& handler,
                                       const TFastCgiLimits& limits, const TFastCgiValues& values)
    : FSocket(std::move(socket))
    , FHandler(handler)
    , FLimits(limits)
    , FValues(values) {
    // A peer that connects and sends nothing is closed by Expire once the idle limit runs out.
    SetState(TFcgiRequestState::Idle, FLimits.IdleTimeoutMs);
}

// Only states set here get a new deadline; direct FState assignments such as Params to Body to
// Ready keep the one TakeBegin set, which is how RequestTimeoutMs bounds the whole request.
void TFastCgiConnection::SetState(TFcgiRequestState state, int forMs) {
    FState = state;
    FDeadline = TClock::now() + std::chrono::milliseconds(forMs);
}

void TFastCgiConnection::Receive() {
    ReadSome();
    TakePending();
}

void TFastCgiConnection::ReadSome() {
    char block[ReadBlockSize];
    const long n = ReadSocket(FSocket.Fd(), block, sizeof block);
    // EAGAIN means nothing to read yet; 0 (the peer closed) and any other error mark the
    // connection gone.
    if (n < 0 && errno == EAGAIN) {
        return;
    }
    if (n <= 0) {
        FGone = true;
        return;
    }
    // In Closing the bytes are read only to empty the socket during the linger; after a bad record
    // the reader is not fed again.
    if (FState == TFcgiRequestState::Closing || FReader.Failed()) {
        return; // thrown away unread
    }
    std::vector<TFcgiRecord> records;
    if (!FReader.Feed(std::string_view(block, static_cast<std::size_t>(n)), records)) {
        FHandler.Log("FastCgiEng: a record of a protocol version other than 1; connection closed");
        // The records before the bad one are still taken and answered, whichever read brought
        // them: they were well formed. Nothing after them is.
    }
    // Records are queued rather than taken here, because a Running request takes only what it
    // reads and the rest waits for AfterAnswer.
    for (TFcgiRecord& record : records) {
        FPending.push_back(std::move(record));
    }
}

void TFastCgiConnection::TakePending() {
    while (!FPending.empty() && FState != TFcgiRequestState::Ready &&
           FState != TFcgiRequestState::Closed) {
        // While the request runs, only what it reads is taken; the rest waits for its end.
        if (FState == TFcgiRequestState::Running && (FStdinEnded || FAborted)) {
            // Once the body ended or the request was aborted, what is still queued belongs to
            // after the answer; taken now, a new BEGIN_REQUEST would be refused with
            // CANT_MPX_CONN.
            return;
        }
        TFcgiRecord record = std::move(FPending.front());
        FPending.pop_front();
        Take(std::move(record));
    }
    // The end of the stream is settled only when every queued record has been taken.
    if (!(FGone || FReader.Failed()) || !FPending.empty()) {
        return;
    }
    switch (FState) {
    case TFcgiRequestState::Body:
        // Run all the same: the request says why it is not served.
        FState = TFcgiRequestState::Ready;
        break;
    case TFcgiRequestState::Ready:
    case TFcgiRequestState::Running:
        break;
    // Idle, Params, Draining and Closing close at once: nothing there can still be answered.
    default:
        FState = TFcgiRequestState::Closed;
        break;
    }
}

void TFastCgiConnection::Take(TFcgiRecord record) {
    using enum TFcgiRequestState;
    switch (FState) {
    case Closing:
    case Closed:
    case Ready:
        return;
    // Between requests only management records and a new BEGIN_REQUEST mean anything, and none of
    // them counts towards MaxRecordsPerRequest.
    case Idle:
        if (record.IsManagement()) {
            AnswerManagement(record);
        } else if (record.Type == FcgiBeginRequest) {
            TakeBegin(record);
        }
        // Anything else belongs to no request (an ABORT_REQUEST that crossed our END_REQUEST, a
        // stray stream record): there is nobody to give it to.
        return;
    case Draining:
        if (record.IsManagement()) {
            AnswerManagement(record);
        } else if (record.Type == FcgiBeginRequest) {
            // The peer ended the old body its own way: on with the new request.
            FRequestId = 0;
            // Idle first, so that a BEGIN_REQUEST refused for its role leaves the connection Idle
            // rather than Draining.
            FState = Idle;
            TakeBegin(record);
        } else if (record.RequestId == FRequestId) {
            TakeDrained(record);
        }
        return;
    case Params:
    case Body:
    case Running:
        break;
    }
    // From Params to Running every record counts, management records and other ids included.
    if (!CountRecord()) {
        return;
    }
    if (record.IsManagement()) {
        AnswerManagement(record);
    } else if (record.RequestId != FRequestId) {
        if (record.Type == FcgiBeginRequest) {
            // One request per connection: a second BEGIN_REQUEST gets CANT_MPX_CONN under its own
            // id; other records for other ids are dropped.
            Send(EncodeRecord(FcgiEndRequest, record.RequestId,
                              EncodeEndRequestBody(0, TFcgiProtocolStatus::CantMpxConn)));
        }
    } else if (record.Type == FcgiAbortRequest) {
        // In Params the request is answered at once with app status 1 and no output; in Body it is
        // made Ready, so the handler runs, ReadBody gives only what was collected and its output
        // is dropped.
        FAborted = true;
        if (FState == Params) {
            EndRequest(FailedAppStatus, TFcgiProtocolStatus::RequestComplete);
            RequestOver();
        } else if (FState == Body) {
            FState = Ready;
        }
    } else if (record.Type == FcgiParams && FState == Params) {
        TakeParams(record);
    } else if (record.Type == FcgiStdin && FState == Params) {
        // No server sends the body before the variables that say how long it is.
        FailRequest("FastCgiEng: FCGI_STDIN before the end of FCGI_PARAMS; connection closed");
    } else if (record.Type == FcgiStdin) {
        TakeStdin(record);
    }
}

// A Running request is left for AfterAnswer, which sees FGone and closes; with FGone set, Send
// writes nothing more.
void TFastCgiConnection::FailRequest(std::string_view logLine) {
    FHandler.Log(logLine);
    FGone = true;
    if (FState != TFcgiRequestState::Running) {
        FState = TFcgiRequestState::Closed;
    }
}

bool TFastCgiConnection::CountRecord() {
    // TakeBegin starts the count at 1 for the BEGIN_REQUEST itself: with 1'000'000 allowed, the
    // millionth record passes and the next fails the request.
    if (++FRecordCount <= FLimits.MaxRecordsPerRequest) {
        return true;
    }
    FailRequest("FastCgiEng: more than " + std::to_string(FLimits.MaxRecordsPerRequest) +
                " records in one request; connection closed");
    return false;
}

void TFastCgiConnection::TakeBegin(const TFcgiRecord& record) {
    TFcgiBeginRequest body;
    // A body that does not decode closes the connection without any END_REQUEST.
    if (!DecodeBeginRequest(record.Content, body)) {
        FailRequest("FastCgiEng: BEGIN_REQUEST of " + std::to_string(record.Content.size()) +
                    " bytes; connection closed");
        return;
    }
    // Other roles are answered UNKNOWN_ROLE; the connection stays Idle only if the peer asked to
    // keep it and the answer could be written.
    if (body.Role != FcgiResponder) {
        FHandler.Log("FastCgiEng: role " + std::to_string(body.Role) + " is not played");
        Send(EncodeRecord(FcgiEndRequest, record.RequestId,
                          EncodeEndRequestBody(0, TFcgiProtocolStatus::UnknownRole)));
        if (!body.KeepConn() || FGone) {
            FState = TFcgiRequestState::Closed;
        }
        return;
    }
    // Every per-request field is reset, since a kept connection reuses them.
    FRequestId = record.RequestId;
    FKeepConn = body.KeepConn();
    FAborted = false;
    FFailed = false;
    FStdinEnded = false;
    FRecordCount = 1;
    FParamsStream.clear();
    FParams.clear();
    FBodyUse = {};
    FContentLength = -1;
    FBody.clear();
    FBodyPos = 0;
    FBodyReceived = 0;
    FDrained = 0;
    FOutput.clear();
    SetState(TFcgiRequestState::Params, FLimits.RequestTimeoutMs);
}

void TFastCgiConnection::TakeParams(const TFcgiRecord& record) {
    if (!record.Content.empty()) {
        // A subtraction, so that size plus size cannot overflow: with 262'144 allowed and 262'000
        // held, a 200-byte record is over (200 > 144).
        if (record.Content.size() > FLimits.MaxParamsBytes - FParamsStream.size()) {
            FHandler.Log("FastCgiEng: parameters over " + std::to_string(FLimits.MaxParamsBytes) +
                         " bytes; request refused");
            // Answered as refused and the connection closed: it cannot be followed into the
            // next request without reading what would be thrown away anyway.
            FOutput = "Status: 400 Bad Request\r\ncontent-type:text/plain\r\n\r\n"
                      "Bad Request: the request's header is too large.\r\n";
            // Still in Params, so Send writes without waiting; EndRequest sends the text above as
            // stdout, then END_REQUEST.
            EndRequest(FailedAppStatus, TFcgiProtocolStatus::RequestComplete);
            BeginClosing();
            return;
        }
        FParamsStream += record.Content;
        return;
    }
    // An empty PARAMS record ends the stream; only then are the pairs decoded, all at once.
    if (!DecodeNameValuePairs(FParamsStream, FParams)) {
        FailRequest("FastCgiEng: FCGI_PARAMS ends inside a name-value pair; request refused");
        return;
    }
    FParamsStream.clear();
    FContentLength = ContentLengthOf(FParams);
    FBodyUse = FHandler.BodyUse(FParams);
    // With Read 0, BodyCollected is true at once and the request is Ready without any FCGI_STDIN.
    FState = BodyCollected() ? TFcgiRequestState::Ready : TFcgiRequestState::Body;
}

// Wanted is BodyUse's Read, negative taken as 0, capped at MaxBodyBeforeRun: a Read of 5'000'000
// with the 1 MiB cap waits for 1'048'576 bytes.
bool TFastCgiConnection::BodyCollected() const noexcept {
    const auto wanted = static_cast<std::int64_t>(std::min<std::uint64_t>(
        static_cast<std::uint64_t>(std::max<std::int64_t>(FBodyUse.Read, 0)),
        FLimits.MaxBodyBeforeRun));
    // A stream that ended badly ends the body only once the records read before it are taken.
    const bool nothingMore = (FGone || FReader.Failed()) && FPending.empty();
    return FStdinEnded || FAborted || nothingMore || FBodyReceived >= wanted;
}

void TFastCgiConnection::TakeStdin(const TFcgiRecord& record) {
    if (record.Content.empty()) {
        FStdinEnded = true;
    } else {
        FBodyReceived += static_cast<std::int64_t>(record.Content.size());
        // Once the handler has read everything buffered, the buffer restarts empty instead of
        // growing with the whole body.
        if (FBodyPos >= FBody.size()) {
            FBody.clear();
            FBodyPos = 0;
        }
        FBody += record.Content;
    }
    // In Running the bytes only join FBody for ReadBody; just a request still in Body turns Ready
    // here.
    if (FState == TFcgiRequestState::Body && BodyCollected()) {
        FState = TFcgiRequestState::Ready;
    }
}

void TFastCgiConnection::TakeDrained(const TFcgiRecord& record) {
    // An abort or the end of stdin finishes the old request: Idle if kept, else Closed.
    if (record.Type == FcgiAbortRequest || (record.Type == FcgiStdin && record.Content.empty())) {
        RequestOver();
        return;
    }
    if (record.Type != FcgiStdin) {
        return;
    }
    // FDrained counts only bytes after the answer; AfterAnswer already closed instead when
    // CONTENT_LENGTH showed too large a rest.
    FDrained += record.Content.size();
    if (FDrained > FLimits.MaxDrainBytes) {
        FHandler.Log("FastCgiEng: more than " + std::to_string(FLimits.MaxDrainBytes) +
                     " body bytes left unread; connection closed after the response");
        BeginClosing();
    }
}

void TFastCgiConnection::AnswerManagement(const TFcgiRecord& record) {
    if (record.Type != FcgiGetValues) {
        // Any management type but GET_VALUES is answered UNKNOWN_TYPE on request id 0.
        Send(EncodeRecord(FcgiUnknownType, 0, EncodeUnknownTypeBody(record.Type)));
        return;
    }
    std::vector<TFcgiPair> asked;
    // The decode result is not checked: the answer covers whatever pairs `asked` holds.
    DecodeNameValuePairs(record.Content, asked);
    std::string answer;
    for (const TFcgiPair& pair : asked) {
        if (pair.first == "FCGI_MAX_CONNS") {
            AppendNameValuePair(answer, pair.first, std::to_string(FValues.MaxConns));
        } else if (pair.first == "FCGI_MAX_REQS") {
            AppendNameValuePair(answer, pair.first, std::to_string(FValues.MaxReqs));
        } else if (pair.first == "FCGI_MPXS_CONNS") {
            // Always 0, matching the CANT_MPX_CONN refusals.
            AppendNameValuePair(answer, pair.first, "0");
        }
        // Names we do not know are left out of the answer, as the protocol asks.
    }
    // An answer too long for one record is not sent at all.
    if (answer.size() <= FcgiMaxContent) {
        Send(EncodeRecord(FcgiGetValuesResult, 0, answer));
    }
}

void TFastCgiConnection::Run() {
    if (FState != TFcgiRequestState::Ready) {
        return;
    }
    // Set before the handler starts: WriteStdout accepts output only in Running, and Send then
    // waits up to WriteTimeoutMs.
    FState = TFcgiRequestState::Running;
    RunHandler();
    // AfterAnswer always leaves Running: to Closed, Idle, Draining or Closing.
    AfterAnswer();
    TakePending();
}

// An exception only marks FFailed, so AfterAnswer ends the request with app status 1.
void TFastCgiConnection::RunHandler() {
    try {
        FHandler.ServeRequest(*this);
        return;
    } catch (const std::exception& error) {
        FHandler.Log(std::string("FastCgiEng: ") + error.what());
    } catch (...) {
        FHandler.Log("FastCgiEng: unknown exception");
    }
    FFailed = true;
}

void TFastCgiConnection::AfterAnswer() {
    if (FGone) {
        FState = TFcgiRequestState::Closed;
        return;
    }
    EndRequest(FAborted || FFailed ? FailedAppStatus : 0, TFcgiProtocolStatus::RequestComplete);
    FBody.clear();
    FBodyPos = 0;
    // EndRequest's own write may have failed and set FGone.
    if (FGone) {
        FState = TFcgiRequestState::Closed;
    } else if (FStdinEnded || FAborted) {
        RequestOver();
    } else if (FBodyUse.Refused) {
        // Nothing of the rest is wanted: the answer went first, the connection closes after it.
        BeginClosing();
    } else if (FContentLength >= 0 &&
               FContentLength - FBodyReceived > static_cast<std::int64_t>(FLimits.MaxDrainBytes)) {
        // With 100 MiB announced and 1 MiB received, 99 MiB is over the 64 MiB default, so the
        // connection closes instead of reading it.
        FHandler.Log("FastCgiEng: more than " + std::to_string(FLimits.MaxDrainBytes) +
                     " body bytes left unread; connection closed after the response");
        BeginClosing();
    } else {
        SetState(TFcgiRequestState::Draining, FLimits.RequestTimeoutMs);
        // What came with the request is thrown away now: often its whole rest, so that a
        // connection not kept closes at once.
        TakePending();
        // Still Draining means the body has not ended; a connection not kept closes rather than
        // read the rest.
        if (FState == TFcgiRequestState::Draining && !FKeepConn) {
            BeginClosing();
        }
    }
}

void TFastCgiConnection::RequestOver() {
    FRequestId = 0;
    // Kept only if the peer asked and writes still work; Idle restarts the idle timer.
    if (FKeepConn && !FGone) {
        SetState(TFcgiRequestState::Idle, FLimits.IdleTimeoutMs);
    } else {
        FState = TFcgiRequestState::Closed;
    }
}

void TFastCgiConnection::BeginClosing() {
    FRequestId = 0;
    // Queued records are dropped and the write side shut so the peer sees the answer end; reads go
    // on until Expire closes at LingerMs.
    FPending.clear();
    ::shutdown(FSocket.Fd(), SHUT_WR);
    SetState(TFcgiRequestState::Closing, FLimits.LingerMs);
}

void TFastCgiConnection::Expire() {
    using enum TFcgiRequestState;
    switch (FState) {
    case Params:
    case Body:
        FHandler.Log("FastCgiEng: request not received whole within " +
                     Seconds(FLimits.RequestTimeoutMs) + "; connection closed");
        break;
    case Draining:
        FHandler.Log("FastCgiEng: the rest of a body not received within " +
                     Seconds(FLimits.RequestTimeoutMs) + "; connection closed");
        break;
    // A Running handler's reads are bounded by FetchBlocking's own deadline check instead.
    case Ready:
    case Running:
        return;
    case Idle:
    case Closing:
    case Closed:
        break;
    }
    FState = Closed;
}

void TFastCgiConnection::Stop() {
    if (FState != TFcgiRequestState::Ready && FState != TFcgiRequestState::Running) {
        FState = TFcgiRequestState::Closed;
    }
}

void TFastCgiConnection::Serve(const TStopSignal& stop) {
    while (FState != TFcgiRequestState::Closed) {
        // A Ready request runs on this thread before the stop signal is looked at.
        if (FState == TFcgiRequestState::Ready) {
            Run();
            continue;
        }
        if (stop.Raised()) {
            // The state here is never Ready or Running, so Stop closes the connection.
            Stop();
            continue;
        }
        const TWaitResult waited = WaitReadable(FSocket.Fd(), &stop, MsUntil(FDeadline));
        if (waited == TWaitResult::Ready) {
            Receive();
        } else if (waited == TWaitResult::TimedOut) {
            Expire();
        } else if (waited == TWaitResult::Failed) {
            // Any other result loops back to check the state and the stop signal.
            FState = TFcgiRequestState::Closed;
        }
    }
}

// While the request runs and reads past what was collected: waits on the socket, bounded by the
// request's deadline.
bool TFastCgiConnection::FetchBlocking() {
    for (;;) {
        TakePending(); // what was read already comes first
        // Stops once there is something to read or nothing more can come.
        if (FAborted || FStdinEnded || FBodyPos < FBody.size() || FGone || FReader.Failed()) {
            break;
        }
        const int left = MsUntil(FDeadline);
        // Still the deadline set at BEGIN_REQUEST: the handler's reads cannot outlast the
        // request's time.
        if (left <= 0 || WaitReadable(FSocket.Fd(), nullptr, left) == TWaitResult::TimedOut) {
            FailRequest("FastCgiEng: request not received whole within " +
                        Seconds(FLimits.RequestTimeoutMs) + "; connection closed");
            break;
        }
        ReadSome();
    }
    return FBodyPos < FBody.size();
}

std::int32_t TFastCgiConnection::ReadBody(char* buffer, std::int32_t count) {
    std::int32_t got = 0;
    while (got < count) {
        if (FBodyPos < FBody.size()) {
            // With 10 bytes held, 4 already read and 100 asked, 6 are taken.
            const std::size_t take =
                std::min(FBody.size() - FBodyPos, static_cast<std::size_t>(count - got));
            std::memcpy(buffer + got, FBody.data() + FBodyPos, take);
            FBodyPos += take;
            got += static_cast<std::int32_t>(take);
            continue;
        }
        if (FStdinEnded || FAborted || !FetchBlocking()) {
            break;
        }
    }
    // Bytes already copied are returned even if the stream then broke; -1 only when nothing was
    // read.
    if (got == 0 && (FAborted || FGone || FReader.Failed())) {
        return -1;
    }
    return got;
}

// A contentLength of -1 is never cut short; 1000 announced with 600 received and stdin ended is.
bool TFastCgiConnection::BodyCutShort(std::int64_t contentLength) const noexcept {
    return FBodyReceived < contentLength && (FStdinEnded || FAborted || FGone || FReader.Failed());
}

void TFastCgiConnection::WriteStdout(const char* data, std::size_t count) {
    if (FGone || FAborted || FState != TFcgiRequestState::Running) {
        return;
    }
    FOutput.append(data, count);
    if (FOutput.size() >= OutputFlushSize) {
        // Only whole records go now: with M = FcgiMaxContent and 2M + 10 bytes held, 2M are sent
        // and 10 wait for more or for EndRequest.
        const std::size_t whole = FOutput.size() - FOutput.size() % FcgiMaxContent;
        std::string bytes;
        AppendStreamRecords(bytes, FcgiStdout, FRequestId,
                            std::string_view(FOutput).substr(0, whole));
        FOutput.erase(0, whole);
        Send(bytes);
    }
}

void TFastCgiConnection::EndRequest(std::uint32_t appStatus, TFcgiProtocolStatus status) {
    std::string bytes;
    // An aborted request gets no stdout, not even the empty record ending the stream.
    if (!FAborted) {
        AppendStreamRecords(bytes, FcgiStdout, FRequestId, FOutput);
        bytes += EncodeRecord(FcgiStdout, FRequestId, "");
    }
    FOutput.clear();
    bytes += EncodeRecord(FcgiEndRequest, FRequestId, EncodeEndRequestBody(appStatus, status));
    Send(bytes);
}

void TFastCgiConnection::Send(const std::string& bytes) {
    if (FGone) {
        return;
    }
    // Outside a request the poller writes (management answers, refusals): a peer that does not
    // take those few bytes at once loses its connection rather than holding every other one.
    const bool running = FState == TFcgiRequestState::Running;
    if (!WriteSocket(FSocket.Fd(), bytes.data(), bytes.size(),
                     running ? FLimits.WriteTimeoutMs : 0)) {
        // Only a timed-out write during a request is logged; any failure marks the connection
        // gone.
        if (running && errno == ETIMEDOUT) {
            FHandler.Log("FastCgiEng: the web server took no answer bytes for " +
                         Seconds(FLimits.WriteTimeoutMs) + "; connection closed");
        }
        // The server went away or stopped reading: the rest of the request has nobody to go to.
        FGone = true;
    }
}

} // namespace zd
