// The request-variable accessors: names asked, fallbacks, conversions.

#include "TestEngine.h"
#include "engine/HttpEng.h"

#include <functional>
#include <gtest/gtest.h>
#include <map>

namespace zd::test {
namespace {

using Accessor = std::function<std::string(const THttpEngine&)>;

// One row: the variables the engine sees, the accessor to call, and the string it must return.
struct Case {
    const char* name;
    std::map<std::string, std::string> variables;
    Accessor accessor;
    std::string want;
};

// Variable names use spaces between words, for example "REQUEST PROTOCOL". Where a row sets two
// names, the value shows which name the accessor reads first.
TEST(RequestVariables, FirstNameThenFallback) {
    const auto protocol = [](const THttpEngine& e) { return e.GetServerProtocol(); };
    const auto agent = [](const THttpEngine& e) { return e.GetUserAgent(); };
    const auto url = [](const THttpEngine& e) { return e.GetUrl(); };
    const auto query = [](const THttpEngine& e) { return e.GetQueryString(); };
    // The URL rows give "URL" first. With it absent, EXECUTABLE PATH and SCRIPT NAME together give
    // the EXECUTABLE PATH value, and SCRIPT NAME alone gives its own.
    const Case cases[] = {
        {"protocol from REQUEST PROTOCOL",
         {{"REQUEST PROTOCOL", "HTTP/1.0"}},
         protocol,
         "HTTP/1.0"},
        {"protocol: first name wins",
         {{"SERVER PROTOCOL", "HTTP/1.1"}, {"REQUEST PROTOCOL", "HTTP/1.0"}},
         protocol,
         "HTTP/1.1"},
        {"user agent: first name wins",
         {{"HTTP USER AGENT", "A"}, {"USER AGENT", "B"}},
         agent,
         "A"},
        {"user agent from USER AGENT", {{"USER AGENT", "B"}}, agent, "B"},
        {"path translated from DOCUMENT ROOT",
         {{"DOCUMENT ROOT", "/srv"}},
         [](const THttpEngine& e) { return e.GetPathTranslated(); },
         "/srv"},
        {"script name from EXECUTABLE PATH",
         {{"EXECUTABLE PATH", "/x.exe"}},
         [](const THttpEngine& e) { return e.GetScriptName(); },
         "/x.exe"},
        {"remote address from REMOTE ADDRESS",
         {{"REMOTE ADDRESS", "10.0.0.1"}},
         [](const THttpEngine& e) { return e.GetRemoteAddr(); },
         "10.0.0.1"},
        {"auth type from the Windows CGI name",
         {{"AUTHETICATION METHOD", "Basic"}},
         [](const THttpEngine& e) { return e.GetAuthType(); },
         "Basic"},
        {"referer from REFERER",
         {{"REFERER", "http://a/"}},
         [](const THttpEngine& e) { return e.GetReferer(); },
         "http://a/"},
        {"executable path from SCRIPT NAME",
         {{"SCRIPT NAME", "/cgi/q"}},
         [](const THttpEngine& e) { return e.GetExecutablePath(); },
         "/cgi/q"},
        {"url from URL", {{"URL", "/u"}, {"SCRIPT NAME", "/s"}}, url, "/u"},
        {"url from the script name", {{"SCRIPT NAME", "/cgi/q"}}, url, "/cgi/q"},
        {"url from EXECUTABLE PATH", {{"EXECUTABLE PATH", "/e"}, {"SCRIPT NAME", "/s"}}, url, "/e"},
        {"query string: marker becomes empty",
         {{"QUERY STRING", std::string(NotAvailable)}},
         query,
         ""},
        {"query string: other text unchanged",
         {{"QUERY STRING", std::string(NotAvailable) + "x"}},
         query,
         std::string(NotAvailable) + "x"},
        {"cookies: raw header",
         {{"HTTP COOKIE", "a=1; b=2"}},
         [](const THttpEngine& e) { return e.GetCookies(); },
         "a=1; b=2"},
        {"no fallback for SERVER NAME",
         {{"SERVER_NAME", "x"}},
         [](const THttpEngine& e) { return e.GetServerName(); },
         ""},
    };
    // The variable map is replaced whole for each case, so no row sees another row's names.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TTestEngine engine;
        engine.Variables = c.variables;
        EXPECT_EQ(c.accessor(engine), c.want);
    }
}

// CONTENT LENGTH gives 0 for text that is not a number or is empty, and "1 " gives 1. SERVER PORT
// SECURE is true only for "1" among these rows; "1 " and "0" give false.
TEST(RequestVariables, ContentLengthAndSecurePort) {
    struct NumberCase {
        const char* value;
        std::int32_t length;
        bool secure;
    };
    const NumberCase cases[] = {
        {"123", 123, false}, {"abc", 0, false}, {"", 0, false},
        {"1", 1, true},      {"0", 0, false},   {"1 ", 1, false},
    };
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(c.value);
        TTestEngine engine;
        engine.Variables = {{"CONTENT LENGTH", c.value}, {"SERVER PORT SECURE", c.value}};
        EXPECT_EQ(engine.GetContentLength(), c.length);
        EXPECT_EQ(engine.IsSecurePort(), c.secure);
    }
    // With no variables at all, the length is 0 and the port is not secure.
    TTestEngine unset;
    EXPECT_EQ(unset.GetContentLength(), 0);
    EXPECT_FALSE(unset.IsSecurePort());
}

// An engine that knows its script name another way, as the NSAPI engine does.
class TOwnScriptEngine : public TTestEngine {
public:
    // Gives a script name without reading any variable.
    std::string GetScriptName() const override { return "/own/script"; }
};

// With no variables, the URL comes from the overridden script name. Once SCRIPT NAME is set, both
// the executable path and the URL take its value instead.
TEST(RequestVariables, UrlFallsBackThroughTheEnginesOverrides) {
    TOwnScriptEngine engine;
    EXPECT_EQ(engine.GetUrl(), "/own/script");
    engine.Variables["SCRIPT NAME"] = "/from/variable";
    EXPECT_EQ(engine.GetExecutablePath(), "/from/variable");
    EXPECT_EQ(engine.GetUrl(), "/from/variable");
}

} // namespace
} // namespace zd::test
