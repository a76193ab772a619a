// build/zdmail.so as a server uses it: opened with dlopen and driven through its exports only,
// with control blocks, callbacks and NSAPI structures of the test's own. Each test works on a copy
// of the module in a directory of its own, beside the zdmail.ini it writes there.

#include "IsapiHost.h"
#include "NsapiHost.h"
#include "mail/TestPeers.h"

#include <atomic>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <thread>

namespace zd {
namespace {

namespace fs = std::filesystem;
using test::FakeIsapiRequest;

// The module copy and its directory, which also takes the engine log (CGI_LOG_DIR).
class LoadedModule {
public:
    LoadedModule() {
        char pattern[] = "/tmp/zd-module-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            return;
        }
        FDir = pattern;
        fs::copy_file(ZD_MODULE, FDir / "zdmail.so");
        ::setenv("CGI_LOG_DIR", FDir.c_str(), 1);
        FHandle = ::dlopen((FDir / "zdmail.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    ~LoadedModule() {
        // The module stays loaded: its engines belong to the process until it ends.
        std::error_code ignored;
        fs::remove_all(FDir, ignored);
    }
    void* Handle() const { return FHandle; }
    void WriteIni(const std::string& text) const { std::ofstream(FDir / "zdmail.ini") << text; }
    std::string Log() const { return test::ReadWholeFile(FDir / "zdmail.Log"); }
    const fs::path& Dir() const { return FDir; }
    template <typename F>
    F Export(const char* name) const {
        return reinterpret_cast<F>(::dlsym(FHandle, name));
    }

private:
    fs::path FDir;
    void* FHandle = nullptr;
};

std::string IniFor(const test::SmtpSink* sink, bool allowTeacher) {
    std::string ini = "[ServerSettings]\nSMTP=127.0.0.1\nRemotePort=" +
                      std::to_string(sink != nullptr ? sink->Port() : 1) + "\n";
    if (allowTeacher) {
        ini += "AllowedRecipients=teacher@school.test\n";
    }
    return ini;
}

std::string QuizForm(const std::string& tag) {
    return "MailMarksTo=teacher%40school.test&zdStudentEmail=student%40school.test&QuizName=Quiz+" +
           tag + "&Q1=answer+" + tag + "&ScoreMessage=Score+%3Cb%3E" + tag + "%3C%2Fb%3E";
}

// The gateway's answer header, as the engine writes it (ISAPI) and as the server composes it from
// the header block the engine filled (NSAPI).
const std::string IsapiHead =
    "HTTP/1.0 200 OK\r\ncontent-type:text/html; charset=iso-8859-1\r\n\r\n";
const std::string NsapiHead =
    "HTTP/1.1 200 OK\r\ncontent-type: text/html; charset=iso-8859-1\r\n\r\n";

// The header block of a quiz mail as the SMTP server received it, every line, with the values of
// X-Zdmail-Submission, Date and Message-ID (new for every mail) left out.
std::string MailHeaderOf(const std::string& eml) {
    std::string header;
    std::size_t at = 0;
    while (at < eml.size()) {
        std::size_t end = eml.find("\r\n", at);
        if (end == std::string::npos || end == at) {
            break;
        }
        std::string line = eml.substr(at, end - at);
        for (const char* name : {"X-Zdmail-Submission: ", "Date: ", "Message-ID: "}) {
            if (line.starts_with(name)) {
                line = name;
            }
        }
        header += line + "\r\n";
        at = end + 2;
    }
    return header;
}

std::string QuizMailHeaderFor(const std::string& tag) {
    return "From: \"student@school.test via quiz\" <teacher@school.test>\r\n"
           "To: <teacher@school.test>\r\n"
           "Subject: Quiz " +
           tag +
           "\r\n"
           "Mime-Version: 1.0\r\n"
           "Content-Type: text/plain; charset=iso-8859-1\r\n"
           "Content-Transfer-Encoding: quoted-printable\r\n"
           "Reply-To: <student@school.test>\r\n"
           "X-Zdmail-Submission: \r\n"
           "Date: \r\n"
           "Message-ID: \r\n";
}

std::string ThanksPageFor(const std::string& tag) {
    return "<html><HEAD><title>Thanks</title></HEAD><BODY>\r\nScore &lt;b&gt;" + tag +
           "&lt;/b&gt;\r\n</BODY></HTML>\r\n";
}

class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(Module.Handle(), nullptr) << ::dlerror();
        Extension = Module.Export<DWORD (*)(EXTENSION_CONTROL_BLOCK*)>("HttpExtensionProc");
        ASSERT_NE(Extension, nullptr);
    }

    // One ISAPI quiz post; `split` bytes of the body come pre-read.
    std::string PostQuiz(const std::string& tag, std::size_t split, DWORD& status,
                         const std::string& remoteAddr = "127.0.0.1") const {
        FakeIsapiRequest request;
        request.PostForm(QuizForm(tag), split);
        request.Variables["SERVER_SOFTWARE"] = "test-host/1.0";
        request.Variables["REMOTE_ADDR"] = remoteAddr;
        status = Extension(&request.Ecb());
        return request.Output;
    }

    LoadedModule Module;
    DWORD (*Extension)(EXTENSION_CONTROL_BLOCK*) = nullptr;
};

TEST_F(ModuleTest, ExportsOfTheModule) {
    for (const char* name : {"GetExtensionVersion", "HttpExtensionProc", "GetFilterVersion",
                             "HttpFilterProc", "TerminateExtension", "NsapiService"}) {
        EXPECT_NE(::dlsym(Module.Handle(), name), nullptr) << name;
    }
    // Nothing of the kit inside leaks out to clash with a server's own symbols.
    EXPECT_EQ(
        ::dlsym(Module.Handle(), "_ZN2zd12WriteLogLineESt17basic_string_viewIcSt11char_traitsIcEE"),
        nullptr);
    HSE_VERSION_INFO info{};
    EXPECT_EQ(Module.Export<BOOL (*)(HSE_VERSION_INFO*)>("GetExtensionVersion")(&info), ISAPI_TRUE);
    EXPECT_EQ(info.dwExtensionVersion, HSE_VERSION);
    EXPECT_STREQ(info.lpszExtensionDesc, "NORVANT 3.04.01");
}

TEST_F(ModuleTest, QuizGatewayThroughHttpExtensionProc) {
    const test::SmtpSink sink;
    ASSERT_TRUE(sink.Started());
    Module.WriteIni(IniFor(&sink, true));
    DWORD status = 0;
    const std::string response = PostQuiz("7", 20, status);
    EXPECT_EQ(status, HSE_STATUS_SUCCESS);
    EXPECT_EQ(response, IsapiHead + ThanksPageFor("7"));
    ASSERT_TRUE(sink.WaitForMessage(1)) << Module.Log();
    EXPECT_EQ(sink.Read(1, "env"), "teacher@school.test\nteacher@school.test\n");
    // The header comes from the form's template, which the module builds while it is loaded.
    EXPECT_EQ(MailHeaderOf(sink.Read(1, "eml")), QuizMailHeaderFor("7"));
    EXPECT_EQ(sink.Read(1, "body"), "zdStudentEmail: student@school.test\r\nQuizName: Quiz 7\r\n"
                                    "Q1: answer 7\r\nScoreMessage: Score <b>7</b>\r\n\r\n");
}

// A server may hand out fewer bytes than asked: a 20 KB form from one that gives at most 4096 a
// call still arrives whole, and so does its mail.
TEST_F(ModuleTest, LargeFormFromAServerThatReadsInPieces) {
    const test::SmtpSink sink;
    ASSERT_TRUE(sink.Started());
    Module.WriteIni(IniFor(&sink, true));
    std::string form = QuizForm("big") + "&Pad=";
    const std::size_t padAt = form.size();
    form.resize(20 * 1024, 'p');
    FakeIsapiRequest request;
    request.PostForm(form, 100);
    request.ReadLimit = 4096;
    request.Variables["SERVER_SOFTWARE"] = "test-host/1.0";
    request.Variables["REMOTE_ADDR"] = "127.0.0.1";
    EXPECT_EQ(Extension(&request.Ecb()), HSE_STATUS_SUCCESS);
    EXPECT_EQ(request.Output, IsapiHead + ThanksPageFor("big"));
    EXPECT_GT(request.ReadRequests.size(), 4u);
    ASSERT_TRUE(sink.WaitForMessage(1)) << Module.Log();
    EXPECT_EQ(MailHeaderOf(sink.Read(1, "eml")), QuizMailHeaderFor("big"));
    const std::string body = sink.Read(1, "body");
    EXPECT_NE(body.find("Q1: answer big\r\n"), std::string::npos) << body;
    EXPECT_NE(body.find("Pad: " + std::string(form.size() - padAt, 'p')), std::string::npos);
}

TEST_F(ModuleTest, QuizGatewayThroughNsapiService) {
    const test::SmtpSink sink;
    ASSERT_TRUE(sink.Started());
    Module.WriteIni(IniFor(&sink, true));
    const test::FakeNsLibrary library("libns-httpd30.so");
    ASSERT_TRUE(library.Loaded()) << "the module did not bind the server library";
    const auto service = Module.Export<int (*)(pblock*, Session*, Request*)>("NsapiService");
    ASSERT_NE(service, nullptr);
    test::FakeNsRequest request(library);
    request.Set("method", "GET");
    request.Set("uri", "/nsapi/zdmail");
    request.Set("query", QuizForm("ns"));
    EXPECT_EQ(service(request.Params, &request.Sn, &request.Rq), REQ_PROCEED);
    EXPECT_EQ(request.Output(), NsapiHead + ThanksPageFor("ns"));
    ASSERT_TRUE(sink.WaitForMessage(1)) << Module.Log();
    EXPECT_EQ(MailHeaderOf(sink.Read(1, "eml")), QuizMailHeaderFor("ns"));
    EXPECT_EQ(sink.Read(1, "body"), "zdStudentEmail: student@school.test\r\nQuizName: Quiz ns\r\n"
                                    "Q1: answer ns\r\nScoreMessage: Score <b>ns</b>\r\n\r\n");
}

// A refusal of the request input reaches the client with its own status, given the NSAPI way:
// one status line, the server's.
TEST_F(ModuleTest, NsapiRefusalHasOneStatusLine) {
    Module.WriteIni(IniFor(nullptr, false));
    const test::FakeNsLibrary library("libns-httpd30.so");
    ASSERT_TRUE(library.Loaded());
    const auto service = Module.Export<int (*)(pblock*, Session*, Request*)>("NsapiService");
    ASSERT_NE(service, nullptr);
    test::FakeNsRequest request(library);
    request.Set("method", "POST");
    request.Set("uri", "/nsapi/zdmail");
    request.Header("content-type", "application/x-www-form-urlencoded");
    request.Header("content-length", "abc");
    request.SetBody(QuizForm("bad"), 10);
    EXPECT_EQ(service(request.Params, &request.Sn, &request.Rq), REQ_ABORTED);
    EXPECT_EQ(request.Output(), "HTTP/1.1 400 Bad Request\r\ncontent-type: text/plain\r\n\r\n"
                                "Bad Request: the request's length is not a valid number.\r\n");
}

// Many server threads at once, each request with its own data and its own pre-read split: every
// response must carry its own request's text and nothing of another's.
TEST_F(ModuleTest, ThreadsKeepTheirRequestsApart) {
    Module.WriteIni(IniFor(nullptr, false)); // no recipient allowed: nothing is mailed
    constexpr int Threads = 8;
    constexpr int Requests = 500;
    std::atomic<int> wrong{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            std::minstd_rand random(static_cast<unsigned>(t + 1));
            for (int r = 0; r < Requests; ++r) {
                const std::string tag = std::to_string(t) + "x" + std::to_string(r);
                DWORD status = 0;
                const std::string response = PostQuiz(tag, random() % 120, status);
                if (status != HSE_STATUS_SUCCESS) {
                    ++failed;
                } else if (response != IsapiHead + ThanksPageFor(tag)) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
}

// Requests that mail at the same time each send their own mail through a sender of their own.
TEST_F(ModuleTest, ConcurrentMailsStayApart) {
    const test::SmtpSink sink;
    ASSERT_TRUE(sink.Started());
    Module.WriteIni(IniFor(&sink, true));
    constexpr int Threads = 4;
    constexpr int Requests = 3;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < Requests; ++r) {
                const std::string tag = std::to_string(t) + "m" + std::to_string(r);
                DWORD status = 0;
                if (PostQuiz(tag, 0, status).find(ThanksPageFor(tag)) == std::string::npos) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    ASSERT_TRUE(sink.WaitForMessage(Threads * Requests)) << Module.Log();
    std::set<std::string> tags;
    for (int n = 1; n <= Threads * Requests; ++n) {
        const std::string body = sink.Read(n, "body");
        const std::size_t at = body.find("Q1: answer ");
        ASSERT_NE(at, std::string::npos) << body;
        const std::string tag = body.substr(at + 11, body.find_first_of("\r\n", at) - at - 11);
        EXPECT_NE(body.find("QuizName: Quiz " + tag), std::string::npos) << body;
        tags.insert(tag);
    }
    EXPECT_EQ(tags.size(), static_cast<std::size_t>(Threads * Requests));
}

// What each request adds to files of the program (the rate count, the spool of undelivered mail,
// the log) stays whole when the server's threads write at once: one client at a RateLimit of 5
// gets exactly five mails through, each spooled whole while the mail server is down.
TEST_F(ModuleTest, PerRequestFilesStayCorrectUnderThreads) {
    Module.WriteIni("[ServerSettings]\nSMTP=127.0.0.1\nRemotePort=" +
                    std::to_string(test::UnusedLoopbackPort()) +
                    "\nAllowedRecipients=teacher@school.test\nRateLimit=5\n");
    constexpr int Threads = 8;
    constexpr int Requests = 2;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < Requests; ++r) {
                DWORD status = 0;
                PostQuiz(std::to_string(t) + "s" + std::to_string(r), 0, status, "192.0.2.7");
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::set<std::string> spooled;
    for (const auto& entry : fs::directory_iterator(Module.Dir() / "Spool" / "new")) {
        const std::string text = test::ReadWholeFile(entry.path());
        const std::size_t at = text.find("Q1: answer ");
        ASSERT_NE(at, std::string::npos) << text;
        spooled.insert(text.substr(at + 11, text.find_first_of("\r\n%", at) - at - 11));
    }
    EXPECT_EQ(spooled.size(), 5u);
    const std::string log = Module.Log();
    std::size_t refused = 0;
    for (std::size_t at = log.find("RateLimit"); at != std::string::npos;
         at = log.find("RateLimit", at + 1)) {
        ++refused;
    }
    EXPECT_EQ(refused, static_cast<std::size_t>(Threads * Requests - 5)) << log;
}

} // namespace
} // namespace zd
