#pragma once
// TNSAPIEngine: serves requests when a Netscape server loads the module and calls its service
// function (NsapiService in Nsapiexp). The engine is not linked against the server: the server's
// functions are looked up by name in its library when the module starts.

#include "engine/HttpEng.h"
#include "serverapi/nsapi.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zd {

// This unit's part of the calling thread's request: valid only during the service call.
struct NsapiRequestState {
    pblock* NsapiParams = nullptr;
    Session* NsapiSession = nullptr;
    Request* NsapiRequest = nullptr;
};

NsapiRequestState& ThreadNsapiState() noexcept;

class TNSAPIEngine : public THttpEngine {
public:
    // Makes this engine NsapiEngine and, when NSAPI serves the process, the thread's engine.
    explicit TNSAPIEngine(TComponent* owner);
    ~TNSAPIEngine() override;

    // The selector's constructor; CGIMode stays NormalMode. The engine belongs to `owner`.
    static TNSAPIEngine* CreateWithSettings(TComponent* owner, const TEngineSettings& settings);
    // The same with the values one by one.
    static TNSAPIEngine* CreateWithSettings(TComponent* owner,
                                            TFirstExecRequestEvent onFirstExecRequest,
                                            TExecRequestEvent onExecRequest,
                                            TLastExecRequestEvent onLastExecRequest,
                                            TRequestErrorEvent onRequestError, bool autoHttpHeader,
                                            std::string autoContentType, bool autoReadInput,
                                            std::int32_t autoReadLimit, std::string sessionName,
                                            std::string tempDir, bool noCache, bool bufferedOutput);

    // Binds the server library when a request finds it unbound and loads the engine, then the
    // request's life of every engine.
    void DoExecRequest() override;
    std::string GetServerProtocol() const override;
    std::string GetRequestMethod() const override;
    std::string GetScriptName() const override;
    std::string GetQueryString() const override;
    std::string GetRemoteHost() const override;
    std::string GetRemoteAddr() const override;
    std::string GetContentType() const override;
    // "content-length" as a decimal number; 0 when it is none.
    std::int32_t GetContentLength() const override;
    std::string GetUserAgent() const override;
    std::string GetCookies() const override;
    // The request's "uri".
    std::string GetExecutablePath() const override;
    void WriteText(std::string_view text) override;
    void WriteData(const void* buffer, std::int32_t count) override;
    // Up to `count` body bytes from the session's netbuf: `count`, fewer when the body ends, and
    // -1 when it has ended (or failed) before the call stored a byte.
    std::int32_t ReadClient(void* buffer, std::int32_t count) override;
    // Replaces the response header `name` in the request's srvhdrs; nothing is sent yet.
    void WriteHeader(std::string_view name, std::string_view value) override;
    // Nothing: the server writes the status line, from the status EndHeader gives it.
    void WriteStatusLine() override;
    // Gives the server the response's status (http_status) and sends it with the collected
    // headers, unless output is still being buffered.
    void EndHeader() override;
    // SCRIPT NAME and EXECUTABLE PATH give the "uri"; any other name as given from the request's
    // pblocks (reqpb, vars, headers, srvhdrs), the client's, the directive's, else the server's
    // request_header.
    std::string GetVariable(const std::string& name) const override;
    TLockHandle CreateLock() override;
    void EnterLock(TLockHandle lock) override;
    void LeaveLock(TLockHandle lock) override;
    void FreeLock(TLockHandle lock) override;
    bool IsActiveEngine() const override;

    // The request's form data: a POST's body (not its query) by the rules of ReadFormBody, a
    // GET's query. Throws EHttpStatusError (400) for a POST whose content-length is missing or
    // not a number.
    std::string ReadFormData() override;
};

// The TNSAPIEngine constructed last, or nullptr.
TNSAPIEngine* NsapiEngine() noexcept;

// Whether the program serves NSAPI requests: set by the service entry point.
bool NsapiActive() noexcept;
void SetNsapiActive(bool value) noexcept;

// Looks up the server's functions in libns-httpd40.so, 30 or 20 (by name, then in /usr/lib),
// each by its name or "INT" and its name. Does nothing outside a library; never throws.
void BindServerLibrary() noexcept;
// Whether net_write is bound: without it the engine cannot answer.
bool ServerLibraryBound() noexcept;
// Module start-up: binds the server library.
void NsapiStartup() noexcept;

// The service entry point's work: serves one request on the calling thread; REQ_PROCEED, or
// REQ_ABORTED when the request was answered with a refusal (400, 500) or could not be served
// (logged).
int NsapiServiceRequest(pblock* pb, Session* sn, Request* rq) noexcept;

} // namespace zd
