/*
 * Drives the Windows CGI engine end to end inside the test process. Each test writes a data file
 * of sections and names it on the program's command line through StartProgram. It then creates the
 * engine with CreateWithSettings, which serves the request at once and calls the handler. The
 * fixture gives each test a scratch directory holding the program path, the output file and the
 * log files. Afterwards it destroys the components owned by the form. The checks cover variable
 * and field lookup, the exact bytes of the output file, refusals, logged failures, the request
 * events and the startup's choice of role.
 */
#include "cgi/CgiWEng.h"

#include "platform/Classes.h"
#include "platform/Module.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace zd {
namespace {

namespace fs = std::filesystem;

// A data file as the web server writes it: sections in order, each with its lines.
using Sections = std::vector<std::pair<std::string, std::vector<std::string>>>;

// A file that cannot be opened yields an empty string, since the stream then gives no characters.
std::string ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the file's contents. Binary mode keeps CR LF pairs and zero bytes exactly as given.
void WriteBytes(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The program's path; inside the test's directory, so that the hand-over files of a start
// without parameters land there.
std::string ProgramPath = "tests_cgi";

// Makes argv the program path followed by params, then runs the CGI startup. From these arguments
// and the environment, the startup decides whether the process acts as a Windows CGI program.
void StartProgram(const std::vector<std::string>& params) {
    std::vector<std::string> args = {ProgramPath};
    args.insert(args.end(), params.begin(), params.end());
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    SetProgramArgs(static_cast<int>(argv.size()), argv.data());
    CgiWinStartup();
}

class CgiWEngTest : public ::testing::Test {
protected:
    // SERVER_SOFTWARE and CGI_VERSION are removed so that a data file argument alone makes the
    // start a Windows CGI one. CGI_LOG_DIR sends the log files into the test's own directory,
    // where Log reads them.
    void SetUp() override {
        char pattern[] = "/tmp/zdcgiwXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        Dir = pattern;
        ProgramPath = (Dir / "tests_cgi").string();
        OutputFile = (Dir / "out.htm").string();
        unsetenv("SERVER_SOFTWARE");
        unsetenv("CGI_VERSION");
        setenv("CGI_LOG_DIR", Dir.c_str(), 1);
    }
    void TearDown() override {
        // Form is the owner that Serve passes to each engine, so the engines made during the test
        // are released here, before the directory is removed.
        Form.DestroyComponents();
        unsetenv("CGI_LOG_DIR");
        fs::remove_all(Dir);
    }

    // CGI section for a POST request, the System section naming the output file, then `more`.
    Sections PostRequest(Sections more) const {
        Sections all = {{"CGI", {"Request Method=POST"}},
                        {"System", {"Output File=" + OutputFile}}};
        all.insert(all.end(), more.begin(), more.end());
        return all;
    }

    // Writes each section as a "[name]" header followed by its lines, every one ended by eol. The
    // file is always request.ini in the test directory, so an earlier one is replaced. An eol of
    // "\n" builds a file the engine reads as a single line.
    std::string WriteDataFile(const Sections& sections, std::string_view eol = "\r\n") {
        std::string text;
        for (const auto& [name, lines] : sections) {
            text.append("[").append(name).append("]").append(eol);
            for (const std::string& line : lines) {
                text.append(line).append(eol);
            }
        }
        const std::string path = (Dir / "request.ini").string();
        WriteBytes(path, text);
        return path;
    }

    // Starts the process as a Windows-CGI program for `dataFile`; the engine serves it at once.
    TCGIWinEngine* Serve(const std::string& dataFile, TExecRequestEvent onExec,
                         bool buffered = false, TFirstExecRequestEvent onFirst = {},
                         TLastExecRequestEvent onLast = {}) {
        // Only the events, buffered and TempDir vary. The bool after buffered stays false here, so
        // the process outlives the response. AutoTerminateEndsTheProcessAfterTheResponse sets that
        // bool and sees the process end.
        StartProgram({dataFile});
        return TCGIWinEngine::CreateWithSettings(
            &Form, std::move(onFirst), std::move(onExec), std::move(onLast), {}, true, "text/html",
            true, 10000, "", TempDir, false, buffered, false, TCGIMode::NormalMode, false);
    }

    // Joins the contents of every file with the extension ".Log" in the test directory. The
    // comparison is case-sensitive.
    std::string Log() const {
        std::string all;
        for (const auto& entry : fs::directory_iterator(Dir)) {
            if (entry.path().extension() == ".Log") {
                all += ReadBytes(entry.path());
            }
        }
        return all;
    }

    fs::path Dir;
    std::string OutputFile;
    // Empty unless a test sets it. It is passed to each engine as the directory for uploaded
    // files, as the multipart test shows by finding the upload there.
    std::string TempDir;
    TForm Form{nullptr};
};

// Variable names match with blank or underscore and in any case. For a key in both sections, the
// CGI section wins over Extra Headers. SCRIPT_NAME is read from Executable Path, an Accept entry
// answers to its own key, and an unknown name gives an empty string.
TEST_F(CgiWEngTest, VariablesComeFromTheSectionsInOrder) {
    const std::string data =
        WriteDataFile({{"CGI",
                        {"Request Method=POST", "Server Name=cgi.example", "Executable Path=/x.exe",
                         "Both=from-cgi", "Content Length=123"}},
                       {"System", {"Output File=" + OutputFile, "GMT Offset=0"}},
                       {"Extra Headers", {"Both=from-headers", "X Forwarded=1.2.3.4"}},
                       {"Accept", {"text/html=Yes"}}});
    struct Case {
        const char* Name;
        std::string Want;
    };
    const Case cases[] = {
        {"SERVER_NAME", "cgi.example"},
        {"SERVER NAME", "cgi.example"},
        {"server_name", "cgi.example"},
        {"SCRIPT_NAME", "/x.exe"},
        {"SCRIPT NAME", "/x.exe"},
        {"BOTH", "from-cgi"},
        {"GMT_OFFSET", "0"},
        {"X_FORWARDED", "1.2.3.4"},
        {"TEXT/HTML", "Yes"},
        {"NO SUCH THING", ""},
    };
    bool ran = false;
    Serve(data, [&](THttpEngine* e) {
        ran = true;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.Name);
            EXPECT_EQ(e->GetVariable(c.Name), c.Want);
        }
        EXPECT_EQ(e->GetScriptName(), "/x.exe");
        EXPECT_EQ(e->GetContentLength(), 123);
        // The data file has no Cookie entry, so the cookie text is empty.
        EXPECT_EQ(e->GetCookies(), "");
    });
    // Proves the handler ran, so the expectations inside it were actually checked.
    EXPECT_TRUE(ran);
}

TEST_F(CgiWEngTest, ContentLengthAndCookie) {
    std::string cookie;
    std::int32_t length = -1;
    // The second [CGI] section reopens the one PostRequest wrote, so Content Length sits beside
    // Request Method.
    Serve(WriteDataFile(PostRequest(
              {{"CGI", {"Content Length=12"}}, {"Extra Headers", {"Cookie=sid=42; lang=en"}}})),
          [&](THttpEngine* e) {
              cookie = e->GetCookies();
              length = e->GetContentLength();
          });
    EXPECT_EQ(cookie, "sid=42; lang=en");
    EXPECT_EQ(length, 12);
}

// A length that is no number is refused with 400, as in every engine; the handler does not run.
TEST_F(CgiWEngTest, ContentLengthThatIsNoNumberIsRefused) {
    // A trailing letter, a plus sign and a minus sign are each enough to refuse the length.
    for (const char* length : {"12x", "+12", "-1"}) {
        SCOPED_TRACE(length);
        bool ran = false;
        delete Serve(
            WriteDataFile(PostRequest({{"CGI", {std::string("Content Length=") + length}}})),
            [&](THttpEngine*) { ran = true; });
        EXPECT_FALSE(ran);
        EXPECT_EQ(ReadBytes(OutputFile),
                  "Status: 400 Bad Request\r\ncontent-type:text/plain\r\n\r\n"
                  "Bad Request: the request's length is not a valid number.\r\n");
    }
}

TEST_F(CgiWEngTest, PostFieldsComeFromTheFormSections) {
    // The file holds 19 bytes, but the "long" entry asks for 10, and only those are returned.
    WriteBytes(Dir / "ext.txt", "0123456789-and-more");
    // Five bytes with a zero in the middle: the field's value ends at that zero, giving "ab".
    WriteBytes(Dir / "zero.txt", std::string("ab\0cd", 5));
    // The header is written as "[Form Literal] ]]". Its extra brackets still name Form Literal, as
    // in the parser's own tests.
    const std::string data = WriteDataFile(PostRequest({
        {"Form Literal] ]", {"colour=red", "colour_1=blue", "colour_2=green", "Quiz=Q1"}},
        {"Form File", {"upload=/tmp/x 12 text/plain"}},
        {"Form External",
         {"long=" + (Dir / "ext.txt").string() + " 10",
          "zero=" + (Dir / "zero.txt").string() + " 5",
          "gone=" + (Dir / "missing.txt").string() + " 5",
          "bad=" + (Dir / "ext.txt").string() + " x5",
          "negative=" + (Dir / "ext.txt").string() + " -1",
          "nolength=" + (Dir / "ext.txt").string()}},
    }));
    struct Case {
        const char* Name;
        std::string Want;
    };
    // Repeats colour_1 and colour_2 join colour's value with CR LF, yet COLOUR_1 still reads
    // alone. A Form File value is returned as written. An external entry that is missing, has a
    // non-numeric, negative or absent length gives the default.
    const Case cases[] = {
        {"colour", "red\r\nblue\r\ngreen"},
        {"COLOUR_1", "blue"},
        {"quiz", "Q1"},
        {"upload", "/tmp/x 12 text/plain"},
        {"long", "0123456789"},
        {"zero", "ab"},
        {"gone", "dflt"},
        {"bad", "dflt"},
        {"negative", "dflt"},
        {"nolength", "dflt"},
        {"absent", "dflt"},
    };
    std::vector<std::string> names;
    Serve(data, [&](THttpEngine* e) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.Name);
            EXPECT_EQ(e->GetField(c.Name, "dflt"), c.Want);
        }
        names = e->GetFieldNames();
    });
    // The external names come out in alphabetical order, not as written, and include those whose
    // value fell back to the default.
    const std::vector<std::string> want = {"COLOUR", "QUIZ",     "UPLOAD",   "BAD", "GONE",
                                           "LONG",   "NEGATIVE", "NOLENGTH", "ZERO"};
    EXPECT_EQ(names, want);
}

// For GET, fields come from the decoded Query String, and the Form Literal section is not read. So
// colour is green, y is not listed, and the names keep the case they had in the query.
TEST_F(CgiWEngTest, GetRequestReadsTheQueryString) {
    std::string colour;
    std::vector<std::string> names;
    Serve(WriteDataFile({{"CGI", {"Request Method=GET", "Query String=colour=green&x=%41"}},
                         {"System", {"Output File=" + OutputFile}},
                         {"Form Literal", {"colour=red", "y=1"}}}),
          [&](THttpEngine* e) {
              // X finds x case-blind, and %41 decodes to A.
              colour = e->GetField("colour", "") + "," + e->GetField("X", "");
              names = e->GetFieldNames();
          });
    EXPECT_EQ(colour, "green,A");
    EXPECT_EQ(names, (std::vector<std::string>{"colour", "x"}));
}

TEST_F(CgiWEngTest, MultipartBodyIsReadFromTheContentFile) {
    // Uploads are stored in the test directory so the test can find them and see them removed.
    TempDir = Dir.string();
    // The upload holds a zero byte and CR LF and runs past 5000 bytes, so the stored copy must
    // match byte for byte.
    const std::string upload = std::string("%PDF\0\r\n", 7) + std::string(5000, 'u');
    const std::string body = "--XYZ\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nhello\r\n"
                             "--XYZ\r\nContent-Disposition: form-data; name=\"f\"; "
                             "filename=\"C:\\docs\\report.final.pdf\"\r\n"
                             "Content-Type: application/pdf\r\n\r\n" +
                             upload + "\r\n--XYZ--\r\n";
    const std::string content = (Dir / "content.bin").string();
    WriteBytes(content, body);
    // Content File names the body. Its multipart fields take the place of the data file's Form
    // Literal, so x must read "hello".
    const std::string data = WriteDataFile(
        PostRequest({{"CGI",
                      {"Content Type=multipart/form-data; boundary=XYZ",
                       "Content Length=" + std::to_string(body.size()), "Content File=" + content}},
                     {"Form Literal", {"x=from-the-data-file"}}}));
    std::string x, f, temp, uploaded;
    std::vector<std::string> names;
    Serve(data, [&](THttpEngine* e) {
        x = e->GetField("x", "");
        f = e->GetField("f", "");
        temp = e->GetField("f_FILENAME", "");
        // The upload must be read inside the handler, because the request's end deletes the file.
        uploaded = ReadBytes(temp);
        names = e->GetFieldNames();
    });
    EXPECT_EQ(x, "hello");
    EXPECT_EQ(f, "C:\\docs\\report.final.pdf");
    EXPECT_EQ(fs::path(temp).parent_path(), Dir);
    EXPECT_EQ(uploaded, upload);
    EXPECT_FALSE(fs::exists(temp)); // the request's end removes the upload
    // The file part adds three names: f for the client's file name, f_FILENAME for the stored
    // path, and f_CONTENT_TYPE.
    EXPECT_EQ(names, (std::vector<std::string>{"x", "f_CONTENT_TYPE", "f", "f_FILENAME"}));

    bool ran = false;
    // With the content file gone, the request fails before the handler runs, and the open failure
    // is logged.
    fs::remove(content);
    Serve(data, [&](THttpEngine*) { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_NE(Log().find("Unhandled exception : Cannot open file " + content), std::string::npos);

    // An upload that cannot be stored is answered with its status, which this convention gives
    // in a header line.
    WriteBytes(content, body);
    // A temp directory that does not exist makes storing the upload fail.
    TempDir = (Dir / "missing").string();
    Serve(data, [&](THttpEngine*) { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_EQ(ReadBytes(OutputFile), "Status: 500 Internal Server Error\r\n"
                                     "content-type:text/plain\r\n\r\n"
                                     "Internal Server Error: the uploaded file could not be "
                                     "stored.\r\n");
    EXPECT_NE(Log().find("Unhandled exception : Cannot create file"), std::string::npos);
}

TEST_F(CgiWEngTest, OutputFileHoldsExactlyTheResponse) {
    const std::string binary(3000, '\x7f');
    struct Case {
        const char* Name;
        bool Buffered;
        std::string Want;
        const char* Status; // set by the application before its first header line ("": none)
    };
    // 3011 in the buffered case is the body's length: the 11 bytes of "<p>hi</p>" and CR LF, plus
    // the 3000 binary bytes. Header lines keep the order they were written, with content-type and
    // content-length after them.
    const Case cases[] = {
        {"direct", false, "X-Test:1\r\ncontent-type:text/html\r\n\r\n<p>hi</p>\r\n" + binary, ""},
        {"buffered", true,
         "X-Test:1\r\ncontent-type:text/html\r\ncontent-length:3011\r\n\r\n<p>hi</p>\r\n" + binary,
         ""},
        {"status set by the application", false,
         "Status: 503 Service Unavailable\r\nX-Test:1\r\ncontent-type:text/html\r\n\r\n"
         "<p>hi</p>\r\n" +
             binary,
         "503 Service Unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A longer answer of an earlier request must not trail the new one.
        WriteBytes(OutputFile, std::string(10000, 'Z'));
        Serve(
            WriteDataFile(PostRequest({})),
            [&](THttpEngine* e) {
                // An empty status leaves the header block without a Status line, as the first two
                // cases show.
                ThreadRequestState().ResponseStatus = c.Status;
                e->WriteHeader("X-Test", "1");
                e->WriteLn("<p>hi</p>");
                e->WriteData(binary.data(), static_cast<std::int32_t>(binary.size()));
            },
            c.Buffered);
        EXPECT_EQ(ReadBytes(OutputFile), c.Want);
    }
}

// A handler that writes nothing still gets the content-type header and blank line once the request
// ends. In the fresh directory, this also creates the output file.
TEST_F(CgiWEngTest, SilentHandlerGetsTheLateHeaderAndANewFile) {
    Serve(WriteDataFile(PostRequest({})), [](THttpEngine*) {});
    EXPECT_EQ(ReadBytes(OutputFile), "content-type:text/html\r\n\r\n");
}

TEST_F(CgiWEngTest, RequestsWithoutAnOutputFileRunNothing) {
    struct Case {
        const char* Name;
        Sections Data;
        std::string_view Eol;
    };
    // In both cases the engine finds no output file name, so it neither runs the handler nor
    // creates the file.
    const Case cases[] = {
        {"no OUTPUT FILE",
         {{"CGI", {"Request Method=POST"}}, {"System", {"GMT Offset=0"}}},
         "\r\n"},
        // Only CR ends a line: the whole file is one header line.
        {"LF-only data file",
         {{"CGI", {"Request Method=POST"}}, {"System", {"Output File=" + OutputFile}}},
         "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        bool ran = false;
        Serve(WriteDataFile(c.Data, c.Eol), [&](THttpEngine*) { ran = true; });
        EXPECT_FALSE(ran);
        EXPECT_FALSE(fs::exists(OutputFile));
    }
}

// The data file named on the command line does not exist. The handler never runs, and the open
// failure appears in the log.
TEST_F(CgiWEngTest, MissingDataFileIsLogged) {
    bool ran = false;
    const std::string missing = (Dir / "nowhere.ini").string();
    Serve(missing, [&](THttpEngine*) { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_NE(Log().find("Unhandled exception : Cannot open file " + missing), std::string::npos)
        << Log();
}

// The 100 Z bytes must be gone, and the output written before the throw must be kept and ended.
// The exception's message goes to the log.
TEST_F(CgiWEngTest, HandlerExceptionIsLoggedAndTheOutputClosed) {
    WriteBytes(OutputFile, std::string(100, 'Z'));
    Serve(WriteDataFile(PostRequest({})), [](THttpEngine* e) {
        e->WriteLn("<p>partial</p>");
        throw Exception("quiz handler failed");
    });
    EXPECT_NE(Log().find("Unhandled exception : quiz handler failed"), std::string::npos);
    EXPECT_EQ(ReadBytes(OutputFile), "content-type:text/html\r\n\r\n<p>partial</p>\r\n");
}

// Serve handles one request, and ProcessRequest handles a second with the same data file on the
// same engine. The first-request event fires once, exec and last once per request, and the engine
// stays both the Windows instance and the current HTTP engine.
TEST_F(CgiWEngTest, FirstRequestEventFiresOncePerEngine) {
    int first = 0;
    int exec = 0;
    int last = 0;
    const std::string data = WriteDataFile(PostRequest({}));
    TCGIWinEngine* engine = Serve(
        data, [&](THttpEngine*) { ++exec; }, false, [&](THttpEngine*) { ++first; },
        [&](THttpEngine*) { ++last; });
    engine->ProcessRequest(data);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(exec, 2);
    EXPECT_EQ(last, 2);
    EXPECT_EQ(WinEngineInstance(), engine);
    EXPECT_EQ(CurrentHttpEngine(), engine);
}

TEST_F(CgiWEngTest, AutoTerminateEndsTheProcessAfterTheResponse) {
    const std::string data = WriteDataFile(PostRequest({}));
    // EXPECT_EXIT runs the block in a child process. The expected exit code 0 shows that the
    // request ended the process before the lambda's 3 reached std::exit.
    EXPECT_EXIT(
        {
            std::exit(RunToProcessEnd([&] {
                StartProgram({data});
                TCGIWinEngine::CreateWithSettings(
                    &Form, {}, [](THttpEngine* e) { e->WriteLn("<p>done</p>"); }, {}, {}, true,
                    "text/html", true, 10000, "", "", false, true, true, TCGIMode::NormalMode,
                    false);
                return 3; // not reached when the request ends the process
            }));
        },
        ::testing::ExitedWithCode(0), "");
    // The parent reads the file the child wrote. Buffered output gives a content-length of 13:
    // "<p>done</p>" plus CR LF.
    EXPECT_EQ(ReadBytes(OutputFile),
              "content-type:text/html\r\ncontent-length:13\r\n\r\n<p>done</p>\r\n");
}

TEST_F(CgiWEngTest, StartupDecidesTheRole) {
    struct Case {
        const char* Name;
        const char* Software;
        const char* Version;
        std::vector<std::string> Params;
        bool Active;
        bool Server;
        const char* Query = nullptr;
    };
    // Active and Server are the expected results of WinCgiActive and WinServerProcess. A data file
    // argument makes the start active unless the server variables name plain CGI, or the argument
    // is just the query string, raw or percent-encoded.
    const Case cases[] = {
        {"started by hand", nullptr, nullptr, {}, true, true},
        {"data file, no server variables", nullptr, nullptr, {"/tmp/r.ini"}, true, false},
        {"server says CGI/1.1", "Apache", "CGI/1.1", {"/tmp/r.ini"}, false, false},
        {"server says Win", "WebSite/1.1", "CGI/1.2 (win)", {"/tmp/r.ini"}, true, false},
        // A query without "=" becomes the arguments under some servers: never a data file.
        {"data file from the query string",
         nullptr,
         nullptr,
         {"/tmp/r.ini"},
         false,
         false,
         "/tmp/r.ini"},
        {"data file from an encoded query",
         nullptr,
         nullptr,
         {"/tmp/r.ini"},
         false,
         false,
         "%2Ftmp%2Fr.ini"},
        {"data file beside another query",
         nullptr,
         nullptr,
         {"/tmp/r.ini"},
         true,
         false,
         "a=/tmp/r.ini"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        c.Software ? setenv("SERVER_SOFTWARE", c.Software, 1) : unsetenv("SERVER_SOFTWARE");
        c.Version ? setenv("CGI_VERSION", c.Version, 1) : unsetenv("CGI_VERSION");
        c.Query ? setenv("QUERY_STRING", c.Query, 1) : unsetenv("QUERY_STRING");
        // Each pass starts again with its own arguments and environment, and the flags are checked
        // against that latest start.
        StartProgram(c.Params);
        EXPECT_EQ(WinCgiActive(), c.Active);
        EXPECT_EQ(WinServerProcess(), c.Server);
    }
    // The fixture's SetUp does not clear QUERY_STRING, so it is removed here for the tests that
    // follow.
    unsetenv("QUERY_STRING");
}

TEST_F(CgiWEngTest, InactiveEngineKeepsOnlyThreeSettings) {
    setenv("SERVER_SOFTWARE", "Apache", 1);
    StartProgram({(Dir / "r.ini").string()});
    bool ran = false;
    // SERVER_SOFTWARE alone, with no Windows CGI_VERSION, makes this start inactive, so the engine
    // serves nothing.
    TCGIWinEngine* engine = TCGIWinEngine::CreateWithSettings(
        &Form, {}, [&](THttpEngine*) { ran = true; }, {}, {}, false, "text/plain", false, 5, "sid",
        "tmp", true, true, false, TCGIMode::ServerThreadMode, true);
    // The handler never runs. Apart from the session name and the two bools the test name counts,
    // the checks find the content type, temp directory, mode and handler at values other than
    // those passed.
    EXPECT_FALSE(ran);
    EXPECT_FALSE(engine->IsActiveEngine());
    EXPECT_EQ(engine->SessionName(), "sid");
    EXPECT_TRUE(engine->NoCache());
    EXPECT_TRUE(engine->BufferedOutput());
    EXPECT_TRUE(engine->AutoTerminate());
    EXPECT_TRUE(engine->AutoHttpHeader());
    EXPECT_EQ(engine->AutoContentType(), "text/html");
    EXPECT_EQ(engine->TempDir(), "");
    EXPECT_EQ(engine->CGIMode(), TCGIMode::NormalMode);
    EXPECT_FALSE(engine->OnExecRequest());
    // An inactive engine is not made the current HTTP engine.
    EXPECT_NE(CurrentHttpEngine(), engine);
}

} // namespace
} // namespace zd
