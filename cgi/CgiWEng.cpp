#include "cgi/CgiWEng.h"

#include "cgi/CgiServer.h"
#include "engine/FormData.h"
#include "engine/Multipart.h"
#include "platform/Module.h"
#include "platform/SysUtils.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>

namespace zd {

namespace {

thread_local TWinCgiRequestState ThreadWinCgiState;

bool Active = false;
bool ServerProcess = false;
std::atomic<TCGIWinEngine*> LastEngine{nullptr};

// Request variables may sit in any of these; the first that has a name decides.
constexpr std::array<std::string_view, 4> VariableSections = {"CGI", "SYSTEM", "EXTRA HEADERS",
                                                              "ACCEPT"};
constexpr std::size_t OutputPiece = 1024;
constexpr std::size_t ExternalPiece = 2048;
// "Form External" values read "path length", the length in the ten bytes from the blank on.
constexpr std::size_t ExternalLengthWidth = 10;

std::string DataFileKey(std::string_view name) {
    std::string key = UpperCase(name);
    std::replace(key.begin(), key.end(), '_', ' ');
    return key == "SCRIPT NAME" ? std::string("EXECUTABLE PATH") : key;
}

// Reads at most `length` bytes, however large the file is, and keeps what comes before the first
// zero byte.
std::string ReadBounded(const std::string& path, std::size_t length) {
    FileHandle file = FileHandle::Open(path, FileAccess::Read);
    std::string value;
    std::array<char, ExternalPiece> piece{};
    while (value.size() < length) {
        const std::size_t want = std::min(piece.size(), length - value.size());
        const std::size_t got = file.ReadSome(piece.data(), want);
        if (got == 0) {
            break;
        }
        value.append(piece.data(), got);
    }
    return value.substr(0, value.find('\0'));
}

std::optional<std::string> ReadExternalValue(std::string_view entry) {
    const std::size_t blank = entry.find(' ');
    if (blank == std::string_view::npos) {
        return std::nullopt;
    }
    try {
        const std::int32_t length = StrToInt(entry.substr(blank, ExternalLengthWidth));
        if (length < 0) {
            return std::nullopt;
        }
        return ReadBounded(AddSystemDrive(entry.substr(0, blank)),
                           static_cast<std::size_t>(length));
    } catch (const Exception&) {
        return std::nullopt;
    }
}

// Cuts what an older, longer output file held beyond this response: the server would otherwise
// send the client the tail of an earlier answer.
void CloseOutput(TWinCgiRequestState& state) noexcept {
    if (!state.WinCgiOutput.IsOpen()) {
        return;
    }
    try {
        state.WinCgiOutput.Truncate(state.WinCgiOutput.Seek(0, SEEK_CUR));
    } catch (const Exception& e) {
        WriteLogLine("CgiWEng: cannot cut output file " + state.WinCgiOutputFileName + ": " +
                     e.Message());
    }
    state.WinCgiOutput.Close();
}

// The instance's wait once its request is registered. True when the server answered (the process
// then ends); false when the request is to be served here.
bool AwaitServer(TWinCgiRequestState& state) {
    if (WaitForHandOver(*state.WinServerData, TQueueKind::WinCgi) != THandOverEnd::NotCompleted) {
        return true;
    }
    state.WinHandOverFailed = true;
    return false;
}

void ReleaseRequestFiles(TWinCgiRequestState& state) noexcept {
    CloseOutput(state);
    state.WinCgiContent.Close();
    state.WinCgiIni.reset();
    state.WinCgiQueryFields.reset();
}

} // namespace

TWinCgiRequestState& WinCgiRequestState() noexcept {
    return ThreadWinCgiState;
}

bool WinCgiActive() noexcept {
    return Active;
}
bool WinServerProcess() noexcept {
    return ServerProcess;
}
TCGIWinEngine* WinEngineInstance() noexcept {
    return LastEngine.load();
}

bool IsWinCgiDataFile(const std::string& path) {
    if (!IsRegularFile(path)) {
        return false;
    }
    try {
        const TCGIIniFile ini(path);
        const std::optional<std::string> output = ini.Find("System", "OUTPUT FILE");
        return output && !output->empty();
    } catch (const Exception&) {
        return false;
    }
}

std::string AddSystemDrive(std::string_view path) {
    return std::string(path);
}

void CgiWinStartup() {
    // A first argument from the client's query string names no data file of the server's.
    const bool clientArgument = ParamCount() >= 1 && IsQueryStringArgument(ParamStr(1));
    Active = !IsLibrary() && !clientArgument &&
             (GetEnvVar("SERVER_SOFTWARE").empty() || IsWindowsCgiVersion());
    ServerProcess = false;
    if (!Active) {
        return;
    }
    TWinCgiRequestState& state = WinCgiRequestState();
    if (ParamCount() >= 1) {
        state.WinCgiDataFile = AddSystemDrive(ParamStr(1));
    }
    ServerProcess = ParamCount() == 0;
    state.WinServerData = std::make_unique<TServerData>();
    QueueStartupHousekeeping(TQueueKind::WinCgi);
    if (ServerProcess) {
        if (TakePresenceLock() != TPresenceLock::Held) {
            RefuseServerStart();
        }
        StartServerQueue(*state.WinServerData, TQueueKind::WinCgi);
        return;
    }
    // Whatever this program's CGIMode, a running server takes the request.
    if (RegisterRequest(*state.WinServerData, TQueueKind::WinCgi, state.WinCgiDataFile) &&
        AwaitServer(state)) {
        EndProcess();
    }
}

void CgiWinShutdown() noexcept {
    TWinCgiRequestState& state = WinCgiRequestState();
    ReleaseRequestFiles(state);
    state.WinServerData.reset();
}

TCGIWinEngine::TCGIWinEngine(TComponent* owner)
    : THttpEngine(owner) {
    LastEngine = this;
}

TCGIWinEngine::~TCGIWinEngine() {
    TCGIWinEngine* self = this;
    LastEngine.compare_exchange_strong(self, nullptr);
}

TCGIWinEngine* TCGIWinEngine::CreateWithSettings(TComponent* owner, const TEngineSettings& settings,
                                                 const TCgiEngineSettings& cgi) {
    // Owned by `owner` from here on, also when serving the request throws.
    auto* engine = new TCGIWinEngine(owner);
    const bool designing = engine->Designing() || (owner && owner->Designing());
    if (designing || !WinCgiActive()) {
        engine->StoreInactiveSettings(settings);
        return engine;
    }
    engine->StoreActiveSettings(settings, cgi);
    engine->MakeCurrent();
    if (WinServerProcess()) {
        new TQueuePoller(engine, TQueueKind::WinCgi,
                         [engine](const std::string& name) { engine->ProcessRequest(name); });
        MarkServerReady(TQueueKind::WinCgi);
    } else {
        engine->ProcessRequest(AddSystemDrive(ParamStr(1)));
    }
    return engine;
}

TCGIWinEngine* TCGIWinEngine::CreateWithSettings(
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

// An engine that serves nothing here keeps its defaults but for the values that shape every
// response it could still write.
void TCGIWinEngine::StoreInactiveSettings(const TEngineSettings& settings) {
    SetSessionName(settings.SessionName);
    SetNoCache(settings.NoCache);
    SetBufferedOutput(settings.BufferedOutput);
}

void TCGIWinEngine::StoreActiveSettings(const TEngineSettings& settings,
                                        const TCgiEngineSettings& cgi) {
    ApplySettings(settings);
    FAutoTerminate = cgi.AutoTerminate;
    FStandalone = cgi.Standalone;
    SetCGIMode(cgi.Standalone ? TCGIMode::ServerMode : cgi.CGIMode);
}

void TCGIWinEngine::ProcessRequest(const std::string& name) {
    TWinCgiRequestState& state = WinCgiRequestState();
    state.WinCgiDataFile = name;
    RouteRequest(name, {TQueueKind::WinCgi, CGIMode(), WinServerProcess(),
                        [this](const std::string& request, TCGIRequestThread* thread) {
                            ServeHandedOver(request, thread);
                        },
                        [this] { return HandOverToNewServer(); },
                        [this] {
                            // Both CGI engines end a process's only request at this point, once
                            // the cycle is over.
                            RunRequest();
                            if (FAutoTerminate) {
                                EndProcess();
                            }
                        }});
}

// The instance outside NormalMode with no server running: starts one and hands it the request.
bool TCGIWinEngine::HandOverToNewServer() {
    TWinCgiRequestState& state = WinCgiRequestState();
    if (state.WinHandOverFailed || !state.WinServerData ||
        !StartServerAndRegister(*state.WinServerData, TQueueKind::WinCgi, state.WinCgiDataFile) ||
        !AwaitServer(state)) {
        return false;
    }
    EndProcess();
    return true;
}

void TCGIWinEngine::ServeHandedOver(const std::string& name, TCGIRequestThread* thread) {
    TWinCgiRequestState& state = WinCgiRequestState();
    state.WinRequestThread = thread;
    state.WinCgiDataFile = name;
    try {
        RunRequest();
    } catch (const TProcessEnd&) {
        throw;
    } catch (...) {
        // The record must go whatever became of the request.
    }
    ReleaseRequestFiles(state);
    try {
        CompleteRequest(TQueueKind::WinCgi, name);
    } catch (const Exception& e) {
        WriteLogLine("CgiWEng: cannot complete " + name + ": " + e.Message());
    }
    state.WinRequestThread = nullptr;
}

void* TCGIWinEngine::GetRequestContext() const {
    return WinCgiRequestState().WinRequestThread;
}

void TCGIWinEngine::DoExecRequest() {
    TWinCgiRequestState& state = WinCgiRequestState();
    state.WinCgiIni = std::make_unique<TCGIIniFile>(state.WinCgiDataFile);
    state.WinCgiQueryFields.reset();
    state.WinCgiOutputFileName = state.WinCgiIni->ReadString("System", "OUTPUT FILE", "");
    if (state.WinCgiOutputFileName.empty()) {
        return; // nowhere to answer, so nothing to run
    }
    state.WinCgiOutputFileName = AddSystemDrive(state.WinCgiOutputFileName);
    OpenOutputFile(state.WinCgiOutputFileName);
    ThreadRequestState().FormData = ReadFormData();
    try {
        FireRequestEvents();
    } catch (...) {
        state.WinCgiContent.Close();
        if (FAutoTerminate) {
            CloseOutput(state);
        }
        throw;
    }
}

// Opened from its start without emptying it; FinishRequest cuts whatever lies beyond the
// response.
void TCGIWinEngine::OpenOutputFile(const std::string& fileName) {
    TWinCgiRequestState& state = WinCgiRequestState();
    state.WinCgiOutput = FileExists(fileName) ? FileHandle::Open(fileName, FileAccess::Write)
                                              : FileHandle::Create(fileName);
}

bool TCGIWinEngine::IsMultipartRequest() const {
    return !GetVariable("Content File").empty() && IsMultipartFormType(GetVariable("CONTENT_TYPE"));
}

// The server has decoded a URL-encoded form into the data file, where GetField finds it; only a
// multipart body, which it leaves in the content file, is read here. A length that is no number
// is refused as in every engine.
std::string TCGIWinEngine::ReadFormData() {
    const std::string length = GetVariable("CONTENT LENGTH");
    if (!length.empty()) {
        ParseContentLength(length);
    }
    if (!IsMultipartRequest()) {
        return {};
    }
    WinCgiRequestState().WinCgiContent =
        FileHandle::Open(AddSystemDrive(GetVariable("Content File")), FileAccess::Read);
    std::string formData;
    ReadMultipartForm(formData);
    return formData;
}

// The resident server serves on; its last request is not known here.
bool TCGIWinEngine::IsLastRequest() const {
    return !WinServerProcess();
}

void TCGIWinEngine::FinishRequest() {
    THttpEngine::FinishRequest();
    ReleaseRequestFiles(WinCgiRequestState());
}

std::int32_t TCGIWinEngine::GetContentLength() const {
    return StrToIntDef(GetVariable("Content Length"), 0);
}

std::string TCGIWinEngine::GetCookies() const {
    const TCGIIniFile* ini = WinCgiRequestState().WinCgiIni.get();
    return ini ? ini->ReadString("EXTRA HEADERS", "COOKIE", "") : std::string();
}

void TCGIWinEngine::SendToOutput(const char* data, std::size_t count) {
    FileHandle& output = WinCgiRequestState().WinCgiOutput;
    if (!output.IsOpen()) {
        return; // the data file named no output file: the response is dropped
    }
    for (std::size_t done = 0; done < count; done += OutputPiece) {
        output.WriteAll(data + done, std::min(OutputPiece, count - done));
    }
}

void TCGIWinEngine::WriteText(std::string_view text) {
    THttpEngine::WriteText(text);
    if (ShouldSendToClient()) {
        SendToOutput(text.data(), text.size());
    }
}

void TCGIWinEngine::WriteData(const void* buffer, std::int32_t count) {
    THttpEngine::WriteData(buffer, count);
    if (ShouldSendToClient() && count > 0) {
        SendToOutput(static_cast<const char*>(buffer), static_cast<std::size_t>(count));
    }
}

std::int32_t TCGIWinEngine::ReadClient(void* buffer, std::int32_t count) {
    FileHandle& content = WinCgiRequestState().WinCgiContent;
    if (!content.IsOpen() || count <= 0) {
        return 0;
    }
    try {
        return static_cast<std::int32_t>(content.ReadSome(buffer, static_cast<std::size_t>(count)));
    } catch (const EInOutError&) {
        return -1;
    }
}

void TCGIWinEngine::WriteHeader(std::string_view name, std::string_view value) {
    // A status the application set (not "200 OK") goes before the first header line, as the base
    // writer puts its status line there; WriteStatusLine makes it a "Status:" line.
    RequestState& state = ThreadRequestState();
    if (AutoHttpHeader() && state.FirstHeaderDone == 0) {
        state.FirstHeaderDone = 1;
        WriteStatusLine();
    }
    std::string line;
    line.reserve(name.size() + value.size() + 3);
    line.append(name).append(":").append(value).append("\r\n");
    THttpEngine::WriteText(line);
    if (ShouldSendToClient()) {
        SendToOutput(line.data(), line.size());
    }
}

void TCGIWinEngine::WriteStatusLine() {
    const std::string_view status = ResponseStatus();
    if (status != OkStatus) {
        WriteLn("Status: " + std::string(status));
    }
}

std::string TCGIWinEngine::GetVariable(const std::string& name) const {
    const TCGIIniFile* ini = WinCgiRequestState().WinCgiIni.get();
    if (!ini) {
        return {};
    }
    const std::string key = DataFileKey(name);
    for (const std::string_view section : VariableSections) {
        if (auto value = ini->Find(section, key)) {
            return std::move(*value);
        }
    }
    return {};
}

std::optional<std::string> TCGIWinEngine::ReadFormValue(const std::string& name) const {
    const TCGIIniFile* ini = WinCgiRequestState().WinCgiIni.get();
    if (!ini) {
        return std::nullopt;
    }
    if (auto literal = ini->Find("Form Literal", name)) {
        return literal;
    }
    if (auto file = ini->Find("Form File", name)) {
        return file;
    }
    if (const auto external = ini->Find("Form External", name)) {
        return ReadExternalValue(*external);
    }
    return std::nullopt;
}

std::string TCGIWinEngine::GetField(const std::string& name,
                                    const std::string& defaultValue) const {
    const TWinCgiRequestState& state = WinCgiRequestState();
    if (const TFormFields& multipart = ThreadRequestState().FormData; !multipart.Empty()) {
        return multipart.Lookup(name, defaultValue);
    }
    if (GetRequestMethod() == "GET") {
        return QueryFields().Lookup(name, defaultValue);
    }
    std::optional<std::string> value = ReadFormValue(name);
    if (!value) {
        return defaultValue;
    }
    // Servers file the repeats of a field as NAME_1, NAME_2, ...; the data file holds no more
    // of them than it has keys.
    const std::size_t keyCount = state.WinCgiIni ? state.WinCgiIni->KeyCount() : 0;
    for (std::size_t n = 1; n <= keyCount; ++n) {
        const std::optional<std::string> repeat = ReadFormValue(name + "_" + std::to_string(n));
        if (!repeat) {
            break;
        }
        value->append("\r\n").append(*repeat);
    }
    return *value;
}

std::vector<std::string> TCGIWinEngine::GetFieldNames() const {
    const TWinCgiRequestState& state = WinCgiRequestState();
    if (const TFormFields& multipart = ThreadRequestState().FormData; !multipart.Empty()) {
        return multipart.Names();
    }
    if (GetRequestMethod() == "POST") {
        return state.WinCgiIni ? state.WinCgiIni->FormFieldNames() : std::vector<std::string>();
    }
    return QueryFields().Names();
}

const TFormFields& TCGIWinEngine::QueryFields() const {
    std::optional<TFormFields>& fields = WinCgiRequestState().WinCgiQueryFields;
    if (!fields) {
        fields.emplace(GetQueryString());
    }
    return *fields;
}

bool TCGIWinEngine::IsActiveEngine() const {
    return WinCgiActive();
}

} // namespace zd
