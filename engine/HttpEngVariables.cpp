// The request-variable accessors of THttpEngine: each asks GetVariable, with a fallback name for
// the servers that call the same value differently.

#include "engine/HttpEng.h"
#include "platform/SysUtils.h"

#include <algorithm>

namespace zd {

namespace {

// An empty answer under the first name falls through to the fallback, so a variable that is set
// but empty counts as absent; when both are empty the result is the empty string.
std::string VariableOr(const THttpEngine& engine, const std::string& name,
                       const std::string& fallback) {
    std::string value = engine.GetVariable(name);
    return value.empty() ? engine.GetVariable(fallback) : value;
}

} // namespace

std::string THttpEngine::GetServerName() const {
    return GetVariable("SERVER NAME");
}

std::string THttpEngine::GetServerSoftware() const {
    return GetVariable("SERVER SOFTWARE");
}

std::string THttpEngine::GetGatewayInterface() const {
    return GetVariable("GATEWAY INTERFACE");
}

std::string THttpEngine::GetServerProtocol() const {
    return VariableOr(*this, "SERVER PROTOCOL", "REQUEST PROTOCOL");
}

std::string THttpEngine::GetServerPort() const {
    return GetVariable("SERVER PORT");
}

// Only the exact text "1" counts as secure; any other text, and an absent variable, gives false.
bool THttpEngine::IsSecurePort() const {
    return GetVariable("SERVER PORT SECURE") == "1";
}

std::string THttpEngine::GetRequestMethod() const {
    return GetVariable("REQUEST METHOD");
}

std::string THttpEngine::GetPathInfo() const {
    return GetVariable("PATH INFO");
}

std::string THttpEngine::GetPathTranslated() const {
    return VariableOr(*this, "PATH TRANSLATED", "DOCUMENT ROOT");
}

std::string THttpEngine::GetScriptName() const {
    return VariableOr(*this, "SCRIPT NAME", "EXECUTABLE PATH");
}

std::string THttpEngine::GetQueryString() const {
    // The NotAvailable marker is turned into an empty string, so callers get an empty string both
    // when the marker comes back and when the variable is empty.
    std::string value = GetVariable("QUERY STRING");
    return value == NotAvailable ? std::string() : value;
}

std::string THttpEngine::GetRemoteHost() const {
    return GetVariable("REMOTE HOST");
}

std::string THttpEngine::GetRemoteAddr() const {
    return VariableOr(*this, "REMOTE ADDR", "REMOTE ADDRESS");
}

// "AUTHETICATION METHOD" is the name as the Windows CGI servers spell it.
std::string THttpEngine::GetAuthType() const {
    return VariableOr(*this, "AUTH TYPE", "AUTHETICATION METHOD");
}

std::string THttpEngine::GetRemoteUser() const {
    return GetVariable("REMOTE USER");
}

std::string THttpEngine::GetRemoteIdent() const {
    return GetVariable("REMOTE IDENT");
}

std::string THttpEngine::GetContentType() const {
    return GetVariable("CONTENT TYPE");
}

std::int32_t THttpEngine::GetContentLength() const {
    // A missing, empty or non-numeric length gives 0: "abc" yields 0, "1024" yields 1024.
    return StrToIntDef(GetVariable("CONTENT LENGTH"), 0);
}

// The fallbacks are the virtual accessors, so an engine's own answers take part.
std::string THttpEngine::GetUrl() const {
    std::string value = GetVariable("URL");
    if (value.empty()) {
        // With the accessors as written here, GetExecutablePath already tries SCRIPT NAME after
        // EXECUTABLE PATH, so the GetScriptName step can add an answer only where an engine
        // answers these accessors differently.
        value = GetExecutablePath();
    }
    if (value.empty()) {
        value = GetScriptName();
    }
    return value;
}

std::string THttpEngine::GetUserAgent() const {
    return VariableOr(*this, "HTTP USER AGENT", "USER AGENT");
}

std::string THttpEngine::GetCookies() const {
    return GetVariable("HTTP COOKIE");
}

std::string THttpEngine::GetReferer() const {
    return VariableOr(*this, "HTTP REFERER", "REFERER");
}

std::string THttpEngine::GetExecutablePath() const {
    // EXECUTABLE PATH and SCRIPT NAME fall back to each other in opposite orders, so each accessor
    // prefers its own name, yet both answer when a server sets only one.
    return VariableOr(*this, "EXECUTABLE PATH", "SCRIPT NAME");
}

std::string CgiVariableName(std::string_view name) {
    // Accessor names use spaces and any letter case, so "http user agent" becomes
    // "HTTP_USER_AGENT"; EXECUTABLE PATH is mapped onto SCRIPT_NAME, so a lookup through this name
    // form reads the same variable for both.
    std::string key = UpperCase(name);
    std::replace(key.begin(), key.end(), ' ', '_');
    if (key == "EXECUTABLE_PATH") {
        key = "SCRIPT_NAME";
    }
    return key;
}

} // namespace zd
