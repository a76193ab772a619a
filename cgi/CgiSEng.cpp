#include "cgi/CgiSEng.h"

#include "cgi/CgiRequestFile.h"
#include "cgi/CgiServer.h"
#include "engine/BodyDrain.h"
#include "engine/FormData.h"
#include "engine/Multipart.h"
#include "platform/Environment.h"
#include "platform/Module.h"
#include "platform/SysUtils.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <random>
#include <unistd.h>

namespace zd {

namespace {

thread_local CgiStdRequestState RequestStateOfThread;

bool ServerProcessFlag = false;
TCGIStdEngine* LastEngine = nullptr;

constexpr std::size_t ReadBlockSize = 64 * 1024;
// Request ids are drawn until one names no request or response file still in use.
constexpr int RequestIdDraws = 64;
// The relay's first block: a header block that ends within it gets a Content-Length line.
constexpr std::size_t RelayFirstBlock = 1024;
// A variable block longer than this is no request file of ours (the environment of a process is
// at most a few megabytes, and the encoding triples it at worst).
constexpr std::size_t RequestHeadLimit = 16 * 1024 * 1024;

std::int32_t HandOverReadLimit = TEngineSettings{}.AutoReadLimit;

// A client decides the command line of a CGI program (an ISINDEX query becomes its arguments)
// and most of its environment; the mark of a started server is a variable neither sets.
bool DecideServerProcess() {
    if (ParamCount() == 0) {
        return GetEnvVar("SERVER_SOFTWARE").empty();
    }
    return ParamStr(1) == "START_SERVER" && !GetEnvVar(std::string(ServerStartMark)).empty();
}

// Netscape and Apache servers make the status line themselves and take one from a CGI program as
// a malformed header; every other server gets ours.
bool ServerWritesStatusLine(std::string_view serverSoftware) {
    return ContainsText(serverSoftware, "NETSCAPE") || ContainsText(serverSoftware, "APACHE");
}

// The hand-over files of the resident server are named after the request; a CGI process in
// NormalMode never creates them, so the name only records which request this is.
std::string RequestFileNameFor(std::string_view requestId) {
    return RequestFileName(ServerFileBase(), requestId);
}

// The resident server: stops this process with a notice when another server already runs, or
// its files have no folder of the running user's own.
void StartResidentServer(CgiStdRequestState& state) {
    if (TakePresenceLock() != TPresenceLock::Held) {
        RefuseServerStart();
    }
    StartServerQueue(*state.ServerData, TQueueKind::StdCgi);
}

std::string RandomRequestId() {
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int> below65535(0, 65534);
    std::array<char, 8> id{};
    std::snprintf(id.data(), id.size(), "%04X", static_cast<unsigned>(below65535(generator)));
    return id.data();
}

// A fresh request file under an id that neither a waiting request nor an unrelayed response
// uses: two instances drawing the same id must not write into each other's files.
FileHandle CreateRequestFile(const std::string& base, const TRequestIdSource& drawId,
                             std::string& id, std::string& path) {
    for (int draw = 0; draw < RequestIdDraws; ++draw) {
        id = drawId ? drawId() : RandomRequestId();
        path = RequestFileName(base, id);
        if (FileExists(ResponseFileName(path))) {
            continue;
        }
        try {
            return FileHandle::CreateNew(path, 0600, false);
        } catch (const EFCreateError&) {
            // Taken meanwhile (or not creatable: the next draw fails the same way, and ends it).
        }
    }
    return {};
}

// The body as the engine would read it serving the request here: nothing when the length is no
// number or over the read limit (the server then reads the same CONTENT_LENGTH and refuses it
// alike, with the same log line); a body over the limit is thrown away here, as the engine
// would.
void CopyBody(FileHandle& file, TStdHandleStream* input) {
    const std::int32_t length = StrToIntDef(GetEnvVar("CONTENT_LENGTH"), 0);
    if (length <= 0 || !input) {
        return;
    }
    if (length > HandOverReadLimit) {
        // The server answers it without its body; the web server must still be able to write it.
        DrainBody(
            [input](char* buffer, std::int32_t count) {
                return static_cast<std::int32_t>(
                    input->Read(buffer, static_cast<std::size_t>(count)));
            },
            length);
        return;
    }
    std::string block(ReadBlockSize, '\0');
    auto left = static_cast<std::size_t>(length);
    while (left > 0) {
        const std::size_t want = std::min(left, block.size());
        const std::size_t got = input->Read(block.data(), want);
        file.WriteAll(block.data(), got);
        if (got < want) {
            break; // the client sent less than it announced
        }
        left -= got;
    }
}

// Whether this process may hand its request to a server at all: a standard CGI request of a web
// server, with a server of this kind present.
bool MayHandOver() {
    return !GetEnvVar("SERVER_SOFTWARE").empty() && !IsWindowsCgiVersion();
}

// The instance's wait once its request is registered. True when the answer has gone out (the
// process then ends); false when the request is to be served here.
bool AwaitServer(CgiStdRequestState& state) {
    const THandOverEnd end =
        WaitForHandOver(*state.ServerData, TQueueKind::StdCgi, [](const std::string& name) {
            return FileExists(ResponseFileName(name)) && !FileExists(name);
        });
    const std::string response = ResponseFileName(state.ServerData->RequestName);
    if (end == THandOverEnd::Completed && state.CgiOutput &&
        RelayResponseFile(response, *state.CgiOutput)) {
        return true;
    }
    if (end == THandOverEnd::GaveUp) {
        return true;
    }
    // The server took the request and never finished it: served here, from the request file.
    DeleteFile(response);
    state.HandOverFailed = true;
    return false;
}

void EndAnswered() {
    ThreadCgiStdState().RequestFileHold.Close();
    EndProcess();
}

} // namespace

CgiStdRequestState& ThreadCgiStdState() noexcept {
    return RequestStateOfThread;
}

bool CgiServerProcess() noexcept {
    return ServerProcessFlag;
}

TCGIStdEngine* StdEngineInstance() noexcept {
    return LastEngine;
}

bool IsStdCgiEnvironment() {
    if (IsLibrary() || IsWindowsCgiVersion()) {
        return false;
    }
    return !GetEnvVar("SERVER_SOFTWARE").empty() || CgiServerProcess();
}

void CgiStdStartup() {
    ServerProcessFlag = DecideServerProcess();
    CgiStdRequestState& state = ThreadCgiStdState();
    state.ServerData = std::make_unique<TServerData>();
    if (!IsStdCgiEnvironment()) {
        return;
    }
    QueueStartupHousekeeping(TQueueKind::StdCgi);
    if (CgiServerProcess()) {
        StartResidentServer(state);
        return;
    }
    state.CgiOutput = std::make_unique<TStdHandleStream>(STDOUT_FILENO);
    state.CgiInput = std::make_unique<TStdHandleStream>(STDIN_FILENO);
    // Whatever this program's CGIMode, a running server takes the request.
    if (MayHandOver() && ServerPresent(TQueueKind::StdCgi) &&
        WriteRequestFile(EnvironmentEntries()) &&
        RegisterRequest(*state.ServerData, TQueueKind::StdCgi, state.RequestFileName) &&
        AwaitServer(state)) {
        EndAnswered();
        return;
    }
    UseRequestFileAsInput();
}

void SetHandOverReadLimit(std::int32_t limit) noexcept {
    HandOverReadLimit = limit;
}

bool WriteRequestFile(const std::vector<std::string>& environment, const TRequestIdSource& drawId) {
    CgiStdRequestState& state = ThreadCgiStdState();
    const std::string base = ServerFileBase();
    if (base.empty()) {
        return false;
    }
    std::string id;
    std::string path;
    FileHandle file = CreateRequestFile(base, drawId, id, path);
    if (!file.IsOpen()) {
        return false;
    }
    state.RequestId = id;
    state.RequestFileName = path;
    state.RequestFileWritten = true;
    try {
        const std::string block = EncodeVariableBlock(environment);
        file.WriteAll(block);
        state.RequestBodyOffset = static_cast<std::int64_t>(block.size());
        CopyBody(file, state.CgiInput.get());
    } catch (const Exception& e) {
        WriteLogLine(e.Message());
    }
    file.TryLock(false);
    state.RequestFileHold = std::move(file);
    return true;
}

void OpenRequestFiles(const std::string& name) {
    CgiStdRequestState& state = ThreadCgiStdState();
    state.CgiEnvironment.emplace();
    try {
        FileHandle input = FileHandle::Open(name, FileAccess::Read);
        std::string bytes;
        std::string block(ReadBlockSize, '\0');
        std::optional<TRequestFileHead> head;
        while (!head && bytes.size() < RequestHeadLimit) {
            const std::size_t got = input.ReadSome(block.data(), block.size());
            bytes.append(block.data(), got);
            head = ParseRequestFileHead(bytes);
            if (got < block.size()) {
                break;
            }
        }
        if (head) {
            state.CgiEnvironment = std::move(head->Variables);
            input.Seek(static_cast<std::int64_t>(head->BodyOffset), SEEK_SET);
        } else {
            input.Seek(0, SEEK_END); // no variable block: no body either
        }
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

bool RelayResponseFile(const std::string& path, TStdHandleStream& output) {
    FileHandle file = FileHandle::TryOpenExclusive(path, FileAccess::Read);
    if (!file.IsOpen()) {
        return false;
    }
    try {
        const std::int64_t size = file.Size();
        std::string block(RelayFirstBlock, '\0');
        const std::size_t n = file.ReadSome(block.data(), RelayFirstBlock);
        const std::string first = SpliceContentLength(std::string_view(block).substr(0, n), size);
        output.Write(first.data(), first.size());
        if (n == RelayFirstBlock) {
            std::string rest(ReadBlockSize, '\0');
            for (;;) {
                const std::size_t got = file.ReadSome(rest.data(), rest.size());
                output.Write(rest.data(), got);
                if (got < rest.size()) {
                    break;
                }
            }
        }
    } catch (const Exception& e) {
        WriteLogLine("CgiSEng: cannot relay " + path + ": " + e.Message());
    }
    file.Close();
    DeleteFile(path);
    return true;
}

void CgiStdShutdown() noexcept {
    CgiStdRequestState& state = ThreadCgiStdState();
    if (CgiServerProcess()) {
        DeleteServerFilesBesideProgram();
    }
    state.CgiOutput.reset();
    state.CgiInput.reset();
    state.ServerData.reset();
}

void UseRequestFileAsInput() {
    CgiStdRequestState& state = ThreadCgiStdState();
    if (!state.RequestFileWritten) {
        return;
    }
    state.RequestFileWritten = false;
    try {
        FileHandle file = FileHandle::Open(state.RequestFileName, FileAccess::Read);
        file.Seek(state.RequestBodyOffset, SEEK_SET);
        state.CgiInput = std::make_unique<TStdHandleStream>(std::move(file));
    } catch (const Exception& e) {
        WriteLogLine("CgiSEng: cannot read back " + state.RequestFileName + ": " + e.Message());
    }
    DeleteFile(state.RequestFileName);
    state.RequestFileHold.Close();
}

TCGIStdEngine::TCGIStdEngine(TComponent* owner)
    : THttpEngine(owner) {}

TCGIStdEngine* TCGIStdEngine::CreateWithSettings(TComponent* owner, const TEngineSettings& settings,
                                                 const TCgiEngineSettings& cgi) {
    // The owner frees the engine; without one, the caller owns it once this returns.
    auto* engine = new TCGIStdEngine(owner);
    try {
        engine->ApplySettings(settings);
        engine->ApplyCgiSettings(cgi);
        engine->StartServing();
    } catch (...) {
        if (!owner) {
            delete engine;
        }
        throw;
    }
    return engine;
}

TCGIStdEngine* TCGIStdEngine::CreateWithSettings(
    TComponent* owner, TFirstExecRequestEvent onFirstExecRequest, TExecRequestEvent onExecRequest,
    TLastExecRequestEvent onLastExecRequest, TRequestErrorEvent onRequestError, bool autoHttpHeader,
    std::string autoContentType, bool autoReadInput, std::int32_t autoReadLimit,
    std::string sessionName, std::string tempDir, bool noCache, bool bufferedOutput,
    bool autoTerminate, TCGIMode cgiMode, bool standalone) {
    return CreateWithSettings(
        owner,
        {std::move(onFirstExecRequest), std::move(onExecRequest), std::move(onLastExecRequest),
         std::move(onRequestError), autoHttpHeader, std::move(autoContentType), autoReadInput,
         autoReadLimit, std::move(sessionName), std::move(tempDir), noCache, bufferedOutput},
        {autoTerminate, cgiMode, standalone});
}

void TCGIStdEngine::ApplyCgiSettings(const TCgiEngineSettings& cgi) {
    FAutoTerminate = cgi.AutoTerminate;
    FStandalone = cgi.Standalone;
    SetCGIMode(cgi.Standalone ? TCGIMode::ServerMode : cgi.CGIMode);
    LastEngine = this;
    ArmFirstRequest();
}

void TCGIStdEngine::StartServing() {
    if (Designing() || !IsStdCgiEnvironment()) {
        return;
    }
    MakeCurrent();
    if (CgiServerProcess()) {
        new TQueuePoller(this, TQueueKind::StdCgi,
                         [this](const std::string& name) { ProcessRequest(name); });
        MarkServerReady(TQueueKind::StdCgi);
        return;
    }
    const CgiStdRequestState& state = ThreadCgiStdState();
    ProcessRequest(state.RequestFileWritten ? state.RequestFileName
                                            : RequestFileNameFor(state.RequestId));
}

void TCGIStdEngine::ProcessRequest(const std::string& name) {
    ThreadCgiStdState().RequestFileName = name;
    RouteRequest(name, {TQueueKind::StdCgi, CGIMode(), CgiServerProcess(),
                        [this](const std::string& request, TCGIRequestThread* thread) {
                            ServeHandedOver(request, thread);
                        },
                        [this] { return HandOverToNewServer(); },
                        [this] {
                            UseRequestFileAsInput();
                            ServeHere();
                        }});
}

// The instance outside NormalMode with no server running: starts one and hands it the request.
bool TCGIStdEngine::HandOverToNewServer() {
    CgiStdRequestState& state = ThreadCgiStdState();
    if (state.HandOverFailed || !state.ServerData || !MayHandOver()) {
        return false;
    }
    if (!state.RequestFileWritten && !WriteRequestFile(EnvironmentEntries())) {
        return false;
    }
    if (!StartServerAndRegister(*state.ServerData, TQueueKind::StdCgi, state.RequestFileName) ||
        !AwaitServer(state)) {
        return false;
    }
    EndAnswered();
    return true;
}

// Both CGI engines end a process's only request at this point, once the request cycle is over.
void TCGIStdEngine::ServeHere() {
    RunRequest();
    if (FAutoTerminate) {
        EndProcess();
    }
}

void TCGIStdEngine::ServeHandedOver(const std::string& name, TCGIRequestThread* thread) {
    CgiStdRequestState& state = ThreadCgiStdState();
    state.RequestThread = thread;
    state.RequestFileName = name;
    OpenRequestFiles(name);
    try {
        RunRequest();
    } catch (const TProcessEnd&) {
        throw;
    } catch (...) {
        // The instance still gets what was written, and the record must go.
    }
    ReleaseStreams();
    state.CgiEnvironment.reset();
    try {
        CompleteRequest(TQueueKind::StdCgi, name);
    } catch (const Exception& e) {
        WriteLogLine("CgiSEng: cannot complete " + name + ": " + e.Message());
    }
    state.RequestThread = nullptr;
}

void* TCGIStdEngine::GetRequestContext() const {
    return ThreadCgiStdState().RequestThread;
}

// A process in NormalMode serves one request only; the resident server serves on.
bool TCGIStdEngine::IsLastRequest() const {
    return CGIMode() == TCGIMode::NormalMode;
}

// Without its input (a resident server between requests) the request has no form at all.
std::string TCGIStdEngine::ReadFormData() {
    if (!ThreadCgiStdState().CgiInput) {
        return {};
    }
    return THttpEngine::ReadFormData();
}

// The process of a NormalMode request ends in ProcessRequest, after the whole cycle, like the
// Windows CGI engine's: ending it here would unwind through the cycle's last steps.
void TCGIStdEngine::FinishRequest() {
    THttpEngine::FinishRequest();
    if (FAutoTerminate) {
        ReleaseStreams();
    }
}

void TCGIStdEngine::ReleaseStreams() noexcept {
    CgiStdRequestState& state = ThreadCgiStdState();
    state.CgiOutput.reset();
    state.CgiInput.reset();
}

void TCGIStdEngine::WriteStatusLine() {
    const std::string status(ResponseStatus());
    if (!ServerWritesStatusLine(GetServerSoftware())) {
        WriteLn("HTTP/1.0 " + status);
    } else if (status != OkStatus) {
        // These servers take any other status from a header line of the CGI response.
        WriteLn("Status: " + status);
    }
}

void TCGIStdEngine::WriteText(std::string_view text) {
    THttpEngine::WriteText(text);
    if (!text.empty()) {
        SendToClient(text.data(), text.size());
    }
}

void TCGIStdEngine::WriteData(const void* buffer, std::int32_t count) {
    THttpEngine::WriteData(buffer, count);
    if (count > 0) {
        SendToClient(buffer, static_cast<std::size_t>(count));
    }
}

void TCGIStdEngine::EndHeader() {
    WriteText("\r\n");
}

void TCGIStdEngine::SendToClient(const void* data, std::size_t count) {
    TStdHandleStream* output = ThreadCgiStdState().CgiOutput.get();
    if (output && ShouldSendToClient()) {
        output->Write(data, count);
    }
}

std::int32_t TCGIStdEngine::ReadClient(void* buffer, std::int32_t count) {
    TStdHandleStream* input = ThreadCgiStdState().CgiInput.get();
    if (!input) {
        return -1;
    }
    if (count <= 0) {
        return 0;
    }
    try {
        // Read returns short only at the end of the input, which ends the request body too.
        return static_cast<std::int32_t>(input->Read(buffer, static_cast<std::size_t>(count)));
    } catch (const Exception& error) {
        // A closed or unreadable input ends the body as an early end would.
        WriteLogLine("CgiSEng: request body not read whole: " + error.Message());
        return -1;
    }
}

std::string TCGIStdEngine::GetVariable(const std::string& name) const {
    const std::string key = CgiVariableName(name);
    const auto& environment = ThreadCgiStdState().CgiEnvironment;
    if (!environment) {
        return GetEnvVar(key);
    }
    return LookupRequestVariable(*environment, key).value_or(std::string());
}

bool TCGIStdEngine::IsActiveEngine() const {
    return IsStdCgiEnvironment();
}

} // namespace zd
