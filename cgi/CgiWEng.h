#pragma once
// TCGIWinEngine: serves a request handed over by the Windows-CGI convention. The web server
// writes the request variables and form fields into a data file (named by the first command-line
// parameter), and afterwards sends the client what the program wrote into the output file named
// inside it; a kept request body lies in a content file. The data file is read by TCGIIniFile.

#include "cgi/CgiQueue.h"
#include "cgi/CgiWEngIni.h"
#include "engine/HttpEng.h"
#include "platform/Files.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zd {

class TCGIRequestThread;

// The calling thread's Windows-CGI request.
struct TWinCgiRequestState {
    std::unique_ptr<TCGIIniFile> WinCgiIni; // the parsed data file
    std::string WinCgiDataFile;
    std::string WinCgiOutputFileName;
    FileHandle WinCgiOutput;  // receives the response; closed when no output file is named
    FileHandle WinCgiContent; // the request body; open only for a multipart request
    // The query string's fields, indexed on the first look-up of a GET request.
    std::optional<TFormFields> WinCgiQueryFields;
    // The worker thread serving this thread's request (ServerThreadMode); none otherwise.
    TCGIRequestThread* WinRequestThread = nullptr;
    // This thread's part in the hand-over.
    std::unique_ptr<TServerData> WinServerData;
    // A server took the request and did not complete it: the instance serves it itself.
    bool WinHandOverFailed = false;
};

// The Windows-CGI request state of the calling thread.
TWinCgiRequestState& WinCgiRequestState() noexcept;

class TCGIWinEngine : public THttpEngine {
public:
    // An inactive engine with the published defaults; AutoTerminate is true.
    explicit TCGIWinEngine(TComponent* owner);
    ~TCGIWinEngine() override;

    // The selector's constructor. Stores SessionName, NoCache and BufferedOutput always, the rest
    // only when Windows CGI is active and the component is not being designed (CGIMode becomes
    // ServerMode when `cgi.Standalone`). An active engine becomes the thread's current engine and
    // serves the request of the data file named on the command line at once; with
    // `cgi.AutoTerminate` in NormalMode the process then ends here. The engine belongs to
    // `owner`. Exceptions that leave the request cycle pass out of this call.
    static TCGIWinEngine* CreateWithSettings(TComponent* owner, const TEngineSettings& settings,
                                             const TCgiEngineSettings& cgi);
    // The same with the values one by one, in the record's order.
    static TCGIWinEngine*
    CreateWithSettings(TComponent* owner, TFirstExecRequestEvent onFirstExecRequest,
                       TExecRequestEvent onExecRequest, TLastExecRequestEvent onLastExecRequest,
                       TRequestErrorEvent onRequestError, bool autoHttpHeader,
                       std::string autoContentType, bool autoReadInput, std::int32_t autoReadLimit,
                       std::string sessionName, std::string tempDir, bool noCache,
                       bool bufferedOutput, bool autoTerminate, TCGIMode cgiMode, bool standalone);

    bool AutoTerminate() const noexcept { return FAutoTerminate; }
    void SetAutoTerminate(bool value) noexcept { FAutoTerminate = value; }
    bool Standalone() const noexcept { return FStandalone; }

    // Serves the request whose data file is `name` along the route both CGI engines share
    // (RouteRequest): in the resident server on this thread, or on a worker thread of its own in
    // ServerThreadMode; in a CGI process outside NormalMode handed to a resident server it
    // starts, served here only when that fails; otherwise here, and with AutoTerminate the
    // process then ends (EndProcess).
    void ProcessRequest(const std::string& name);
    // The resident server's service of the data file `name` on the calling thread (`thread`: the
    // worker thread it runs on, or nullptr): run it, close the output file and remove the
    // record. Errors of the request are ignored.
    void ServeHandedOver(const std::string& name, TCGIRequestThread* thread);
    // The value of form field `name` in the data file's sections "Form Literal", "Form File" (as
    // written) or "Form External" (read from the file it names, at most the length given there);
    // none when the field is absent or its external file cannot be read.
    std::optional<std::string> ReadFormValue(const std::string& name) const;

    // Parses the data file, opens the output file, reads a multipart body from the content file,
    // fires the events. Throws EFOpenError for a missing data file or content file.
    void DoExecRequest() override;
    // A multipart body from the content file; nothing for any other (GetField reads the data
    // file). Throws EHttpStatusError (400) when Content Length is not a number, EFOpenError for
    // a missing content file.
    std::string ReadFormData() override;
    // Whether the body is multipart form data in a content file.
    bool IsMultipartRequest() const override;
    // OnLastExecRequest follows the request of a process that is not the resident server.
    bool IsLastRequest() const override;
    // Base clean-up, then closes the output file, cutting off anything an older, longer file
    // held beyond this response, and drops the request's data and content files.
    void FinishRequest() override;
    // "Content Length" of the data file; 0 when it is not a number.
    std::int32_t GetContentLength() const override;
    // Key COOKIE of section "Extra Headers"; empty when there is none.
    std::string GetCookies() const override;
    void WriteText(std::string_view text) override;
    // Writes in pieces of at most 1024 bytes.
    void WriteData(const void* buffer, std::int32_t count) override;
    // One read of up to `count` bytes of the content file; 0 without one, negative on error.
    std::int32_t ReadClient(void* buffer, std::int32_t count) override;
    // "Name:Value" CR LF; this convention has no status line.
    void WriteHeader(std::string_view name, std::string_view value) override;
    // A status other than OkStatus goes out as a "Status:" header line; the server makes the
    // status line.
    void WriteStatusLine() override;
    // `name` upper-cased with "_" read as a blank ("SCRIPT NAME" as "EXECUTABLE PATH"), from the
    // first of the sections CGI, SYSTEM, EXTRA HEADERS, ACCEPT that has it; "" otherwise.
    std::string GetVariable(const std::string& name) const override;
    // Multipart data, else the query string of a GET request, else the data file's form
    // sections, where the values of NAME, NAME_1, NAME_2, ... come back joined by CR LF.
    std::string GetField(const std::string& name, const std::string& defaultValue) const override;
    std::vector<std::string> GetFieldNames() const override;
    bool IsActiveEngine() const override;
    // The worker thread serving the calling thread's request, or nullptr.
    void* GetRequestContext() const override;

private:
    void StoreInactiveSettings(const TEngineSettings& settings);
    void StoreActiveSettings(const TEngineSettings& settings, const TCgiEngineSettings& cgi);
    void OpenOutputFile(const std::string& fileName);
    void SendToOutput(const char* data, std::size_t count);
    bool HandOverToNewServer();
    const TFormFields& QueryFields() const;

    bool FStandalone = false;
    bool FAutoTerminate = true;
};

// Windows CGI serves this process: not a library, no SERVER_SOFTWARE or a CGI_VERSION that
// contains "WIN", and no first parameter that came from the query string. Decided by
// CgiWinStartup.
bool WinCgiActive() noexcept;
// Windows CGI is active and the command line is empty: this would be the resident server.
bool WinServerProcess() noexcept;
// The TCGIWinEngine constructed last, or nullptr once it is gone.
TCGIWinEngine* WinEngineInstance() noexcept;

// Program start, before any form exists and before the standard CGI unit's start-up: decides the
// two values above and records the data file of the command line; in the resident server takes
// its presence lock and creates the queue; in a Windows CGI process hands the request to a
// running resident server, in which case the process ends here (EndProcess).
void CgiWinStartup();
// Normal program end: releases the main thread's hand-over data.
void CgiWinShutdown() noexcept;

// Whether `path` names a Windows CGI data file this engine can serve: a regular file it can read
// whose section [System] names an output file. Anything else on a command line is no request
// of a web server's (a person's mistyped command, say) and must touch no queue.
bool IsWinCgiDataFile(const std::string& path);

// A path from the data file or the command line as the process uses it: unchanged, since there
// are no drive letters to add here.
std::string AddSystemDrive(std::string_view path);

} // namespace zd
