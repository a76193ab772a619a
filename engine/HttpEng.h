#pragma once
// The abstract web engine: settings, the per-thread request state, the request cycle, the response
// writer, the request-variable accessors, and the process-wide routines every engine shares.

#include "engine/FormData.h"
#include "platform/Classes.h"
#include "platform/Files.h" // FindFileEntry, faDirectory: the engine's directory search
#include "platform/SysUtils.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zd {

class THttpEngine;
class THttpCookie;

// How a CGI program runs: one request per process, or as the resident server (one thread, or a
// worker thread per request). In a library, ServerMode also serialises whole requests.
enum class TCGIMode : std::uint8_t { NormalMode, ServerMode, ServerThreadMode };

using TExecRequestEvent = std::function<void(THttpEngine* sender)>;
using TFirstExecRequestEvent = std::function<void(THttpEngine* sender)>;
using TLastExecRequestEvent = std::function<void(THttpEngine* sender)>;
using TRequestErrorEvent = std::function<void(THttpEngine* sender, const Exception& errorReason)>;

// An engine's lock: an opaque handle made by CreateLock and released by FreeLock of the same
// engine. nullptr is the empty handle.
using TLockHandle = void*;

// The engine's settings: what every engine's CreateWithSettings takes after its owner, in this
// order, and the one record an engine and the selector hold. A new engine has these values.
struct TEngineSettings {
    TFirstExecRequestEvent OnFirstExecRequest;
    TExecRequestEvent OnExecRequest;
    TLastExecRequestEvent OnLastExecRequest;
    TRequestErrorEvent OnRequestError;
    bool AutoHttpHeader = true;
    std::string AutoContentType = "text/html";
    bool AutoReadInput = true;
    std::int32_t AutoReadLimit = 10000;
    std::string SessionName;
    std::string TempDir;
    bool NoCache = false;
    bool BufferedOutput = false;
};

// The three further values the two CGI engines take after the record.
struct TCgiEngineSettings {
    bool AutoTerminate = true;
    TCGIMode CGIMode = TCGIMode::NormalMode;
    // Started with neither a web server's environment nor a command line: the resident server.
    bool Standalone = false;
};

// The status line texts the engine answers with: every response but the refusals below is "OK".
inline constexpr std::string_view OkStatus = "200 OK";
inline constexpr std::string_view BadRequestStatus = "400 Bad Request";
inline constexpr std::string_view ServerErrorStatus = "500 Internal Server Error";

// A request that fails for a reason its response must state. The request cycle logs it as any
// other exception and then, when nothing of the response has been written yet, answers with
// Status() (e.g. "400 Bad Request") and the short text page Page(). Message() is what the log
// gets.
class EHttpStatusError : public Exception {
public:
    EHttpStatusError(std::string_view status, std::string page, std::string message)
        : Exception(std::move(message))
        , FStatus(status)
        , FPage(std::move(page)) {}
    const std::string& Status() const noexcept { return FStatus; }
    const std::string& Page() const noexcept { return FPage; }

private:
    std::string FStatus;
    std::string FPage;
};

// The calling thread's request. Every variable starts zero or empty in each thread; later units
// keep their own per-request variables in thread_local objects of their own.
struct RequestState {
    THttpEngine* CurEngine = nullptr;
    // Full paths of uploaded temporary files; deleted by FinishRequest.
    std::optional<std::vector<std::string>> TempFileList;
    std::int32_t HeaderDone = 0;
    std::int32_t FirstHeaderDone = 0;
    std::int32_t RequestNo = 0;
    std::uint8_t OutputKind = 0;
    // The collected response while BufferedOutput is set, header lines included.
    std::optional<std::string> OutputBuffer;
    std::int32_t OutputDirect = 0;
    // The request's form data, as DoExecRequest read it; GetField and GetFieldNames answer from
    // it.
    TFormFields FormData;
    // The status the response goes out with; empty for OkStatus. Set by WriteStatusResponse.
    std::string ResponseStatus;
    // The session of the request: created by the cycle when the engine is active, released by
    // SaveSession. The cookie is owned by the engine as a component.
    THttpCookie* SessionCookie = nullptr;
    std::optional<std::vector<std::string>> SessionValues;
    // Where SaveSession writes the values; empty: nothing is saved.
    std::string SessionFile;
    TDateTime SessionFileDate = 0;
};

// The RequestState of the calling thread.
RequestState& ThreadRequestState() noexcept;

// The engine serving the calling thread's request, or nullptr.
THttpEngine* CurrentHttpEngine() noexcept;

// The abstract engine. A concrete engine implements DoExecRequest, GetVariable, GetField,
// GetFieldNames and IsActiveEngine, and overrides WriteText and WriteData so that they run the
// base first and then, when ShouldSendToClient(), pass the same bytes to its server.
class THttpEngine : public TComponent {
public:
    // Sets the published defaults; keeps the application's main form hidden at run time.
    explicit THttpEngine(TComponent* owner);
    ~THttpEngine() override;

    // Published settings. All but CGIMode live in the one settings record.
    const TEngineSettings& Settings() const noexcept { return FSettings; }
    // Replaces every value of the record at once (what CreateWithSettings hands an engine).
    void ApplySettings(TEngineSettings settings) { FSettings = std::move(settings); }
    // Replaces one value of the record: SetSetting(&TEngineSettings::NoCache, true).
    template <typename T>
    void SetSetting(T TEngineSettings::*field, T value) {
        FSettings.*field = std::move(value);
    }

    const std::string& AutoContentType() const noexcept { return FSettings.AutoContentType; }
    void SetAutoContentType(std::string value) { FSettings.AutoContentType = std::move(value); }
    bool AutoReadInput() const noexcept { return FSettings.AutoReadInput; }
    void SetAutoReadInput(bool value) noexcept { FSettings.AutoReadInput = value; }
    std::int32_t AutoReadLimit() const noexcept { return FSettings.AutoReadLimit; }
    void SetAutoReadLimit(std::int32_t value) noexcept { FSettings.AutoReadLimit = value; }
    bool AutoHttpHeader() const noexcept { return FSettings.AutoHttpHeader; }
    void SetAutoHttpHeader(bool value) noexcept { FSettings.AutoHttpHeader = value; }
    bool BufferedOutput() const noexcept { return FSettings.BufferedOutput; }
    void SetBufferedOutput(bool value) noexcept { FSettings.BufferedOutput = value; }
    TCGIMode CGIMode() const noexcept { return FCGIMode; }
    void SetCGIMode(TCGIMode value) noexcept { FCGIMode = value; }
    const std::string& SessionName() const noexcept { return FSettings.SessionName; }
    void SetSessionName(std::string value) { FSettings.SessionName = std::move(value); }
    const std::string& TempDir() const noexcept { return FSettings.TempDir; }
    void SetTempDir(std::string value) { FSettings.TempDir = std::move(value); }
    bool NoCache() const noexcept { return FSettings.NoCache; }
    void SetNoCache(bool value) noexcept { FSettings.NoCache = value; }
    const TExecRequestEvent& OnExecRequest() const noexcept { return FSettings.OnExecRequest; }
    void SetOnExecRequest(TExecRequestEvent value) { FSettings.OnExecRequest = std::move(value); }
    const TFirstExecRequestEvent& OnFirstExecRequest() const noexcept {
        return FSettings.OnFirstExecRequest;
    }
    void SetOnFirstExecRequest(TFirstExecRequestEvent value) {
        FSettings.OnFirstExecRequest = std::move(value);
    }
    const TRequestErrorEvent& OnRequestError() const noexcept { return FSettings.OnRequestError; }
    void SetOnRequestError(TRequestErrorEvent value) {
        FSettings.OnRequestError = std::move(value);
    }
    const TLastExecRequestEvent& OnLastExecRequest() const noexcept {
        return FSettings.OnLastExecRequest;
    }
    void SetOnLastExecRequest(TLastExecRequestEvent value) {
        FSettings.OnLastExecRequest = std::move(value);
    }

    // At run time, an active engine with an owner hides and minimises an owning form and becomes
    // the calling thread's engine.
    void Loaded() override;

    // The request's life.
    //
    // One request, the same in every engine: ReadFormData into the thread's FormData, then
    // OnFirstExecRequest (the engine's first request only), OnExecRequest, and OnLastExecRequest
    // when IsLastRequest(). The engines differ only in where the form data comes from, so a
    // change here reaches every one of them.
    virtual void DoExecRequest();
    // Deletes the request's uploaded temporary files and saves the session. Overrides call the
    // base first.
    virtual void FinishRequest();

    // The request's form data as the engine's interface delivers it. Base: the query string when
    // the request has no body (CONTENT LENGTH empty or 0), else ReadFormBody. Throws
    // EHttpStatusError (400) for a CONTENT LENGTH that is not a number.
    virtual std::string ReadFormData();
    // The form data of a body of `length` bytes, by the rules every engine shares: nothing for no
    // body; a body over AutoReadLimit is not read as a form (log: "Content length exceeds
    // AutoReadLimit") but thrown away by DiscardBody, and one without AutoReadInput is not read; a
    // multipart body goes through ReadMultipartForm (EHttpStatusError 500 when an upload cannot be
    // stored), any other through ReadBodyText.
    std::string ReadFormBody(std::int64_t length);
    // Which of those rules a body of `length` bytes meets, for an engine that collects the body
    // before the request runs: none to read, read whole, or refused unread (over the limit).
    enum class TFormBody { None, Read, OverLimit };
    TFormBody FormBodyRule(std::int64_t length) const noexcept;
    // Up to `length` bytes of a URL-encoded body through ReadClient, which servers may answer
    // with fewer bytes than asked: reads until the length, an error or 0 bytes. The form data is
    // the text up to the first zero byte; a body that ends early gives what arrived.
    virtual std::string ReadBodyText(std::int64_t length);
    // A body over AutoReadLimit, `length` bytes: reads and throws away what the server still sends
    // (DrainBody, BodyDrain.h: bounded in bytes and time), so that a server that is still writing
    // it takes the answer instead of failing its write. An engine whose protocol can answer before
    // the body has ended overrides it.
    virtual void DiscardBody(std::int64_t length);
    // Whether the body is multipart form data: a content type of multipart/form-data with its
    // parameters (the boundary).
    virtual bool IsMultipartRequest() const;
    // Whether the request being served is the engine's last, so that OnLastExecRequest follows
    // OnExecRequest. Base: false (a server-extension engine ends when the server says so).
    virtual bool IsLastRequest() const;
    // Whether OnFirstExecRequest is still to fire; ArmFirstRequest makes the next request fire it
    // again. One flag per engine, taken by exactly one of concurrent requests.
    bool FirstRequestPending() const noexcept { return FFirstRequestPending.load(); }
    void ArmFirstRequest() noexcept { FFirstRequestPending = true; }

    // Request variables; a missing variable is "" (0, false). Only GetVariable errors pass.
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
    virtual std::string GetQueryString() const;
    virtual std::string GetRemoteHost() const;
    virtual std::string GetRemoteAddr() const;
    virtual std::string GetAuthType() const;
    virtual std::string GetRemoteUser() const;
    virtual std::string GetRemoteIdent() const;
    virtual std::string GetContentType() const;
    virtual std::int32_t GetContentLength() const;
    virtual std::string GetUrl() const;
    virtual std::string GetUserAgent() const;
    virtual std::string GetCookies() const;
    virtual std::string GetReferer() const;
    virtual std::string GetExecutablePath() const;
    // The engine's own per-request object (not owned by the caller); none in the base.
    virtual void* GetRequestContext() const;

    // Response writing. The base decides what is written and buffers; it sends nothing. An
    // engine that gives the status its interface's way, not as a status line, overrides
    // WriteStatusLine and reads ResponseStatusCode.
    virtual void WriteStatusLine();
    virtual void WriteText(std::string_view text);
    virtual void WriteData(const void* buffer, std::int32_t count);
    // Reads up to `count` bytes of the request body: bytes read, negative on error. Base: 0.
    virtual std::int32_t ReadClient(void* buffer, std::int32_t count);
    virtual void WriteHeader(std::string_view name, std::string_view value);
    virtual void EndHeader();

    // The request as the server describes it.
    //
    // Server variable by upper-case name with blanks ("SERVER NAME"); "" when not set.
    virtual std::string GetVariable(const std::string& name) const = 0;
    // Value of the form field `name`, or `defaultValue` when there is none. Base: from the
    // thread's FormData.
    virtual std::string GetField(const std::string& name, const std::string& defaultValue) const;
    // The form's field names. Base: from the thread's FormData.
    virtual std::vector<std::string> GetFieldNames() const;

    // Locks for applications.
    //
    // Re-entrant locks; the empty handle is ignored.
    virtual TLockHandle CreateLock();
    virtual void EnterLock(TLockHandle lock);
    virtual void LeaveLock(TLockHandle lock);
    virtual void FreeLock(TLockHandle lock);

    // Whether this engine serves the environment the program runs in.
    virtual bool IsActiveEngine() const = 0;

    // Serves one request on the calling thread. Exceptions of kind Exception go to
    // OnRequestError or the log; others, and any thrown by OnRequestError or FinishRequest,
    // pass out after the request lock is released.
    void RunRequest();
    // WriteText(text + CR LF).
    void WriteLn(std::string_view text);
    // A complete response of its own: the status (through WriteStatusLine, whatever
    // AutoHttpHeader says), "content-type:text/plain" and `page`. For a request of which nothing
    // has been written yet.
    void WriteStatusResponse(std::string_view status, std::string_view page);
    // The status of the calling thread's response: OkStatus unless WriteStatusResponse set one.
    static std::string_view ResponseStatus() noexcept;
    // Its number (200, 400, 500) and its reason text ("Bad Request"), for an interface that
    // takes the status as values.
    static int ResponseStatusCode() noexcept;
    static std::string_view ResponseStatusReason() noexcept;
    void MakeCurrent() noexcept;
    bool IsOutputDirect() const noexcept;
    // True when an engine's WriteText/WriteData override must pass the bytes to its server now.
    bool ShouldSendToClient() const noexcept;
    // Sends the collected response with its "content-length" line and frees the buffer. The
    // cycle calls it when BufferedOutput is set; sending errors propagate.
    void FlushBufferedOutput();

    // The field names of URL-encoded `data` (see the free ExtractFieldNames); the caller owns the
    // list.
    std::vector<std::string> ExtractFieldNames(std::string_view data) const;
    // Reads the whole multipart body through GetContentLength and ReadClient and appends its
    // entries to `formData`; uploaded files go to temporary files in TempDir, listed in
    // TempFileList for FinishRequest to delete. A body that cannot be read whole leaves
    // `formData` empty and is logged. Throws EFCreateError when a temporary file cannot be made.
    void ReadMultipartForm(std::string& formData);

    // The request's session cookie: named SessionName, coded with DefaultCodeKey.
    void CreateSessionCookie();
    // Writes SessionValues to SessionFile when that is set (11 attempts, 100 ms apart, then
    // silently given up), releases the session objects and restores the file's date.
    void SaveSession();
    // Gives SessionFile the last-write date `date`; errors are ignored.
    void RestoreSessionFileDate(TDateTime date) noexcept;

protected:
    // The events of DoExecRequest, for an engine that must put its own clean-up around them:
    // OnFirstExecRequest (first request only), OnExecRequest, OnLastExecRequest when
    // IsLastRequest().
    void FireRequestEvents();

private:
    void ExecuteRequest();
    void PrepareRequestHeader() noexcept;
    void WriteLateHeader();
    void ReportRequestError(const Exception& error);
    void AnswerWithStatus(const EHttpStatusError& error) noexcept;
    void FlushGuarded();
    void DeleteTempFiles() noexcept;
    void CreateSessionObjects();
    void WriteAutomaticHeader();
    void WriteNoCacheHeaders();
    void WriteBufferWithLength(const std::string& buffer);
    void WriteBytes(const char* data, std::size_t size);

    TEngineSettings FSettings;
    TCGIMode FCGIMode = TCGIMode::NormalMode;
    std::atomic<bool> FFirstRequestPending{true};
};

// The base of the engine selector; adds nothing.
class TGeneralHttpComponent : public TComponent {
public:
    using TComponent::TComponent;
};

// A request's declared body length from its content-length text: a length that is no number in
// range leaves the body's end unknown, which is the client's fault and answered as such (throws
// EHttpStatusError 400) rather than with an empty page. Decimal digits only (RFC 3875 4.1.2,
// RFC 9110 8.6): no sign, blank or hexadecimal, which the integer reader would take.
std::int32_t ParseContentLength(std::string_view text);

// A local date-time as an HTTP date in GMT ("Sun, 06 Nov 1994 08:49:37 GMT"), using the system
// zone's offset, daylight saving included, in force at that local time.
std::string HttpDateStr(TDateTime dateTime);

// Appends "<local date-time>,  <RequestNo> : <message>" CR LF to the engine log, in CGI_LOG_DIR or
// the log folder of the program (see SetLogDirectorySource), else the program's directory. Never
// fails; a line that cannot be written goes to standard error.
void WriteLogLine(std::string_view message) noexcept;

// The program's own log folder, asked for each line; without one, <program dir>/Log. A program
// whose settings move its log sets it before its first line. Must not write to the log itself.
using TLogDirectorySource = std::string (*)();
void SetLogDirectorySource(TLogDirectorySource source) noexcept;

// The process environment variable `name` (exact name first, then case-blind), its value whole;
// "" when unset, when the name exceeds 259 characters, and for a SERVER_SOFTWARE containing "ZB".
std::string GetEnvVar(std::string_view name);

// The CGI environment's name for the variable the kit calls `name`: upper case, blanks as
// underscores, and EXECUTABLE_PATH (the Windows-CGI name) as SCRIPT_NAME. The engines whose
// variables come as a CGI environment (a process's, a request file's, FastCGI's parameters) all
// look names up this way.
std::string CgiVariableName(std::string_view name);

// Whether CGI_VERSION names Windows CGI ("WIN" in any case): the server then speaks that
// interface, not standard CGI.
bool IsWindowsCgiVersion();

// Whether a command-line argument came from the client: Apache runs a CGI program with the words of
// a query string that holds no "=" as its arguments (the old ISINDEX rule), so an argument equal to
// the decoded QUERY_STRING, or to one of its "+"-separated words decoded, is request text and never
// a command or a file name of the administrator's.
bool IsQueryStringArgument(std::string_view argument);

// Absolute path of the program's module file (the executable, or the loaded library).
std::string GetModulePath();

// A file name from a base path: `fileName` itself when absolute; otherwise in `dir` (absolute, or
// relative to the directory of `basePath`), with the stem and/or extension of `basePath` kept on
// request and `newExt` appended to the extension. "/./" and "//" are folded.
std::string BuildFileName(std::string_view basePath, std::string_view dir, bool keepBaseStem,
                          std::string_view fileName, bool keepBaseExt, std::string_view newExt);

// The application's shortcuts to the calling thread's current engine. Without one, HttpWriteLn
// writes nothing, HttpField gives `defaultValue` and HttpFieldNames an empty list.
void HttpWriteLn(std::string_view text);
std::string HttpField(const std::string& name, const std::string& defaultValue = "");
// A new list on every call, owned by the caller.
std::vector<std::string> HttpFieldNames();
// Whether `path` is one of the temporary files in which the calling thread's request stored its
// uploads (its TempFileList). Only then is a "<name>_FILENAME" field an upload: a client can send
// such a field with any path of its choosing.
bool IsRequestUploadFile(std::string_view path);

// What EndProcess raises: the process is to end with ExitCode once the stack has unwound, so that
// no form or engine is freed while one of its member functions still runs. It is not an
// Exception: no request cycle or error handler takes it for a failed request.
struct TProcessEnd {
    int ExitCode = 0;
};

// Ends the process with exit code 0: raises TProcessEnd, which the program's main function turns
// into the end (RunToProcessEnd). Does nothing in a library.
void EndProcess();

// The program's main part: runs `body` and returns what it returns; when `body` raises
// TProcessEnd, frees the application's forms, newest first, flushes the standard streams and
// returns its exit code.
int RunToProcessEnd(const std::function<int()>& body);

} // namespace zd
