// The NSAPI engine through its service entry point, bound to the stand-in server library
// (FakeNsHttpd.cpp). The test process finds that library the way a server's process would find
// its own: by name, through the loader's search path, which ctest points at the directory the
// library is built in (LD_LIBRARY_PATH); nothing is installed in the system's directories.

#include "serverapi/NSapiEng.h"

#include "NsapiHost.h"
#include "engine/TestSupport.h"

#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>

// C linkage gives the unmangled name a server looks up. The tests call the engine linked into this
// binary directly, not through dlsym.
extern "C" int NsapiService(pblock* pb, Session* sn, Request* rq);

namespace zd {
namespace {

using test::FakeNsLibrary;
using test::FakeNsRequest;

// Joins every ".Log" file in dir in directory iteration order, which is unspecified. A directory
// with no log gives "", and a missing directory makes directory_iterator throw.
std::string ReadLogs(const std::string& dir) {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() == ".Log") {
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            all += text.str();
        }
    }
    return all;
}

// The start-up of a module (library flag set, server library bound), then the library's name.
const char* BoundLibraryName() {
    // This runs while the fixture's members are built, so the server library is bound before
    // FakeNsLibrary opens it by name. SetUp runs the same start-up again for each test.
    SetIsLibrary(true);
    NsapiStartup();
    return "libns-httpd30.so";
}

class NsapiEngTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetIsLibrary(true);
        NsapiStartup();
        // Each test starts and ends with no current engine on this thread, so one test's engine is
        // not picked up by the next.
        ThreadRequestState().CurEngine = nullptr;
    }
    void TearDown() override { ThreadRequestState().CurEngine = nullptr; }

    // A caller's own OnExecRequest replaces the default handler, which copies the request's
    // form-data text into Seen.
    TNSAPIEngine* MakeEngine(TEngineSettings settings = {}) {
        if (!settings.OnExecRequest) {
            settings.OnExecRequest = [this](THttpEngine*) {
                Seen = ThreadRequestState().FormData.Text();
            };
        }
        return TNSAPIEngine::CreateWithSettings(&Form, settings);
    }
    // Hands the fake's pblock, Session and Request to the entry point in the order a server passes
    // them.
    int Serve(FakeNsRequest& request) {
        return NsapiService(request.Params, &request.Sn, &request.Rq);
    }
    std::string Log() const { return ReadLogs(Dir.Path()); }

    test::TempDirectory Dir;
    // Declared after Dir because it reads Dir.Path() while it is built; members are built in
    // declaration order.
    test::ScopedEnv LogDir{"CGI_LOG_DIR", Dir.Path()};
    TForm Form{nullptr};
    // Opened once the module start-up has bound the server library into the process.
    FakeNsLibrary Library{BoundLibraryName()};
    std::string Seen;
};

TEST_F(NsapiEngTest, TheFirstLibraryOfTheSearchIsBound) {
    // libns-httpd40.so does not exist; 30 and 20 are both beside each other on the search path.
    ASSERT_TRUE(Library.Loaded());
    EXPECT_EQ(Library.Version(), 30);
    EXPECT_TRUE(ServerLibraryBound());
    EXPECT_EQ(::dlopen("libns-httpd20.so", RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST_F(NsapiEngTest, FormDataOfTheRequest) {
    // buffered is how many body bytes already sit in the netbuf before the service call; limit
    // becomes AutoReadLimit.
    struct Row {
        const char* name;
        const char* method;
        const char* query;
        const char* contentLength; // nullptr: no such header
        std::string body;
        std::size_t buffered;
        std::int32_t limit;
        std::string want;
        const char* wantLog; // "" for none
    };
    // Worked cases: "length over the limit" announces 7 against a limit of 6, so nothing is read
    // and the log names the limit. "body shorter than announced" claims 100 bytes, yet the read
    // ends after the 3 that exist. "lower-case post" shows that the method is matched
    // case-sensitively.
    const Row rows[] = {
        {"GET: the query", "GET", "a=b", nullptr, "", 0, 10000, "a=b", ""},
        {"POST of length 0", "POST", "", "0", "c=d", 3, 10000, "", ""},
        {"lower-case post reads nothing", "post", "a=b", "3", "c=d", 3, 10000, "", ""},
        {"PUT", "PUT", "a=b", "3", "c=d", 3, 10000, "", ""},
        {"POST: the body without the query", "POST", "a=b", "3", "c=d", 3, 10000, "c=d", ""},
        {"body partly buffered", "POST", "", "7", "c=d&e=f", 3, 10000, "c=d&e=f", ""},
        {"body from the descriptor only", "POST", "", "7", "c=d&e=f", 0, 10000, "c=d&e=f", ""},
        {"length equal to the limit", "POST", "", "7", "c=d&e=f", 0, 7, "c=d&e=f", ""},
        {"length over the limit", "POST", "", "7", "c=d&e=f", 0, 6, "",
         "Content length exceeds AutoReadLimit"},
        {"no more than content-length", "POST", "", "3", "c=d&e=f", 0, 10000, "c=d", ""},
        {"a zero byte ends it", "POST", "", "7", std::string("c=d\0e=f", 7), 5, 10000, "c=d", ""},
        {"a zero byte from the descriptor ends it", "POST", "", "7", std::string("c=d\0e=f", 7), 0,
         10000, "c=d", ""},
        {"body shorter than announced", "POST", "", "100", "c=d", 1, 10000, "c=d", ""},
        {"body in pieces smaller than the read", "POST", "", "7", "c=d&e=f", 1, 10000, "c=d&e=f",
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TEngineSettings settings;
        settings.AutoReadLimit = row.limit;
        TNSAPIEngine* engine = MakeEngine(settings);
        FakeNsRequest request(Library);
        request.Set("method", row.method);
        request.Set("query", row.query);
        if (row.contentLength != nullptr) {
            request.Header("content-length", row.contentLength);
        }
        // The first row.buffered bytes start in the netbuf, and the rest comes from refills.
        request.SetBody(row.body, row.buffered, 2); // the server hands out 2 bytes a refill
        // This sentinel tells a handler that never ran apart from one that saw empty form data.
        Seen = "(not run)";
        EXPECT_EQ(Serve(request), REQ_PROCEED);
        EXPECT_EQ(Seen, row.want);
        const std::string log = Log();
        // An empty wantLog means the log must be wholly empty, not merely free of one message.
        if (*row.wantLog == '\0') {
            EXPECT_EQ(log, "");
        } else {
            EXPECT_NE(log.find(row.wantLog), std::string::npos) << log;
        }
        // The engine is deleted and the directory recreated so that the next row's log check sees
        // only its own lines.
        delete engine;
        std::filesystem::remove_all(Dir.Path());
        std::filesystem::create_directory(Dir.Path());
    }
}

// Two parts with boundary B: a text field "note" and a file "up". fileContent goes in unchanged,
// so it may hold zero bytes.
std::string MultipartBody(const std::string& fileContent) {
    return "--B\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
           "--B\r\nContent-Disposition: form-data; name=\"up\"; filename=\"a.bin\"\r\n\r\n" +
           fileContent + "\r\n--B--\r\n";
}

TEST_F(NsapiEngTest, MultipartBodyWithZeroBytesAndATruncatedOne) {
    std::string note;
    std::string upload;
    TEngineSettings settings;
    settings.AutoReadLimit = 100000;
    settings.TempDir = Dir.Path();
    settings.OnExecRequest = [&](THttpEngine*) {
        note = HttpField("note", "(none)");
        const std::string path =
            LookupField("up_FILENAME", ThreadRequestState().FormData.Text(), "");
        upload.clear();
        if (!path.empty()) {
            std::ifstream in(path, std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            upload = text.str();
        }
    };
    MakeEngine(settings);
    // Zero bytes at the start of a refill of the netbuf are data, not the end.
    std::string content(3000, '\0');
    content += "tail";
    const std::string body = MultipartBody(content);
    // Searching from offset 60 skips the first part's blank line, which ends at 52. buffered
    // therefore stops exactly where the file content begins, and its leading zero bytes arrive
    // with a refill.
    const std::size_t buffered = body.find("\r\n\r\n", 60) + 4; // the file starts a refill
    for (const bool truncated : {false, true}) {
        SCOPED_TRACE(truncated ? "truncated" : "whole");
        FakeNsRequest request(Library);
        request.Set("method", "POST");
        request.Header("content-length", std::to_string(body.size()));
        request.Header("content-type", "multipart/form-data; boundary=B");
        // The truncated body keeps the full content-length but ends after 1000 bytes, before any
        // closing boundary. Neither field is then expected, yet the request still proceeds.
        // Refills give 512 bytes.
        request.SetBody(truncated ? body.substr(0, 1000) : body, buffered, 512);
        EXPECT_EQ(Serve(request), REQ_PROCEED);
        EXPECT_EQ(note, truncated ? "(none)" : "hello");
        EXPECT_EQ(upload, truncated ? "" : content);
    }
}

TEST_F(NsapiEngTest, ResponseHeadersGoThroughSrvhdrs) {
    TEngineSettings settings;
    settings.OnExecRequest = [](THttpEngine* engine) {
        engine->WriteHeader("x-try", "first");
        // The second write of the same header replaces the first in srvhdrs rather than adding a
        // second entry.
        engine->WriteHeader("x-try", "second");
        HttpWriteLn("<p>done</p>");
    };
    MakeEngine(settings);
    FakeNsRequest request(Library);
    request.Set("method", "GET");
    ASSERT_EQ(Serve(request), REQ_PROCEED);
    EXPECT_EQ(Library.Count(request.Rq.srvhdrs, "x-try"), 1);
    EXPECT_EQ(Library.Find(request.Rq.srvhdrs, "x-try"), "second");
    // The handler's header comes before the content-type line, and the server writes the status
    // line itself.
    EXPECT_EQ(request.Output(), "HTTP/1.1 200 OK\r\nx-try: second\r\ncontent-type: text/html\r\n"
                                "\r\n<p>done</p>\r\n");
}

// A refused request gets its status the NSAPI way: http_status, from which the server writes the
// one status line; the service function reports the request as failed.
TEST_F(NsapiEngTest, RefusalsGiveTheirStatusThroughTheServer) {
    struct Row {
        const char* name;
        std::optional<std::string> contentLength; // nullopt: no such header
        const char* contentType;
        std::string body;
        std::string wantOutput;
        const char* wantLog;
    };
    // Both length rows expect this same 400 answer: a missing header is parsed as "", which fails
    // just as "12x" does.
    const std::string badLength = "HTTP/1.1 400 Bad Request\r\ncontent-type: text/plain\r\n\r\n"
                                  "Bad Request: the request's length is not a valid number.\r\n";
    const std::string upload = MultipartBody("data");
    const Row rows[] = {
        {"content-length not a number", "12x", "application/x-www-form-urlencoded", "c=d",
         badLength, "'12x' is not a valid integer value"},
        {"no content-length", std::nullopt, "application/x-www-form-urlencoded", "c=d", badLength,
         "'' is not a valid integer value"},
        {"upload that cannot be stored", std::to_string(upload.size()),
         "multipart/form-data; boundary=B", upload,
         "HTTP/1.1 500 Internal Server Error\r\ncontent-type: text/plain\r\n\r\n"
         "Internal Server Error: the uploaded file could not be stored.\r\n",
         "Unhandled exception : "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TEngineSettings settings;
        // A directory that does not exist: only the upload row reaches storage and fails there,
        // with a 500 answer. The other rows are refused earlier, on their length.
        settings.TempDir = Dir.Path() + "/missing";
        bool ran = false;
        settings.OnExecRequest = [&ran](THttpEngine*) { ran = true; };
        TNSAPIEngine* engine = MakeEngine(settings);
        FakeNsRequest request(Library);
        request.Set("method", "POST");
        request.Header("content-type", row.contentType);
        if (row.contentLength) {
            request.Header("content-length", *row.contentLength);
        }
        // The whole body is buffered, so no refill is needed and any failure comes from the
        // refusal alone.
        request.SetBody(row.body, row.body.size());
        EXPECT_EQ(Serve(request), REQ_ABORTED);
        // A refused request must never reach the handler.
        EXPECT_FALSE(ran);
        EXPECT_EQ(request.Output(), row.wantOutput);
        EXPECT_NE(Log().find(row.wantLog), std::string::npos) << Log();
        delete engine;
    }
}

// The multipart reader asks again as long as ReadClient does not report the end with a negative
// result; 0 would make it ask forever.
TEST_F(NsapiEngTest, ReadClientReportsTheEndOfTheBody) {
    std::vector<std::int32_t> results;
    std::string bytes;
    TEngineSettings settings;
    // With AutoReadInput off, the engine leaves the body unread, and the handler reads it itself
    // through ReadClient.
    settings.AutoReadInput = false;
    settings.OnExecRequest = [&](THttpEngine* engine) {
        char buffer[8];
        for (int call = 0; call < 4; ++call) {
            const std::int32_t got = engine->ReadClient(buffer, sizeof buffer);
            results.push_back(got);
            if (got > 0) {
                bytes.append(buffer, static_cast<std::size_t>(got));
            }
        }
    };
    MakeEngine(settings);
    FakeNsRequest request(Library);
    request.Set("method", "POST");
    request.Header("content-length", "11");
    // Content-length 11: "hel" starts in the netbuf, and refills give 4 bytes each.
    request.SetBody("hello world", 3, 4);
    ASSERT_EQ(Serve(request), REQ_PROCEED);
    EXPECT_EQ(bytes, "hello world");
    // Trace: the first call gathers 8 bytes across the buffer and refills, and the second gets the
    // remaining 3 of 11. With the body used up, each later call gives -1, never 0.
    EXPECT_EQ(results, (std::vector<std::int32_t>{8, 3, -1, -1}));
}

TEST_F(NsapiEngTest, VariablesFromThePblocksInOrder) {
    std::map<std::string, std::string> got;
    TEngineSettings settings;
    settings.OnExecRequest = [&](THttpEngine* engine) {
        for (const char* name : {"content-length", "CONTENT_LENGTH", "x-server-knows", "shared",
                                 "directive", "client-only", "SCRIPT NAME", "EXECUTABLE PATH"}) {
            got[name] = engine->GetVariable(name);
        }
        got["GetScriptName"] = engine->GetScriptName();
        got["GetExecutablePath"] = engine->GetExecutablePath();
        got["GetRemoteAddr"] = engine->GetRemoteAddr();
        got["GetUserAgent"] = engine->GetUserAgent();
        got["GetContentLength"] = std::to_string(engine->GetContentLength());
    };
    MakeEngine(settings);
    FakeNsRequest request(Library);
    request.Set("method", "GET");
    request.Set("uri", "/nsapi/quiz");
    request.Set("shared", "from reqpb");
    request.Header("shared", "from headers");
    request.Header("content-length", "12x");
    request.Header("user-agent", "tester");
    Library.Insert(request.Params, "directive", "from the directive");
    Library.Insert(request.Sn.client, "client-only", "from the client");
    Library.Insert(request.Sn.client, "ip", "127.0.0.9");
    ASSERT_EQ(Serve(request), REQ_PROCEED);
    // Names are looked up as given: the lower-case header is found with its raw text, while the
    // CGI-style upper-case name is not mapped to it.
    EXPECT_EQ(got["content-length"], "12x");
    EXPECT_EQ(got["CONTENT_LENGTH"], "");
    // This variable is not set by this test; its value comes from the fake server side.
    EXPECT_EQ(got["x-server-knows"], "from request_header");
    // When reqpb and the headers both hold a name, reqpb's value wins.
    EXPECT_EQ(got["shared"], "from reqpb");
    EXPECT_EQ(got["directive"], "from the directive");
    // The directive's pblock and the client pblock are searched as well.
    EXPECT_EQ(got["client-only"], "from the client");
    for (const char* name :
         {"SCRIPT NAME", "EXECUTABLE PATH", "GetScriptName", "GetExecutablePath"}) {
        EXPECT_EQ(got[name], "/nsapi/quiz") << name;
    }
    EXPECT_EQ(got["GetRemoteAddr"], "127.0.0.9");
    EXPECT_EQ(got["GetUserAgent"], "tester");
    // The variable holds the raw "12x", but GetContentLength reports 0 for text that is not a
    // number.
    EXPECT_EQ(got["GetContentLength"], "0");
}

TEST_F(NsapiEngTest, LocksAreTheServers) {
    TEngineSettings settings;
    settings.OnExecRequest = [](THttpEngine* engine) {
        TLockHandle lock = engine->CreateLock();
        engine->EnterLock(lock);
        engine->LeaveLock(lock);
        engine->FreeLock(lock);
    };
    MakeEngine(settings);
    FakeNsRequest request(Library);
    request.Set("method", "GET");
    // The count is taken just before Serve, so only the request's create, enter, leave and free
    // calls are measured, one server call each.
    const int before = Library.CritCalls();
    ASSERT_EQ(Serve(request), REQ_PROCEED);
    EXPECT_EQ(Library.CritCalls() - before, 4);
}

TEST_F(NsapiEngTest, ExceptionLeavingTheCycleAbortsTheRequest) {
    TEngineSettings settings;
    settings.OnExecRequest = [](THttpEngine*) { throw Exception("handler failed"); };
    settings.OnRequestError = [](THttpEngine*, const Exception& error) {
        throw Exception("and so did the error handler: " + error.Message());
    };
    MakeEngine(settings);
    FakeNsRequest request(Library);
    request.Set("method", "GET");
    EXPECT_EQ(Serve(request), REQ_ABORTED);
    // Both handlers throw. The second message, which wraps the first, lands in the log, and the
    // request is aborted instead of the exception escaping.
    EXPECT_NE(Log().find("and so did the error handler: handler failed"), std::string::npos);
    // After the aborted request, no session is left recorded for this thread.
    EXPECT_EQ(ThreadNsapiState().NsapiSession, nullptr);
}

// Run in a child process whose loader cannot find the server library (see below).
TEST(NsapiRebindChild, DISABLED_BindsOnceTheLibraryCanBeFound) {
    // This is disabled so that it runs only in the child the next test spawns, whose environment
    // lacks LD_LIBRARY_PATH.
    SetIsLibrary(true);
    NsapiStartup();
    ASSERT_FALSE(ServerLibraryBound());
    TForm form(nullptr);
    TEngineSettings settings;
    settings.OnExecRequest = [](THttpEngine*) { HttpWriteLn("<p>served</p>"); };
    TNSAPIEngine::CreateWithSettings(&form, settings);
    Session sn{};
    Request rq{};
    // With no library bound, even a null pblock is answered with REQ_ABORTED; the log message the
    // parent checks comes from this request.
    EXPECT_EQ(NsapiService(nullptr, &sn, &rq), REQ_ABORTED);

    // Now the process holds the library; the next request binds it by name.
    const std::string path = std::string(ZD_FAKE_NS_DIR) + "/libns-httpd30.so";
    // Loading by full path puts the library in the process, so the next lookup by bare name finds
    // it without the search path.
    ASSERT_NE(::dlopen(path.c_str(), RTLD_NOW), nullptr) << ::dlerror();
    FakeNsLibrary library("libns-httpd30.so");
    FakeNsRequest request(library);
    request.Set("method", "GET");
    EXPECT_EQ(NsapiService(request.Params, &request.Sn, &request.Rq), REQ_PROCEED);
    EXPECT_TRUE(ServerLibraryBound());
    EXPECT_NE(request.Output().find("<p>served</p>"), std::string::npos);
}

TEST(NsapiRebind, RequestsRetryTheBindingWhileNetWriteIsMissing) {
    const test::TempDirectory dir;
    std::vector<std::string> env;
    // The child's loader must not find the fake library, and its log must go to this test's own
    // directory, so both variables are left out.
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string_view(*e).starts_with("LD_LIBRARY_PATH=") ||
            std::string_view(*e).starts_with("CGI_LOG_DIR=")) {
            continue;
        }
        env.emplace_back(*e);
    }
    env.push_back("CGI_LOG_DIR=" + dir.Path());
    std::vector<char*> envp;
    for (std::string& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    // The child re-runs this test binary, filtered to the child test and with disabled tests
    // allowed.
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=NsapiRebindChild.*";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The child must exit normally with 0, meaning every one of its assertions passed.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(ReadLogs(dir.Path()).find("NSapiEng: no server library bound"), std::string::npos);
}

} // namespace
} // namespace zd
