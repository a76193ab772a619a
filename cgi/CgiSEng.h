#pragma once
// The standard CGI engine: request variables from the environment, the body on standard input,
// the response on standard output; one request per process in NormalMode.

#include "cgi/CgiQueue.h"
#include "engine/HttpEng.h"
#include "platform/Files.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zd {

// A stream on a descriptor the process was given (standard input or output), or on a file of the
// hand-over to the resident server. Releasing a stream on a given descriptor leaves it open: the
// web server owns the other end, and later writers of the process (the C library's stdout at
// exit) may still use it. A stream on a file closes it.
class TStdHandleStream {
public:
    explicit TStdHandleStream(int fd) noexcept
        : FHandle(fd) {}
    explicit TStdHandleStream(FileHandle file) noexcept
        : FHandle(std::move(file))
        , FOwned(true) {}
    ~TStdHandleStream() {
        if (!FOwned) {
            FHandle.Release();
        }
    }
    TStdHandleStream(const TStdHandleStream&) = delete;
    TStdHandleStream& operator=(const TStdHandleStream&) = delete;

    // Reads up to `count` bytes; fewer only at end of input. Throws EInOutError.
    std::size_t Read(void* buffer, std::size_t count) { return FHandle.ReadSome(buffer, count); }
    // Writes every byte, retrying short writes. Throws EInOutError.
    void Write(const void* data, std::size_t count) { FHandle.WriteAll(data, count); }
    int Fd() const noexcept { return FHandle.Fd(); }

private:
    FileHandle FHandle;
    bool FOwned = false;
};

class TCGIRequestThread;

// This unit's part of the calling thread's request.
struct CgiStdRequestState {
    // Request file of the hand-over to a resident server; set but unused in NormalMode.
    std::string RequestFileName;
    // Receives the response: standard output in a CGI process.
    std::unique_ptr<TStdHandleStream> CgiOutput;
    // Supplies the body: standard input in a CGI process.
    std::unique_ptr<TStdHandleStream> CgiInput;
    // "NAME=value" lines of a request read from a request file; none when the variables come from
    // the process environment.
    std::optional<std::vector<std::string>> CgiEnvironment;
    // Four hexadecimal digits naming the request's hand-over files; empty in NormalMode.
    std::string RequestId;
    // The instance has written RequestFileName; its body starts at RequestBodyOffset there.
    bool RequestFileWritten = false;
    std::int64_t RequestBodyOffset = 0;
    // The instance's request file, held with a shared lock while a server may still need it, so
    // that a server starting meanwhile leaves it in place.
    FileHandle RequestFileHold;
    // A server took the request and did not complete it: the instance serves it itself.
    bool HandOverFailed = false;
    // The worker thread serving this thread's request (ServerThreadMode); none otherwise.
    TCGIRequestThread* RequestThread = nullptr;
    // This thread's part in the hand-over.
    std::unique_ptr<TServerData> ServerData;
};

// The calling thread's CgiStdRequestState.
CgiStdRequestState& ThreadCgiStdState() noexcept;

class TCGIStdEngine : public THttpEngine {
public:
    // The engine with the kit's defaults; it serves nothing by itself.
    explicit TCGIStdEngine(TComponent* owner);

    // Stores the settings (CGIMode becomes ServerMode when `cgi.Standalone`) and makes this engine
    // StdEngineInstance. In a CGI environment it becomes the thread's engine and serves the
    // request at once; in NormalMode with `cgi.AutoTerminate` the process then ends inside this
    // call. The owner (the form) owns the engine. Exceptions that leave the request cycle pass out.
    static TCGIStdEngine* CreateWithSettings(TComponent* owner, const TEngineSettings& settings,
                                             const TCgiEngineSettings& cgi);
    // The same with the values one by one, in the record's order.
    static TCGIStdEngine*
    CreateWithSettings(TComponent* owner, TFirstExecRequestEvent onFirstExecRequest,
                       TExecRequestEvent onExecRequest, TLastExecRequestEvent onLastExecRequest,
                       TRequestErrorEvent onRequestError, bool autoHttpHeader,
                       std::string autoContentType, bool autoReadInput, std::int32_t autoReadLimit,
                       std::string sessionName, std::string tempDir, bool noCache,
                       bool bufferedOutput, bool autoTerminate, TCGIMode cgiMode, bool standalone);

    bool AutoTerminate() const noexcept { return FAutoTerminate; }
    void SetAutoTerminate(bool value) noexcept { FAutoTerminate = value; }
    bool Standalone() const noexcept { return FStandalone; }

    // OnLastExecRequest follows the request of a process in NormalMode.
    bool IsLastRequest() const override;
    void FinishRequest() override;
    void WriteStatusLine() override;
    void WriteText(std::string_view text) override;
    void WriteData(const void* buffer, std::int32_t count) override;
    // Reads until `count` bytes have arrived or the input ends: the number read, -1 when reading
    // failed or there is no input stream.
    std::int32_t ReadClient(void* buffer, std::int32_t count) override;
    // The worker thread serving the calling thread's request, or nullptr.
    void* GetRequestContext() const override;
    void EndHeader() override;
    std::string GetVariable(const std::string& name) const override;
    bool IsActiveEngine() const override;

    // Serves the request whose request file is `name` along the route both CGI engines share
    // (RouteRequest): in the resident server on this thread, or on a worker thread of its own in
    // ServerThreadMode; in a CGI process outside NormalMode handed to a resident server it
    // starts, served here only when that fails; otherwise here, and with AutoTerminate the
    // process then ends (EndProcess).
    void ProcessRequest(const std::string& name);
    // The resident server's service of the request file `name` on the calling thread (`thread`:
    // the worker thread it runs on, or nullptr): open its files, run it, close the response and
    // remove the record. Errors of the request are ignored.
    void ServeHandedOver(const std::string& name, TCGIRequestThread* thread);
    // The request's raw form data: the query string, or the URL-encoded or multipart body; a
    // body that cannot be read to its end is what arrived. Throws EHttpStatusError (400) when
    // CONTENT_LENGTH is not a number in range, (500) when an upload cannot be stored.
    std::string ReadFormData() override;

private:
    void ApplyCgiSettings(const TCgiEngineSettings& cgi);
    void StartServing();
    void SendToClient(const void* data, std::size_t count);
    void ReleaseStreams() noexcept;
    void ServeHere();
    bool HandOverToNewServer();

    bool FStandalone = false;
    bool FAutoTerminate = true;
};

// Decided once by CgiStdStartup: this process is the resident standard CGI server (no
// SERVER_SOFTWARE and no parameters, or "START_SERVER" as the first parameter when it did not
// come from the query string).
bool CgiServerProcess() noexcept;
// The TCGIStdEngine constructed last, or nullptr. Not owned.
TCGIStdEngine* StdEngineInstance() noexcept;

// True when the process runs as a standard CGI program (or as the resident server): not a
// library, CGI_VERSION without "WIN" in any case, and SERVER_SOFTWARE set or CgiServerProcess().
bool IsStdCgiEnvironment();

// Program start-up, before any form exists: decides CgiServerProcess(); in the resident server
// takes its presence lock and creates the queue; in a CGI process opens the request's streams on
// standard input and output and hands the request to a running resident server, in which case
// the process ends here (EndProcess). Call once, after zd::SetProgramArgs and CgiWinStartup.
void CgiStdStartup();
// Normal program end: the resident server deletes its files; releases what CgiStdStartup set
// up. Call once.
void CgiStdShutdown() noexcept;

// After a hand-over that took the body from standard input but then failed, the request reads
// its body from the request file instead (which is unlinked at once).
void UseRequestFileAsInput();

// ---- the instance's hand-over of a standard CGI request ----

// The largest body an instance copies into a request file: the read limit of the program's
// engine, which a server applies alike. A longer body is left unread, as the engine leaves it
// when it serves the request itself. Set before CgiStdStartup; 10000 (the engine's default)
// otherwise.
void SetHandOverReadLimit(std::int32_t limit) noexcept;

// Draws a request id: four upper-case hexadecimal digits.
using TRequestIdSource = std::function<std::string()>;

// Writes the calling thread's request file (the variable block of `environment`, then
// CONTENT_LENGTH bytes of the body from CgiInput unless that is over the read limit) under an id
// that neither a waiting request nor an unrelayed response uses, holds it, and sets RequestId,
// RequestFileName and RequestBodyOffset. False when no file could be created; a failure while
// writing is logged and the file is kept as far as it got. `drawId` replaces the random draw.
bool WriteRequestFile(const std::vector<std::string>& environment,
                      const TRequestIdSource& drawId = {});

// The server's reading of request file `name`: CgiEnvironment from its variable block, CgiInput
// on the file positioned at the body, CgiOutput on a new response file. Failures leave the
// missing parts absent (the request then runs without input, or its output goes nowhere).
void OpenRequestFiles(const std::string& name);

// Copies the response file at `path` to `output`, with a Content-Length line spliced after the
// header block when that ends within the first 1024 bytes, then deletes it. False when there is
// no response file to relay (nothing was written).
bool RelayResponseFile(const std::string& path, TStdHandleStream& output);

} // namespace zd
