// The standard CGI engine in this process: requests served from crafted variables and bodies in
// temporary files, the engine kept alive (AutoTerminate false) so that the response can be read.
#include "cgi/CgiSEng.h"

#include "cgi/CgiTestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace zd {
namespace {

using test::ScratchFile;
using namespace std::string_literals;

// Fixture for serving requests inside the test process: each request runs against the per-thread
// standard state, with unlinked scratch files standing in for standard input and output.
class CgiSEngTest : public testing::Test {
protected:
    // A fresh log directory for each test; the engine's log lines land there, so `Log->Text()`
    // sees only this test's lines.
    void SetUp() override { Log = std::make_unique<test::ScopedLogDir>(); }

    // AutoTerminate is turned off so that `RunRequest` returns to the test instead of ending the
    // process after the response.
    std::unique_ptr<TCGIStdEngine> MakeEngine() {
        auto engine = std::make_unique<TCGIStdEngine>(nullptr);
        engine->SetAutoTerminate(false);
        return engine;
    }

    // One request with the variables of a request file and `body` on the input; the response.
    std::string Serve(TCGIStdEngine& engine, std::vector<std::string> environment,
                      const std::string& body = "") {
        // The body is written and the file rewound to offset 0, so the engine reads it from the
        // start; an empty body gives an immediate end of input.
        ScratchFile input(body);
        ScratchFile output;
        // The engine takes its variables and streams from this per-thread state, so they must be
        // set before `RunRequest` and cleared after it.
        CgiStdRequestState& state = ThreadCgiStdState();
        state.CgiEnvironment = std::move(environment);
        state.CgiInput = std::make_unique<TStdHandleStream>(input.Fd());
        state.CgiOutput = std::make_unique<TStdHandleStream>(output.Fd());
        // Handlers use `Output` to see what has already been written while the request is still
        // running; it is cleared again because the scratch file is destroyed on return.
        Output = &output;
        engine.RunRequest();
        Output = nullptr;
        // The streams are released while the scratch files still exist; releasing a stream leaves
        // its descriptor open, and the scratch file closes it.
        state.CgiInput.reset();
        state.CgiOutput.reset();
        state.CgiEnvironment.reset();
        // `Contents` reads from offset 0 with `pread`, so the engine's write position does not
        // matter.
        return output.Contents();
    }

    std::unique_ptr<test::ScopedLogDir> Log;
    ScratchFile* Output = nullptr;
};

// The status line is left out when the server string contains one of the first six cases' server
// names anywhere, in any case; every other string, including an empty one, gets `HTTP/1.0 200 OK`.
TEST_F(CgiSEngTest, StatusLineOnlyForServersThatDoNotMakeTheirOwn) {
    struct Case {
        const char* serverSoftware;
        bool statusLine;
    };
    const Case cases[] = {
        {"Apache/2.4.72 (Debian)", false},
        {"aPaChE", false},
        {"Netscape-Enterprise/3.6", false},
        {"netscape", false},
        {"Acme-Front/1.0 Apache/2.4", false}, // the server's name need not come first
        {"Front/2 (Netscape compatible)", false},
        {"lighttpd/1.4.69", true},
        {"Microsoft-IIS/4.0", true},
        {"", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serverSoftware);
        auto engine = MakeEngine();
        engine->SetOnExecRequest([](THttpEngine* sender) { sender->WriteLn("<p>hi"); });
        const std::string want = std::string(c.statusLine ? "HTTP/1.0 200 OK\r\n" : "") +
                                 "content-type:text/html\r\n\r\n<p>hi\r\n";
        EXPECT_EQ(Serve(*engine, {"SERVER_SOFTWARE=" + std::string(c.serverSoftware)}), want);
    }
}

// Form data comes from the body when CONTENT_LENGTH is above zero, and from the query otherwise; a
// body longer than the read limit is dropped and logged.
TEST_F(CgiSEngTest, FormDataFromQueryOrBody) {
    // Exactly 100 bytes ("a=" plus 98), equal to the default limit of 100 in `Case`, so it is
    // still read.
    const std::string atLimit = "a=" + std::string(98, 'x');
    struct Case {
        const char* name;
        std::vector<std::string> environment;
        std::string body;
        std::string wantFormData;
        bool wantLimitLogLine;
        std::int32_t limit = 100;
    };
    // 200000 bytes, matching its CONTENT_LENGTH; that case raises the limit to 300000 so the size
    // itself is not refused.
    const std::string large = "a=" + std::string(199998, 'z');
    const Case cases[] = {
        {"no CONTENT_LENGTH: the query", {"QUERY_STRING=q=1"}, "b=2", "q=1", false},
        {"CONTENT_LENGTH 0: the query", {"QUERY_STRING=q=1", "CONTENT_LENGTH=0"}, "", "q=1", false},
        {"POST with a query: only the body",
         {"QUERY_STRING=q=1", "CONTENT_LENGTH=3"},
         "b=2",
         "b=2",
         false},
        {"equal to the limit: read", {"CONTENT_LENGTH=100"}, atLimit, atLimit, false},
        {"one over the limit: empty", {"CONTENT_LENGTH=101"}, atLimit + "y", "", true},
        {"a zero byte ends the text",
         {"CONTENT_LENGTH=7"},
         std::string("a=1\0b=2", 7),
         "a=1",
         false},
        {"input ends early: what arrived", {"CONTENT_LENGTH=50"}, "a=short", "a=short", false},
        {"only CONTENT_LENGTH bytes", {"CONTENT_LENGTH=3"}, "a=1&b=2", "a=1", false},
        {"larger than a read block", {"CONTENT_LENGTH=200000"}, large, large, false, 300000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case so that the log-line check sees only this case's lines.
        Log->Clear();
        auto engine = MakeEngine();
        engine->SetAutoReadLimit(c.limit);
        std::string seen = "<not run>";
        engine->SetOnExecRequest(
            [&](THttpEngine*) { seen = ThreadRequestState().FormData.Text(); });
        Serve(*engine, c.environment, c.body);
        EXPECT_EQ(seen, c.wantFormData);
        EXPECT_EQ(Log->Text().find("Content length exceeds AutoReadLimit") != std::string::npos,
                  c.wantLimitLogLine);
    }
}

// A length that is no number in range is refused with a complete answer: the status as the
// server takes it from a CGI program, a short page, and the log line of the conversion error.
TEST_F(CgiSEngTest, ContentLengthThatIsNotANumberIsABadRequest) {
    // `refused` is true when the handler must not run. Only decimal digits in the 32-bit signed
    // range pass; an empty value counts as no length.
    struct Case {
        const char* length;
        bool refused;
    };
    const Case cases[] = {
        {"abc", true},        {"12abc", true}, {"95.0", true},        {"99999999999", true},
        {"2147483648", true}, {"", false},     {"2147483647", false}, {"0", false},
        {"-1", true},         {" 3", true},    {"3 ", true},          {"+3", true},
        {"0x10", true},       {"$10", true},   {"1e3", true},
    };
    const std::string page = "content-type:text/plain\r\n\r\n"
                             "Bad Request: the request's length is not a valid number.\r\n";
    for (const Case& c : cases) {
        for (const char* software : {"lighttpd/1.4.69", "Apache/2.4.72 (Debian)"}) {
            SCOPED_TRACE(std::string(c.length) + " under " + software);
            Log->Clear();
            auto engine = MakeEngine();
            bool ran = false;
            engine->SetOnExecRequest([&](THttpEngine*) { ran = true; });
            const std::string response = Serve(*engine,
                                               {"SERVER_SOFTWARE=" + std::string(software),
                                                "CONTENT_LENGTH=" + std::string(c.length)},
                                               "a=1");
            EXPECT_EQ(ran, !c.refused);
            if (!c.refused) {
                continue;
            }
            // The 400 status is sent as a `Status:` header when the status line is left out, as
            // for a 200 answer, and as an `HTTP/1.0` line otherwise.
            const bool apache = std::string(software).starts_with("Apache");
            EXPECT_EQ(response,
                      (apache ? "Status: 400 Bad Request\r\n" : "HTTP/1.0 400 Bad Request\r\n") +
                          page);
            // The conversion error is logged with the rejected text quoted, for example `'12abc'
            // is not a valid integer value`.
            EXPECT_NE(Log->Text().find(" : Unhandled exception : '" + std::string(c.length) +
                                       "' is not a valid integer value\r\n"),
                      std::string::npos)
                << Log->Text();
        }
    }
}

// A closed or unreadable standard input ends the body as an early end of input would.
TEST_F(CgiSEngTest, UnreadableInputIsAnEarlyEnd) {
    // The body is still chosen over the query (CONTENT_LENGTH=5 with q=1), but nothing could be
    // read, so the form data is empty and the request is answered normally.
    auto engine = MakeEngine();
    std::string seen = "<not run>";
    engine->SetOnExecRequest([&](THttpEngine* sender) {
        seen = ThreadRequestState().FormData.Text();
        sender->WriteLn("<p>thanks");
    });
    ScratchFile output;
    CgiStdRequestState& state = ThreadCgiStdState();
    state.CgiEnvironment = std::vector<std::string>{"SERVER_SOFTWARE=lighttpd", "CONTENT_LENGTH=5",
                                                    "QUERY_STRING=q=1"};
    // A directory: every read fails.
    const int unreadable = ::open("/", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(unreadable, 0);
    state.CgiInput = std::make_unique<TStdHandleStream>(unreadable);
    state.CgiOutput = std::make_unique<TStdHandleStream>(output.Fd());
    engine->RunRequest();
    // The stream does not own the descriptor, so it is released first and the directory descriptor
    // is closed by hand.
    state.CgiInput.reset();
    ::close(unreadable);
    state.CgiOutput.reset();
    state.CgiEnvironment.reset();
    EXPECT_EQ(seen, "");
    EXPECT_NE(Log->Text().find("CgiSEng: request body not read whole"), std::string::npos);
    EXPECT_EQ(output.Contents(), "HTTP/1.0 200 OK\r\ncontent-type:text/html\r\n\r\n<p>thanks\r\n");
}

// Body length is 21 bytes; field names keep their order and duplicates, and the lookup of "B"
// matches "b" and joins both values with CRLF after decoding '+' and %-escapes.
TEST_F(CgiSEngTest, FieldsAreLookedUpInTheFormData) {
    auto engine = MakeEngine();
    std::vector<std::string> names;
    std::string second;
    engine->SetOnExecRequest([&](THttpEngine* sender) {
        names = sender->GetFieldNames();
        second = sender->GetField("B", "none");
    });
    Serve(*engine, {"CONTENT_LENGTH=21"}, "a=1&b=x+y%21&c=&b=%41");
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "b"}));
    EXPECT_EQ(second, "x y!\r\nA");
}

// Multipart bodies are decoded when the media type is multipart/form-data, in any case and with or
// without a space or a boundary parameter; the file part goes to a temporary file.
TEST_F(CgiSEngTest, MultipartBodyIsDecodedThroughReadClient) {
    const std::string body = "--XyZ\r\n"
                             "Content-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n"
                             "Content-Type: text/plain\r\n\r\n"
                             "file\r\nbytes\r\n"
                             "--XyZ\r\n"
                             "Content-Disposition: form-data; name=\"x\"\r\n\r\n"
                             "after\r\n"
                             "--XyZ--\r\n";
    struct Case {
        const char* contentType;
        bool multipart;
    };
    const Case cases[] = {
        {"multipart/form-data; boundary=XyZ", true},
        {"Multipart/Form-Data;boundary=XyZ", true},
        {"multipart/form-data", true}, // no parameters: the first line gives the boundary
        {"multipart/form-data ; boundary=XyZ", true},
        {"multipart/mixed; boundary=XyZ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contentType);
        auto engine = MakeEngine();
        // Temporary upload files go into the log directory, which the fixture removes with the
        // test.
        engine->SetTempDir(Log->Path());
        std::string upload;
        std::string after;
        std::string tempPath;
        engine->SetOnExecRequest([&](THttpEngine* sender) {
            // The file field's temporary path is reported under the field name plus `_FILENAME`;
            // when nothing was decoded it is empty, and `ReadPath` then yields an empty string.
            tempPath = sender->GetField("f_FILENAME", "");
            upload = ScratchFile::ReadPath(tempPath);
            after = sender->GetField("x", "");
        });
        Serve(*engine,
              {"CONTENT_LENGTH=" + std::to_string(body.size()),
               "CONTENT_TYPE=" + std::string(c.contentType)},
              body);
        // The part's content stops before the CRLF that precedes the next boundary line.
        EXPECT_EQ(upload, c.multipart ? "file\r\nbytes" : "");
        EXPECT_EQ(after, c.multipart ? "after" : "");
        // The upload's temporary file belongs to the request.
        EXPECT_FALSE(!tempPath.empty() && test::PathExists(tempPath));
    }
}

// With automatic reading off, the form data stays empty even though a query is present, and the
// whole body remains for `ReadClient`.
TEST_F(CgiSEngTest, BodyLeftForReadClientWhenNotReadAutomatically) {
    auto engine = MakeEngine();
    engine->SetAutoReadInput(false);
    std::string formData = "<not run>";
    std::string read;
    // A sentinel: -2 can only remain if the handler never ran.
    std::int32_t lastCount = -2;
    engine->SetOnExecRequest([&](THttpEngine* sender) {
        formData = ThreadRequestState().FormData.Text();
        char buffer[64];
        // Reads the first 4 bytes, "abc="; the next read returns the remaining 5.
        read.assign(buffer, static_cast<std::size_t>(sender->ReadClient(buffer, 4)));
        // Asked for more than remains: returns what there was, then 0 at the end of the input.
        const std::int32_t rest = sender->ReadClient(buffer, sizeof buffer);
        read.append(buffer, static_cast<std::size_t>(rest));
        lastCount = sender->ReadClient(buffer, sizeof buffer);
    });
    Serve(*engine, {"CONTENT_LENGTH=9", "QUERY_STRING=q=1"}, "abc=12345");
    EXPECT_EQ(formData, "");
    EXPECT_EQ(read, "abc=12345");
    EXPECT_EQ(lastCount, 0);
}

// Names are upper-cased with blanks turned into underscores before lookup; "EXECUTABLE PATH" is
// answered from SCRIPT_NAME, and a missing variable gives an empty string.
TEST_F(CgiSEngTest, VariableNamesMapToCgiNames) {
    auto engine = MakeEngine();
    const std::string longValue(300, 'v');
    ThreadCgiStdState().CgiEnvironment = std::vector<std::string>{
        "server_name=Host.Example", "SCRIPT_NAME=/cgi-bin/x", "EMPTY=", "LONG=" + longValue};
    struct Case {
        const char* name;
        std::string want;
    };
    const Case cases[] = {
        {"server name", "Host.Example"}, // upper-cased, blanks to underscores; value as written
        {"SERVER_NAME", "Host.Example"},
        {"EXECUTABLE PATH", "/cgi-bin/x"},
        {"EXECUTABLE_PATH", "/cgi-bin/x"},
        {"EMPTY", ""},
        {"MISSING", ""},
        {"LONG", longValue}, // a request file carries every variable whole
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(engine->GetVariable(c.name), c.want);
    }
    // The state is per thread and outlives the test, so the crafted environment is removed.
    ThreadCgiStdState().CgiEnvironment.reset();
}

// The first-request event fires once per engine; in NormalMode the last-request event follows each
// request, while in ServerMode it does not.
TEST_F(CgiSEngTest, FirstAndLastRequestEvents) {
    auto engine = MakeEngine();
    std::vector<std::string> events;
    engine->SetOnFirstExecRequest([&](THttpEngine*) { events.push_back("first"); });
    engine->SetOnExecRequest([&](THttpEngine*) { events.push_back("exec"); });
    engine->SetOnLastExecRequest([&](THttpEngine*) { events.push_back("last"); });
    Serve(*engine, {"SERVER_SOFTWARE=x"});
    Serve(*engine, {"SERVER_SOFTWARE=x"});
    engine->SetCGIMode(TCGIMode::ServerMode);
    Serve(*engine, {"SERVER_SOFTWARE=x"});
    EXPECT_EQ(events, (std::vector<std::string>{"first", "exec", "last", "exec", "last", "exec"}));
}

// With buffered output nothing reaches the output during the handler; at the end the length is 14,
// that is "<html>\r\n" (8) plus "body\r\n" (6).
TEST_F(CgiSEngTest, BufferedOutputLeavesAtTheEndWithItsLength) {
    auto engine = MakeEngine();
    engine->SetBufferedOutput(true);
    std::string sentDuringRequest = "<not run>";
    engine->SetOnExecRequest([&](THttpEngine* sender) {
        sender->WriteLn("<html>");
        sender->WriteLn("body");
        sentDuringRequest = Output->Contents();
    });
    const std::string response = Serve(*engine, {"SERVER_SOFTWARE=lighttpd"});
    EXPECT_EQ(sentDuringRequest, "");
    EXPECT_EQ(response, "HTTP/1.0 200 OK\r\ncontent-type:text/html\r\ncontent-length:14\r\n\r\n"
                        "<html>\r\nbody\r\n");
}

// Without buffering the headers go out before the first body bytes, and `WriteData` passes raw
// bytes, including a zero byte, through unchanged.
TEST_F(CgiSEngTest, UnbufferedOutputLeavesAtOnce) {
    auto engine = MakeEngine();
    std::string sentDuringRequest;
    engine->SetOnExecRequest([&](THttpEngine* sender) {
        sender->WriteLn("<p>");
        const char bytes[] = {'x', '\0', 'y'};
        sender->WriteData(bytes, 3);
        sentDuringRequest = Output->Contents();
    });
    const std::string response = Serve(*engine, {"SERVER_SOFTWARE=Apache"});
    // The `s` suffix keeps the embedded zero byte in the expected string.
    EXPECT_EQ(sentDuringRequest, "content-type:text/html\r\n\r\n<p>\r\nx\0y"s);
    EXPECT_EQ(response, sentDuringRequest);
}

// Destroying a stream must not close its descriptor, which the fixture's cleanup order relies on.
TEST(CgiStdStreams, ReleasingAStreamLeavesTheDescriptorOpen) {
    ScratchFile file("data");
    { TStdHandleStream stream(file.Fd()); }
    EXPECT_TRUE(test::DescriptorIsOpen(file.Fd()));
}

} // namespace
} // namespace zd
