// The engine's form data and sessions: multipart uploads through the request cycle, the
// application's shortcuts, the session objects and their saving.

#include "TestEngine.h"
#include "TestSupport.h"
#include "engine/HUtils.h"
#include "engine/HttpEng.h"
#include "engine/Session.h"
#include "platform/Files.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>

namespace zd::test {
namespace {

using namespace std::chrono_literals;

// An engine that reads its body from a string in reads of a fixed size and answers field look-ups
// over the form data, as the CGI engines do.
class TFormEngine : public TTestEngine {
public:
    // The request body that ReadClient serves from position FAt.
    std::string Body;
    // The most one ReadClient call returns, so the upload reader meets short reads: a 300,000-byte
    // file at 1000 takes over 300 calls.
    std::int32_t ReadSize = 1000;
    // From this body position on, ReadClient returns -1; -1 turns it off.
    std::int64_t ErrorAt = -1;
    // From this body position on, TempDir names a directory that does not exist.
    std::int64_t LoseTempDirAt = -1;
    // Where ReadMultipartForm leaves the fields; GetField and GetFieldNames answer from it.
    std::string FormData;

    // The content type is upper-cased and must contain "MULTIPART/FORM-DATA;", semicolon included;
    // only then is the body read into FormData before TTestEngine's cycle runs the handler.
    void DoExecRequest() override {
        if (UpperCase(GetContentType()).find("MULTIPART/FORM-DATA;") != std::string::npos) {
            ReadMultipartForm(FormData);
        }
        TTestEngine::DoExecRequest();
    }
    // The error check comes before the copy, so no bytes are delivered once FAt reaches ErrorAt.
    // The copy is min(count, ReadSize, bytes left): with 4096 asked, ReadSize 1000 and 300,200
    // bytes left, 1000 are returned; at the end, 0.
    std::int32_t ReadClient(void* buffer, std::int32_t count) override {
        if (ErrorAt >= 0 && static_cast<std::int64_t>(FAt) >= ErrorAt) {
            return -1;
        }
        if (LoseTempDirAt >= 0 && static_cast<std::int64_t>(FAt) >= LoseTempDirAt) {
            // A relative directory that SetUp never created, so any upload file opened after this
            // point cannot be created.
            SetTempDir("uploads/missing");
        }
        const std::size_t n = std::min({static_cast<std::size_t>(count),
                                        static_cast<std::size_t>(ReadSize), Body.size() - FAt});
        std::memcpy(buffer, Body.data() + FAt, n);
        FAt += n;
        return static_cast<std::int32_t>(n);
    }
    std::string GetField(const std::string& name, const std::string& defaultValue) const override {
        return LookupField(name, FormData, defaultValue);
    }
    std::vector<std::string> GetFieldNames() const override { return ExtractFieldNames(FormData); }

    // Also resets the read position and the previous request's fields, so one engine can serve
    // several requests. CONTENT LENGTH matches the body; a case that wants a different length must
    // overwrite it after this call.
    void SetBody(std::string body) {
        Body = std::move(body);
        FAt = 0;
        FormData.clear();
        Variables["CONTENT TYPE"] = "multipart/form-data; boundary=AaB03x";
        Variables["CONTENT LENGTH"] = std::to_string(Body.size());
    }

private:
    std::size_t FAt = 0;
};

// Two parts: a plain field "x" holding "hello", then a file field "f" whose client name is a
// Windows path with two dots and whose body is `content`.
std::string UploadBody(const std::string& content) {
    return "--AaB03x\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nhello\r\n"
           "--AaB03x\r\nContent-Disposition: form-data; name=\"f\"; "
           "filename=\"C:\\docs\\report.final.pdf\"\r\nContent-Type: application/pdf\r\n\r\n" +
           content + "\r\n--AaB03x--\r\n";
}

class HttpEngFormTest : public ::testing::Test {
protected:
    // FUploads is the absolute form of the relative TempDir, and FilesInUploads counts the files
    // there.
    void SetUp() override {
        FUploads = FLog.Dir() + "/uploads";
        ASSERT_TRUE(CreateDir(FUploads));
        FEngine.SetTempDir("uploads"); // relative to the program's directory
    }
    std::size_t FilesInUploads() const {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(FUploads),
                                                      std::filesystem::directory_iterator()));
    }

    LogSandbox FLog;
    std::string FUploads;
    TFormEngine FEngine;
};

// A 300,000-byte upload read in 1000-byte pieces. During the handler, the file field gives the
// client's name, f_FILENAME gives the stored file and f_CONTENT_TYPE its type; after the request,
// the file and the thread's temporary-file list are gone.
TEST_F(HttpEngFormTest, UploadIsReadableInTheHandlerAndGoneAfterwards) {
    const std::string content(300'000, 'p');
    FEngine.SetBody(UploadBody(content));
    std::string path;
    FEngine.SetOnExecRequest([&](THttpEngine*) {
        EXPECT_EQ(HttpField("x", "d"), "hello");
        EXPECT_EQ(HttpField("f_CONTENT_TYPE", "d"), "application/pdf");
        EXPECT_EQ(HttpField("f", "d"), "C:\\docs\\report.final.pdf");
        path = HttpField("f_FILENAME", "d");
        // The stem is the client name's file part up to its first dot: "C:\docs\report.final.pdf"
        // gives "report", so a name such as "4711report.tmp".
        EXPECT_TRUE(std::regex_match(path, std::regex(FUploads + "/[0-9]{1,7}report\\.tmp")))
            << path;
        EXPECT_TRUE(ReadFileText(path) == content);
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        // The stored file must be readable and writable by its owner only.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        const std::vector<std::string> names = {"x", "f_CONTENT_TYPE", "f", "f_FILENAME"};
        EXPECT_EQ(HttpFieldNames(), names);
        HttpWriteLn("<p>thanks");
    });
    FEngine.RunRequest();
    EXPECT_NE(FEngine.Sent.find("<p>thanks\r\n"), std::string::npos);
    EXPECT_FALSE(path.empty());
    EXPECT_FALSE(FileExists(path));
    EXPECT_EQ(FilesInUploads(), 0u);
    EXPECT_FALSE(ThreadRequestState().TempFileList.has_value());
}

// Every failure, wherever in the request it happens, must leave the uploads directory empty and
// log its reason. Only a handler that throws runs while a file exists; each failed read leaves the
// handler, if it runs at all, with no fields.
TEST_F(HttpEngFormTest, FailedRequestsLeaveNoTemporaryFiles) {
    struct Case {
        const char* name;
        std::function<void(TFormEngine&)> setup;
        const char* logged;
        bool fileInHandler;
    };
    const std::string content(500'000, 'q');
    const std::string secondPart = "\r\n--AaB03x\r\nContent-Disposition: form-data; name=\"g\"; "
                                   "filename=\"g.txt\"\r\n\r\nzz";
    const Case cases[] = {
        {"read error after the file began", [](TFormEngine& e) { e.ErrorAt = 200'000; },
         "Multipart: read error", false},
        {"client sends less than declared",
         [](TFormEngine& e) { e.Variables["CONTENT LENGTH"] = std::to_string(e.Body.size() + 10); },
         "Multipart: input ended", false},
        {"handler raises", nullptr, "Unhandled exception : handler failed", true},
        {"second file cannot be created",
         [&](TFormEngine& e) {
             // The second file part goes before the closing boundary. LoseTempDirAt 400,000 falls
             // inside the first file's 500,000 bytes, so that file already exists and only the
             // second file's creation fails.
             std::string body = e.Body;
             body.insert(body.size() - std::strlen("\r\n--AaB03x--\r\n"), secondPart);
             e.SetBody(body);
             e.LoseTempDirAt = 400'000;
         },
         "Unhandled exception : Cannot create file", false},
    };
    // FEngine is shared by all cases, so every knob a case may change is reset first.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FEngine.SetBody(UploadBody(content));
        FEngine.SetTempDir("uploads");
        FEngine.ErrorAt = -1;
        FEngine.LoseTempDirAt = -1;
        FEngine.Sent.clear();
        bool sawFile = false;
        std::string formInHandler = "not called";
        FEngine.SetOnExecRequest([&](THttpEngine*) {
            formInHandler = FEngine.FormData;
            sawFile = FilesInUploads() > 0;
            if (c.fileInHandler) {
                throw Exception("handler failed");
            }
        });
        // After SetBody, so a case can replace the body or the length SetBody just set.
        if (c.setup) {
            c.setup(FEngine);
        }
        FEngine.RunRequest();
        EXPECT_EQ(FilesInUploads(), 0u);
        EXPECT_NE(FLog.ReadLog().find(c.logged), std::string::npos) << FLog.ReadLog();
        EXPECT_EQ(sawFile, c.fileInHandler);
        if (!c.fileInHandler && formInHandler != "not called") {
            EXPECT_EQ(formInHandler, ""); // a body not read whole gives no fields at all
        }
        // An upload that cannot be stored is answered as the server's failure.
        const bool notStored = std::strstr(c.logged, "Cannot create") != nullptr;
        EXPECT_EQ(FEngine.Sent.rfind("HTTP/1.0 500 Internal Server Error\r\n"
                                     "content-type:text/plain\r\n\r\n",
                                     0) == 0,
                  notStored)
            << FEngine.Sent;
    }
}

// A handler may move an upload away; the request's other temporary files are still deleted,
// whichever place in the list the moved one had.
TEST_F(HttpEngFormTest, MovedUploadDoesNotKeepTheOthers) {
    // The body carries three files: "first" from UploadBody and two copies of this part, so
    // TempFileList holds three paths.
    const std::string part = "--AaB03x\r\nContent-Disposition: form-data; name=\"g\"; "
                             "filename=\"g.txt\"\r\n\r\nsecond\r\n";
    std::string body = UploadBody("first");
    body.insert(body.size() - std::strlen("--AaB03x--\r\n"), part + part);
    // Moving the first, middle and last entry in turn; after each, the two left in the list must
    // still be deleted.
    for (const std::size_t moved : {0u, 1u, 2u}) {
        SCOPED_TRACE(moved);
        FEngine.SetBody(body);
        const std::string keep = FLog.Dir() + "/kept.bin";
        std::size_t stored = 0;
        FEngine.SetOnExecRequest([&](THttpEngine*) {
            // The list of files this request stored, in upload order; it exists only while the
            // request runs.
            const std::vector<std::string>& files = *ThreadRequestState().TempFileList;
            stored = files.size();
            ASSERT_EQ(::rename(files.at(moved).c_str(), keep.c_str()), 0);
        });
        FEngine.RunRequest();
        EXPECT_EQ(stored, 3u);
        EXPECT_EQ(FilesInUploads(), 0u);
        EXPECT_TRUE(FileExists(keep));
        DeleteFile(keep);
    }
}

// The temporary name is the number, the client name's stem and ".tmp"; a stem too long for the
// file system is cut so that the name takes exactly the 255 bytes allowed.
TEST_F(HttpEngFormTest, LongClientFileNameIsCutAndTheUploadStored) {
    // 300 'n's plus a 4-character extension: the stem is too long for a 255-byte file name.
    const std::string clientName = "C:\\docs\\" + std::string(300, 'n') + ".pdf";
    std::string body = UploadBody("content");
    body.replace(body.find("C:\\docs\\report.final.pdf"), std::strlen("C:\\docs\\report.final.pdf"),
                 clientName);
    FEngine.SetBody(body);
    std::string path;
    std::string stored;
    FEngine.SetOnExecRequest([&](THttpEngine*) {
        EXPECT_EQ(HttpField("f", ""), clientName);
        path = HttpField("f_FILENAME", "");
        stored = ReadFileText(path);
    });
    FEngine.RunRequest();
    EXPECT_EQ(stored, "content");
    const std::string name = std::filesystem::path(path).filename().string();
    // Digits, the cut stem and ".tmp" together take exactly 255 bytes.
    EXPECT_EQ(name.size(), 255u) << name;
    EXPECT_TRUE(std::regex_match(name, std::regex("[0-9]{1,7}n+\\.tmp"))) << name;
    EXPECT_EQ(FilesInUploads(), 0u);
}

// HttpFieldNames returns a new list on each call, so changing one leaves the next untouched. Field
// look-up ignores case ("B" finds b). With no current engine, HttpField gives the default, the
// names are empty and HttpWriteLn writes nothing.
TEST(HttpEngShortcuts, FieldNamesAreNewListsAndNoEngineGivesDefaults) {
    LogSandbox log;
    TFormEngine engine;
    engine.FormData = "a=1&b=2";
    engine.MakeCurrent();
    std::vector<std::string> first = HttpFieldNames();
    first.push_back("changed");
    EXPECT_EQ(HttpFieldNames(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(HttpField("B", "d"), "2");

    ThreadRequestState().CurEngine = nullptr;
    EXPECT_EQ(HttpField("a", "d"), "d");
    EXPECT_TRUE(HttpFieldNames().empty());
    HttpWriteLn("<p>nowhere"); // no engine: nothing to write to, and no crash
    EXPECT_EQ(engine.Sent, "");
}

class HttpEngSessionTest : public ::testing::Test {
protected:
    // The session file fields live in the thread's request state, which outlives the test, so they
    // are cleared for the next test.
    void TearDown() override {
        ThreadRequestState().SessionFile.clear();
        ThreadRequestState().SessionFileDate = 0;
    }
    LogSandbox FLog;
    TTestEngine FEngine;
};

// With a SessionName, each request gets a session cookie owned by the engine and an empty value
// list; both are gone after the request, and the engine is left with no components. The second run
// shows nothing piles up. With the engine inactive, neither is created.
TEST_F(HttpEngSessionTest, CycleCreatesAndReleasesTheSessionObjects) {
    FEngine.SetSessionName("sid");
    int components = -1;
    FEngine.SetOnExecRequest([&](THttpEngine* e) {
        const RequestState& state = ThreadRequestState();
        ASSERT_NE(state.SessionCookie, nullptr);
        EXPECT_EQ(state.SessionCookie->Owner(), e);
        EXPECT_EQ(state.SessionCookie->CookieName(), "sid");
        EXPECT_TRUE(state.SessionCookie->Coded());
        EXPECT_EQ(state.SessionCookie->CodeKey(), DefaultCodeKey);
        EXPECT_EQ(state.SessionCookie->Domain(), "");
        EXPECT_FALSE(state.SessionCookie->Secure());
        ASSERT_TRUE(state.SessionValues.has_value());
        EXPECT_TRUE(state.SessionValues->empty());
        components = e->ComponentCount();
    });
    FEngine.RunRequest();
    FEngine.RunRequest();
    EXPECT_EQ(components, 1);
    EXPECT_EQ(FEngine.ComponentCount(), 0);
    EXPECT_EQ(ThreadRequestState().SessionCookie, nullptr);
    EXPECT_FALSE(ThreadRequestState().SessionValues.has_value());

    FEngine.Active = false;
    FEngine.SetOnExecRequest([](THttpEngine*) {
        EXPECT_EQ(ThreadRequestState().SessionCookie, nullptr);
        EXPECT_FALSE(ThreadRequestState().SessionValues.has_value());
    });
    FEngine.RunRequest();
}

TEST_F(HttpEngSessionTest, SavesValuesAndRestoresTheFileDate) {
    const std::string file = FLog.Dir() + "/session.dat";
    const TDateTime date = EncodeDateTime(2023, 11, 2, 10, 20, 30);
    FEngine.SetOnExecRequest([&](THttpEngine*) {
        RequestState& state = ThreadRequestState();
        state.SessionFile = file;
        state.SessionFileDate = date;
        // The second value holds a line break; encoding keeps it from splitting the file's
        // one-value-per-line layout.
        state.SessionValues->assign({"visits=3", "a\r\nb"});
    });
    FEngine.RunRequest();
    const std::string text = ReadFileText(file);
    // Each value is scrambled with SessionKey, URL-encoded and ended by CRLF, in list order.
    EXPECT_EQ(text, UrlEncode(ScrambleText("visits=3", SessionKey)) + "\r\n" +
                        UrlEncode(ScrambleText("a\r\nb", SessionKey)) + "\r\n");
    EXPECT_EQ(UnscrambleText(UrlDecode(text.substr(0, text.find("\r\n"))), SessionKey), "visits=3");
    FileTime time;
    ASSERT_TRUE(GetFileTime(file, time));
    // After saving, the file's time is set to SessionFileDate.
    EXPECT_EQ(time.Seconds, LocalDateTimeToUnix(date));
}

TEST_F(HttpEngSessionTest, GivesUpSilentlyAfterElevenAttempts) {
    const std::string file = FLog.Dir() + "/session.dat";
    FileHandle::Create(file).WriteAll("held");
    // An exclusive handle on the session file makes every save attempt fail while the test holds
    // it.
    FileHandle holder = FileHandle::OpenExclusive(file, FileAccess::Read);
    FEngine.SetOnExecRequest([&](THttpEngine*) {
        ThreadRequestState().SessionFile = file;
        ThreadRequestState().SessionValues->push_back("v");
    });
    const auto started = std::chrono::steady_clock::now();
    FEngine.RunRequest();
    // Ten waits of 100 ms lie between the eleven attempts.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1000ms);
    // The file keeps its old contents and nothing is logged: the save gives up without an error.
    EXPECT_EQ(ReadFileText(file), "held");
    EXPECT_EQ(FLog.ReadLog(), "");
    EXPECT_EQ(ThreadRequestState().SessionCookie, nullptr);
}

} // namespace
} // namespace zd::test
