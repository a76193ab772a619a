#include "serverapi/NSapiEng.h"

#include "platform/Library.h"
#include "platform/Module.h"
#include "platform/SysUtils.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace zd {

namespace {

// Every function of the server library, in the order the binding looks them up. The engine calls
// thirteen of them; the others are bound for the applications' sake.
constexpr std::string_view ServerFunctionNames[] = {
    "system_version",
    "MAGNUS_VERSION",
    "system_version_set",
    "magnus_atrestart",
    "system_free",
    "sem_init",
    "sem_terminate",
    "sem_grab",
    "sem_tgrab",
    "sem_release",
    "crit_init",
    "crit_enter",
    "crit_exit",
    "crit_terminate",
    "net_socket",
    "net_getsockopt",
    "net_setsockopt",
    "net_listen",
    "net_create_listener",
    "net_select",
    "net_connect",
    "net_ioctl",
    "net_getpeername",
    "net_close",
    "net_bind",
    "net_accept",
    "net_read",
    "net_write",
    "net_isalive",
    "net_ip2host",
    "netbuf_open",
    "netbuf_next",
    "netbuf_close",
    "netbuf_grap",
    "netbuf_buf2sd",
    "param_create",
    "param_free",
    "pblock_create",
    "pblock_free",
    "pblock_findval",
    "pblock_nvinsert",
    "pblock_nninsert",
    "pblock_pinsert",
    "pblock_str2pblock",
    "pblock_pblock2str",
    "pblock_copy",
    "pblock_dup",
    "pblock_fr",
    "pblock_pb2env",
    "request_create",
    "request_free",
    "request_restart_internal",
    "request_header",
    "request_stat_path",
    "request_handle",
    "request_translate_uri",
    "http_find_request",
    "protocol_parse_request",
    "http_parse_request",
    "protocol_scan_headers",
    "protocol_start_response",
    "http_start_response",
    "http_hdrs2env",
    "protocol_status",
    "http_status",
    "protocol_set_finfo",
    "http_set_finfo",
    "protocol_finish_request",
    "http_finish_request",
    "protocol_handle_session",
    "http_handle_session",
    "protocol_uri2url",
    "protocol_uri2url_dynamic",
    "http_uri2url",
    "http_uri2url_dynamic",
    "protocol_set_keepalive_timeout",
    "http_set_keepalive_timeout",
    "http_dump82",
    "func_init",
    "func_find",
    "func_exec",
    "func_insert",
    "NSstr2String",
    "ereport_init",
    "ereport_terminate",
    "ereport_getfd",
};

// The entries; a request may bind again while others read, so each is atomic.
std::array<std::atomic<void*>, std::size(ServerFunctionNames)> ServerFunctions{};

// The entry of `name` in the table; used in constant expressions only, so that a name that is
// not in it fails the build.
consteval std::size_t IndexOf(std::string_view name) {
    for (std::size_t i = 0; i < std::size(ServerFunctionNames); ++i) {
        if (ServerFunctionNames[i] == name) {
            return i;
        }
    }
    throw "not a server function";
}

// The entries the engine calls.
constexpr std::size_t NetWrite = IndexOf("net_write");
constexpr std::size_t NetbufNext = IndexOf("netbuf_next");
constexpr std::size_t ParamFree = IndexOf("param_free");
constexpr std::size_t PblockFindval = IndexOf("pblock_findval");
constexpr std::size_t PblockNvinsert = IndexOf("pblock_nvinsert");
constexpr std::size_t PblockFr = IndexOf("pblock_fr");
constexpr std::size_t RequestHeader = IndexOf("request_header");
constexpr std::size_t HttpStatus = IndexOf("http_status");
constexpr std::size_t HttpStartResponse = IndexOf("http_start_response");
constexpr std::size_t CritInit = IndexOf("crit_init");
constexpr std::size_t CritEnter = IndexOf("crit_enter");
constexpr std::size_t CritExit = IndexOf("crit_exit");
constexpr std::size_t CritTerminate = IndexOf("crit_terminate");

// The bound function of entry `index`, or an Exception that names it.
template <typename Function>
Function Bound(std::size_t index) {
    void* entry = ServerFunctions[index].load();
    if (entry == nullptr) {
        throw Exception("NSapiEng: server function " + std::string(ServerFunctionNames[index]) +
                        " is not bound");
    }
    return reinterpret_cast<Function>(entry);
}

constexpr std::array<const char*, 3> LibraryNames = {"libns-httpd40.so", "libns-httpd30.so",
                                                     "libns-httpd20.so"};
// The system directory of the library search.
constexpr const char* SystemDirectory = "/usr/lib";

std::atomic<TNSAPIEngine*> EngineInstance{nullptr};
std::atomic<bool> ActiveFlag{false};

TLibrary LoadServerLibrary() {
    for (const char* name : LibraryNames) {
        try {
            return TLibrary::Load(name);
        } catch (const Exception&) {
        }
        try {
            return TLibrary::Load(std::string(SystemDirectory) + "/" + name);
        } catch (const Exception&) {
        }
    }
    return {};
}

// `name` as the library exports it, or "INT" and the name.
void* FindServerFunction(const TLibrary& library, std::string_view name) {
    const std::string plain(name);
    if (void* address = library.Symbol(plain.c_str())) {
        return address;
    }
    return library.Symbol(("INT" + plain).c_str());
}

Session* CurrentSession() {
    return ThreadNsapiState().NsapiSession;
}
Request* CurrentRequest() {
    return ThreadNsapiState().NsapiRequest;
}

// The value of `name` in `pb` when pblock_fr finds it there.
bool FindValue(const std::string& name, pblock* pb, std::string& value) {
    if (pb == nullptr) {
        return false;
    }
    if (Bound<pblock_fr_fn>(PblockFr)(name.c_str(), pb, 0) == nullptr) {
        return false;
    }
    const char* found = Bound<pblock_findval_fn>(PblockFindval)(name.c_str(), pb);
    value = found != nullptr ? found : "";
    return true;
}

constexpr std::string_view HttpPrefix = "HTTP_";

std::string ValueIn(const char* name, pblock* pb) {
    std::string value;
    FindValue(name, pb, value);
    return value;
}

pblock* RequestBlock(pblock* Request::*block) {
    Request* rq = CurrentRequest();
    return rq != nullptr ? rq->*block : nullptr;
}

pblock* ClientBlock() {
    Session* sn = CurrentSession();
    return sn != nullptr ? sn->client : nullptr;
}

// One byte by NSAPI's netbuf_getc: from the buffer while it holds any, else netbuf_next, which
// refills the buffer and hands out its first byte, or gives IO_EOF (0) or IO_ERROR (-1).
// `refilled` tells a zero byte that netbuf_next read from its IO_EOF.
int NetbufGetc(netbuf* buf, bool& isData) {
    if (buf->pos != buf->cursize) {
        isData = true;
        return buf->inbuf[buf->pos++];
    }
    const int c = Bound<netbuf_next_fn>(NetbufNext)(buf, 1);
    isData = c > 0 || (c == IO_EOF && buf->pos > 0 && buf->pos <= buf->cursize &&
                       buf->inbuf[buf->pos - 1] == 0);
    return c;
}

void SendBytes(const char* data, std::size_t size) {
    Session* sn = CurrentSession();
    if (sn == nullptr || size == 0) {
        return;
    }
    const auto write = Bound<net_write_fn>(NetWrite);
    while (size > 0) {
        const int piece = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
        if (write(sn->csd, const_cast<char*>(data), piece) < 0) {
            return; // the client has gone; the request still finishes
        }
        data += piece;
        size -= static_cast<std::size_t>(piece);
    }
}

class ServiceGuard {
public:
    ServiceGuard(pblock* pb, Session* sn, Request* rq) noexcept {
        NsapiRequestState& state = ThreadNsapiState();
        state.NsapiParams = pb;
        state.NsapiSession = sn;
        state.NsapiRequest = rq;
    }
    ~ServiceGuard() {
        NsapiRequestState& state = ThreadNsapiState();
        state.NsapiParams = nullptr;
        state.NsapiSession = nullptr;
        state.NsapiRequest = nullptr;
    }
    ServiceGuard(const ServiceGuard&) = delete;
    ServiceGuard& operator=(const ServiceGuard&) = delete;
};

} // namespace

NsapiRequestState& ThreadNsapiState() noexcept {
    thread_local NsapiRequestState state;
    return state;
}

TNSAPIEngine* NsapiEngine() noexcept {
    return EngineInstance.load();
}

bool NsapiActive() noexcept {
    return ActiveFlag.load();
}

void SetNsapiActive(bool value) noexcept {
    ActiveFlag = value;
}

void BindServerLibrary() noexcept {
    if (!IsLibrary()) {
        return;
    }
    try {
        TLibrary library = LoadServerLibrary();
        if (!library.IsLoaded()) {
            return;
        }
        for (std::size_t i = 0; i < std::size(ServerFunctionNames); ++i) {
            const std::string_view name = ServerFunctionNames[i];
            void* address = name == "pblock_fr" ? FindServerFunction(library, "_pblock_fr")
                                                : FindServerFunction(library, name);
            if (address == nullptr && name == "pblock_fr") {
                address = FindServerFunction(library, name);
            }
            ServerFunctions[i] = address;
        }
        // The functions are in use from here on, for the life of the process.
        library.KeepLoaded();
    } catch (...) {
        // Binding is retried by the next request.
    }
}

bool ServerLibraryBound() noexcept {
    return ServerFunctions[NetWrite].load() != nullptr;
}

void NsapiStartup() noexcept {
    BindServerLibrary();
}

TNSAPIEngine::TNSAPIEngine(TComponent* owner)
    : THttpEngine(owner) {
    EngineInstance = this;
    if (!Designing() && NsapiActive()) {
        MakeCurrent();
    }
}

TNSAPIEngine::~TNSAPIEngine() {
    TNSAPIEngine* self = this;
    EngineInstance.compare_exchange_strong(self, nullptr);
}

TNSAPIEngine* TNSAPIEngine::CreateWithSettings(TComponent* owner, const TEngineSettings& settings) {
    auto* engine = new TNSAPIEngine(owner);
    engine->ApplySettings(settings);
    return engine;
}

TNSAPIEngine* TNSAPIEngine::CreateWithSettings(
    TComponent* owner, TFirstExecRequestEvent onFirstExecRequest, TExecRequestEvent onExecRequest,
    TLastExecRequestEvent onLastExecRequest, TRequestErrorEvent onRequestError, bool autoHttpHeader,
    std::string autoContentType, bool autoReadInput, std::int32_t autoReadLimit,
    std::string sessionName, std::string tempDir, bool noCache, bool bufferedOutput) {
    return CreateWithSettings(owner, {std::move(onFirstExecRequest), std::move(onExecRequest),
                                      std::move(onLastExecRequest), std::move(onRequestError),
                                      autoHttpHeader, std::move(autoContentType), autoReadInput,
                                      autoReadLimit, std::move(sessionName), std::move(tempDir),
                                      noCache, bufferedOutput});
}

bool TNSAPIEngine::IsActiveEngine() const {
    return NsapiActive();
}

void TNSAPIEngine::DoExecRequest() {
    if (!ServerLibraryBound()) {
        BindServerLibrary();
    }
    if (!IsActiveEngine() && IsLibrary()) {
        THttpEngine::Loaded();
    }
    THttpEngine::DoExecRequest();
}

// The server parses the request line, so the method is exact; a POST's query string stays out of
// its form.
std::string TNSAPIEngine::ReadFormData() {
    const std::string method = GetRequestMethod();
    if (method == "GET") {
        return GetQueryString();
    }
    if (method != "POST") {
        return {};
    }
    return ReadFormBody(ParseContentLength(GetVariable("content-length")));
}

std::int32_t TNSAPIEngine::ReadClient(void* buffer, std::int32_t count) {
    Session* sn = CurrentSession();
    if (sn == nullptr || sn->inbuf == nullptr || count <= 0) {
        return count <= 0 ? 0 : -1;
    }
    netbuf* buf = sn->inbuf;
    auto* out = static_cast<unsigned char*>(buffer);
    std::int32_t stored = 0;
    while (stored < count) {
        if (buf->pos < buf->cursize && buf->inbuf != nullptr) {
            const auto run = static_cast<std::int32_t>(
                std::min<std::int64_t>(buf->cursize - buf->pos, count - stored));
            std::memcpy(out + stored, buf->inbuf + buf->pos, static_cast<std::size_t>(run));
            buf->pos += run;
            stored += run;
            continue;
        }
        bool isData = false;
        const int c = NetbufGetc(buf, isData);
        if (!isData) {
            // The end of the body (or a read error): a reader that keeps asking while the result
            // is not negative must learn that nothing more will come.
            return stored > 0 ? stored : -1;
        }
        out[stored++] = static_cast<unsigned char>(c);
    }
    return stored;
}

std::string TNSAPIEngine::GetServerProtocol() const {
    return ValueIn("protocol", RequestBlock(&Request::reqpb));
}
std::string TNSAPIEngine::GetRequestMethod() const {
    return ValueIn("method", RequestBlock(&Request::reqpb));
}
std::string TNSAPIEngine::GetScriptName() const {
    return GetExecutablePath();
}
std::string TNSAPIEngine::GetQueryString() const {
    return ValueIn("query", RequestBlock(&Request::reqpb));
}
std::string TNSAPIEngine::GetRemoteHost() const {
    return ValueIn("dns", ClientBlock());
}
std::string TNSAPIEngine::GetRemoteAddr() const {
    return ValueIn("ip", ClientBlock());
}
std::string TNSAPIEngine::GetContentType() const {
    return ValueIn("content-type", RequestBlock(&Request::headers));
}
std::string TNSAPIEngine::GetUserAgent() const {
    return ValueIn("user-agent", RequestBlock(&Request::headers));
}
std::string TNSAPIEngine::GetCookies() const {
    return ValueIn("cookie", RequestBlock(&Request::headers));
}
std::string TNSAPIEngine::GetExecutablePath() const {
    return ValueIn("uri", RequestBlock(&Request::reqpb));
}

std::int32_t TNSAPIEngine::GetContentLength() const {
    try {
        return StrToInt(GetVariable("content-length"));
    } catch (...) {
        return 0;
    }
}

void TNSAPIEngine::WriteText(std::string_view text) {
    THttpEngine::WriteText(text);
    if (ShouldSendToClient()) {
        SendBytes(text.data(), text.size());
    }
}

void TNSAPIEngine::WriteData(const void* buffer, std::int32_t count) {
    THttpEngine::WriteData(buffer, count);
    if (ShouldSendToClient() && count > 0 && buffer != nullptr) {
        SendBytes(static_cast<const char*>(buffer), static_cast<std::size_t>(count));
    }
}

void TNSAPIEngine::WriteHeader(std::string_view name, std::string_view value) {
    pblock* headers = RequestBlock(&Request::srvhdrs);
    if (headers == nullptr) {
        return;
    }
    const std::string n(name);
    const std::string v(value);
    if (pb_param* old = Bound<pblock_fr_fn>(PblockFr)(n.c_str(), headers, 1)) {
        Bound<param_free_fn>(ParamFree)(old);
    }
    Bound<pblock_nvinsert_fn>(PblockNvinsert)(n.c_str(), v.c_str(), headers);
}

// The server composes the status line from http_status: one written by the engine would reach
// the client in front of the server's own.
void TNSAPIEngine::WriteStatusLine() {}

void TNSAPIEngine::EndHeader() {
    if (!ShouldSendToClient()) {
        return;
    }
    Session* sn = CurrentSession();
    Request* rq = CurrentRequest();
    if (sn == nullptr || rq == nullptr) {
        return;
    }
    // "OK" is left to the server, which knows its reason texts; any other status carries ours.
    const std::string reason(ResponseStatus() == OkStatus ? std::string_view()
                                                          : ResponseStatusReason());
    Bound<http_status_fn>(HttpStatus)(sn, rq, ResponseStatusCode(),
                                      reason.empty() ? nullptr : reason.c_str());
    Bound<http_start_response_fn>(HttpStartResponse)(sn, rq);
}

std::string TNSAPIEngine::GetVariable(const std::string& name) const {
    std::string converted = UpperCase(name);
    std::replace(converted.begin(), converted.end(), ' ', '_');
    if (converted == "SCRIPT_NAME" || converted == "EXECUTABLE_PATH") {
        return GetScriptName();
    }
    Session* sn = CurrentSession();
    Request* rq = CurrentRequest();
    if (sn == nullptr || rq == nullptr) {
        return {};
    }
    std::string value;
    // A client header by its CGI name (HTTP_REFERER, HTTP_HOST): a Netscape server keeps the
    // headers under their own names, in lower case.
    if (converted.size() > HttpPrefix.size() && converted.starts_with(HttpPrefix)) {
        std::string header = LowerCase(converted.substr(HttpPrefix.size()));
        std::replace(header.begin(), header.end(), '_', '-');
        if (FindValue(header, rq->headers, value)) {
            return value;
        }
    }
    for (pblock* pb : {rq->reqpb, rq->vars, rq->headers, rq->srvhdrs, sn->client,
                       ThreadNsapiState().NsapiParams}) {
        if (FindValue(name, pb, value)) {
            return value;
        }
    }
    std::vector<char> header(name.begin(), name.end());
    header.push_back('\0');
    char* found = nullptr;
    Bound<request_header_fn>(RequestHeader)(header.data(), &found, sn, rq);
    return found != nullptr ? std::string(found) : std::string();
}

TLockHandle TNSAPIEngine::CreateLock() {
    return Bound<crit_init_fn>(CritInit)();
}
void TNSAPIEngine::EnterLock(TLockHandle lock) {
    Bound<crit_enter_fn>(CritEnter)(lock);
}
void TNSAPIEngine::LeaveLock(TLockHandle lock) {
    Bound<crit_exit_fn>(CritExit)(lock);
}
void TNSAPIEngine::FreeLock(TLockHandle lock) {
    Bound<crit_terminate_fn>(CritTerminate)(lock);
}

int NsapiServiceRequest(pblock* pb, Session* sn, Request* rq) noexcept {
    std::string failure;
    try {
        TNSAPIEngine* engine = NsapiEngine();
        if (engine == nullptr) {
            WriteLogLine("NSapiEng: no NSAPI engine in this module");
            return REQ_ABORTED;
        }
        if (!ServerLibraryBound()) {
            BindServerLibrary();
        }
        if (!ServerLibraryBound()) {
            WriteLogLine("NSapiEng: no server library bound (libns-httpd40.so, 30 or 20)");
            return REQ_ABORTED;
        }
        // The server calls the service function: from now on NSAPI serves this process.
        SetNsapiActive(true);
        const ServiceGuard current(pb, sn, rq);
        engine->MakeCurrent();
        engine->RunRequest();
        // A refused request has had its answer; REQ_ABORTED makes the server count and log it as
        // failed, and as the response has started it adds no error page of its own.
        return THttpEngine::ResponseStatus() == OkStatus ? REQ_PROCEED : REQ_ABORTED;
    } catch (const Exception& error) {
        failure = error.Message();
    } catch (const std::exception& error) {
        failure = error.what();
    } catch (...) {
        failure = "NSapiEng: unknown exception";
    }
    WriteLogLine(failure);
    return REQ_ABORTED;
}

} // namespace zd
