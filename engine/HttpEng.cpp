#include "engine/HttpEng.h"

#include "engine/BodyDrain.h"
#include "engine/HUtils.h"
#include "engine/Multipart.h"
#include "platform/Module.h"
#include "platform/Signals.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>

namespace zd {

namespace {

// Serialises whole requests of a library in ServerMode. Function-local so that it is created
// once per process on first need, however many threads ask at once.
std::recursive_mutex& RequestLock() {
    static std::recursive_mutex lock;
    return lock;
}

// Request numbers only tell concurrent log lines apart; they need not be unpredictable.
std::int32_t NextRequestNo() {
    static std::mutex guard;
    static std::minstd_rand generator(static_cast<std::minstd_rand::result_type>(
        std::chrono::system_clock::now().time_since_epoch().count()));
    const std::lock_guard<std::mutex> hold(guard);
    return static_cast<std::int32_t>(generator() % 1000);
}

// The block in which ReadBodyText asks for the body: large enough for few server calls, small
// enough that a body that ends early costs no memory it did not fill.
constexpr std::size_t ReadBlockSize = 64 * 1024;

bool IsRequestSerialised(TCGIMode mode) {
    return IsLibrary() && mode == TCGIMode::ServerMode;
}

} // namespace

RequestState& ThreadRequestState() noexcept {
    thread_local RequestState state;
    return state;
}

THttpEngine* CurrentHttpEngine() noexcept {
    return ThreadRequestState().CurEngine;
}

THttpEngine::THttpEngine(TComponent* owner)
    : TComponent(owner) {
    if (!Designing()) {
        Application().SetShowMainForm(false);
    }
}

THttpEngine::~THttpEngine() {
    // The destroying thread must not keep a dangling current engine.
    RequestState& state = ThreadRequestState();
    if (state.CurEngine == this) {
        state.CurEngine = nullptr;
    }
    // Nor a session cookie that dies with this engine (left when a foreign exception skipped
    // FinishRequest).
    if (state.SessionCookie != nullptr && state.SessionCookie->Owner() == this) {
        state.SessionCookie = nullptr;
    }
}

void THttpEngine::Loaded() {
    TComponent::Loaded();
    if (Designing() || !IsActiveEngine() || Owner() == nullptr) {
        return;
    }
    if (auto* form = dynamic_cast<TForm*>(Owner())) {
        form->SetWindowState(TWindowState::Minimized);
        form->Hide();
    }
    MakeCurrent();
}

void THttpEngine::MakeCurrent() noexcept {
    ThreadRequestState().CurEngine = this;
}

bool THttpEngine::IsOutputDirect() const noexcept {
    return ThreadRequestState().OutputDirect != 0;
}

bool THttpEngine::ShouldSendToClient() const noexcept {
    return !FSettings.BufferedOutput || IsOutputDirect();
}

void THttpEngine::RunRequest() {
    RequestState& state = ThreadRequestState();
    state.TempFileList.reset();
    // A request refused before its form was read must not answer from the previous one's.
    state.FormData.Clear();
    if (FSettings.BufferedOutput) {
        state.OutputBuffer.emplace();
        state.OutputDirect = 0;
    } else {
        state.OutputDirect = 1;
    }
    state.OutputKind = 0;
    if (state.RequestNo == 0) {
        state.RequestNo = NextRequestNo();
    }
    {
        std::unique_lock<std::recursive_mutex> serialised;
        if (IsRequestSerialised(FCGIMode)) {
            serialised = std::unique_lock<std::recursive_mutex>(RequestLock());
        }
        ExecuteRequest();
        if (FSettings.BufferedOutput) {
            FlushGuarded();
        }
    }
    FinishRequest();
    state.RequestNo = 0;
}

void THttpEngine::ExecuteRequest() {
    try {
        PrepareRequestHeader();
        CreateSessionObjects();
        DoExecRequest();
        WriteLateHeader();
    } catch (const EHttpStatusError& error) {
        ReportRequestError(error);
        AnswerWithStatus(error);
    } catch (const Exception& error) {
        ReportRequestError(error);
    }
}

// Without an answer of its own the web server would make the empty output its own error page,
// which tells the client nothing; a response already begun cannot change its status any more.
void THttpEngine::AnswerWithStatus(const EHttpStatusError& error) noexcept {
    const RequestState& state = ThreadRequestState();
    if (state.HeaderDone != 0 || state.FirstHeaderDone != 0) {
        return;
    }
    try {
        WriteStatusResponse(error.Status(), error.Page());
    } catch (const Exception& failed) {
        WriteLogLine("Unhandled exception : " + failed.Message());
    }
}

void THttpEngine::PrepareRequestHeader() noexcept {
    RequestState& state = ThreadRequestState();
    state.CurEngine = this;
    state.HeaderDone = 0;
    state.FirstHeaderDone = 0;
    state.ResponseStatus.clear();
}

// A handler that wrote nothing starting with "<" still gets a valid response header.
void THttpEngine::WriteLateHeader() {
    if (FSettings.AutoHttpHeader && ThreadRequestState().HeaderDone == 0) {
        WriteHeader("content-type", FSettings.AutoContentType);
        EndHeader();
        ThreadRequestState().HeaderDone = 1;
    }
}

void THttpEngine::ReportRequestError(const Exception& error) {
    if (FSettings.OnRequestError) {
        FSettings.OnRequestError(this, error);
    } else {
        WriteLogLine("Unhandled exception : " + error.Message());
    }
}

void THttpEngine::FlushGuarded() {
    try {
        FlushBufferedOutput();
    } catch (const Exception& error) {
        WriteLogLine("Unhandled exception : " + error.Message());
    }
}

void THttpEngine::DoExecRequest() {
    ThreadRequestState().FormData = ReadFormData();
    FireRequestEvents();
}

void THttpEngine::FireRequestEvents() {
    if (FFirstRequestPending.exchange(false) && OnFirstExecRequest()) {
        OnFirstExecRequest()(this);
    }
    if (OnExecRequest()) {
        OnExecRequest()(this);
    }
    if (IsLastRequest() && OnLastExecRequest()) {
        OnLastExecRequest()(this);
    }
}

bool THttpEngine::IsLastRequest() const {
    return false;
}

std::string THttpEngine::ReadFormData() {
    const std::string lengthText = GetVariable("CONTENT LENGTH");
    const std::int32_t length = lengthText.empty() ? 0 : ParseContentLength(lengthText);
    if (length <= 0) {
        return GetQueryString();
    }
    return ReadFormBody(length);
}

THttpEngine::TFormBody THttpEngine::FormBodyRule(std::int64_t length) const noexcept {
    if (length <= 0) {
        return TFormBody::None;
    }
    if (length > AutoReadLimit()) {
        return TFormBody::OverLimit;
    }
    return AutoReadInput() ? TFormBody::Read : TFormBody::None;
}

std::string THttpEngine::ReadFormBody(std::int64_t length) {
    const TFormBody rule = FormBodyRule(length);
    if (rule == TFormBody::OverLimit) {
        WriteLogLine("Content length exceeds AutoReadLimit");
        DiscardBody(length);
    }
    if (rule != TFormBody::Read) {
        return {};
    }
    if (IsMultipartRequest()) {
        std::string formData;
        ReadMultipartForm(formData);
        return formData;
    }
    return ReadBodyText(length);
}

std::string THttpEngine::ReadBodyText(std::int64_t length) {
    std::string text;
    std::array<char, ReadBlockSize> block;
    auto left = static_cast<std::uint64_t>(std::max<std::int64_t>(length, 0));
    while (left > 0) {
        const auto want = static_cast<std::int32_t>(std::min<std::uint64_t>(left, block.size()));
        const std::int32_t got = ReadClient(block.data(), want);
        if (got <= 0) {
            break; // the body ended early or could not be read: the form data is what arrived
        }
        const auto size = static_cast<std::size_t>(std::min(got, want));
        const auto* zero = static_cast<const char*>(std::memchr(block.data(), 0, size));
        if (zero != nullptr) {
            text.append(block.data(), static_cast<std::size_t>(zero - block.data()));
            break;
        }
        text.append(block.data(), size);
        left -= size;
    }
    return text;
}

void THttpEngine::DiscardBody(std::int64_t length) {
    DrainBody([this](char* buffer, std::int32_t count) { return ReadClient(buffer, count); },
              length);
}

bool THttpEngine::IsMultipartRequest() const {
    return IsMultipartFormType(GetContentType());
}

std::string THttpEngine::GetField(const std::string& name, const std::string& defaultValue) const {
    return ThreadRequestState().FormData.Lookup(name, defaultValue);
}

std::vector<std::string> THttpEngine::GetFieldNames() const {
    return ThreadRequestState().FormData.Names();
}

std::int32_t ParseContentLength(std::string_view text) {
    try {
        if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
        }
        return StrToInt(text);
    } catch (const EConvertError& error) {
        throw EHttpStatusError(BadRequestStatus,
                               "Bad Request: the request's length is not a valid number.\r\n",
                               error.Message());
    }
}

void THttpEngine::FinishRequest() {
    DeleteTempFiles();
    SaveSession();
}

void THttpEngine::DeleteTempFiles() noexcept {
    RequestState& state = ThreadRequestState();
    if (!state.TempFileList) {
        return;
    }
    for (const std::string& path : *state.TempFileList) {
        if (FileExists(path)) {
            DeleteFile(path);
        }
        RemoveCleanupFile(path);
    }
    state.TempFileList.reset();
}

void* THttpEngine::GetRequestContext() const {
    return nullptr;
}

std::int32_t THttpEngine::ReadClient(void* /*buffer*/, std::int32_t /*count*/) {
    return 0;
}

TLockHandle THttpEngine::CreateLock() {
    return std::make_unique<std::recursive_mutex>().release();
}

void THttpEngine::EnterLock(TLockHandle lock) {
    if (lock != nullptr) {
        static_cast<std::recursive_mutex*>(lock)->lock();
    }
}

void THttpEngine::LeaveLock(TLockHandle lock) {
    if (lock != nullptr) {
        static_cast<std::recursive_mutex*>(lock)->unlock();
    }
}

void THttpEngine::FreeLock(TLockHandle lock) {
    // Takes back the ownership CreateLock handed out.
    std::unique_ptr<std::recursive_mutex>(static_cast<std::recursive_mutex*>(lock)).reset();
}

} // namespace zd
