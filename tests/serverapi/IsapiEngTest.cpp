// The ISAPI engine through its five exports, called as a server calls them, with control blocks
// and callbacks of the test's own (IsapiHost).

#include "serverapi/IsapiEng.h"

#include "IsapiHost.h"
#include "engine/TestSupport.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>

namespace zd {
namespace {

using test::FakeFilterConnection;
using test::FakeIsapiRequest;

// Joins every file in the folder whose extension is exactly ".Log", read in binary and taken in
// directory order, so that tests can search what the engine logged.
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

// SetUp marks the code as running in a library and clears the thread's current engine, so each
// test starts with none. TearDown clears it again.
class IsapiEngTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetIsLibrary(true);
        ThreadRequestState().CurEngine = nullptr;
    }
    void TearDown() override { ThreadRequestState().CurEngine = nullptr; }

    // An engine whose handler records the form data it saw.
    TISAPIEngine* MakeEngine(TEngineSettings settings = {}, TIsapiEngineEvents events = {}) {
        // A test that brings its own handler keeps it. Otherwise the handler copies the parsed
        // form text into Seen for the rows to compare.
        if (!settings.OnExecRequest) {
            settings.OnExecRequest = [this](THttpEngine*) {
                Seen = ThreadRequestState().FormData.Text();
            };
        }
        // As later tests show, the engine made most recently is the one the five exports use.
        return TISAPIEngine::CreateWithSettings(&Form, settings, events);
    }
    std::string Log() const { return ReadLogs(Dir.Path()); }

    // LogDir uses Dir.Path(), so Dir must stay declared first in order to be built first.
    test::TempDirectory Dir;
    test::ScopedEnv LogDir{"CGI_LOG_DIR", Dir.Path()};
    TForm Form{nullptr};
    // Seen holds the form data the last handler call saw.
    std::string Seen;
};

TEST_F(IsapiEngTest, FormDataOfTheRequest) {
    struct Row {
        const char* name;
        const char* contentType;
        std::string query;
        std::string body;
        std::size_t preRead;
        std::int32_t limit;
        bool autoRead;
        std::size_t readLimit; // what the server gives per ReadClient call
        std::string want;
        std::size_t wantReads;
        bool wantLogged;
    };
    const std::string urlencoded = "application/x-www-form-urlencoded";
    // 20 KB, none of it pre-read, from a server that gives at most 4096 bytes a call.
    std::string large = "a=";
    large.resize(20 * 1024, 'x');
    // The form is the body, then '&', then the query, as in "c=d&a=b". "as many calls" has 9
    // bytes, 4 of them pre-read: the 5 left come at 2 a call, so 2+2+1 makes 3 reads. A length
    // equal to the limit, 7, is read. A limit of 6 gives no form, yet still reads once and logs. A
    // zero byte ends the form whether it came pre-read or from a read.
    const Row rows[] = {
        {"GET: the query alone", "", "a=b&c=d", "", 0, 10000, true, SIZE_MAX, "a=b&c=d", 0, false},
        {"all pre-read, then the query", urlencoded.c_str(), "a=b", "c=d", 3, 10000, true, SIZE_MAX,
         "c=d&a=b", 0, false},
        {"rest read in one call", urlencoded.c_str(), "", "c=d&e=f", 4, 10000, true, SIZE_MAX,
         "c=d&e=f", 1, false},
        {"as many calls as the server needs", urlencoded.c_str(), "", "c=d&e=fgh", 4, 10000, true,
         2, "c=d&e=fgh", 3, false},
        {"20 KB in pieces of 4096", urlencoded.c_str(), "", large, 0, 60000, true, 4096, large, 5,
         false},
        {"length equal to the limit is read", urlencoded.c_str(), "q=1", "c=d&e=f", 3, 7, true,
         SIZE_MAX, "c=d&e=f&q=1", 1, false},
        // The rest is read and thrown away, so that the server takes the answer.
        {"length over the limit: no form at all", urlencoded.c_str(), "q=1", "c=d&e=f", 3, 6, true,
         SIZE_MAX, "", 1, true},
        {"AutoReadInput false: the query alone", urlencoded.c_str(), "q=1", "c=d&e=f", 3, 10000,
         false, SIZE_MAX, "q=1", 0, false},
        {"a zero byte ends the pre-read bytes", urlencoded.c_str(), "", std::string("c=d\0x=y", 7),
         7, 10000, true, SIZE_MAX, "c=d", 0, false},
        {"a zero byte ends the bytes read", urlencoded.c_str(), "", std::string("c=d\0x=y", 7), 0,
         10000, true, SIZE_MAX, "c=d", 1, false},
    };
    // A new engine for each row, with the log folder emptied at the end of the row, so the log
    // check sees only this row's messages.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TEngineSettings settings;
        settings.AutoReadLimit = row.limit;
        settings.AutoReadInput = row.autoRead;
        TISAPIEngine* engine = MakeEngine(settings);
        FakeIsapiRequest request;
        // An empty content type stands for a GET: no body is posted, and only the query counts.
        if (*row.contentType != '\0') {
            request.PostForm(row.body, row.preRead);
            request.Variables["CONTENT_TYPE"] = row.contentType;
        }
        request.Query = row.query;
        request.ReadLimit = row.readLimit;
        // The marker shows a handler that never ran, since every row's want differs from it.
        Seen = "(not run)";
        EXPECT_EQ(HttpExtensionProc(&request.Ecb()), HSE_STATUS_SUCCESS);
        EXPECT_EQ(Seen, row.want);
        EXPECT_EQ(request.ReadRequests.size(), row.wantReads);
        EXPECT_EQ(Log().find("Content length exceeds AutoReadLimit") != std::string::npos,
                  row.wantLogged);
        // The thread's pointer to the control block is cleared when the call returns, so nothing
        // keeps a pointer into a finished request.
        EXPECT_EQ(ThreadIsapiState().IsapiEcb, nullptr);
        delete engine;
        std::filesystem::remove_all(Dir.Path());
        std::filesystem::create_directory(Dir.Path());
    }
}

// Two parts, a text field "note" holding "hello" and a file "up" named a.bin, then the closing
// boundary with its trailing "--".
std::string MultipartBody(const std::string& boundary, const std::string& fileContent) {
    return "--" + boundary +
           "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n--" + boundary +
           "\r\nContent-Disposition: form-data; name=\"up\"; filename=\"a.bin\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n" +
           fileContent + "\r\n--" + boundary + "--\r\n";
}

// The upload is 70000 zero bytes plus "end", 70003 in all. Unlike a urlencoded body, it is not cut
// at the first zero byte. The largest single read asked of the server must be exactly 32386 bytes.
TEST_F(IsapiEngTest, MultipartBodyIsReadInPiecesOfAtMost32386Bytes) {
    TEngineSettings settings;
    settings.AutoReadLimit = 200000;
    settings.TempDir = Dir.Path();
    std::string note;
    std::int64_t uploadSize = -1;
    // The uploaded file is stored under TempDir, and its path is found in the form as the field
    // "up_FILENAME".
    settings.OnExecRequest = [&](THttpEngine*) {
        note = HttpField("note", "");
        uploadSize = static_cast<std::int64_t>(std::filesystem::file_size(
            LookupField("up_FILENAME", ThreadRequestState().FormData.Text(), "")));
    };
    MakeEngine(settings);
    FakeIsapiRequest request;
    const std::string body = MultipartBody("XyZ", std::string(70000, '\0') + "end");
    request.PostForm(body, 100);
    request.Variables["CONTENT_TYPE"] = "multipart/form-data; boundary=XyZ";
    EXPECT_EQ(HttpExtensionProc(&request.Ecb()), HSE_STATUS_SUCCESS);
    EXPECT_EQ(note, "hello");
    EXPECT_EQ(uploadSize, 70003);
    ASSERT_FALSE(request.ReadRequests.empty());
    EXPECT_EQ(*std::max_element(request.ReadRequests.begin(), request.ReadRequests.end()), 32386u);
}

// A body over the limit leaves no form at all, as in every engine: the query alone would be
// another form than the one posted. A body left unread by choice keeps the query.
TEST_F(IsapiEngTest, MultipartOverTheLimitOrUnread) {
    struct Row {
        const char* name;
        std::int32_t limit;
        bool autoRead;
        const char* want;
        bool wantLogged;
        bool wantDrained; // read and thrown away, not left for the application
    };
    const Row rows[] = {
        {"over the limit: nothing", 10, true, "", true, true},
        {"AutoReadInput false: the query alone", 10000, false, "q=1", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TEngineSettings settings;
        settings.AutoReadLimit = row.limit;
        settings.AutoReadInput = row.autoRead;
        TISAPIEngine* engine = MakeEngine(settings);
        FakeIsapiRequest request;
        request.PostForm(MultipartBody("B", "data"), 0);
        request.Variables["CONTENT_TYPE"] = "multipart/form-data; boundary=B";
        request.Query = "q=1";
        EXPECT_EQ(HttpExtensionProc(&request.Ecb()), HSE_STATUS_SUCCESS);
        EXPECT_EQ(Seen, row.want);
        // Whether the body was drained is judged by any ReadClient call having been made.
        EXPECT_EQ(!request.ReadRequests.empty(), row.wantDrained);
        EXPECT_EQ(Log().find("Content length exceeds AutoReadLimit") != std::string::npos,
                  row.wantLogged);
        delete engine;
        std::filesystem::remove_all(Dir.Path());
        std::filesystem::create_directory(Dir.Path());
    }
}

// The body is cut to 2000 bytes while the declared length stays the full size. Whether the
// server's reads end or fail, the handler still runs with an empty form, and the engine gives up
// after at most three reads instead of looping.
TEST_F(IsapiEngTest, TruncatedMultipartBodyEnds) {
    TEngineSettings settings;
    settings.TempDir = Dir.Path();
    MakeEngine(settings);
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "server read fails" : "server has no more");
        FakeIsapiRequest request;
        const std::string body = MultipartBody("B", std::string(5000, 'x'));
        request.PostForm(body, 10);
        request.Body.resize(2000); // the client went away
        // Set after the cut, so the declared total is the full body's length rather than the 2000
        // bytes on hand.
        request.TotalBytes = static_cast<DWORD>(body.size());
        request.Variables["CONTENT_TYPE"] = "multipart/form-data; boundary=B";
        request.ReadFails = fails;
        Seen = "(not run)";
        EXPECT_EQ(HttpExtensionProc(&request.Ecb()), HSE_STATUS_SUCCESS);
        EXPECT_EQ(Seen, "");
        EXPECT_FALSE(request.ReadRequests.empty());
        EXPECT_LE(request.ReadRequests.size(), 3u);
    }
}

// With AutoReadInput off, the handler reads the body itself. The 69900 asked come as 100 pre-read
// bytes and then server pieces of 32386+32386+5028, which make 69800. A zero-size read asks the
// server nothing. Asking 200 with 100 left makes the engine ask 200, then the remaining 100, and
// return 100. A further 200 finds nothing and gives -1.
TEST_F(IsapiEngTest, ReadClientGivesPreReadBytesThenServerPieces) {
    std::vector<std::int32_t> results;
    std::string got;
    TEngineSettings settings;
    settings.AutoReadInput = false;
    settings.OnExecRequest = [&](THttpEngine* engine) {
        std::string buffer(70000, '-');
        results.push_back(engine->ReadClient(buffer.data(), 69900));
        got = buffer.substr(0, 69900);
        results.push_back(engine->ReadClient(buffer.data(), 0));
        results.push_back(engine->ReadClient(buffer.data(), 200)); // the last 100 bytes
        results.push_back(engine->ReadClient(buffer.data(), 200)); // the end
    };
    MakeEngine(settings);
    FakeIsapiRequest request;
    std::string body(70000, 'b');
    body.replace(0, 100, std::string(100, 'p'));
    request.PostForm(body, 100);
    ASSERT_EQ(HttpExtensionProc(&request.Ecb()), HSE_STATUS_SUCCESS);
    EXPECT_EQ(results, (std::vector<std::int32_t>{69900, 0, 100, -1}));
    EXPECT_EQ(got, body.substr(0, 69900));
    EXPECT_EQ(request.ReadRequests, (std::vector<DWORD>{32386, 32386, 5028, 200, 100, 200}));
}

TEST_F(IsapiEngTest, LocationGoesToTheServerAsARedirect) {
    for (const char* name : {"Location", "LOCATION", "location"}) {
        SCOPED_TRACE(name);
        std::string target;
        TEngineSettings settings;
        settings.OnExecRequest = [&](THttpEngine* engine) { engine->WriteHeader(name, target); };
        TISAPIEngine* engine = MakeEngine(settings);
        for (const std::size_t size : {std::size_t{20}, std::size_t{512}}) {
            target = "http://x.test/" + std::string(size - 14, 'a');
            FakeIsapiRequest request;
            EXPECT_EQ(HttpExtensionProc(&request.Ecb()), HSE_STATUS_SUCCESS);
            EXPECT_EQ(request.Redirect, target);
            EXPECT_EQ(request.Output, ""); // no status line, no late automatic header
        }
        delete engine;
    }
}

// The server logs the status of the response from the control block.
TEST_F(IsapiEngTest, TheServerLearnsTheStatus) {
    struct Row {
        const char* name;
        std::function<void(THttpEngine*)> handler;
        const char* tempDir;
        DWORD want;
    };
    const Row rows[] = {
        {"a page", [](THttpEngine*) { HttpWriteLn("<p>ok</p>"); }, "", 200},
        {"a redirect", [](THttpEngine* e) { e->WriteHeader("Location", "http://x.test/"); }, "",
         302},
        {"an upload that cannot be stored", [](THttpEngine*) {}, "/nonexistent-dir/uploads", 500},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TEngineSettings settings;
        settings.OnExecRequest = row.handler;
        settings.TempDir = row.tempDir;
        TISAPIEngine* engine = MakeEngine(settings);
        FakeIsapiRequest request;
        request.PostForm(MultipartBody("B", "data"), 0);
        request.Variables["CONTENT_TYPE"] = "multipart/form-data; boundary=B";
        EXPECT_EQ(HttpExtensionProc(&request.Ecb()), HSE_STATUS_SUCCESS);
        EXPECT_EQ(request.Ecb().dwHttpStatusCode, row.want);
        delete engine;
    }
}

// 14 + 499 makes 513 characters, one over the limit. The request still returns success, but no
// redirect is made and the refusal is logged as an unhandled exception.
TEST_F(IsapiEngTest, LocationOver512CharactersIsRefusedNotCut) {
    TEngineSettings settings;
    settings.OnExecRequest = [](THttpEngine* engine) {
        engine->WriteHeader("Location", "http://x.test/" + std::string(499, 'a'));
    };
    MakeEngine(settings);
    FakeIsapiRequest request;
    EXPECT_EQ(HttpExtensionProc(&request.Ecb()), HSE_STATUS_SUCCESS);
    EXPECT_EQ(request.Redirect, "");
    EXPECT_NE(Log().find("Unhandled exception : IsapiEng: Location longer than 512"),
              std::string::npos);
}

// The rows show that names with blanks are matched to the server's underscored names, and that
// "EXECUTABLE PATH" reads SCRIPT_NAME. Values of up to 512 bytes come back, and longer ones come
// back empty, with or without a closing zero. A name of 41 characters is never even asked of the
// server.
TEST_F(IsapiEngTest, VariablesFromTheControlBlockAndTheServer) {
    std::map<std::string, std::string> got;
    TEngineSettings settings;
    const std::string name40(40, 'N');
    const std::string name41(41, 'N');
    settings.OnExecRequest = [&](THttpEngine* engine) {
        for (const std::string& name :
             {std::string("query string"), std::string("Path Info"), std::string("PATH_TRANSLATED"),
              std::string("server name"), std::string("EXECUTABLE PATH"), std::string("LONG512"),
              std::string("LONG513"), std::string("RAW512"), std::string("RAW513"),
              std::string("RAW600"), name40, name41}) {
            got[name] = engine->GetVariable(name);
        }
    };
    MakeEngine(settings);
    FakeIsapiRequest request;
    request.Query = "a=b";
    request.PathInfo = "/info";
    request.PathTranslated = "/srv/info";
    request.Variables = {{"SERVER_NAME", "quiz.test"},
                         {"SCRIPT_NAME", "/cgi/zdmail.so"},
                         {"LONG512", std::string(512, 'v')},
                         {"LONG513", std::string(513, 'v')},
                         {name40, "forty"},
                         {name41, "forty-one"}};
    // Without a zero: a value that fills the whole buffer may have been cut by it.
    request.RawVariables = {{"RAW512", std::string(512, 'r')},
                            {"RAW513", std::string(513, 'r')},
                            {"RAW600", std::string(600, 'r')}};
    ASSERT_EQ(HttpExtensionProc(&request.Ecb()), HSE_STATUS_SUCCESS);
    EXPECT_EQ(got["query string"], "a=b");
    EXPECT_EQ(got["Path Info"], "/info");
    EXPECT_EQ(got["PATH_TRANSLATED"], "/srv/info");
    EXPECT_EQ(got["server name"], "quiz.test");
    EXPECT_EQ(got["EXECUTABLE PATH"], "/cgi/zdmail.so");
    EXPECT_EQ(got["LONG512"], std::string(512, 'v'));
    EXPECT_EQ(got["LONG513"], "");
    EXPECT_EQ(got["RAW512"], std::string(512, 'r'));
    EXPECT_EQ(got["RAW513"], "");
    EXPECT_EQ(got["RAW600"], "");
    EXPECT_EQ(got[name40], "forty");
    EXPECT_EQ(got[name41], ""); // neither its value nor, cut to 40, the other one's
    // Not asked at all, so no value cut to 40 characters could be mistaken for another name's.
    EXPECT_EQ(std::count(request.NamesAsked.begin(), request.NamesAsked.end(), name41), 0);
}

// The rows show that an absolute path with at least three parts below its root becomes '/' and its
// last two parts, joined by '/', and that shorter or relative paths come back as given.
TEST_F(IsapiEngTest, ExecutablePathOfAnAbsoluteScriptPath) {
    const std::pair<const char*, const char*> rows[] = {
        {"C:\\web\\scripts\\app.dll", "/scripts/app.dll"},
        {"C:\\dir\\app.dll", "C:\\dir\\app.dll"},
        {"/srv/web/scripts/app.so", "/scripts/app.so"},
        {"/scripts/app.so", "/scripts/app.so"},
        {"/app.so", "/app.so"},
        {"scripts/x/app.so", "scripts/x/app.so"},
    };
    std::string path;
    TEngineSettings settings;
    settings.OnExecRequest = [&](THttpEngine* engine) { path = engine->GetExecutablePath(); };
    MakeEngine(settings);
    // One engine serves every row. Each request carries only its own SCRIPT_NAME.
    for (const auto& [script, want] : rows) {
        SCOPED_TRACE(script);
        FakeIsapiRequest request;
        request.Variables["SCRIPT_NAME"] = script;
        ASSERT_EQ(HttpExtensionProc(&request.Ecb()), HSE_STATUS_SUCCESS);
        EXPECT_EQ(path, want);
    }
}

TEST_F(IsapiEngTest, ResponseReachesWriteClientWithItsHeader) {
    for (const bool buffered : {false, true}) {
        SCOPED_TRACE(buffered ? "buffered" : "direct");
        TEngineSettings settings;
        settings.BufferedOutput = buffered;
        settings.OnExecRequest = [](THttpEngine*) { HttpWriteLn("<p>hi</p>"); };
        TISAPIEngine* engine = MakeEngine(settings);
        FakeIsapiRequest request;
        ASSERT_EQ(HttpExtensionProc(&request.Ecb()), HSE_STATUS_SUCCESS);
        // The header line has no blank after its colon. Buffered output adds the length, 11, which
        // is the 9 characters of "<p>hi</p>" plus CR LF.
        EXPECT_EQ(request.Output, std::string("HTTP/1.0 200 OK\r\ncontent-type:text/html\r\n") +
                                      (buffered ? "content-length:11\r\n" : "") +
                                      "\r\n<p>hi</p>\r\n");
        delete engine;
    }
}

// The server's log field gets only the first 79 of the 200 characters, while the full message goes
// to the log file. The control block pointer is cleared on this error path as well.
TEST_F(IsapiEngTest, ExceptionLeavingTheCycleReachesTheServerLogCut) {
    const std::string message(200, 'm');
    TEngineSettings settings;
    settings.OnExecRequest = [&](THttpEngine*) { throw std::runtime_error(message); };
    MakeEngine(settings);
    FakeIsapiRequest request;
    EXPECT_EQ(HttpExtensionProc(&request.Ecb()), HSE_STATUS_ERROR);
    EXPECT_EQ(request.LogData(), message.substr(0, 79));
    EXPECT_NE(Log().find(message), std::string::npos);
    EXPECT_EQ(ThreadIsapiState().IsapiEcb, nullptr);
}

// Built without a handler, the engine must neither read the posted body nor write any output.
TEST_F(IsapiEngTest, WithoutHandlerNothingIsReadOrWritten) {
    TEngineSettings settings;
    TISAPIEngine* engine = TISAPIEngine::CreateWithSettings(&Form, settings, {});
    ASSERT_FALSE(engine->OnExecRequest());
    FakeIsapiRequest request;
    request.PostForm("a=b", 0);
    EXPECT_EQ(HttpExtensionProc(&request.Ecb()), HSE_STATUS_SUCCESS);
    EXPECT_TRUE(request.ReadRequests.empty());
    EXPECT_EQ(request.Output, "");
}

// Three requests, one call: the first-request event fires once per engine.
TEST_F(IsapiEngTest, FirstRequestFiresOnceOnly) {
    int first = 0;
    TEngineSettings settings;
    settings.OnFirstExecRequest = [&](THttpEngine*) { ++first; };
    MakeEngine(settings);
    for (int i = 0; i < 3; ++i) {
        FakeIsapiRequest request;
        ASSERT_EQ(HttpExtensionProc(&request.Ecb()), HSE_STATUS_SUCCESS);
    }
    EXPECT_EQ(first, 1);
}

// Without an event, the version and the engine's own description are reported. The event may
// change the version, description and result. A 300-character description is cut to 255.
TEST_F(IsapiEngTest, ExtensionVersion) {
    MakeEngine();
    HSE_VERSION_INFO info{};
    EXPECT_EQ(GetExtensionVersion(&info), ISAPI_TRUE);
    EXPECT_EQ(info.dwExtensionVersion, 0x20000u);
    EXPECT_STREQ(info.lpszExtensionDesc, "NORVANT 3.04.01");

    TIsapiEngineEvents events;
    events.OnHttpExtensionVersion = [](std::int32_t& version, std::string& desc, bool& result) {
        EXPECT_EQ(version, 0x20000);
        version = 0x10000;
        desc = std::string(300, 'd');
        result = false;
    };
    MakeEngine({}, events);
    EXPECT_EQ(GetExtensionVersion(&info), ISAPI_FALSE);
    EXPECT_EQ(info.dwExtensionVersion, 0x10000u);
    EXPECT_EQ(std::string(info.lpszExtensionDesc), std::string(255, 'd'));
}

// Without an event, the server's flags are cleared, the filter version is set, and the description
// buffer is left as the server filled it. With an event, its flags are passed on and a description
// is cut to 256 characters. An exception in the event gives FALSE and is logged.
TEST_F(IsapiEngTest, FilterVersion) {
    MakeEngine();
    HTTP_FILTER_VERSION version{};
    version.dwServerFilterVersion = 0x40000;
    version.dwFlags = 77;
    std::strcpy(version.lpszFilterDesc, "server's");
    EXPECT_EQ(GetFilterVersion(&version), ISAPI_TRUE);
    EXPECT_EQ(version.dwFlags, 0u);
    EXPECT_EQ(version.dwFilterVersion, 0x20000u);
    EXPECT_STREQ(version.lpszFilterDesc, "server's");

    TIsapiEngineEvents events;
    events.OnHttpFilterVersion = [](std::int32_t& server, std::int32_t& filter, std::string& desc,
                                    std::int32_t& flags, bool& result) {
        EXPECT_EQ(server, 0x40000);
        EXPECT_EQ(filter, 0x20000);
        desc = std::string(300, 'f');
        flags = static_cast<std::int32_t>(SF_NOTIFY_READ_RAW_DATA);
        result = true;
    };
    MakeEngine({}, events);
    EXPECT_EQ(GetFilterVersion(&version), ISAPI_TRUE);
    EXPECT_EQ(version.dwFlags, SF_NOTIFY_READ_RAW_DATA);
    EXPECT_EQ(std::string(version.lpszFilterDesc), std::string(256, 'f'));

    events.OnHttpFilterVersion = [](std::int32_t&, std::int32_t&, std::string&, std::int32_t&,
                                    bool&) { throw Exception("no filter today"); };
    MakeEngine({}, events);
    EXPECT_EQ(GetFilterVersion(&version), ISAPI_FALSE);
    EXPECT_NE(Log().find("no filter today"), std::string::npos);
}

// A raw request as the filter sees it, with the form data and a field the handler read.
TEST_F(IsapiEngTest, FilterParsesTheRawRequestForItsHandler) {
    std::string form;
    std::string field;
    TIsapiEngineEvents events;
    events.OnHttpFilterProc = [&](THTTP_FILTER_CONTEXT*&, std::int32_t notification, void*,
                                  std::int32_t& result) {
        form = ThreadRequestState().FormData.Text();
        field = HttpField("c", "-");
        CurrentHttpEngine()->WriteText("seen " + std::to_string(notification));
        result = 7;
    };
    MakeEngine({}, events);
    FakeFilterConnection connection;
    std::string raw = "POST /x?a=b HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                      "Content-Length: 3\r\n\r\nc=d";
    // In order, the fields are the data pointer, the bytes of data, the buffer size and a reserved
    // zero.
    HTTP_FILTER_RAW_DATA data{raw.data(), static_cast<DWORD>(raw.size()),
                              static_cast<DWORD>(raw.size()), 0};
    EXPECT_EQ(HttpFilterProc(&connection.Context, SF_NOTIFY_READ_RAW_DATA, &data), 7u);
    EXPECT_EQ(form, "c=d&a=b");
    EXPECT_EQ(field, "d");
    EXPECT_EQ(connection.Output, "seen 32768");

    // While the server sends raw data, WriteText sends nothing.
    connection.Output.clear();
    EXPECT_EQ(HttpFilterProc(&connection.Context, SF_NOTIFY_SEND_RAW_DATA, &data), 7u);
    EXPECT_EQ(connection.Output, "");
}

// A cookie from a connection's raw request is used only for later notifications on that same
// connection. A cookie the server reports wins over it. A later request without a Cookie header
// leaves none behind.
TEST_F(IsapiEngTest, FilterCookieFallbackOnlyForTheSameConnection) {
    std::string cookie;
    TIsapiEngineEvents events;
    events.OnHttpFilterProc = [&](THTTP_FILTER_CONTEXT*&, std::int32_t, void*, std::int32_t&) {
        cookie = CurrentHttpEngine()->GetVariable("HTTP COOKIE");
    };
    MakeEngine({}, events);
    FakeFilterConnection first;
    FakeFilterConnection other;
    std::string raw = "POST /x HTTP/1.0\r\nCookie: sid=42\r\n\r\n";
    HTTP_FILTER_RAW_DATA data{raw.data(), static_cast<DWORD>(raw.size()), 0, 0};
    HttpFilterProc(&first.Context, SF_NOTIFY_READ_RAW_DATA, &data);
    HttpFilterProc(&first.Context, SF_NOTIFY_PREPROC_HEADERS, nullptr);
    EXPECT_EQ(cookie, "sid=42");
    HttpFilterProc(&other.Context, SF_NOTIFY_PREPROC_HEADERS, nullptr);
    EXPECT_EQ(cookie, "");
    first.Variables["HTTP_COOKIE"] = "sid=server";
    HttpFilterProc(&first.Context, SF_NOTIFY_PREPROC_HEADERS, nullptr);
    EXPECT_EQ(cookie, "sid=server");
    // A request without a cookie leaves none of the earlier one behind.
    first.Variables.clear();
    std::string plain = "POST /x HTTP/1.0\r\n\r\n";
    HTTP_FILTER_RAW_DATA next{plain.data(), static_cast<DWORD>(plain.size()), 0, 0};
    HttpFilterProc(&first.Context, SF_NOTIFY_READ_RAW_DATA, &next);
    HttpFilterProc(&first.Context, SF_NOTIFY_PREPROC_HEADERS, nullptr);
    EXPECT_EQ(cookie, "");
}

TEST_F(IsapiEngTest, FilterHandlerExceptionKeepsTheStatus) {
    TIsapiEngineEvents events;
    // The exception is logged, and the server is told to go on to the next notification.
    events.OnHttpFilterProc = [](THTTP_FILTER_CONTEXT*&, std::int32_t, void*, std::int32_t&) {
        throw Exception("filter broke");
    };
    MakeEngine({}, events);
    FakeFilterConnection connection;
    EXPECT_EQ(HttpFilterProc(&connection.Context, SF_NOTIFY_PREPROC_HEADERS, nullptr),
              SF_STATUS_REQ_NEXT_NOTIFICATION);
    EXPECT_NE(Log().find("filter broke"), std::string::npos);
}

// With no last-request handler, both unload kinds give FALSE and an unknown flag gives TRUE. With
// a handler, each unload call runs it with no sender: the first call gives FALSE, and the second,
// whose handler throws, gives TRUE and logs the message.
TEST_F(IsapiEngTest, TerminateExtension) {
    MakeEngine();
    EXPECT_EQ(TerminateExtension(HSE_TERM_ADVISORY_UNLOAD), ISAPI_FALSE);
    EXPECT_EQ(TerminateExtension(HSE_TERM_MUST_UNLOAD), ISAPI_FALSE);
    EXPECT_EQ(TerminateExtension(0x80000000u), ISAPI_TRUE);

    int calls = 0;
    TEngineSettings settings;
    settings.OnLastExecRequest = [&](THttpEngine* sender) {
        EXPECT_EQ(sender, nullptr);
        if (++calls == 2) {
            throw Exception("last request failed");
        }
    };
    MakeEngine(settings);
    EXPECT_EQ(TerminateExtension(HSE_TERM_MUST_UNLOAD), ISAPI_FALSE);
    EXPECT_EQ(TerminateExtension(HSE_TERM_MUST_UNLOAD), ISAPI_TRUE);
    EXPECT_EQ(calls, 2);
    EXPECT_NE(Log().find("last request failed"), std::string::npos);
}

// With no engine created, each export reports failure its own way. The extension proc gives an
// error status with a message for the server's log. The filter passes the notification on, and the
// failure is written to the log file too.
TEST_F(IsapiEngTest, WithoutAnEngineTheServerIsToldSo) {
    ASSERT_EQ(IsapiEngine(), nullptr);
    HSE_VERSION_INFO info{};
    EXPECT_EQ(GetExtensionVersion(&info), ISAPI_FALSE);
    HTTP_FILTER_VERSION filter{};
    EXPECT_EQ(GetFilterVersion(&filter), ISAPI_FALSE);
    FakeIsapiRequest request;
    EXPECT_EQ(HttpExtensionProc(&request.Ecb()), HSE_STATUS_ERROR);
    EXPECT_EQ(request.LogData(), "IsapiEng: no ISAPI engine in this module");
    FakeFilterConnection connection;
    EXPECT_EQ(HttpFilterProc(&connection.Context, SF_NOTIFY_READ_RAW_DATA, nullptr),
              SF_STATUS_REQ_NEXT_NOTIFICATION);
    EXPECT_EQ(TerminateExtension(HSE_TERM_MUST_UNLOAD), ISAPI_FALSE);
    EXPECT_NE(Log().find("no ISAPI engine"), std::string::npos);
}

} // namespace
} // namespace zd
