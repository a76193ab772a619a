#include "engine/HttpEng.h"

#include "engine/HUtils.h"
#include "platform/Module.h"
#include "platform/Signals.h"

#include <chrono>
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
