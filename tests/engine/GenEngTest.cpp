/*
 * Exercises the selector component TGeneralHttpEngine: which engines it asks for once its form
 * loads, how its settings reach those engines, and how its operations forward to the thread's
 * current engine. ScopedParams sets the program arguments and RecordingCreators swaps in engine
 * creators that log each request and build TTestEngine objects, so a test can read the selector's
 * choice from the log. Environment, arguments and creators must all be in place before
 * TForm::LoadComponents, since the choice happens during loading. The fixture clears the thread's
 * current engine around each test, because several tests make an engine current and a stale one
 * would change the next test's choice.
 */
#include "engine/GenEng.h"

#include "TestEngine.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>

namespace zd {
namespace {

using test::ScopedEnv;
using test::TTestEngine;

// What a creator was asked to make.
struct Created {
    // The label Record was given, such as "CGIStd", so a test can compare the order of creation
    // with a list of names.
    std::string Kind;
    // The copy of the settings the selector passed to the creator, checked field by field in
    // LoadedHandsEachEngineTheSelectorsSettings.
    TEngineSettings Settings;
    // For NSAPI and ISAPI this stays default-built, since those creators receive no CGI settings
    // and Record is passed {}.
    TCgiEngineSettings Cgi;
};

// Program arguments for the scope; afterwards the test program's own (none).
class ScopedParams {
public:
    // Prepends "/tmp/prog" as argv[0], so `params` are only the arguments after the program name:
    // {"/tmp/req.ini"} gives argc 2. The argv pointers point into FArgs' own strings, which live
    // as long as this object.
    explicit ScopedParams(std::vector<std::string> params)
        : FArgs(std::move(params)) {
        FArgs.insert(FArgs.begin(), "/tmp/prog");
        std::vector<char*> argv;
        for (std::string& arg : FArgs) {
            argv.push_back(arg.data());
        }
        SetProgramArgs(static_cast<int>(argv.size()), argv.data());
    }
    // Leaves one argument, "self", i.e. argc 1 with no parameters, which the rows written as {}
    // also produce.
    ~ScopedParams() {
        std::string self = "self";
        char* argv[] = {self.data(), nullptr};
        SetProgramArgs(1, argv);
    }

private:
    std::vector<std::string> FArgs;
};

// Replaces the engine creators with recording ones for the scope. The standard engine registers
// itself as the thread's engine when `stdRegisters` says so, as the real one does where it finds
// a standard CGI environment.
class RecordingCreators {
public:
    // CGIWin always makes itself current, NSAPI and ISAPI never do, and CGIStd does as
    // `stdRegisters` says. Each lambda captures `this`, so the object must outlive the form's
    // loading.
    explicit RecordingCreators(bool stdRegisters = true) {
        TEngineCreators creators;
        creators.CreateCGIStdEngine = [this, stdRegisters](TComponent* owner,
                                                           const TEngineSettings& s,
                                                           const TCgiEngineSettings& cgi) {
            return Record("CGIStd", owner, s, cgi, stdRegisters);
        };
        creators.CreateCGIWinEngine = [this](TComponent* owner, const TEngineSettings& s,
                                             const TCgiEngineSettings& cgi) {
            return Record("CGIWin", owner, s, cgi, true);
        };
        creators.CreateNSAPIEngine = [this](TComponent* owner, const TEngineSettings& s) {
            return Record("NSAPI", owner, s, {}, false);
        };
        creators.CreateISAPIEngine = [this](TComponent* owner, const TEngineSettings& s,
                                            const TIsapiEngineEvents&) {
            return Record("ISAPI", owner, s, {}, false);
        };
        // SetEngineCreators hands back the set it replaced; the destructor puts that set back so
        // later tests get the normal creators.
        FPrevious = SetEngineCreators(std::move(creators));
    }
    ~RecordingCreators() { SetEngineCreators(std::move(FPrevious)); }

    // One entry per creator call, in call order.
    std::vector<Created> Log;

    std::vector<std::string> Kinds() const {
        std::vector<std::string> kinds;
        for (const Created& c : Log) {
            kinds.push_back(c.Kind);
        }
        return kinds;
    }

private:
    // The engine is owned by `owner`, so the form counts it among its components. Making it
    // current is how a real engine claims the thread; when CGIStd does not, the selector goes on
    // to CGIWin (row "standard engine declines").
    THttpEngine* Record(const std::string& kind, TComponent* owner, const TEngineSettings& s,
                        const TCgiEngineSettings& cgi, bool registers) {
        Log.push_back({kind, s, cgi});
        auto* engine = new TTestEngine(owner);
        if (registers) {
            engine->MakeCurrent();
        }
        return engine;
    }

    TEngineCreators FPrevious;
};

// Each test starts and ends with no engine for the thread.
class GenEngTest : public ::testing::Test {
protected:
    // ThreadRequestState is per thread and outlives the test, so an engine left current by an
    // earlier test would suppress the standard engine here.
    void SetUp() override { ThreadRequestState().CurEngine = nullptr; }
    void TearDown() override { ThreadRequestState().CurEngine = nullptr; }
};

TEST_F(GenEngTest, ConstructorSetsPublishedDefaults) {
    TGeneralHttpEngine selector(nullptr);
    EXPECT_TRUE(selector.AutoHttpHeader());
    EXPECT_EQ(selector.AutoContentType(), "text/html");
    EXPECT_TRUE(selector.AutoReadInput());
    EXPECT_EQ(selector.AutoReadLimit(), 10000);
    EXPECT_FALSE(selector.BufferedOutput());
    EXPECT_EQ(selector.TempDir(), "");
    EXPECT_EQ(selector.CGIMode(), TCGIMode::NormalMode);
    EXPECT_TRUE(selector.CgiAutoTerminate());
    EXPECT_EQ(selector.SessionName(), "");
    EXPECT_FALSE(selector.NoCache());
    EXPECT_FALSE(selector.OnExecRequest());
}

// Each row sets SERVER_SOFTWARE, CGI_VERSION and the arguments (std::nullopt in the first column
// marks the by-hand runs), then lists the engines expected in order. CGI_VERSION containing "win"
// in any case picks only CGIWin, and a lone argument such as a data file does the same. A standard
// server picks CGIStd, with CGIWin added only when CGIStd does not make itself current. Standalone
// is expected only when no server is seen.
TEST_F(GenEngTest, EngineChoiceOfAnExecutable) {
    struct Row {
        const char* name;
        std::optional<std::string> serverSoftware;
        std::vector<std::string> params;
        std::optional<std::string> cgiVersion;
        bool stdRegisters;
        std::vector<std::string> want;
        bool wantStandalone;
    };
    const Row rows[] = {
        {"by hand: resident server of both",
         std::nullopt,
         {},
         std::nullopt,
         true,
         {"CGIStd", "CGIWin"},
         true},
        {"data file on the command line",
         std::nullopt,
         {"/tmp/req.ini"},
         std::nullopt,
         true,
         {"CGIWin"},
         false},
        {"Windows CGI server", "WebSite/1.1", {}, "CGI/1.2 (Win)", true, {"CGIWin"}, false},
        {"win in lower case", "WebSite/1.1", {}, "cgi/1.2 (win)", true, {"CGIWin"}, false},
        {"standard CGI server", "lighttpd/1.4", {}, "CGI/1.1", true, {"CGIStd"}, false},
        {"standard CGI with arguments", "Apache/2.4", {"x"}, std::nullopt, true, {"CGIStd"}, false},
        {"standard engine declines",
         "lighttpd/1.4",
         {},
         std::nullopt,
         false,
         {"CGIStd", "CGIWin"},
         false},
        {"server software with ZB counts as none",
         "ZBServer",
         {},
         std::nullopt,
         true,
         {"CGIStd", "CGIWin"},
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Needed per row, not only per test: a row whose CGIStd or CGIWin made itself current
        // would otherwise count as an existing engine in the next row.
        ThreadRequestState().CurEngine = nullptr;
        const ScopedEnv serverSoftware("SERVER_SOFTWARE", row.serverSoftware);
        const ScopedEnv cgiVersion("CGI_VERSION", row.cgiVersion);
        const ScopedParams params(row.params);
        RecordingCreators creators(row.stdRegisters);
        TForm form(nullptr);
        auto* selector = new TGeneralHttpEngine(&form);
        // Loading the form is what triggers the selector's choice; nothing is logged before this
        // call.
        form.LoadComponents();
        EXPECT_EQ(creators.Kinds(), row.want);
        for (const Created& c : creators.Log) {
            EXPECT_EQ(c.Cgi.Standalone, row.wantStandalone) << c.Kind;
        }
        // The engines belong to the form, beside the selector.
        EXPECT_EQ(form.ComponentCount(), 1 + static_cast<int>(row.want.size()));
        // Even when CGIStd declines to become current, the selector still keeps it, so the pointer
        // is non-null whenever CGIStd came first.
        EXPECT_EQ(selector->CGIStdEngine() != nullptr, row.want.front() == "CGIStd");
    }
}

// An engine already current before loading means no CGIStd is made. By hand, CGIWin is still
// created; under a server, nothing is.
TEST_F(GenEngTest, ExistingEngineSuppressesTheStandardEngine) {
    for (const bool byHand : {false, true}) {
        SCOPED_TRACE(byHand ? "by hand" : "under a server");
        TTestEngine existing;
        existing.MakeCurrent();
        const ScopedEnv serverSoftware("SERVER_SOFTWARE",
                                       byHand ? std::nullopt : std::optional<std::string>("x"));
        const ScopedEnv cgiVersion("CGI_VERSION", std::nullopt);
        const ScopedParams params({});
        RecordingCreators creators;
        TForm form(nullptr);
        new TGeneralHttpEngine(&form);
        form.LoadComponents();
        // A resident server still needs the Windows CGI side.
        EXPECT_EQ(creators.Kinds(),
                  byHand ? std::vector<std::string>{"CGIWin"} : std::vector<std::string>{});
        // Cleared before `existing` is destroyed at the end of the iteration, so the thread never
        // refers to a dead engine.
        ThreadRequestState().CurEngine = nullptr;
    }
}

TEST_F(GenEngTest, LibraryCreatesNsapiThenIsapiWithoutLookingAtTheEnvironment) {
    // SERVER_SOFTWARE names a standard server here only to show it is ignored: in a library, the
    // choice is NSAPI then ISAPI, both requested.
    const test::ScopedLibrary library(true);
    const ScopedEnv serverSoftware("SERVER_SOFTWARE", "lighttpd/1.4");
    RecordingCreators creators;
    TForm form(nullptr);
    new TGeneralHttpEngine(&form);
    form.LoadComponents();
    EXPECT_EQ(creators.Kinds(), (std::vector<std::string>{"NSAPI", "ISAPI"}));
}

TEST_F(GenEngTest, LibraryWithoutServerEnginesCreatesNothing) {
    const test::ScopedLibrary library(true);
    // An empty creator set; it is restored straight after loading so the checks below run under
    // the previous set.
    const TEngineCreators previous = SetEngineCreators({});
    TForm form(nullptr);
    new TGeneralHttpEngine(&form);
    form.LoadComponents();
    SetEngineCreators(previous);
    // Only the selector is in the form and no engine is current, so a library with no creators
    // fails quietly.
    EXPECT_EQ(form.ComponentCount(), 1);
    EXPECT_EQ(CurrentHttpEngine(), nullptr);
}

TEST_F(GenEngTest, DesignTimeHidesEverythingAndCreatesNothing) {
    const ScopedEnv serverSoftware("SERVER_SOFTWARE", std::nullopt);
    const ScopedParams params({});
    RecordingCreators creators;
    Application().SetShowMainForm(true);
    TForm form(nullptr);
    // Shown first, so the later Visible() false shows that loading a designing selector hid the
    // form.
    form.Show();
    auto* selector = new TGeneralHttpEngine(&form);
    // Must precede LoadComponents: the design-time check happens while loading.
    selector->SetDesigning(true);
    form.LoadComponents();
    EXPECT_TRUE(creators.Log.empty());
    EXPECT_FALSE(form.Visible());
    EXPECT_EQ(form.WindowState(), TWindowState::Minimized);
    EXPECT_FALSE(Application().ShowMainForm());
}

// SERVER_SOFTWARE is set, so CGIStd alone is made and Standalone is false. Every setter runs while
// no engine exists, so the values can only arrive through the settings passed at creation.
TEST_F(GenEngTest, LoadedHandsEachEngineTheSelectorsSettings) {
    const ScopedEnv serverSoftware("SERVER_SOFTWARE", "lighttpd/1.4");
    const ScopedEnv cgiVersion("CGI_VERSION", std::nullopt);
    const ScopedParams params({});
    RecordingCreators creators;
    TForm form(nullptr);
    auto* selector = new TGeneralHttpEngine(&form);
    int handled = 0;
    // Set before any engine exists: stays in the selector until Loaded hands it on.
    selector->SetNoCache(true);
    selector->SetAutoReadLimit(60000);
    selector->SetAutoContentType("text/plain");
    selector->SetAutoHttpHeader(false);
    selector->SetAutoReadInput(false);
    selector->SetSessionName("sid");
    selector->SetTempDir("/tmp/up");
    selector->SetBufferedOutput(true);
    selector->SetCGIMode(TCGIMode::ServerThreadMode);
    selector->SetCgiAutoTerminate(false);
    selector->SetOnExecRequest([&handled](THttpEngine*) { ++handled; });
    EXPECT_EQ(CurrentHttpEngine(), nullptr);
    form.LoadComponents();

    ASSERT_EQ(creators.Log.size(), 1u);
    const Created& c = creators.Log[0];
    EXPECT_TRUE(c.Settings.NoCache);
    EXPECT_EQ(c.Settings.AutoReadLimit, 60000);
    EXPECT_EQ(c.Settings.AutoContentType, "text/plain");
    EXPECT_FALSE(c.Settings.AutoHttpHeader);
    EXPECT_FALSE(c.Settings.AutoReadInput);
    EXPECT_EQ(c.Settings.SessionName, "sid");
    EXPECT_EQ(c.Settings.TempDir, "/tmp/up");
    EXPECT_TRUE(c.Settings.BufferedOutput);
    EXPECT_EQ(c.Cgi.CGIMode, TCGIMode::ServerThreadMode);
    EXPECT_FALSE(c.Cgi.AutoTerminate);
    EXPECT_FALSE(c.Cgi.Standalone);
    // OnExecRequest must reach the engine as a callable that still runs the selector's lambda;
    // OnFirstExecRequest, never set, must stay empty.
    ASSERT_TRUE(c.Settings.OnExecRequest);
    c.Settings.OnExecRequest(nullptr);
    EXPECT_EQ(handled, 1);
    EXPECT_FALSE(c.Settings.OnFirstExecRequest);
}

// Setters reach only the engine current at the time of the call. The false-then-true pair rules
// out a leftover value. Each handler adds a different power of ten, so 1111 proves each of the
// four ran exactly once.
TEST_F(GenEngTest, SettersForwardToTheCurrentEngineOnly) {
    TGeneralHttpEngine selector(nullptr);
    TTestEngine engine;
    selector.SetNoCache(true); // no engine yet
    EXPECT_FALSE(engine.NoCache());

    engine.MakeCurrent();
    selector.SetNoCache(false);
    selector.SetNoCache(true);
    selector.SetAutoContentType("text/plain");
    selector.SetAutoReadLimit(5);
    selector.SetAutoReadInput(false);
    selector.SetAutoHttpHeader(false);
    selector.SetBufferedOutput(true);
    selector.SetTempDir("/t");
    selector.SetSessionName("s");
    int calls = 0;
    selector.SetOnExecRequest([&calls](THttpEngine*) { calls += 1; });
    selector.SetOnFirstExecRequest([&calls](THttpEngine*) { calls += 10; });
    selector.SetOnLastExecRequest([&calls](THttpEngine*) { calls += 100; });
    selector.SetOnRequestError([&calls](THttpEngine*, const Exception&) { calls += 1000; });
    selector.SetCGIMode(TCGIMode::ServerMode);
    selector.SetCgiAutoTerminate(false);

    EXPECT_TRUE(engine.NoCache());
    EXPECT_EQ(engine.AutoContentType(), "text/plain");
    EXPECT_EQ(engine.AutoReadLimit(), 5);
    EXPECT_FALSE(engine.AutoReadInput());
    EXPECT_FALSE(engine.AutoHttpHeader());
    EXPECT_TRUE(engine.BufferedOutput());
    EXPECT_EQ(engine.TempDir(), "/t");
    EXPECT_EQ(engine.SessionName(), "s");
    engine.OnExecRequest()(&engine);
    engine.OnFirstExecRequest()(&engine);
    engine.OnLastExecRequest()(&engine);
    engine.OnRequestError()(&engine, Exception("x"));
    EXPECT_EQ(calls, 1111);
    // Plain stores never reach an engine.
    EXPECT_EQ(engine.CGIMode(), TCGIMode::NormalMode);
    EXPECT_EQ(selector.CGIMode(), TCGIMode::ServerMode);
}

// ApplySettings copies the whole TEngineSettings record, so fields left at their defaults
// overwrite the engine's own values too: NoCache true becomes false and AutoContentType returns to
// "text/html".
TEST_F(GenEngTest, ApplySettingsReplacesTheWholeRecordHereAndInTheCurrentEngine) {
    TGeneralHttpEngine selector(nullptr);
    TTestEngine engine;
    engine.SetNoCache(true);
    engine.MakeCurrent();
    TEngineSettings settings;
    settings.AutoReadLimit = 7;
    settings.SessionName = "sid";
    selector.ApplySettings(settings);
    EXPECT_EQ(selector.AutoReadLimit(), 7);
    EXPECT_EQ(engine.AutoReadLimit(), 7);
    EXPECT_EQ(engine.SessionName(), "sid");
    EXPECT_FALSE(engine.NoCache()); // the record's value, not the engine's earlier one
    EXPECT_EQ(engine.AutoContentType(), "text/html");
}

// An engine whose answers show which of its operations the selector called.
class TProbeEngine : public TTestEngine {
public:
    using TTestEngine::TTestEngine;
    // Chooses what GetContentLength throws: Kit throws EConvertError, Foreign a plain
    // std::runtime_error, None returns 42.
    enum class Failure { None, Kit, Foreign } ContentLengthFailure = Failure::None;

    // Reads the "query" variable with at(), so a test must set it before calling.
    std::string GetQueryString() const override { return Variables.at("query"); }
    // A fixed answer, so a result of "ann" shows the selector's GetRemoteUser reads the "Remote
    // User" variable rather than calling this method.
    std::string GetRemoteUser() const override { return "from GetRemoteUser"; }
    std::int32_t GetContentLength() const override {
        switch (ContentLengthFailure) {
        case Failure::Kit:
            throw EConvertError("'x' is not a valid integer value");
        case Failure::Foreign:
            throw std::runtime_error("foreign");
        case Failure::None:
            break;
        }
        return 42;
    }
};

// The engine's NotAvailable marker becomes "" at the selector. Both kinds of content-length
// exception turn into 0, not a throw. WriteText lands in the engine's Sent.
TEST_F(GenEngTest, ForwardingOperationsAndTheirExceptions) {
    TGeneralHttpEngine selector(nullptr);
    TProbeEngine engine;
    engine.MakeCurrent();

    engine.Variables = {{"query", std::string(NotAvailable)}};
    EXPECT_EQ(selector.GetQueryString(), "");
    engine.Variables = {{"query", "a=1"}};
    EXPECT_EQ(selector.GetQueryString(), "a=1");

    engine.Variables = {{"Remote User", "ann"}, {"REMOTE USER", "other"}};
    EXPECT_EQ(selector.GetRemoteUser(), "ann");

    engine.Variables = {{"SERVER NAME", "host"}};
    EXPECT_EQ(selector.GetServerName(), "host");
    EXPECT_EQ(selector.GetVariable("SERVER NAME"), "host");

    EXPECT_EQ(selector.GetContentLength(), 42);
    engine.ContentLengthFailure = TProbeEngine::Failure::Kit;
    EXPECT_EQ(selector.GetContentLength(), 0);
    engine.ContentLengthFailure = TProbeEngine::Failure::Foreign;
    EXPECT_EQ(selector.GetContentLength(), 0);

    selector.WriteText("<p>");
    EXPECT_NE(engine.Sent.find("<p>"), std::string::npos);
}

// With no current engine, GetContentLength still answers 0, while GetQueryString and WriteText
// throw Exception.
TEST_F(GenEngTest, NoCurrentEngine) {
    TGeneralHttpEngine selector(nullptr);
    EXPECT_EQ(selector.GetContentLength(), 0);
    EXPECT_THROW(selector.GetQueryString(), Exception);
    EXPECT_THROW(selector.WriteText("x"), Exception);
}

} // namespace
} // namespace zd
