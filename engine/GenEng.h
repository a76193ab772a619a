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

// The twelve values every engine's CreateWithSettings takes after its owner, in that order.
struct TEngineSettings {
    TFirstExecRequestEvent OnFirstExecRequest;
    TExecRequestEvent OnExecRequest;
    TLastExecRequestEvent OnLastExecRequest;
    TRequestErrorEvent OnRequestError;
    bool AutoHttpHeader = true;
    std::string AutoContentType;
    bool AutoReadInput = true;
    std::int32_t AutoReadLimit = 10000;
    std::string SessionName;
    std::string TempDir;
    bool NoCache = false;
    bool BufferedOutput = false;
};

// The three further values of the two CGI engines.
struct TCgiEngineSettings {
    bool AutoTerminate = true;
    TCGIMode CGIMode = TCGIMode::NormalMode;
    // Started with neither a web server's environment nor a command line: the resident server.
    bool Standalone = false;
};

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

    // Forwards.
    bool AutoHttpHeader() const noexcept { return FAutoHttpHeader; }
    void SetAutoHttpHeader(bool value);
    const std::string& AutoContentType() const noexcept { return FAutoContentType; }
    void SetAutoContentType(const std::string& value);
    bool AutoReadInput() const noexcept { return FAutoReadInput; }
    void SetAutoReadInput(bool value);
    std::int32_t AutoReadLimit() const noexcept { return FAutoReadLimit; }
    void SetAutoReadLimit(std::int32_t value);
    bool BufferedOutput() const noexcept { return FBufferedOutput; }
    void SetBufferedOutput(bool value);
    const std::string& TempDir() const noexcept { return FTempDir; }
    void SetTempDir(const std::string& value);
    // Plain store.
    TCGIMode CGIMode() const noexcept { return FCGIMode; }
    void SetCGIMode(TCGIMode value) noexcept { FCGIMode = value; }
    bool CgiAutoTerminate() const noexcept { return FCgiAutoTerminate; }
    void SetCgiAutoTerminate(bool value) noexcept { FCgiAutoTerminate = value; }
    // Forwards.
    const std::string& SessionName() const noexcept { return FSessionName; }
    void SetSessionName(const std::string& value);
    bool NoCache() const noexcept { return FNoCache; }
    void SetNoCache(bool value);
    const TExecRequestEvent& OnExecRequest() const noexcept { return FOnExecRequest; }
    void SetOnExecRequest(const TExecRequestEvent& value);
    const TFirstExecRequestEvent& OnFirstExecRequest() const noexcept {
        return FOnFirstExecRequest;
    }
    void SetOnFirstExecRequest(const TFirstExecRequestEvent& value);
    const TLastExecRequestEvent& OnLastExecRequest() const noexcept { return FOnLastExecRequest; }
    void SetOnLastExecRequest(const TLastExecRequestEvent& value);
    const TRequestErrorEvent& OnRequestError() const noexcept { return FOnRequestError; }
    void SetOnRequestError(const TRequestErrorEvent& value);
    // Plain store.
    const THttpExtensionVersionEvent& OnIsapiExtensionVersion() const noexcept {
        return FOnIsapiExtensionVersion;
    }
    void SetOnIsapiExtensionVersion(const THttpExtensionVersionEvent& value) {
        FOnIsapiExtensionVersion = value;
    }
    const THttpFilterProcEvent& OnIsapiFilterProc() const noexcept { return FOnIsapiFilterProc; }
    void SetOnIsapiFilterProc(const THttpFilterProcEvent& value) { FOnIsapiFilterProc = value; }
    const THttpFilterVersionEvent& OnIsapiFilterVersion() const noexcept {
        return FOnIsapiFilterVersion;
    }
    void SetOnIsapiFilterVersion(const THttpFilterVersionEvent& value) {
        FOnIsapiFilterVersion = value;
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
    TEngineSettings Settings() const;
    TCgiEngineSettings CgiSettings(bool standalone) const;
    void HideOwnerForm() const;
    void CreateLibraryEngines();
    void CreateExecutableEngines();

    bool FAutoHttpHeader = true;
    std::string FAutoContentType;
    bool FAutoReadInput = true;
    std::int32_t FAutoReadLimit = 10000;
    bool FBufferedOutput = false;
    std::string FTempDir;
    TCGIMode FCGIMode = TCGIMode::NormalMode;
    bool FCgiAutoTerminate = true;
    std::string FSessionName;
    bool FNoCache = false;
    TExecRequestEvent FOnExecRequest;
    TFirstExecRequestEvent FOnFirstExecRequest;
    TLastExecRequestEvent FOnLastExecRequest;
    TRequestErrorEvent FOnRequestError;
    THttpExtensionVersionEvent FOnIsapiExtensionVersion;
    THttpFilterProcEvent FOnIsapiFilterProc;
    THttpFilterVersionEvent FOnIsapiFilterVersion;

    THttpEngine* FCGIStdEngine = nullptr;
    THttpEngine* FCGIWinEngine = nullptr;
    THttpEngine* FISAPIEngine = nullptr;
    THttpEngine* FNSAPIEngine = nullptr;
};

} // namespace zd
