#include "cgi/CgiSEng.h"

#include "cgi/CgiServer.h"
#include "cgi/CgiWEng.h"
#include "engine/FormData.h"
#include "engine/Multipart.h"
#include "platform/Module.h"
#include "platform/SysUtils.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <unistd.h>

namespace zd {

namespace {

thread_local CgiStdRequestState RequestStateOfThread;

bool ServerProcessFlag = false;
TCGIStdEngine* LastEngine = nullptr;

// Variables read from a request file are cut to this length; process environment values are not.
constexpr std::size_t RequestFileValueLimit = 255;

bool DecideServerProcess() {
    if (ParamCount() == 0) {
        return GetEnvVar("SERVER_SOFTWARE").empty();
    }
    return ParamStr(1) == "START_SERVER" && !IsQueryStringArgument(ParamStr(1));
}

// Netscape and Apache servers make the status line themselves and take one from a CGI program as
// a malformed header; every other server gets ours.
bool ServerWritesStatusLine(std::string_view serverSoftware) {
    return ContainsText(serverSoftware, "NETSCAPE") || ContainsText(serverSoftware, "APACHE");
}

// The hand-over files of the resident server are named after the request; a CGI process in
// NormalMode never creates them, so the name only records which request this is.
std::string RequestFileNameFor(std::string_view requestId) {
    return ServerFileBase() + "_C_" + std::string(requestId) + "_REQ";
}

// The resident server: stops this process with a notice when another server already runs.
void StartResidentServer(CgiStdRequestState& state) {
    if (!BecomeResidentServer()) {
        throw TProcessEnd{1};
    }
    StartServerQueue(*state.ServerData, TQueueKind::StdCgi);
}

std::string VariableKey(std::string_view name) {
    std::string key = UpperCase(name);
    std::replace(key.begin(), key.end(), ' ', '_');
    if (key == "EXECUTABLE_PATH") {
        key = "SCRIPT_NAME";
    }
    return key;
}

std::string LookupRequestFileVariable(const std::vector<std::string>& lines,
                                      const std::string& key) {
    const std::string prefix = key + "=";
    for (const std::string& line : lines) {
        if (StartsText(line, prefix)) {
            return line.substr(prefix.size(), RequestFileValueLimit);
        }
    }
    return {};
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
    if (RegisterRequest(*state.ServerData, TQueueKind::StdCgi)) {
        WaitAndRelay(*state.ServerData);
        return;
    }
    UseRequestFileAsInput();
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
        CgiStdRequestState& state = ThreadCgiStdState();
        new TQueuePoller(
            this, TQueueKind::StdCgi, [this](const std::string& name) { ProcessRequest(name); },
            state.ServerData.get(), WinServerProcess());
        MarkServerReady();
        return;
    }
    CgiStdRequestState& state = ThreadCgiStdState();
    ProcessRequest(state.RequestFileWritten ? state.RequestFileName
                                            : RequestFileNameFor(state.RequestId));
}

void TCGIStdEngine::ProcessRequest(const std::string& name) {
    CgiStdRequestState& state = ThreadCgiStdState();
    state.RequestFileName = name;
    if (CgiServerProcess()) {
        if (CGIMode() != TCGIMode::ServerThreadMode) {
            ServeHandedOver(name);
            return;
        }
        TCGIRequestThread::Start(name, [this, name](TCGIRequestThread* thread) {
            CgiStdRequestState& own = ThreadCgiStdState();
            own.RequestThread = thread;
            own.ServerData = std::make_unique<TServerData>();
            ServeHandedOver(name);
            own.ServerData.reset();
            own.RequestThread = nullptr;
        });
        return;
    }
    if (CGIMode() != TCGIMode::NormalMode && state.ServerData &&
        StartServerAndRegister(*state.ServerData, TQueueKind::StdCgi)) {
        WaitAndRelay(*state.ServerData);
        return;
    }
    UseRequestFileAsInput();
    ServeHere();
}

// Both CGI engines end a process's only request at this point, once the request cycle is over.
void TCGIStdEngine::ServeHere() {
    RunRequest();
    if (FAutoTerminate) {
        EndProcess();
    }
}

void TCGIStdEngine::ServeHandedOver(const std::string& name) {
    CgiStdRequestState& state = ThreadCgiStdState();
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
    try {
        CompleteRequest(*state.ServerData, TQueueKind::StdCgi, name);
    } catch (const Exception& e) {
        WriteLogLine("CgiSEng: cannot complete " + name + ": " + e.Message());
    }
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
    const std::string key = VariableKey(name);
    const auto& environment = ThreadCgiStdState().CgiEnvironment;
    if (!environment) {
        return GetEnvVar(key);
    }
    return LookupRequestFileVariable(*environment, key);
}

bool TCGIStdEngine::IsActiveEngine() const {
    return IsStdCgiEnvironment();
}

} // namespace zd
