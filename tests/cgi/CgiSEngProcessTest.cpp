// The standard CGI engine as a CGI program: start-up, construction and the end of the process,
// run in a forked child with a real environment, standard input and standard output.
#include "cgi/CgiSEng.h"
#include "cgi/CgiTestSupport.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace zd {
namespace {

using test::ChildResult;
using test::RunInChild;

// Exit code of a child whose CGI start returned instead of ending the process.
constexpr int Returned = 100;

// The handler answers with the form field "a".
void EchoFieldA(THttpEngine* sender) {
    sender->WriteLn("<p>a=" + sender->GetField("a", "?"));
}

struct ProgramSettings {
    TExecRequestEvent onExecRequest = EchoFieldA;
    std::int32_t autoReadLimit = 10000;
    bool autoTerminate = true;
    bool bufferedOutput = false;
    TCGIMode cgiMode = TCGIMode::NormalMode;
};

// What a program's entry does: start-up, then a form whose engine is made with the settings.
void StartCgiProgram(const ProgramSettings& settings) {
    CgiStdStartup();
    auto* form = new TForm(&Application());
    Application().AddForm(form);
    TCGIStdEngine::CreateWithSettings(form, nullptr, settings.onExecRequest, nullptr, nullptr, true,
                                      "text/html", true, settings.autoReadLimit, "", "", false,
                                      settings.bufferedOutput, settings.autoTerminate,
                                      settings.cgiMode, false);
}

ChildResult RunProgram(const std::vector<std::string>& environment, std::string_view input = {},
                       const ProgramSettings& settings = {},
                       const std::function<void()>& afterStart = {}) {
    return RunInChild(environment, {}, input, [&] {
        StartCgiProgram(settings);
        if (afterStart) {
            afterStart();
        }
    });
}

TEST(CgiSEngProcess, NormalModeServesTheRequestAndEndsTheProcess) {
    // Every CGIMode serves here: a server mode that cannot hand over (this program's directory
    // has no room for hand-over files) answers as NormalMode.
    for (const TCGIMode mode : {TCGIMode::NormalMode, TCGIMode::ServerMode}) {
        SCOPED_TRACE(static_cast<int>(mode));
        const ChildResult r = RunProgram({"SERVER_SOFTWARE=lighttpd/1.4.69", "QUERY_STRING=a=1"},
                                         {}, {.cgiMode = mode});
        EXPECT_EQ(r.ExitCode, 0);
        EXPECT_EQ(r.Output, "HTTP/1.0 200 OK\r\ncontent-type:text/html\r\n\r\n<p>a=1\r\n");
    }
}

TEST(CgiSEngProcess, BodyFromStandardInputArrivesWhole) {
    // Larger than a pipe's buffer, so it arrives in several reads.
    const std::string value(150000, 'v');
    const std::string body = "a=" + value + "&b=2";
    const ProgramSettings settings{
        .onExecRequest =
            [](THttpEngine* sender) {
                sender->WriteLn("<p>" + std::to_string(sender->GetField("a", "").size()) + " " +
                                sender->GetField("b", ""));
            },
        .autoReadLimit = 200000};
    const ChildResult r =
        RunProgram({"SERVER_SOFTWARE=Apache", "CONTENT_LENGTH=" + std::to_string(body.size())},
                   body, settings);
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Output, "content-type:text/html\r\n\r\n<p>150000 2\r\n");
}

TEST(CgiSEngProcess, WithoutAutoTerminateTheProcessGoesOnWithItsStreams) {
    const ChildResult r = RunProgram(
        {"SERVER_SOFTWARE=Apache", "QUERY_STRING=a=2"}, {}, {.autoTerminate = false}, [] {
            const std::string more = "still running\r\n";
            ThreadCgiStdState().CgiOutput->Write(more.data(), more.size());
        });
    EXPECT_EQ(r.ExitCode, Returned);
    EXPECT_EQ(r.Output, "content-type:text/html\r\n\r\n<p>a=2\r\nstill running\r\n");
}

TEST(CgiSEngProcess, BufferedOutputCarriesItsLength) {
    const ChildResult r =
        RunProgram({"SERVER_SOFTWARE=Apache", "QUERY_STRING=a=3"}, {}, {.bufferedOutput = true});
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Output, "content-type:text/html\r\ncontent-length:8\r\n\r\n<p>a=3\r\n");
}

TEST(CgiSEngProcess, NoRequestOutsideAStandardCgiEnvironment) {
    struct Case {
        const char* name;
        std::vector<std::string> environment;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"Windows CGI version", {"SERVER_SOFTWARE=x", "CGI_VERSION=CGI/1.2 (wIn)"}, {}},
        {"no server, a data file named", {}, {"/tmp/request.ini"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildResult r = RunInChild(c.environment, c.args, {}, [] {
            StartCgiProgram({});
            const std::string active = CurrentHttpEngine() ? "registered" : "none";
            test::WriteToStdout(active);
        });
        EXPECT_EQ(r.ExitCode, Returned);
        EXPECT_EQ(r.Output, "none");
    }
}

TEST(CgiSEngProcess, ResidentServerProcessIsDecidedAtStartUp) {
    struct Case {
        const char* name;
        std::vector<std::string> environment;
        std::vector<std::string> args;
        bool want;
    };
    const Case cases[] = {
        {"no server software, no parameters", {}, {}, true},
        {"server software", {"SERVER_SOFTWARE=lighttpd"}, {}, false},
        // Only a server an instance started carries the mark; a client can set no such variable.
        {"START_SERVER with the mark of a started server",
         {"SERVER_SOFTWARE=lighttpd", "ZDMAIL_SERVER_START=1"},
         {"START_SERVER"},
         true},
        {"START_SERVER without the mark", {"SERVER_SOFTWARE=lighttpd"}, {"START_SERVER"}, false},
        {"START_SERVER with an empty mark",
         {"SERVER_SOFTWARE=lighttpd", "ZDMAIL_SERVER_START="},
         {"START_SERVER"},
         false},
        {"start_server is not START_SERVER", {}, {"start_server"}, false},
        {"another parameter", {}, {"/tmp/request.ini"}, false},
        // Apache passes a query without "=" as arguments: a client's word is never a command.
        {"START_SERVER from the query string",
         {"SERVER_SOFTWARE=Apache/2.4", "QUERY_STRING=START_SERVER"},
         {"START_SERVER"},
         false},
        {"START_SERVER from the encoded query string",
         {"SERVER_SOFTWARE=Apache/2.4", "QUERY_STRING=START%5FSERVER"},
         {"START_SERVER"},
         false},
        {"START_SERVER as one word of the query",
         {"SERVER_SOFTWARE=Apache/2.4", "QUERY_STRING=x+START_SERVER"},
         {"x", "START_SERVER"},
         false},
        {"START_SERVER first of the query's words",
         {"SERVER_SOFTWARE=Apache/2.4", "QUERY_STRING=START_SERVER+x"},
         {"START_SERVER", "x"},
         false},
        {"START_SERVER beside another query",
         {"SERVER_SOFTWARE=Apache/2.4", "QUERY_STRING=START_SERVERS"},
         {"START_SERVER"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildResult r = RunInChild(c.environment, c.args, {}, [] {
            CgiStdStartup();
            test::WriteToStdout(CgiServerProcess() ? "1" : "0");
        });
        // A server needs its hand-over directory, which this program's path does not offer: the
        // would-be server ends at once with 1 instead of serving.
        EXPECT_EQ(r.Output, c.want ? "" : "0");
        EXPECT_EQ(r.ExitCode, c.want ? 1 : Returned);
    }
}

TEST(CgiSEngProcess, StartUpOpensStreamsOnlyForACgiProcess) {
    const ChildResult r = RunInChild({"SERVER_SOFTWARE=lighttpd"}, {}, {}, [] {
        CgiStdStartup();
        CgiStdRequestState& state = ThreadCgiStdState();
        const bool open = state.CgiInput && state.CgiOutput && state.CgiOutput->Fd() == 1;
        CgiStdShutdown();
        // The streams are gone but standard output is not closed.
        test::WriteToStdout(open && !state.CgiOutput ? "ok" : "no");
    });
    EXPECT_EQ(r.Output, "ok");
}

} // namespace
} // namespace zd
