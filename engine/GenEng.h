#pragma once
// The engine selector: the one web-engine component an application places on its form. When the
// form has been loaded it looks at how the process was started and creates the concrete engine
// or engines for that start, each with a copy of its settings and handlers; from then on it only
// forwards to the engine that serves the calling thread.

#include "engine/HttpEng.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zd {

struct HTTP_FILTER_CONTEXT;
using THTTP_FILTER_CONTEXT = HTTP_FILTER_CONTEXT;

// The ISAPI engine's own events, handed to it by the selector.
using THttpExtensionVersionEvent =
    std::function<void(std::int32_t& requestVersion, std::string& requestDesc, bool& resultValue)>;
using THttpFilterProcEvent =
    std::function<void(THTTP_FILTER_CONTEXT*& pfc, std::int32_t notificationType,
                       void* pvNotification, std::int32_t& resultValue)>;
using THttpFilterVersionEvent =
    std::function<void(std::int32_t& serverFilterVersion, std::int32_t& filterVersion,
                       std::string& filterDesc, std::int32_t& flags, bool& resultValue)>;

// The three further values of the ISAPI engine.
struct TIsapiEngineEvents {
    THttpExtensionVersionEvent OnHttpExtensionVersion;
    THttpFilterProcEvent OnHttpFilterProc;
    THttpFilterVersionEvent OnHttpFilterVersion;
};

// How the selector creates each concrete engine: a call of that engine's CreateWithSettings with
// the owner given. The engines live in units above this one (cgi/, serverapi/), so the program
// fills this table before its form is loaded (see app/KitEngines.h); an empty entry creates
// nothing. The created engine belongs to its owner.
struct TEngineCreators {
    std::function<THttpEngine*(TComponent* owner, const TEngineSettings&,
                               const TCgiEngineSettings&)>
        CreateCGIStdEngine;
    std::function<THttpEngine*(TComponent* owner, const TEngineSettings&,
                               const TCgiEngineSettings&)>
        CreateCGIWinEngine;
    std::function<THttpEngine*(TComponent* owner, const TEngineSettings&)> CreateNSAPIEngine;
    std::function<THttpEngine*(TComponent* owner, const TEngineSettings&,
                               const TIsapiEngineEvents&)>
        CreateISAPIEngine;
};

// Replaces the process's engine creators and returns the previous ones. Call before any form
// is loaded; not meant to change while requests are served.
TEngineCreators SetEngineCreators(TEngineCreators creators);
const TEngineCreators& EngineCreators() noexcept;

// The selector. Settings marked "forwards" are stored here and, when the calling thread has a
// current engine, in that engine too; the others are stored here only and reach an engine only
// when Loaded creates it.
class TGeneralHttpEngine : public TGeneralHttpComponent {
public:
    explicit TGeneralHttpEngine(TComponent* owner);

    // The record every engine is created with. ApplySettings replaces it whole and, when the
    // calling thread has a current engine, that engine's record too.
    const TEngineSettings& Settings() const noexcept { return FSettings; }
    void ApplySettings(const TEngineSettings& settings);

    // Forwards.
    bool AutoHttpHeader() const noexcept { return FSettings.AutoHttpHeader; }
    void SetAutoHttpHeader(bool value) { Forward(&TEngineSettings::AutoHttpHeader, value); }
    const std::string& AutoContentType() const noexcept { return FSettings.AutoContentType; }
    void SetAutoContentType(const std::string& value) {
        Forward(&TEngineSettings::AutoContentType, value);
    }
    bool AutoReadInput() const noexcept { return FSettings.AutoReadInput; }
    void SetAutoReadInput(bool value) { Forward(&TEngineSettings::AutoReadInput, value); }
    std::int32_t AutoReadLimit() const noexcept { return FSettings.AutoReadLimit; }
    void SetAutoReadLimit(std::int32_t value) { Forward(&TEngineSettings::AutoReadLimit, value); }
    bool BufferedOutput() const noexcept { return FSettings.BufferedOutput; }
    void SetBufferedOutput(bool value) { Forward(&TEngineSettings::BufferedOutput, value); }
    const std::string& TempDir() const noexcept { return FSettings.TempDir; }
    void SetTempDir(const std::string& value) { Forward(&TEngineSettings::TempDir, value); }
    // Plain store.
    TCGIMode CGIMode() const noexcept { return FCGIMode; }
    void SetCGIMode(TCGIMode value) noexcept { FCGIMode = value; }
    bool CgiAutoTerminate() const noexcept { return FCgiAutoTerminate; }
    void SetCgiAutoTerminate(bool value) noexcept { FCgiAutoTerminate = value; }
    // Forwards.
    const std::string& SessionName() const noexcept { return FSettings.SessionName; }
    void SetSessionName(const std::string& value) { Forward(&TEngineSettings::SessionName, value); }
    bool NoCache() const noexcept { return FSettings.NoCache; }
    void SetNoCache(bool value) { Forward(&TEngineSettings::NoCache, value); }
    const TExecRequestEvent& OnExecRequest() const noexcept { return FSettings.OnExecRequest; }
    void SetOnExecRequest(const TExecRequestEvent& value) {
        Forward(&TEngineSettings::OnExecRequest, value);
    }
    const TFirstExecRequestEvent& OnFirstExecRequest() const noexcept {
        return FSettings.OnFirstExecRequest;
    }
    void SetOnFirstExecRequest(const TFirstExecRequestEvent& value) {
        Forward(&TEngineSettings::OnFirstExecRequest, value);
    }
    const TLastExecRequestEvent& OnLastExecRequest() const noexcept {
        return FSettings.OnLastExecRequest;
    }
    void SetOnLastExecRequest(const TLastExecRequestEvent& value) {
        Forward(&TEngineSettings::OnLastExecRequest, value);
    }
    const TRequestErrorEvent& OnRequestError() const noexcept { return FSettings.OnRequestError; }
    void SetOnRequestError(const TRequestErrorEvent& value) {
        Forward(&TEngineSettings::OnRequestError, value);
    }
    // Plain store.
    const THttpExtensionVersionEvent& OnIsapiExtensionVersion() const noexcept {
        return FIsapiEvents.OnHttpExtensionVersion;
    }
    void SetOnIsapiExtensionVersion(const THttpExtensionVersionEvent& value) {
        FIsapiEvents.OnHttpExtensionVersion = value;
    }
    const THttpFilterProcEvent& OnIsapiFilterProc() const noexcept {
        return FIsapiEvents.OnHttpFilterProc;
    }
    void SetOnIsapiFilterProc(const THttpFilterProcEvent& value) {
        FIsapiEvents.OnHttpFilterProc = value;
    }
    const THttpFilterVersionEvent& OnIsapiFilterVersion() const noexcept {
        return FIsapiEvents.OnHttpFilterVersion;
    }
    void SetOnIsapiFilterVersion(const THttpFilterVersionEvent& value) {
        FIsapiEvents.OnHttpFilterVersion = value;
    }

    // Keeps every window of the program hidden, then (not at design time) creates the engines
    // for the way the process was started. Exceptions of the engines' constructors pass out.
    void Loaded() override;

    // Each of these calls the operation of the same name on the calling thread's engine and
    // throws Exception when the thread has none; the engine's exceptions pass unchanged, except
    // where noted.
    virtual std::string GetServerName() const;
    virtual std::string GetServerSoftware() const;
    virtual std::string GetGatewayInterface() const;
    virtual std::string GetServerProtocol() const;
    virtual std::string GetServerPort() const;
    virtual bool IsSecurePort() const;
    virtual std::string GetRequestMethod() const;
    virtual std::string GetPathInfo() const;
    virtual std::string GetPathTranslated() const;
    virtual std::string GetScriptName() const;
    // "" where the engine answers NotAvailable.
    virtual std::string GetQueryString() const;
    virtual std::string GetRemoteHost() const;
    virtual std::string GetRemoteAddr() const;
    virtual std::string GetAuthType() const;
    // The engine's variable "Remote User".
    virtual std::string GetRemoteUser() const;
    virtual std::string GetRemoteIdent() const;
    virtual std::string GetContentType() const;
    // 0 when there is no engine or the engine throws anything.
    virtual std::int32_t GetContentLength() const;
    virtual std::string GetUrl() const;
    virtual std::string GetUserAgent() const;
    virtual std::string GetCookies() const;
    virtual std::string GetReferer() const;
    virtual std::string GetExecutablePath() const;
    virtual void WriteText(std::string_view text);
    virtual void WriteData(const void* buffer, std::int32_t count);
    virtual void WriteHeader(std::string_view name, std::string_view value);
    virtual std::int32_t ReadClient(void* buffer, std::int32_t count);
    virtual void EndHeader();
    virtual std::string GetVariable(const std::string& name) const;
    virtual std::string GetField(const std::string& name, const std::string& defaultValue) const;
    virtual std::vector<std::string> GetFieldNames() const;
    virtual TLockHandle CreateLock();
    virtual void EnterLock(TLockHandle lock);
    virtual void LeaveLock(TLockHandle lock);
    virtual void FreeLock(TLockHandle lock);

    // The engines Loaded created (owned by the selector's owner); nullptr where none was.
    THttpEngine* CGIStdEngine() const noexcept { return FCGIStdEngine; }
    THttpEngine* CGIWinEngine() const noexcept { return FCGIWinEngine; }
    THttpEngine* ISAPIEngine() const noexcept { return FISAPIEngine; }
    THttpEngine* NSAPIEngine() const noexcept { return FNSAPIEngine; }

private:
    // Stores one value of the record here and in the calling thread's engine, if any.
    template <typename T>
    void Forward(T TEngineSettings::*field, const T& value) {
        FSettings.*field = value;
        if (THttpEngine* engine = CurrentHttpEngine()) {
            engine->SetSetting(field, value);
        }
    }
    TCgiEngineSettings CgiSettings(bool standalone) const;
    void HideOwnerForm() const;
    void CreateLibraryEngines();
    void CreateExecutableEngines();

    TEngineSettings FSettings;
    TCGIMode FCGIMode = TCGIMode::NormalMode;
    bool FCgiAutoTerminate = true;
    TIsapiEngineEvents FIsapiEvents;

    THttpEngine* FCGIStdEngine = nullptr;
    THttpEngine* FCGIWinEngine = nullptr;
    THttpEngine* FISAPIEngine = nullptr;
    THttpEngine* FNSAPIEngine = nullptr;
};

} // namespace zd
