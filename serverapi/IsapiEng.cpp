#include "serverapi/IsapiEng.h"

#include "platform/Module.h"
#include "platform/SysUtils.h"
#include "serverapi/IsapiRawData.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace zd {

namespace {

constexpr const char* ExtensionDescription = "NORVANT 3.04.01";
// The longest piece asked of the server's ReadClient in one call.
constexpr std::int64_t ReadClientPiece = 32386;
constexpr std::size_t MaxVariableName = 40;
// The status of the redirect response HSE_REQ_SEND_URL_REDIRECT_RESP makes the server send.
constexpr DWORD RedirectStatus = 302;
// Server-variable values and Location values travel in buffers of this size, zero included.
constexpr std::size_t ValueBufferSize = 513;
constexpr std::size_t MaxLogData = HSE_LOG_BUFFER_LEN - 1;
constexpr std::size_t MaxExtensionDesc = HSE_MAX_EXT_DLL_NAME_LEN - 1;
constexpr std::size_t MaxFilterDesc = SF_MAX_FILTER_DESC_LEN - 1;

std::atomic<TISAPIEngine*> EngineInstance{nullptr};

// Copies at most `limit` bytes of `text` into `field` and ends them with a zero.
void CopyToField(char* field, std::string_view text, std::size_t limit) {
    const std::size_t n = std::min(text.size(), limit);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

std::string FromField(const char* text) {
    return text ? std::string(text) : std::string();
}

// A value the server put into a ValueBufferSize buffer: up to its zero, bounded by the size it
// reported. A value that fills the whole buffer did not fit and counts as none.
std::string ServerValue(BOOL ok, const char* buffer, DWORD size) {
    if (!ok || size == 0) {
        return {};
    }
    const std::size_t length = strnlen(buffer, std::min<std::size_t>(size, ValueBufferSize));
    return length >= ValueBufferSize ? std::string() : std::string(buffer, length);
}

// The connection a filter notification belongs to: the server's context for it when it gives one.
void* FilterConnection(const HTTP_FILTER_CONTEXT* pfc) {
    return pfc->ServerContext != nullptr ? pfc->ServerContext
                                         : const_cast<HTTP_FILTER_CONTEXT*>(pfc);
}

// "C:\web\scripts\app.dll" and "/srv/scripts/app.so" both end as "/scripts/app.*": the last two
// components with "/" between them. The root ("C:\" or "/") is not counted.
std::string LastTwoComponents(const std::string& path, std::size_t rootLength) {
    std::string copy = path;
    int separators = 0;
    for (std::size_t i = copy.size(); i > rootLength; --i) {
        char& c = copy[i - 1];
        if (c != '\\' && c != '/') {
            continue;
        }
        c = '/';
        if (++separators == 2) {
            return copy.substr(i - 1, ValueBufferSize - 1);
        }
    }
    return path;
}

class EcbGuard {
public:
    explicit EcbGuard(EXTENSION_CONTROL_BLOCK* ecb) noexcept { ThreadIsapiState().IsapiEcb = ecb; }
    ~EcbGuard() { ThreadIsapiState().IsapiEcb = nullptr; }
    EcbGuard(const EcbGuard&) = delete;
    EcbGuard& operator=(const EcbGuard&) = delete;
};

class FilterGuard {
public:
    FilterGuard(HTTP_FILTER_CONTEXT* pfc, DWORD notification) noexcept {
        IsapiRequestState& state = ThreadIsapiState();
        state.IsapiNotification = notification;
        state.IsapiFilterContext = pfc;
    }
    ~FilterGuard() { ThreadIsapiState().IsapiFilterContext = nullptr; }
    FilterGuard(const FilterGuard&) = delete;
    FilterGuard& operator=(const FilterGuard&) = delete;
};

void LogNoEngine(const char* entry) {
    WriteLogLine(std::string("IsapiEng: ") + entry + ": no ISAPI engine in this module");
}

void TakeRawRequest(HTTP_FILTER_CONTEXT* pfc, const HTTP_FILTER_RAW_DATA* raw) {
    const std::string_view data =
        raw != nullptr && raw->pvInData != nullptr
            ? std::string_view(static_cast<const char*>(raw->pvInData), raw->cbInData)
            : std::string_view();
    TIsapiRawRequest parsed = ParseIsapiRawData(data);
    IsapiRequestState& state = ThreadIsapiState();
    ThreadRequestState().FormData = std::move(parsed.FormData);
    // A thread serves many connections: a cookie of an earlier request must not outlive it.
    state.IsapiCookieLine = parsed.CookieFound ? std::move(parsed.CookieLine) : std::string();
    state.IsapiCookieConnection = parsed.CookieFound ? FilterConnection(pfc) : nullptr;
}

} // namespace

IsapiRequestState& ThreadIsapiState() noexcept {
    thread_local IsapiRequestState state;
    return state;
}

TISAPIEngine* IsapiEngine() noexcept {
    return EngineInstance.load();
}

TISAPIEngine::TISAPIEngine(TComponent* owner)
    : THttpEngine(owner) {
    if (!Designing()) {
        EngineInstance = this;
    }
}

TISAPIEngine::~TISAPIEngine() {
    TISAPIEngine* self = this;
    EngineInstance.compare_exchange_strong(self, nullptr);
}

TISAPIEngine* TISAPIEngine::CreateWithSettings(TComponent* owner, const TEngineSettings& settings,
                                               const TIsapiEngineEvents& events) {
    auto* engine = new TISAPIEngine(owner);
    engine->ApplySettings(settings);
    engine->FEvents = events;
    return engine;
}

TISAPIEngine* TISAPIEngine::CreateWithSettings(
    TComponent* owner, TFirstExecRequestEvent onFirstExecRequest, TExecRequestEvent onExecRequest,
    TLastExecRequestEvent onLastExecRequest, TRequestErrorEvent onRequestError, bool autoHttpHeader,
    std::string autoContentType, bool autoReadInput, std::int32_t autoReadLimit,
    std::string sessionName, std::string tempDir, bool noCache, bool bufferedOutput,
    THttpExtensionVersionEvent onHttpExtensionVersion, THttpFilterProcEvent onHttpFilterProc,
    THttpFilterVersionEvent onHttpFilterVersion) {
    return CreateWithSettings(
        owner,
        {std::move(onFirstExecRequest), std::move(onExecRequest), std::move(onLastExecRequest),
         std::move(onRequestError), autoHttpHeader, std::move(autoContentType), autoReadInput,
         autoReadLimit, std::move(sessionName), std::move(tempDir), noCache, bufferedOutput},
        {std::move(onHttpExtensionVersion), std::move(onHttpFilterProc),
         std::move(onHttpFilterVersion)});
}

bool TISAPIEngine::InExtensionCall() const noexcept {
    return ThreadIsapiState().IsapiEcb != nullptr;
}

bool TISAPIEngine::IsActiveEngine() const {
    return IsLibrary();
}

void TISAPIEngine::DoExecRequest() {
    // Many server threads start at once: exactly one of them runs the base Loaded.
    if (IsActiveEngine() && !FEngineLoaded.exchange(true)) {
        THttpEngine::Loaded();
    }
    THttpEngine::DoExecRequest();
}

// The body (pre-read bytes first, through ReadClient) by the shared rules, with the query string
// after it: an ISAPI extension is also addressed with parameters in its URL.
std::string TISAPIEngine::ReadFormData() {
    IsapiRequestState& state = ThreadIsapiState();
    const EXTENSION_CONTROL_BLOCK& ecb = *state.IsapiEcb;
    state.IsapiReadPos = 0;
    state.IsapiContentLength = ecb.cbTotalBytes;
    state.IsapiBytesToRead =
        static_cast<std::int64_t>(ecb.cbTotalBytes) - static_cast<std::int64_t>(ecb.cbAvailable);

    std::string result = ReadFormBody(state.IsapiContentLength);
    if (state.IsapiContentLength > AutoReadLimit()) {
        return result; // a body not read leaves no form: the query alone would be another one
    }
    const std::string query = GetQueryString();
    if (!query.empty()) {
        result = result.empty() ? query : result + "&" + query;
    }
    return result;
}

std::int32_t TISAPIEngine::ReadClient(void* buffer, std::int32_t count) {
    IsapiRequestState& state = ThreadIsapiState();
    if (state.IsapiEcb == nullptr || count <= 0) {
        return 0;
    }
    const EXTENSION_CONTROL_BLOCK& ecb = *state.IsapiEcb;
    auto* out = static_cast<unsigned char*>(buffer);
    std::int32_t i = 0;
    if (ecb.lpbData != nullptr) {
        while (state.IsapiReadPos < ecb.cbAvailable && i < count) {
            out[i++] = ecb.lpbData[state.IsapiReadPos++];
        }
    }
    while (i < count) {
        auto size = static_cast<DWORD>(std::min<std::int64_t>(count - i, ReadClientPiece));
        const DWORD asked = size;
        if (ecb.ReadClient == nullptr || !ecb.ReadClient(ecb.ConnID, out + i, &size) || size == 0) {
            // The bytes of this call are the body's last; the next call reports the end.
            return i > 0 ? i : -1;
        }
        i += static_cast<std::int32_t>(std::min(size, asked));
    }
    return i;
}

std::int32_t TISAPIEngine::GetContentLength() const {
    return static_cast<std::int32_t>(
        std::min<std::int64_t>(ThreadIsapiState().IsapiContentLength, INT32_MAX));
}

std::string TISAPIEngine::GetExecutablePath() const {
    const std::string value = GetVariable("SCRIPT NAME");
    if (value.size() >= 3 && value[1] == ':' && value[2] == '\\') {
        return LastTwoComponents(value, 3);
    }
    if (IsAbsolutePath(value)) {
        return LastTwoComponents(value, 1);
    }
    return value;
}

void TISAPIEngine::WriteText(std::string_view text) {
    const IsapiRequestState& state = ThreadIsapiState();
    if (EXTENSION_CONTROL_BLOCK* ecb = state.IsapiEcb) {
        THttpEngine::WriteText(text);
        if (!ShouldSendToClient() || ecb->WriteClient == nullptr) {
            return;
        }
        auto size = static_cast<DWORD>(text.size());
        ecb->WriteClient(ecb->ConnID, const_cast<char*>(text.data()), &size, 0);
    } else if (HTTP_FILTER_CONTEXT* pfc = state.IsapiFilterContext) {
        if (state.IsapiNotification == SF_NOTIFY_SEND_RAW_DATA || pfc->WriteClient == nullptr) {
            return;
        }
        auto size = static_cast<DWORD>(text.size());
        pfc->WriteClient(pfc, const_cast<char*>(text.data()), &size, 0);
    }
}

void TISAPIEngine::WriteData(const void* buffer, std::int32_t count) {
    THttpEngine::WriteData(buffer, count);
    const IsapiRequestState& state = ThreadIsapiState();
    auto size = static_cast<DWORD>(std::max(count, 0));
    if (EXTENSION_CONTROL_BLOCK* ecb = state.IsapiEcb) {
        if (ShouldSendToClient() && ecb->WriteClient != nullptr) {
            ecb->WriteClient(ecb->ConnID, const_cast<void*>(buffer), &size, 0);
        }
    } else if (HTTP_FILTER_CONTEXT* pfc = state.IsapiFilterContext) {
        if (pfc->WriteClient != nullptr) {
            pfc->WriteClient(pfc, const_cast<void*>(buffer), &size, 0);
        }
    }
}

void TISAPIEngine::WriteHeader(std::string_view name, std::string_view value) {
    EXTENSION_CONTROL_BLOCK* ecb = ThreadIsapiState().IsapiEcb;
    if (ecb == nullptr || UpperCase(name) != "LOCATION") {
        THttpEngine::WriteHeader(name, value);
        return;
    }
    // A cut URL would send the client somewhere else: refuse it.
    if (value.size() >= ValueBufferSize) {
        throw Exception("IsapiEng: Location longer than 512 characters: " +
                        std::string(value.substr(0, 80)) + "...");
    }
    char url[ValueBufferSize];
    CopyToField(url, value, ValueBufferSize - 1);
    auto size = static_cast<DWORD>(value.size());
    if (ecb->ServerSupportFunction != nullptr) {
        ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_URL_REDIRECT_RESP, url, &size,
                                   nullptr);
    }
    ecb->dwHttpStatusCode = RedirectStatus;
    // The server has answered; no automatic header may follow its redirect response.
    RequestState& request = ThreadRequestState();
    request.HeaderDone = 1;
    request.FirstHeaderDone = 1;
}

std::string TISAPIEngine::GetVariable(const std::string& name) const {
    std::string converted = UpperCase(name);
    std::replace(converted.begin(), converted.end(), ' ', '_');
    if (converted == "EXECUTABLE_PATH") {
        converted = "SCRIPT_NAME";
    }
    // The server's names are short; a longer one is not cut into some other variable's name.
    if (converted.size() > MaxVariableName) {
        return {};
    }
    const IsapiRequestState& state = ThreadIsapiState();
    char buffer[ValueBufferSize] = {};
    DWORD size = ValueBufferSize;
    if (const EXTENSION_CONTROL_BLOCK* ecb = state.IsapiEcb) {
        if (converted == "QUERY_STRING") {
            return FromField(ecb->lpszQueryString);
        }
        if (converted == "PATH_INFO") {
            return FromField(ecb->lpszPathInfo);
        }
        if (converted == "PATH_TRANSLATED") {
            return FromField(ecb->lpszPathTranslated);
        }
        if (ecb->GetServerVariable == nullptr) {
            return {};
        }
        const BOOL ok = ecb->GetServerVariable(ecb->ConnID, converted.data(), buffer, &size);
        return ServerValue(ok, buffer, size);
    }
    HTTP_FILTER_CONTEXT* pfc = state.IsapiFilterContext;
    if (pfc == nullptr) {
        return {};
    }
    std::string value;
    if (pfc->GetServerVariable != nullptr) {
        const BOOL ok = pfc->GetServerVariable(pfc, converted.data(), buffer, &size);
        value = ServerValue(ok, buffer, size);
    }
    // Before the server has parsed the headers, the cookie the filter took from the raw data of
    // this same connection stands in.
    if (value.empty() && state.IsapiNotification == SF_NOTIFY_PREPROC_HEADERS &&
        converted == "HTTP_COOKIE" && state.IsapiCookieConnection == FilterConnection(pfc)) {
        value = Trim(state.IsapiCookieLine);
    }
    return value;
}

BOOL IsapiGetExtensionVersion(HSE_VERSION_INFO* pVer) {
    TISAPIEngine* engine = IsapiEngine();
    if (engine == nullptr || pVer == nullptr) {
        // Refusing makes the server report the module as unusable at once, rather than failing
        // every request later.
        LogNoEngine("GetExtensionVersion");
        return ISAPI_FALSE;
    }
    std::string description = ExtensionDescription;
    bool resultValue = true;
    pVer->dwExtensionVersion = HSE_VERSION;
    if (engine->OnHttpExtensionVersion()) {
        auto version = static_cast<std::int32_t>(pVer->dwExtensionVersion);
        try {
            engine->OnHttpExtensionVersion()(version, description, resultValue);
        } catch (const Exception& error) {
            WriteLogLine(error.Message());
            return ISAPI_FALSE;
        }
        pVer->dwExtensionVersion = static_cast<DWORD>(version);
    }
    CopyToField(pVer->lpszExtensionDesc, description, MaxExtensionDesc);
    return resultValue ? ISAPI_TRUE : ISAPI_FALSE;
}

DWORD IsapiHttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
    TISAPIEngine* engine = IsapiEngine();
    if (ecb == nullptr) {
        return HSE_STATUS_ERROR;
    }
    if (engine == nullptr) {
        LogNoEngine("HttpExtensionProc");
        CopyToField(ecb->lpszLogData, "IsapiEng: no ISAPI engine in this module", MaxLogData);
        return HSE_STATUS_ERROR;
    }
    const EcbGuard current(ecb);
    if (!engine->OnExecRequest()) {
        return HSE_STATUS_SUCCESS;
    }
    std::string failure;
    try {
        engine->RunRequest();
        // The status line went out with the response; the server's log learns it from here. A
        // redirect's status is the server's own.
        if (ecb->dwHttpStatusCode != RedirectStatus) {
            ecb->dwHttpStatusCode = static_cast<DWORD>(THttpEngine::ResponseStatusCode());
        }
        return HSE_STATUS_SUCCESS;
    } catch (const Exception& error) {
        failure = error.Message();
    } catch (const std::exception& error) {
        failure = error.what();
    } catch (...) {
        failure = "IsapiEng: unknown exception";
    }
    WriteLogLine(failure);
    CopyToField(ecb->lpszLogData, failure, MaxLogData);
    return HSE_STATUS_ERROR;
}

BOOL IsapiGetFilterVersion(HTTP_FILTER_VERSION* pVer) {
    TISAPIEngine* engine = IsapiEngine();
    if (engine == nullptr || pVer == nullptr) {
        LogNoEngine("GetFilterVersion");
        return ISAPI_FALSE;
    }
    try {
        engine->MakeCurrent();
        bool resultValue = true;
        std::string description;
        pVer->dwFlags = 0;
        pVer->dwFilterVersion = HSE_VERSION;
        if (engine->OnHttpFilterVersion()) {
            auto serverVersion = static_cast<std::int32_t>(pVer->dwServerFilterVersion);
            auto filterVersion = static_cast<std::int32_t>(pVer->dwFilterVersion);
            auto flags = static_cast<std::int32_t>(pVer->dwFlags);
            engine->OnHttpFilterVersion()(serverVersion, filterVersion, description, flags,
                                          resultValue);
            pVer->dwServerFilterVersion = static_cast<DWORD>(serverVersion);
            pVer->dwFilterVersion = static_cast<DWORD>(filterVersion);
            pVer->dwFlags = static_cast<DWORD>(flags);
            CopyToField(pVer->lpszFilterDesc, description, MaxFilterDesc);
        }
        return resultValue ? ISAPI_TRUE : ISAPI_FALSE;
    } catch (const Exception& error) {
        WriteLogLine(error.Message());
        return ISAPI_FALSE;
    }
}

DWORD IsapiHttpFilterProc(HTTP_FILTER_CONTEXT* pfc, DWORD notificationType, void* pvNotification) {
    auto status = static_cast<std::int32_t>(SF_STATUS_REQ_NEXT_NOTIFICATION);
    TISAPIEngine* engine = IsapiEngine();
    if (engine == nullptr || pfc == nullptr) {
        // A filter that cannot work must not stop the server's other work on the request.
        return static_cast<DWORD>(status);
    }
    try {
        engine->MakeCurrent();
        const FilterGuard current(pfc, notificationType);
        if (notificationType == SF_NOTIFY_READ_RAW_DATA) {
            TakeRawRequest(pfc, static_cast<const HTTP_FILTER_RAW_DATA*>(pvNotification));
        }
        if (engine->OnHttpFilterProc()) {
            HTTP_FILTER_CONTEXT* context = pfc;
            engine->OnHttpFilterProc()(context, static_cast<std::int32_t>(notificationType),
                                       pvNotification, status);
        }
    } catch (const Exception& error) {
        WriteLogLine(error.Message());
    }
    return static_cast<DWORD>(status);
}

BOOL IsapiTerminateExtension(DWORD flags) {
    TISAPIEngine* engine = IsapiEngine();
    if (engine != nullptr && engine->OnLastExecRequest()) {
        try {
            engine->OnLastExecRequest()(nullptr);
        } catch (const Exception& error) {
            WriteLogLine(error.Message());
            return ISAPI_TRUE;
        }
    }
    return static_cast<std::int32_t>(flags) < 0 ? ISAPI_TRUE : ISAPI_FALSE;
}

} // namespace zd
