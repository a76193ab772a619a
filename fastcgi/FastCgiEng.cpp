#include "fastcgi/FastCgiEng.h"

#include "engine/FormData.h"
#include "platform/SysUtils.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace zd {

namespace {

constexpr std::size_t ReadBlockSize = 64 * 1024;
// Response bytes collected before they go out as full records: one write per ordinary page.
constexpr std::size_t OutputFlushSize = FcgiMaxContent;
// A CGI program's exit code for a request that could not be served.
constexpr std::uint32_t FailedAppStatus = 1;

} // namespace

// One accepted connection, served on one worker thread. Records are read as they come; those of
// the request in flight feed it, management records are answered at once whenever they come, and
// those of any other request id are answered (a second BEGIN_REQUEST) or ignored.
class TFastCgiConnection {
public:
    TFastCgiConnection(TFastCgiEngine& engine, FileHandle socket, const TStopSignal& stop,
                       const TFastCgiIdleYield* yield)
        : FEngine(engine)
        , FSocket(std::move(socket))
        , FStop(stop)
        , FYield(yield)
        , FLimits(engine.Limits()) {}

    void Serve();

    // The request's body, for the engine's ReadClient.
    std::int32_t ReadBody(char* buffer, std::int32_t count);
    // The response, for the engine's WriteText and WriteData.
    void WriteStdout(const char* data, std::size_t count);
    // Whether the body read so far stopped before CONTENT_LENGTH because the request was aborted
    // or the connection went away, or the stream ended early.
    bool BodyCutShort(std::int64_t contentLength) const noexcept {
        return FBodyReceived < contentLength && (FStdinEnded || FAborted || FGone);
    }
    std::int64_t BodyReceived() const noexcept { return FBodyReceived; }

private:
    enum class TFetch { Record, End };

    TFetch NextRecord(TFcgiRecord& record, bool idle);
    bool FillPending(bool idle);
    TWaitResult WaitForRecord(bool idle);
    bool ServeRequest(const TFcgiRecord& begin);
    // A record that arrived while a request is in flight but is not of its streams: answered or
    // ignored. Returns false when it was the request's own ABORT_REQUEST.
    bool HandleForeign(const TFcgiRecord& record);
    void AnswerManagement(const TFcgiRecord& record);
    bool ReadParams();
    bool FetchStdin();
    void DrainStdin();
    void RunRequest();
    void EndRequest(std::uint32_t appStatus, TFcgiProtocolStatus status);
    void SendRecord(std::uint8_t type, std::uint16_t requestId, std::string_view content);
    void Send(const std::string& bytes);
    void FlushFullRecords();
    bool CountRecord();

    TFastCgiEngine& FEngine;
    FileHandle FSocket;
    const TStopSignal& FStop;
    const TFastCgiIdleYield* FYield;
    const TFastCgiLimits FLimits;
    TFcgiRecordReader FReader;
    std::deque<TFcgiRecord> FPending;
    bool FGone = false;

    // The request in flight; FRequestId 0 between requests.
    std::uint16_t FRequestId = 0;
    bool FKeepConn = false;
    bool FAborted = false;
    bool FStdinEnded = false;
    std::size_t FRecordCount = 0;
    std::string FParamsStream;
    std::string FStdinBlock;
    std::size_t FStdinPos = 0;
    std::int64_t FBodyReceived = 0;
    std::string FOutput;
};

FastCgiRequestState& ThreadFastCgiState() noexcept {
    thread_local FastCgiRequestState state;
    return state;
}

void TFastCgiConnection::Serve() {
    TFcgiRecord record;
    while (!FGone && NextRecord(record, true) == TFetch::Record) {
        if (record.IsManagement()) {
            AnswerManagement(record);
        } else if (record.Type == FcgiBeginRequest) {
            if (!ServeRequest(record)) {
                return;
            }
        }
        // Anything else belongs to no request in flight (an ABORT_REQUEST that crossed our
        // END_REQUEST, a stray stream record): there is nobody to give it to.
    }
}

TFastCgiConnection::TFetch TFastCgiConnection::NextRecord(TFcgiRecord& record, bool idle) {
    if (FPending.empty() && !FillPending(idle)) {
        return TFetch::End;
    }
    record = std::move(FPending.front());
    FPending.pop_front();
    return TFetch::Record;
}

// Reads until at least one whole record is there. Between requests a raised stop ends the wait:
// the connection closes and the server takes the next request on another process.
bool TFastCgiConnection::FillPending(bool idle) {
    char block[ReadBlockSize];
    std::vector<TFcgiRecord> records;
    while (records.empty()) {
        if (FGone) {
            return false;
        }
        const TWaitResult waited = WaitForRecord(idle);
        if (waited == TWaitResult::TimedOut) {
            WriteLogLine("FastCgiEng: nothing received for " +
                         std::to_string(FLimits.IdleTimeoutMs / 1000) + " s; connection closed");
            FGone = true;
            return false;
        }
        if (waited != TWaitResult::Ready) {
            FGone = true;
            return false;
        }
        const long n = ReadSocket(FSocket.Fd(), block, sizeof block);
        if (n < 0 && errno == EAGAIN) {
            continue;
        }
        if (n <= 0) {
            FGone = true;
            return false;
        }
        if (!FReader.Feed(std::string_view(block, static_cast<std::size_t>(n)), records)) {
            WriteLogLine("FastCgiEng: a record of a protocol version other than 1; connection "
                         "closed");
            FGone = true;
            // The records before the bad one are still served: they were well formed.
            for (TFcgiRecord& r : records) {
                FPending.push_back(std::move(r));
            }
            return !FPending.empty();
        }
    }
    for (TFcgiRecord& r : records) {
        FPending.push_back(std::move(r));
    }
    return true;
}

TWaitResult TFastCgiConnection::WaitForRecord(bool idle) {
    if (!idle || FYield == nullptr || FYield->ListenFd < 0) {
        return WaitReadable(FSocket.Fd(), idle ? &FStop : nullptr, FLimits.IdleTimeoutMs);
    }
    // A connection waiting to be accepted wakes every idle thread; those that may not yield
    // wait on their own connection alone for a moment, so that they do not spin on it.
    constexpr int NotYieldingMs = 100;
    // Closing a kept connection races with a server that sends its next request on it just then
    // (nginx answers that request with 502). nginx reuses its most recently used connection
    // first, so only one that has stayed idle for a while is given up.
    constexpr auto YieldAfter = std::chrono::milliseconds(500);
    const auto idleSince = std::chrono::steady_clock::now();
    const auto deadline = idleSince + std::chrono::milliseconds(FLimits.IdleTimeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            return TWaitResult::TimedOut;
        }
        const int leftMs = static_cast<int>(left);
        const TWaitResult waited = WaitReadableOr(FSocket.Fd(), FYield->ListenFd, &FStop, leftMs);
        if (waited != TWaitResult::Other) {
            return waited;
        }
        if (std::chrono::steady_clock::now() - idleSince >= YieldAfter && FYield->ShouldYield()) {
            return TWaitResult::Stopped;
        }
        const TWaitResult own = WaitReadable(FSocket.Fd(), &FStop, std::min(leftMs, NotYieldingMs));
        if (own != TWaitResult::TimedOut) {
            return own;
        }
    }
}

void TFastCgiConnection::AnswerManagement(const TFcgiRecord& record) {
    if (record.Type != FcgiGetValues) {
        SendRecord(FcgiUnknownType, 0, EncodeUnknownTypeBody(record.Type));
        return;
    }
    std::vector<TFcgiPair> asked;
    DecodeNameValuePairs(record.Content, asked);
    std::string answer;
    for (const TFcgiPair& pair : asked) {
        if (pair.first == "FCGI_MAX_CONNS" || pair.first == "FCGI_MAX_REQS") {
            AppendNameValuePair(answer, pair.first, std::to_string(FEngine.MaxConnections()));
        } else if (pair.first == "FCGI_MPXS_CONNS") {
            AppendNameValuePair(answer, pair.first, "0");
        }
        // Names we do not know are left out of the answer, as the protocol asks.
    }
    if (answer.size() <= FcgiMaxContent) {
        SendRecord(FcgiGetValuesResult, 0, answer);
    }
}

bool TFastCgiConnection::HandleForeign(const TFcgiRecord& record) {
    if (record.IsManagement()) {
        AnswerManagement(record);
    } else if (record.RequestId == FRequestId && record.Type == FcgiAbortRequest) {
        FAborted = true;
        return false;
    } else if (record.RequestId != FRequestId && record.Type == FcgiBeginRequest) {
        SendRecord(FcgiEndRequest, record.RequestId,
                   EncodeEndRequestBody(0, TFcgiProtocolStatus::CantMpxConn));
    }
    return true;
}

bool TFastCgiConnection::CountRecord() {
    if (++FRecordCount <= FLimits.MaxRecordsPerRequest) {
        return true;
    }
    WriteLogLine("FastCgiEng: more than " + std::to_string(FLimits.MaxRecordsPerRequest) +
                 " records in one request; connection closed");
    FGone = true;
    return false;
}

bool TFastCgiConnection::ServeRequest(const TFcgiRecord& begin) {
    TFcgiBeginRequest body;
    if (!DecodeBeginRequest(begin.Content, body)) {
        WriteLogLine("FastCgiEng: BEGIN_REQUEST of " + std::to_string(begin.Content.size()) +
                     " bytes; connection closed");
        return false;
    }
    if (body.Role != FcgiResponder) {
        WriteLogLine("FastCgiEng: role " + std::to_string(body.Role) + " is not played");
        SendRecord(FcgiEndRequest, begin.RequestId,
                   EncodeEndRequestBody(0, TFcgiProtocolStatus::UnknownRole));
        return !FGone && body.KeepConn();
    }
    FRequestId = begin.RequestId;
    FKeepConn = body.KeepConn();
    FAborted = false;
    FStdinEnded = false;
    FRecordCount = 1;
    FParamsStream.clear();
    FStdinBlock.clear();
    FStdinPos = 0;
    FBodyReceived = 0;
    FOutput.clear();

    if (ReadParams()) {
        RunRequest();
    }
    if (FGone) {
        FRequestId = 0;
        return false;
    }
    if (FAborted) {
        EndRequest(FailedAppStatus, TFcgiProtocolStatus::RequestComplete);
    } else {
        DrainStdin();
        EndRequest(0, TFcgiProtocolStatus::RequestComplete);
    }
    FRequestId = 0;
    return FKeepConn && !FGone;
}

bool TFastCgiConnection::ReadParams() {
    TFcgiRecord record;
    while (NextRecord(record, false) == TFetch::Record) {
        if (!CountRecord()) {
            return false;
        }
        if (record.RequestId != FRequestId ||
            (record.Type != FcgiParams && record.Type != FcgiStdin)) {
            if (!HandleForeign(record)) {
                return false;
            }
            continue;
        }
        if (record.Type == FcgiStdin) {
            // No server sends the body before the variables that say how long it is.
            WriteLogLine("FastCgiEng: FCGI_STDIN before the end of FCGI_PARAMS; connection closed");
            FGone = true;
            return false;
        }
        if (record.Content.empty()) {
            return true;
        }
        if (record.Content.size() > FLimits.MaxParamsBytes - FParamsStream.size()) {
            WriteLogLine("FastCgiEng: parameters over " + std::to_string(FLimits.MaxParamsBytes) +
                         " bytes; request refused");
            // Answered as refused and the rest ignored: the connection cannot be followed into
            // the next request without reading what would be thrown away anyway.
            FOutput = "Status: 400 Bad Request\r\ncontent-type:text/plain\r\n\r\n"
                      "Bad Request: the request's header is too large.\r\n";
            EndRequest(FailedAppStatus, TFcgiProtocolStatus::RequestComplete);
            FGone = true;
            return false;
        }
        FParamsStream += record.Content;
    }
    return false;
}

void TFastCgiConnection::RunRequest() {
    FastCgiRequestState& state = ThreadFastCgiState();
    state.Params.clear();
    if (!DecodeNameValuePairs(FParamsStream, state.Params)) {
        WriteLogLine("FastCgiEng: FCGI_PARAMS ends inside a name-value pair; request refused");
        FGone = true;
        state.Params.clear();
        return;
    }
    FParamsStream.clear();
    state.Connection = this;
    try {
        FEngine.RunRequest();
    } catch (const Exception& error) {
        WriteLogLine("Unhandled exception : " + error.Message());
    } catch (const std::exception& error) {
        WriteLogLine(std::string("FastCgiEng: ") + error.what());
    } catch (...) {
        WriteLogLine("FastCgiEng: unknown exception");
    }
    state.Connection = nullptr;
    state.Params.clear();
}

bool TFastCgiConnection::FetchStdin() {
    TFcgiRecord record;
    while (!FStdinEnded && !FAborted && NextRecord(record, false) == TFetch::Record) {
        if (!CountRecord()) {
            return false;
        }
        if (record.RequestId != FRequestId || record.Type != FcgiStdin) {
            if (!HandleForeign(record)) {
                return false;
            }
            continue;
        }
        if (record.Content.empty()) {
            FStdinEnded = true;
            return false;
        }
        FBodyReceived += static_cast<std::int64_t>(record.Content.size());
        FStdinBlock = std::move(record.Content);
        FStdinPos = 0;
        return true;
    }
    return false;
}

std::int32_t TFastCgiConnection::ReadBody(char* buffer, std::int32_t count) {
    std::int32_t got = 0;
    while (got < count) {
        if (FStdinPos < FStdinBlock.size()) {
            const std::size_t take =
                std::min(FStdinBlock.size() - FStdinPos, static_cast<std::size_t>(count - got));
            std::memcpy(buffer + got, FStdinBlock.data() + FStdinPos, take);
            FStdinPos += take;
            got += static_cast<std::int32_t>(take);
            continue;
        }
        if (FStdinEnded || FAborted || FGone || !FetchStdin()) {
            break;
        }
    }
    if (got == 0 && (FAborted || FGone)) {
        return -1;
    }
    return got;
}

// The rest of a body the request did not read (over the read limit, or not asked for) must leave
// the connection before the next request can be read from it; a peer that will not stop sending
// loses the connection instead.
void TFastCgiConnection::DrainStdin() {
    std::size_t thrown = 0;
    while (!FStdinEnded && !FAborted && !FGone) {
        thrown += FStdinBlock.size() - std::min(FStdinPos, FStdinBlock.size());
        FStdinBlock.clear();
        FStdinPos = 0;
        if (thrown > FLimits.MaxDrainBytes) {
            WriteLogLine("FastCgiEng: more than " + std::to_string(FLimits.MaxDrainBytes) +
                         " body bytes left unread; connection closed after the response");
            FKeepConn = false;
            return;
        }
        if (!FetchStdin()) {
            return;
        }
    }
}

void TFastCgiConnection::WriteStdout(const char* data, std::size_t count) {
    if (FGone || FAborted || FRequestId == 0) {
        return;
    }
    FOutput.append(data, count);
    if (FOutput.size() >= OutputFlushSize) {
        FlushFullRecords();
    }
}

void TFastCgiConnection::FlushFullRecords() {
    const std::size_t whole = FOutput.size() - FOutput.size() % FcgiMaxContent;
    std::string bytes;
    AppendStreamRecords(bytes, FcgiStdout, FRequestId, std::string_view(FOutput).substr(0, whole));
    FOutput.erase(0, whole);
    Send(bytes);
}

void TFastCgiConnection::EndRequest(std::uint32_t appStatus, TFcgiProtocolStatus status) {
    std::string bytes;
    if (!FAborted) {
        AppendStreamRecords(bytes, FcgiStdout, FRequestId, FOutput);
        bytes += EncodeRecord(FcgiStdout, FRequestId, "");
    }
    FOutput.clear();
    bytes += EncodeRecord(FcgiEndRequest, FRequestId, EncodeEndRequestBody(appStatus, status));
    Send(bytes);
}

void TFastCgiConnection::SendRecord(std::uint8_t type, std::uint16_t requestId,
                                    std::string_view content) {
    Send(EncodeRecord(type, requestId, content));
}

void TFastCgiConnection::Send(const std::string& bytes) {
    if (FGone) {
        return;
    }
    if (!WriteSocket(FSocket.Fd(), bytes.data(), bytes.size(), FLimits.WriteTimeoutMs)) {
        // The server went away or stopped reading: the rest of the request has nobody to go to.
        FGone = true;
    }
}

TFastCgiEngine::TFastCgiEngine(TComponent* owner)
    : THttpEngine(owner) {}

TFastCgiEngine* TFastCgiEngine::CreateWithSettings(TComponent* owner,
                                                   const TEngineSettings& settings) {
    auto* engine = new TFastCgiEngine(owner);
    engine->ApplySettings(settings);
    return engine;
}

void TFastCgiEngine::ServeConnection(FileHandle socket, const TStopSignal& stop,
                                     const TFastCgiIdleYield* yield) noexcept {
    try {
        TFastCgiConnection connection(*this, std::move(socket), stop, yield);
        connection.Serve();
    } catch (const std::exception& error) {
        WriteLogLine(std::string("FastCgiEng: connection ended: ") + error.what());
    } catch (...) {
        WriteLogLine("FastCgiEng: connection ended by an unknown exception");
    }
}

bool TFastCgiEngine::IsActiveEngine() const {
    return ThreadFastCgiState().Connection != nullptr;
}

std::string TFastCgiEngine::ReadFormData() {
    std::string formData = THttpEngine::ReadFormData();
    const FastCgiRequestState& state = ThreadFastCgiState();
    const std::int64_t length = GetContentLength();
    if (state.Connection != nullptr && length > 0 && length <= AutoReadLimit() && AutoReadInput() &&
        state.Connection->BodyCutShort(length)) {
        // Part of a quiz is not the quiz: no mail, no thanks for answers that never came.
        throw EHttpStatusError(BadRequestStatus,
                               "Bad Request: the request's body did not arrive whole.\r\n",
                               "FastCgiEng: request body ended after " +
                                   std::to_string(state.Connection->BodyReceived()) + " of " +
                                   std::to_string(length) + " bytes; request not served");
    }
    return formData;
}

void TFastCgiEngine::WriteStatusLine() {
    const std::string_view status = ResponseStatus();
    if (status != OkStatus) {
        WriteLn("Status: " + std::string(status));
    }
}

void TFastCgiEngine::WriteText(std::string_view text) {
    THttpEngine::WriteText(text);
    TFastCgiConnection* connection = ThreadFastCgiState().Connection;
    if (connection != nullptr && ShouldSendToClient() && !text.empty()) {
        connection->WriteStdout(text.data(), text.size());
    }
}

void TFastCgiEngine::WriteData(const void* buffer, std::int32_t count) {
    THttpEngine::WriteData(buffer, count);
    TFastCgiConnection* connection = ThreadFastCgiState().Connection;
    if (connection != nullptr && ShouldSendToClient() && count > 0 && buffer != nullptr) {
        connection->WriteStdout(static_cast<const char*>(buffer), static_cast<std::size_t>(count));
    }
}

std::int32_t TFastCgiEngine::ReadClient(void* buffer, std::int32_t count) {
    TFastCgiConnection* connection = ThreadFastCgiState().Connection;
    if (connection == nullptr) {
        return -1;
    }
    if (count <= 0) {
        return 0;
    }
    return connection->ReadBody(static_cast<char*>(buffer), count);
}

std::string TFastCgiEngine::GetVariable(const std::string& name) const {
    const std::string key = CgiVariableName(name);
    for (const TFcgiPair& pair : ThreadFastCgiState().Params) {
        if (pair.first == key) {
            return pair.second;
        }
    }
    return {};
}

} // namespace zd
