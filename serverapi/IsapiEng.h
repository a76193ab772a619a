#pragma once
// TISAPIEngine: serves requests when a web server that speaks ISAPI loads the module. The server
// calls the exports (Isapiexp) on its own threads, several at once; they hand over to the entry
// routines below, which share the one engine and keep every request's data in the calling
// thread's state.

#include "engine/GenEng.h"
#include "engine/HttpEng.h"
#include "serverapi/isapi.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zd {

// This unit's part of the calling thread's request.
struct IsapiRequestState {
    // The extension call being served; set only for the duration of HttpExtensionProc, so that
    // code running inside a filter notification sees no extension call.
    EXTENSION_CONTROL_BLOCK* IsapiEcb = nullptr;
    HTTP_FILTER_CONTEXT* IsapiFilterContext = nullptr;
    DWORD IsapiNotification = 0;
    // Pre-read bytes (lpbData) that ReadClient has handed out.
    std::int64_t IsapiReadPos = 0;
    // Body bytes the server still held when the request started.
    std::int64_t IsapiBytesToRead = 0;
    std::int64_t IsapiContentLength = 0;
    // The cookie the filter took from the raw request, and the connection it came from.
    std::string IsapiCookieLine;
    void* IsapiCookieConnection = nullptr;
};

IsapiRequestState& ThreadIsapiState() noexcept;

class TISAPIEngine : public THttpEngine {
public:
    // Makes this engine IsapiEngine (unless at design time) and arms OnFirstExecRequest.
    explicit TISAPIEngine(TComponent* owner);
    ~TISAPIEngine() override;

    // The selector's constructor: the record, then the three ISAPI events. CGIMode stays
    // NormalMode, so requests run in parallel. The engine belongs to `owner`.
    static TISAPIEngine* CreateWithSettings(TComponent* owner, const TEngineSettings& settings,
                                            const TIsapiEngineEvents& events);
    // The same with the values one by one.
    static TISAPIEngine*
    CreateWithSettings(TComponent* owner, TFirstExecRequestEvent onFirstExecRequest,
                       TExecRequestEvent onExecRequest, TLastExecRequestEvent onLastExecRequest,
                       TRequestErrorEvent onRequestError, bool autoHttpHeader,
                       std::string autoContentType, bool autoReadInput, std::int32_t autoReadLimit,
                       std::string sessionName, std::string tempDir, bool noCache,
                       bool bufferedOutput, THttpExtensionVersionEvent onHttpExtensionVersion,
                       THttpFilterProcEvent onHttpFilterProc,
                       THttpFilterVersionEvent onHttpFilterVersion);

    const THttpExtensionVersionEvent& OnHttpExtensionVersion() const noexcept {
        return FEvents.OnHttpExtensionVersion;
    }
    void SetOnHttpExtensionVersion(THttpExtensionVersionEvent value) {
        FEvents.OnHttpExtensionVersion = std::move(value);
    }
    const THttpFilterProcEvent& OnHttpFilterProc() const noexcept {
        return FEvents.OnHttpFilterProc;
    }
    void SetOnHttpFilterProc(THttpFilterProcEvent value) {
        FEvents.OnHttpFilterProc = std::move(value);
    }
    const THttpFilterVersionEvent& OnHttpFilterVersion() const noexcept {
        return FEvents.OnHttpFilterVersion;
    }
    void SetOnHttpFilterVersion(THttpFilterVersionEvent value) {
        FEvents.OnHttpFilterVersion = std::move(value);
    }

    // Loads the engine on its first request (many server threads may start at once), then the
    // request's life of every engine.
    void DoExecRequest() override;
    std::int32_t GetContentLength() const override;
    // SCRIPT NAME; a Windows path ("C:\web\scripts\app.dll") becomes its last two components
    // with forward slashes ("/scripts/app.dll").
    std::string GetExecutablePath() const override;
    void WriteText(std::string_view text) override;
    void WriteData(const void* buffer, std::int32_t count) override;
    // The pre-read bytes first, then the server's, in pieces of at most 32386 bytes: `count`,
    // fewer when the server fails or has no more after some bytes of this call, -1 when it does
    // before the first.
    std::int32_t ReadClient(void* buffer, std::int32_t count) override;
    // A Location header becomes the server's redirect response; any other goes to the base.
    void WriteHeader(std::string_view name, std::string_view value) override;
    // `name` upper-cased with "_" for blanks, from the control block or the server. "" for a
    // converted name of more than 40 characters and for a value of more than 512.
    std::string GetVariable(const std::string& name) const override;
    // True when the module is loaded as a library.
    bool IsActiveEngine() const override;

    // The form data of the current extension call: the body (its pre-read bytes first) by the
    // rules of ReadFormBody, then the query string after an "&"; nothing for a body over
    // AutoReadLimit.
    std::string ReadFormData() override;

private:
    bool InExtensionCall() const noexcept;

    TIsapiEngineEvents FEvents;
    std::atomic<bool> FEngineLoaded{false};
};

// The engine the exports use: the last TISAPIEngine constructed outside design time, or nullptr.
TISAPIEngine* IsapiEngine() noexcept;

// The entry routines of the five exports. Each catches what it can report; see Isapiexp.
BOOL IsapiGetExtensionVersion(HSE_VERSION_INFO* pVer);
DWORD IsapiHttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb);
BOOL IsapiGetFilterVersion(HTTP_FILTER_VERSION* pVer);
DWORD IsapiHttpFilterProc(HTTP_FILTER_CONTEXT* pfc, DWORD notificationType, void* pvNotification);
BOOL IsapiTerminateExtension(DWORD flags);

} // namespace zd
