/*
 * Implements the engine selector: a process-wide table of creators, the selector's defaults, the
 * creation of engines once its form is loaded, and the forwarding of each request operation to the
 * engine that serves the calling thread. SetEngineCreators swaps the table, and Loaded reads it,
 * so the table must be filled first. Loaded decides between library and executable start; on an
 * executable start the CGI engine it creates may serve its request at once. Each forwarder looks
 * up the current engine afresh on every call.
 */
#include "engine/GenEng.h"

#include "platform/Module.h"

namespace zd {

namespace {

TEngineCreators& Creators() noexcept {
    // A function-local static exists on first use, so the table is there whichever static is
    // initialised first.
    static TEngineCreators creators;
    return creators;
}

THttpEngine& RequireEngine() {
    THttpEngine* engine = CurrentHttpEngine();
    if (!engine) {
        // Reached by every forwarder except GetContentLength, which checks for a null engine
        // itself.
        throw Exception("GenEng: no engine serves this thread");
    }
    return *engine;
}

} // namespace

TEngineCreators SetEngineCreators(TEngineCreators creators) {
    // Moves the current table out before the new one is moved in; the moved-from state lasts only
    // until the next line.
    TEngineCreators previous = std::move(Creators());
    Creators() = std::move(creators);
    return previous;
}

const TEngineCreators& EngineCreators() noexcept {
    return Creators();
}

TGeneralHttpEngine::TGeneralHttpEngine(TComponent* owner)
    : TGeneralHttpComponent(owner) {
    // Defaults: the body is read automatically up to 10000 bytes, the HTTP header goes out
    // automatically, and the content type is text/html.
    FSettings.AutoReadInput = true;
    FSettings.AutoReadLimit = 10000;
    // Goes through Forward, so an engine that already serves this thread takes the value too.
    SetAutoHttpHeader(true);
    FCgiAutoTerminate = true;
    SetAutoContentType("text/html");
}

void TGeneralHttpEngine::ApplySettings(const TEngineSettings& settings) {
    // Stored here first, so engines that Loaded creates later get this record even when no engine
    // serves the thread now.
    FSettings = settings;
    if (THttpEngine* engine = CurrentHttpEngine()) {
        engine->ApplySettings(settings);
    }
}

TCgiEngineSettings TGeneralHttpEngine::CgiSettings(bool standalone) const {
    // Combines the two plain-store CGI values with the standalone flag that
    // CreateExecutableEngines works out.
    return {FCgiAutoTerminate, FCGIMode, standalone};
}

void TGeneralHttpEngine::Loaded() {
    TGeneralHttpComponent::Loaded();
    // A gateway has no user at the screen: no window of the program may ever show.
    Application().SetShowMainForm(false);
    HideOwnerForm();
    // At design time no engine is made, but the windows are still hidden.
    if (Designing()) {
        return;
    }
    if (IsLibrary()) {
        CreateLibraryEngines();
    } else {
        CreateExecutableEngines();
    }
}

void TGeneralHttpEngine::HideOwnerForm() const {
    if (auto* form = dynamic_cast<TForm*>(Owner())) {
        // Only when the owner is a form; any other owner is left as it is.
        form->SetWindowState(TWindowState::Minimized);
        form->Hide();
    }
}

// A server that loads the module calls in later through either interface, so both engines
// are made; nothing of the environment or command line is the server's request here.
void TGeneralHttpEngine::CreateLibraryEngines() {
    const TEngineCreators& creators = EngineCreators();
    // An empty creator leaves its pointer null, so NSAPIEngine() or ISAPIEngine() may still return
    // nullptr after Loaded.
    if (creators.CreateNSAPIEngine) {
        FNSAPIEngine = creators.CreateNSAPIEngine(Owner(), Settings());
    }
    if (creators.CreateISAPIEngine) {
        FISAPIEngine = creators.CreateISAPIEngine(Owner(), Settings(), FIsapiEvents);
    }
}

// A CGI engine serves its request inside its constructor and, in NormalMode, ends the process
// there; the standard engine is tried first and registers itself only where it finds a
// standard CGI environment, which is what the second test looks at.
void TGeneralHttpEngine::CreateExecutableEngines() {
    const TEngineCreators& creators = EngineCreators();
    // Standalone: SERVER_SOFTWARE is empty and there are no command-line parameters; then the CGI
    // engine checks below ask for nothing more.
    const bool standalone = GetEnvVar("SERVER_SOFTWARE").empty() && ParamCount() <= 0;
    if (CurrentHttpEngine() == nullptr) {
        // SERVER_SOFTWARE is set and the start is not the Windows CGI kind.
        const bool standardServer = !GetEnvVar("SERVER_SOFTWARE").empty() && !IsWindowsCgiVersion();
        if ((standalone || standardServer) && creators.CreateCGIStdEngine) {
            FCGIStdEngine =
                creators.CreateCGIStdEngine(Owner(), Settings(), CgiSettings(standalone));
        }
    }
    // Looks at CurrentHttpEngine again after the attempt above. Example: SERVER_SOFTWARE set under
    // Windows CGI makes standardServer false, so no standard engine is made, the current engine
    // stays null and the Windows engine is created.
    if ((CurrentHttpEngine() == nullptr || standalone) && creators.CreateCGIWinEngine) {
        FCGIWinEngine = creators.CreateCGIWinEngine(Owner(), Settings(), CgiSettings(standalone));
    }
}

std::string TGeneralHttpEngine::GetServerName() const {
    return RequireEngine().GetServerName();
}
std::string TGeneralHttpEngine::GetServerSoftware() const {
    return RequireEngine().GetServerSoftware();
}
std::string TGeneralHttpEngine::GetGatewayInterface() const {
    return RequireEngine().GetGatewayInterface();
}
std::string TGeneralHttpEngine::GetServerProtocol() const {
    return RequireEngine().GetServerProtocol();
}
std::string TGeneralHttpEngine::GetServerPort() const {
    return RequireEngine().GetServerPort();
}
bool TGeneralHttpEngine::IsSecurePort() const {
    return RequireEngine().IsSecurePort();
}
std::string TGeneralHttpEngine::GetRequestMethod() const {
    return RequireEngine().GetRequestMethod();
}
std::string TGeneralHttpEngine::GetPathInfo() const {
    return RequireEngine().GetPathInfo();
}
std::string TGeneralHttpEngine::GetPathTranslated() const {
    return RequireEngine().GetPathTranslated();
}
std::string TGeneralHttpEngine::GetScriptName() const {
    return RequireEngine().GetScriptName();
}

std::string TGeneralHttpEngine::GetQueryString() const {
    std::string query = RequireEngine().GetQueryString();
    // Only the exact marker becomes empty text; any other answer passes unchanged.
    return query == NotAvailable ? std::string() : query;
}

std::string TGeneralHttpEngine::GetRemoteHost() const {
    return RequireEngine().GetRemoteHost();
}
std::string TGeneralHttpEngine::GetRemoteAddr() const {
    return RequireEngine().GetRemoteAddr();
}
std::string TGeneralHttpEngine::GetAuthType() const {
    return RequireEngine().GetAuthType();
}

std::string TGeneralHttpEngine::GetRemoteUser() const {
    // Asks for the variable by this name; the engine has no separate operation for it.
    return RequireEngine().GetVariable("Remote User");
}

std::string TGeneralHttpEngine::GetRemoteIdent() const {
    return RequireEngine().GetRemoteIdent();
}
std::string TGeneralHttpEngine::GetContentType() const {
    return RequireEngine().GetContentType();
}

std::int32_t TGeneralHttpEngine::GetContentLength() const {
    // Catches every exception, so a failing engine gives 0 instead of a throw.
    try {
        const THttpEngine* engine = CurrentHttpEngine();
        return engine ? engine->GetContentLength() : 0;
    } catch (...) {
        return 0;
    }
}

std::string TGeneralHttpEngine::GetUrl() const {
    return RequireEngine().GetUrl();
}
std::string TGeneralHttpEngine::GetUserAgent() const {
    return RequireEngine().GetUserAgent();
}
std::string TGeneralHttpEngine::GetCookies() const {
    return RequireEngine().GetCookies();
}
std::string TGeneralHttpEngine::GetReferer() const {
    return RequireEngine().GetReferer();
}
std::string TGeneralHttpEngine::GetExecutablePath() const {
    return RequireEngine().GetExecutablePath();
}
void TGeneralHttpEngine::WriteText(std::string_view text) {
    RequireEngine().WriteText(text);
}
void TGeneralHttpEngine::WriteData(const void* buffer, std::int32_t count) {
    RequireEngine().WriteData(buffer, count);
}
void TGeneralHttpEngine::WriteHeader(std::string_view name, std::string_view value) {
    RequireEngine().WriteHeader(name, value);
}
std::int32_t TGeneralHttpEngine::ReadClient(void* buffer, std::int32_t count) {
    // Returns the engine's count unchanged; the engine decides what 0 or a negative value means.
    return RequireEngine().ReadClient(buffer, count);
}
void TGeneralHttpEngine::EndHeader() {
    RequireEngine().EndHeader();
}
std::string TGeneralHttpEngine::GetVariable(const std::string& name) const {
    return RequireEngine().GetVariable(name);
}
std::string TGeneralHttpEngine::GetField(const std::string& name,
                                         const std::string& defaultValue) const {
    return RequireEngine().GetField(name, defaultValue);
}
std::vector<std::string> TGeneralHttpEngine::GetFieldNames() const {
    return RequireEngine().GetFieldNames();
}
TLockHandle TGeneralHttpEngine::CreateLock() {
    // The handle comes from the current engine; EnterLock, LeaveLock and FreeLock pass it back to
    // whichever engine then serves the thread.
    return RequireEngine().CreateLock();
}
void TGeneralHttpEngine::EnterLock(TLockHandle lock) {
    RequireEngine().EnterLock(lock);
}
void TGeneralHttpEngine::LeaveLock(TLockHandle lock) {
    RequireEngine().LeaveLock(lock);
}
void TGeneralHttpEngine::FreeLock(TLockHandle lock) {
    RequireEngine().FreeLock(lock);
}

} // namespace zd
