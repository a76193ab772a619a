// The FastCGI connection with the engine as its handler, over a socket pair: the test is the web
// server, writing records and reading the answer record by record.
#include "fastcgi/FastCgiEng.h"

#include "engine/TestSupport.h"
#include "fastcgi/FastCgiRecord.h"
#include "platform/Classes.h"
#include "platform/StreamServer.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace zd {
namespace {

using Pairs = std::vector<TFcgiPair>;

// Concatenates every file with the .Log extension in `dir`, in whatever order the directory
// iteration yields. Tests only search the result for substrings, so the order does not matter.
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

// Encodes all pairs into one PARAMS stream in the given order; Request splits it into records
// afterwards.
std::string Params(const Pairs& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        AppendNameValuePair(out, name, value);
    }
    return out;
}

// Role defaults to responder; `keep` sets the keep-connection flag that decides whether the engine
// closes after the answer.
std::string Begin(std::uint16_t id, bool keep, std::uint16_t role = FcgiResponder) {
    return EncodeRecord(FcgiBeginRequest, id,
                        EncodeBeginRequestBody(role, keep ? FcgiKeepConn : std::uint8_t{0}));
}

// A whole request: BEGIN, the params in records of `piece` bytes, the body likewise.
std::string Request(std::uint16_t id, bool keep, const Pairs& pairs, const std::string& body,
                    std::size_t piece = 65535, bool endBody = true) {
    std::string out = Begin(id, keep);
    const std::string params = Params(pairs);
    // Example: 20 bytes of params with piece 7 give records of 7, 7 and 6 bytes.
    for (std::size_t i = 0; i < params.size(); i += piece) {
        out += EncodeRecord(FcgiParams, id, params.substr(i, piece));
    }
    // An empty PARAMS record ends the parameter stream.
    out += EncodeRecord(FcgiParams, id, "");
    for (std::size_t i = 0; i < body.size(); i += piece) {
        out += EncodeRecord(FcgiStdin, id, body.substr(i, piece));
    }
    // With endBody false the STDIN stream stays open, so a test can cut the body short or close
    // the connection mid-body.
    if (endBody) {
        out += EncodeRecord(FcgiStdin, id, "");
    }
    return out;
}

// CONTENT_LENGTH always matches the body given. REMOTE_ADDR is what the default handler prints
// after "addr=", so requests built without Post show an empty address.
Pairs Post(const std::string& body, const std::string& type = "application/x-www-form-urlencoded") {
    return {{"REQUEST_METHOD", "POST"},
            {"CONTENT_LENGTH", std::to_string(body.size())},
            {"CONTENT_TYPE", type},
            {"REMOTE_ADDR", "192.0.2.9"}};
}

class FastCgiEngTest : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        // Client is the test's end playing the web server, and Server is the end the engine
        // serves.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        Client = fds[0];
        Server = fds[1];
        TEngineSettings settings;
        // The over-limit tests rely on this: 60001 bytes exceed it, and exactly 60000 are still
        // read.
        settings.AutoReadLimit = 60000;
        settings.TempDir = Dir.Path();
        // Calls counts every run of the handler. Without a custom Handler the page lists the
        // parsed fields as name=value; followed by the remote address, so tests can see what the
        // engine decoded.
        settings.OnExecRequest = [this](THttpEngine* engine) {
            ++Calls;
            if (Handler) {
                Handler(engine);
                return;
            }
            std::string page = "<p>";
            for (const std::string& name : engine->GetFieldNames()) {
                page += name + "=" + engine->GetField(name, "") + ";";
            }
            page += "addr=" + engine->GetRemoteAddr();
            engine->WriteText(page);
        };
        // The engine is owned by Form.
        Engine = TFastCgiEngine::CreateWithSettings(&Form, settings);
    }
    void TearDown() override {
        if (Worker.joinable()) {
            ::shutdown(Client, SHUT_RDWR);
            Worker.join();
        }
        ::close(Client);
        // Clears the calling thread's current-engine pointer so it does not point at an engine
        // from this test in the next one.
        ThreadRequestState().CurEngine = nullptr;
    }

    // Serves the connection `fd` on the calling thread until it closes.
    void Serve(int fd) {
        // Limits and Values are the fixture's members, so a test must set them before StartServing
        // or its worker thread starts.
        TFastCgiConnection connection(FileHandle(fd), *Engine, Limits, Values);
        connection.Serve(Stop);
    }
    void StartServing() {
        Worker = std::thread([this] { Serve(Server); });
    }
    void Send(const std::string& bytes) {
        ASSERT_TRUE(WriteSocket(Client, bytes.data(), bytes.size(), 5000));
    }
    // Records until END_REQUEST of `id` (or the connection's end); STDOUT joined into `Stdout`.
    std::vector<TFcgiRecord> ReadUntilEnd(std::uint16_t id) {
        // Already gathered records are checked before each read, so an END_REQUEST that arrived in
        // an earlier block ends the loop. Reader keeps a partial record across reads, which is why
        // tests that switch sockets reset it. A read of 0 or less marks Closed.
        std::vector<TFcgiRecord> all;
        char block[65536];
        for (int rounds = 0; rounds < 1000; ++rounds) {
            for (const TFcgiRecord& r : all) {
                if (r.Type == FcgiEndRequest && r.RequestId == id) {
                    return all;
                }
            }
            if (WaitReadable(Client, nullptr, 60000) != TWaitResult::Ready) {
                ADD_FAILURE() << "no answer within 5 s";
                return all;
            }
            const long n = ReadSocket(Client, block, sizeof block);
            if (n <= 0) {
                Closed = true;
                return all;
            }
            EXPECT_TRUE(Reader.Feed(std::string_view(block, static_cast<std::size_t>(n)), all));
        }
        return all;
    }
    // Joins the STDOUT content of one request; the empty end-of-stream record adds nothing.
    static std::string StdoutOf(const std::vector<TFcgiRecord>& records, std::uint16_t id) {
        std::string out;
        for (const TFcgiRecord& r : records) {
            if (r.Type == FcgiStdout && r.RequestId == id) {
                out += r.Content;
            }
        }
        return out;
    }
    static TFcgiEndRequest EndOf(const std::vector<TFcgiRecord>& records, std::uint16_t id) {
        TFcgiEndRequest end;
        // A status no test expects, so a request with no END_REQUEST fails the comparisons. If
        // several match, the last one decoded wins.
        end.ProtocolStatus = static_cast<TFcgiProtocolStatus>(99);
        for (const TFcgiRecord& r : records) {
            if (r.Type == FcgiEndRequest && r.RequestId == id) {
                EXPECT_TRUE(DecodeEndRequest(r.Content, end));
            }
        }
        return end;
    }
    // Whether the engine closed its end: a read gives the end within `ms`.
    bool EngineClosed(int ms = 3000) {
        char c;
        if (WaitReadable(Client, nullptr, ms) != TWaitResult::Ready) {
            return false;
        }
        return ReadSocket(Client, &c, 1) == 0;
    }
    // Lists the .tmp files in Dir, which is also the engine's TempDir, so they are the engine's
    // upload files.
    std::vector<std::string> TempFiles() const {
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(Dir.Path())) {
            if (entry.path().extension() == ".tmp") {
                files.push_back(entry.path().string());
            }
        }
        return files;
    }
    std::string Log() const { return ReadLogs(Dir.Path()); }

    // Members are built in declaration order, so Dir exists before LogDir points CGI_LOG_DIR at
    // it. The engine's logs therefore land where Log() reads.
    test::TempDirectory Dir;
    test::ScopedEnv LogDir{"CGI_LOG_DIR", Dir.Path()};
    TForm Form{nullptr};
    TFastCgiEngine* Engine = nullptr;
    TFastCgiLimits Limits;
    // These two numbers come back as FCGI_MAX_CONNS 5 and FCGI_MAX_REQS 3 in the management test.
    TFastCgiValues Values{5, 3};
    // Shared with every connection this fixture serves; raising it affects whichever connection is
    // running.
    TStopSignal Stop;
    int Client = -1;
    int Server = -1;
    std::thread Worker;
    TFcgiRecordReader Reader;
    bool Closed = false;
    std::atomic<int> Calls{0};
    std::function<void(THttpEngine*)> Handler;
};

// What the engine writes before each page of the default content type.
const std::string Header = "content-type:text/html\r\n\r\n";

TEST_F(FastCgiEngTest, RequestsWhateverTheRecordSizes) {
    const std::string body = "QuizName=Maths&zdStudentEmail=a%40b.example&Q1=yes";
    struct Row {
        const char* Name;
        std::size_t Piece;
    } rows[] = {{"one record each", 65535}, {"one byte per record", 1}, {"seven bytes", 7}};
    // Each row gets its own socket pair and serving thread. The request is sent without
    // keep-connection, so the engine closes after answering and the read loop ends on the stream's
    // end.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        std::thread worker([this, fd = fds[1]] { Serve(fd); });
        const std::string request = Request(1, false, Post(body), body, row.Piece);
        ASSERT_TRUE(WriteSocket(fds[0], request.data(), request.size(), 5000));
        std::string received;
        char block[4096];
        for (int i = 0; i < 100 && WaitReadable(fds[0], nullptr, 60000) == TWaitResult::Ready;
             ++i) {
            const long n = ReadSocket(fds[0], block, sizeof block);
            if (n <= 0) {
                break;
            }
            received.append(block, static_cast<std::size_t>(n));
        }
        worker.join();
        ::close(fds[0]);
        TFcgiRecordReader reader;
        std::vector<TFcgiRecord> records;
        // The whole answer must parse into complete records, with no partial record left over.
        ASSERT_TRUE(reader.Feed(received, records));
        EXPECT_TRUE(reader.AtRecordBoundary());
        // The URL-encoded %40 must come out as '@', and the fields in the order they arrived.
        EXPECT_EQ(StdoutOf(records, 1),
                  Header + "<p>QuizName=Maths;zdStudentEmail=a@b.example;Q1=yes;addr=192.0.2.9");
        // The stream's end, then END_REQUEST complete with status 0, and nothing after.
        ASSERT_GE(records.size(), 3U);
        // The last two records must be the empty STDOUT that ends the stream and an END_REQUEST
        // with application status 0.
        EXPECT_EQ(records[records.size() - 2], (TFcgiRecord{FcgiStdout, 1, ""}));
        EXPECT_EQ(records.back(),
                  (TFcgiRecord{FcgiEndRequest, 1,
                               EncodeEndRequestBody(0, TFcgiProtocolStatus::RequestComplete)}));
    }
}

TEST_F(FastCgiEngTest, KeepConnServesTheNextRequestAndWithoutItTheConnectionCloses) {
    StartServing();
    Send(Request(1, true, {{"QUERY_STRING", "a=1"}}, ""));
    auto first = ReadUntilEnd(1);
    EXPECT_EQ(StdoutOf(first, 1), Header + "<p>a=1;addr=");
    EXPECT_FALSE(Closed);
    // With keep-connection set the engine must still be open 200 ms after the answer.
    EXPECT_FALSE(EngineClosed(200));
    // The same id again, then without the flag: answered, then closed.
    Send(Request(1, false, {{"QUERY_STRING", "b=2"}}, ""));
    auto second = ReadUntilEnd(1);
    EXPECT_EQ(StdoutOf(second, 1), Header + "<p>b=2;addr=");
    // The second request lacked the flag, so the engine closes after it. The handler ran once per
    // request, twice in all.
    EXPECT_TRUE(EngineClosed());
    EXPECT_EQ(Calls, 2);
}

TEST_F(FastCgiEngTest, ManagementRecordsAreAnsweredByTheEngine) {
    StartServing();
    std::string asked;
    // The unknown name in the middle must be left out of the answer, and the known names kept in
    // the order asked.
    AppendNameValuePair(asked, "FCGI_MAX_CONNS", "");
    AppendNameValuePair(asked, "FCGI_UNKNOWN_NAME", "");
    AppendNameValuePair(asked, "FCGI_MAX_REQS", "");
    AppendNameValuePair(asked, "FCGI_MPXS_CONNS", "");
    Send(EncodeRecord(FcgiGetValues, 0, asked));
    // Type 42 is not a known record type, so the answer is an UNKNOWN_TYPE record naming 42.
    Send(EncodeRecord(42, 0, "x"));
    // A management record in the middle of a request is answered too.
    Send(Begin(1, false) + EncodeRecord(FcgiParams, 1, Params({{"QUERY_STRING", "q=1"}})));
    // The first pair is 1 length byte for the name, 1 for the empty value and 14 for
    // "FCGI_MAX_CONNS", 16 bytes in all. So this asks for that name alone.
    Send(EncodeRecord(FcgiGetValues, 0, asked.substr(0, 16)));
    Send(EncodeRecord(FcgiParams, 1, "") + EncodeRecord(FcgiStdin, 1, ""));
    const auto records = ReadUntilEnd(1);
    ASSERT_GE(records.size(), 3U);
    // Management answers come first, in the order asked, before the request's output.
    EXPECT_EQ(records[0].Type, FcgiGetValuesResult);
    EXPECT_EQ(records[0].RequestId, 0);
    Pairs answer;
    ASSERT_TRUE(DecodeNameValuePairs(records[0].Content, answer));
    EXPECT_EQ(answer,
              (Pairs{{"FCGI_MAX_CONNS", "5"}, {"FCGI_MAX_REQS", "3"}, {"FCGI_MPXS_CONNS", "0"}}));
    EXPECT_EQ(records[1], (TFcgiRecord{FcgiUnknownType, 0, EncodeUnknownTypeBody(42)}));
    EXPECT_EQ(records[2].Type, FcgiGetValuesResult);
    Pairs second;
    ASSERT_TRUE(DecodeNameValuePairs(records[2].Content, second));
    EXPECT_EQ(second, (Pairs{{"FCGI_MAX_CONNS", "5"}}));
    EXPECT_EQ(StdoutOf(records, 1), Header + "<p>q=1;addr=");
}

TEST_F(FastCgiEngTest, OtherRolesAndASecondRequestAreRefused) {
    StartServing();
    // Ids 5 and 6 ask for the authorizer and filter roles, which must end at once with
    // UnknownRole.
    Send(Begin(5, true, FcgiAuthorizer));
    Send(Begin(6, true, FcgiFilter));
    Send(Begin(1, false) + EncodeRecord(FcgiParams, 1, Params({{"QUERY_STRING", "a=1"}})));
    // A second BEGIN while request 1 is still open must be refused with CantMpxConn, and its
    // handler never runs.
    Send(Begin(2, false));
    Send(EncodeRecord(FcgiParams, 1, "") + EncodeRecord(FcgiStdin, 1, ""));
    const auto records = ReadUntilEnd(1);
    EXPECT_EQ(EndOf(records, 5).ProtocolStatus, TFcgiProtocolStatus::UnknownRole);
    EXPECT_EQ(EndOf(records, 6).ProtocolStatus, TFcgiProtocolStatus::UnknownRole);
    EXPECT_EQ(EndOf(records, 2).ProtocolStatus, TFcgiProtocolStatus::CantMpxConn);
    EXPECT_EQ(EndOf(records, 1).ProtocolStatus, TFcgiProtocolStatus::RequestComplete);
    EXPECT_EQ(StdoutOf(records, 1), Header + "<p>a=1;addr=");
    EXPECT_EQ(StdoutOf(records, 2), "");
    EXPECT_EQ(Calls, 1);
}

TEST_F(FastCgiEngTest, LargeOutputGoesInRecordsOfAtMost65535Bytes) {
    std::string page(200000, 'p');
    for (std::size_t i = 0; i < page.size(); ++i) {
        // Letters cycle a to z, so chunks put out of order would change the joined text.
        page[i] = static_cast<char>('a' + i % 26);
    }
    Handler = [&page](THttpEngine* engine) {
        engine->WriteText("<");
        engine->WriteData(page.data(), static_cast<std::int32_t>(page.size()));
    };
    StartServing();
    Send(Request(1, false, {}, ""));
    const auto records = ReadUntilEnd(1);
    std::size_t stdoutRecords = 0;
    for (const TFcgiRecord& r : records) {
        if (r.Type == FcgiStdout) {
            EXPECT_LE(r.Content.size(), FcgiMaxContent);
            ++stdoutRecords;
        }
    }
    // Header plus "<" plus the page is 26 + 1 + 200000 = 200027 bytes. At 65535 per record that
    // needs four records with content, then the empty end record.
    EXPECT_GE(stdoutRecords, 5U); // 4 with content, and the end
    EXPECT_EQ(StdoutOf(records, 1), Header + "<" + page);
}

TEST_F(FastCgiEngTest, StatusOtherThanOkIsAStatusLine) {
    Handler = [](THttpEngine*) {
        // The engine turns the thrown status into a Status line, and the error's text becomes a
        // plain-text body.
        throw EHttpStatusError(ServerErrorStatus, "no\r\n", "test: refused");
    };
    StartServing();
    Send(Request(1, false, {}, ""));
    const auto records = ReadUntilEnd(1);
    EXPECT_EQ(StdoutOf(records, 1),
              "Status: 500 Internal Server Error\r\ncontent-type:text/plain\r\n\r\nno\r\n");
}

// A body that never arrived whole is no form: the handler must not run on its first half.
TEST_F(FastCgiEngTest, BodyCutShortIsNotServed) {
    const std::string body = "QuizName=Maths&MailMarksTo=t%40school.example&Q1=yes";
    // The first 20 of the body's 52 bytes.
    const std::string half = body.substr(0, 20);
    struct Row {
        const char* Name;
        std::string After; // what follows the first half
        bool CloseAfter;
        bool WantEnd;
        std::string WantStdout; // with an END_REQUEST
        std::uint32_t WantAppStatus;
    } rows[] = {
        // Aborted: no answer but the end, and the status of a program that failed.
        {"aborted", EncodeRecord(FcgiAbortRequest, 1, ""), false, true, "", 1},
        {"stream ended early", EncodeRecord(FcgiStdin, 1, ""), false, true,
         "Status: 400 Bad Request\r\ncontent-type:text/plain\r\n\r\nBad Request: the "
         "request's body did not arrive whole.\r\n",
         0},
        {"connection closed", "", true, false, "", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        Calls = 0;
        std::thread worker([this, fd = fds[1]] { Serve(fd); });
        // The body stream is left open after the half, so row.After decides what follows: an
        // ABORT, an early end of STDIN, or nothing.
        std::string request = Request(1, false, Post(body), half, 65535, false) + row.After;
        ASSERT_TRUE(WriteSocket(fds[0], request.data(), request.size(), 5000));
        if (row.CloseAfter) {
            ::shutdown(fds[0], SHUT_WR);
        }
        std::string received;
        char block[4096];
        for (int i = 0; i < 100 && WaitReadable(fds[0], nullptr, 60000) == TWaitResult::Ready;
             ++i) {
            const long n = ReadSocket(fds[0], block, sizeof block);
            if (n <= 0) {
                break;
            }
            received.append(block, static_cast<std::size_t>(n));
        }
        worker.join();
        ::close(fds[0]);
        // In every row the handler never runs on the partial form.
        EXPECT_EQ(Calls, 0);
        TFcgiRecordReader reader;
        std::vector<TFcgiRecord> records;
        reader.Feed(received, records);
        const bool ended = !records.empty() && records.back().Type == FcgiEndRequest;
        EXPECT_EQ(ended, row.WantEnd);
        if (ended) {
            EXPECT_EQ(StdoutOf(records, 1), row.WantStdout);
            // An aborted request ends with status 1. A stream that ended early is answered with
            // 400 and status 0.
            EXPECT_EQ(EndOf(records, 1).AppStatus, row.WantAppStatus);
        }
        // Each row must log how many of the announced bytes arrived.
        EXPECT_NE(Log().find("request body ended after 20 of " + std::to_string(body.size()) +
                             " bytes; request not served"),
                  std::string::npos);
    }
}

TEST_F(FastCgiEngTest, UploadCutShortLeavesNoTemporaryFile) {
    const std::string boundary = "XyZ";
    const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; "
                             "filename=\"a.txt\"\r\nContent-Type: text/plain\r\n\r\n" +
                             std::string(500000, 'u') + "\r\n--XyZ--\r\n";
    // The 500,000-byte upload is within this raised limit, so the engine accepts the body and
    // writes the file part to a temporary file.
    Engine->SetAutoReadLimit(1'000'000);
    // The request runs with part of its body; the rest is read while it runs.
    Limits.MaxBodyBeforeRun = 100'000;
    StartServing();
    // Only 300,000 bytes are sent, in 8192-byte records, and STDIN is never ended.
    Send(Request(1, false, Post(body, "multipart/form-data; boundary=" + boundary),
                 body.substr(0, 300000), 8192, false));
    // The file is being written; the server goes away.
    for (int i = 0; i < 100 && TempFiles().empty(); ++i) {
        ::poll(nullptr, 0, 20);
    }
    EXPECT_EQ(TempFiles().size(), 1U);
    ::shutdown(Client, SHUT_WR);
    Worker.join();
    // Ending the connection mid-upload must remove the partial temporary file, and the handler
    // must not run.
    EXPECT_TRUE(TempFiles().empty());
    EXPECT_EQ(Calls, 0);
}

// Over the read limit the body is not waited for: the answer comes with the body's first bytes
// only, and the connection closes after it, kept or not. At the limit the body is read.
TEST_F(FastCgiEngTest, BodyOverTheReadLimitIsAnsweredAtOnceAndTheConnectionClosed) {
    const std::string body(60001, 'x');
    StartServing();
    // 60001 announced bytes exceed the 60000 limit. Only 1000 arrive and the stream stays open,
    // yet the answer must come without waiting for the rest.
    Send(Request(1, true, Post(body), body.substr(0, 1000), 1000, false));
    const auto first = ReadUntilEnd(1);
    // No body field is parsed, so the page shows only the address.
    EXPECT_EQ(StdoutOf(first, 1), Header + "<p>addr=192.0.2.9");
    EXPECT_EQ(EndOf(first, 1).AppStatus, 0U);
    EXPECT_NE(Log().find("Content length exceeds AutoReadLimit"), std::string::npos);
    // Closed after the answer even though keep-connection was asked for.
    EXPECT_TRUE(EngineClosed());

    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::thread worker([this, fd = fds[1]] { Serve(fd); });
    // "a=" plus 59998 bytes is exactly 60000, the limit itself.
    const std::string atLimit = "a=" + std::string(59998, 'y');
    const std::string request = Request(2, false, Post(atLimit), atLimit, 4096);
    ASSERT_TRUE(WriteSocket(fds[0], request.data(), request.size(), 5000));
    // Points Client at the new socket so ReadUntilEnd reads it with a fresh Reader. The swap back
    // restores the fixture's socket for TearDown.
    std::swap(Client, fds[0]);
    Reader = TFcgiRecordReader();
    const auto second = ReadUntilEnd(2);
    std::swap(Client, fds[0]);
    EXPECT_EQ(StdoutOf(second, 2), Header + "<p>a=" + std::string(59998, 'y') + ";addr=192.0.2.9");
    ::close(fds[0]);
    worker.join();
}

// A body the request does not read is thrown away up to MaxDrainBytes, so that the kept
// connection can carry the next request; over it, the connection closes after the answer,
// whether CONTENT_LENGTH announced the body or not.
TEST_F(FastCgiEngTest, UnreadBodyIsDrainedUpToMaxDrainBytes) {
    // The handler does not read the body, so all of it is left for the connection to drain.
    Engine->SetAutoReadInput(false);
    Limits.MaxDrainBytes = 1000;
    struct Row {
        const char* Name;
        std::size_t Size;
        bool Declared;
        bool WantKept;
    } rows[] = {
        {"declared, at the bound", 1000, true, true},
        {"declared, one over", 1001, true, false},
        {"undeclared, at the bound", 1000, false, true},
        {"undeclared, one over", 1001, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        std::thread worker([this, fd = fds[1]] { Serve(fd); });
        const std::string body(row.Size, 'z');
        // Undeclared rows send POST with no CONTENT_LENGTH, so the drain cannot know the body's
        // size in advance.
        const Pairs pairs = row.Declared ? Post(body) : Pairs{{"REQUEST_METHOD", "POST"}};
        std::string bytes = Request(1, true, pairs, body, 500);
        // The next request follows in the same write; it is answered only if the drained
        // connection is kept.
        bytes += Request(2, false, {{"QUERY_STRING", "n=2"}}, "");
        ASSERT_TRUE(WriteSocket(fds[0], bytes.data(), bytes.size(), 5000));
        // Swapped in for ReadUntilEnd as in the read-limit test; Closed is reset so it reports
        // this row's connection alone.
        std::swap(Client, fds[0]);
        Reader = TFcgiRecordReader();
        Closed = false;
        const auto answers = ReadUntilEnd(2);
        const bool closed = Closed;
        std::swap(Client, fds[0]);
        ::close(fds[0]);
        worker.join();
        EXPECT_EQ(EndOf(answers, 1).AppStatus, 0U);
        EXPECT_EQ(StdoutOf(answers, 2) == Header + "<p>n=2;addr=", row.WantKept);
        EXPECT_EQ(closed, !row.WantKept);
        EXPECT_EQ(Log().find("more than 1000 body bytes left unread; connection closed after "
                             "the response") != std::string::npos,
                  !row.WantKept);
        // Removes the logs so the next row's log check sees only its own messages.
        for (const auto& entry : std::filesystem::directory_iterator(Dir.Path())) {
            if (entry.path().extension() == ".Log") {
                std::filesystem::remove(entry.path());
            }
        }
    }
}

TEST_F(FastCgiEngTest, BoundsAreTakenUpToAndIncludingTheBound) {
    struct Row {
        const char* Name;
        TFastCgiLimits Limits;
        std::string Input;
        bool WantServed;
        std::string WantLog;
    };
    // Each TFastCgiLimits sets one bound and leaves the others at their defaults.
    TFastCgiLimits params;
    params.MaxParamsBytes = 100;
    TFastCgiLimits records;
    records.MaxRecordsPerRequest = 10;
    TFastCgiLimits request;
    request.RequestTimeoutMs = 200;
    // Name "N": 1 + 1 + 1 + 97 = 100 bytes.
    const std::string value100(97, 'v');
    const Row rows[] = {
        {"params at the bound", params, Request(1, false, {{"N", value100}}, ""), true, ""},
        {"params one over", params, Request(1, false, {{"N", value100 + "v"}}, ""), false,
         "parameters over 100 bytes; request refused"},
        // BEGIN, the pair "Q=xxxxx" one byte per record (8), the end of PARAMS: 10 records.
        {"records at the bound", records, Request(1, false, {{"Q", "xxxxx"}}, "", 1), true, ""},
        {"records one over", records, Request(1, false, {{"Q", "xxxxxx"}}, "", 1), false,
         "more than 10 records in one request; connection closed"},
        {"request not whole in time", request, Begin(1, false), false,
         "request not received whole within 0 s; connection closed"},
        {"bad version",
         {},
         std::string("\x02\x01\0\x01\0\0\0\0", 8),
         false,
         "protocol version other"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        // Set before the row's serving thread starts, so its connection works with this row's
        // bounds.
        Limits = row.Limits;
        Calls = 0;
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        std::thread worker([this, fd = fds[1]] { Serve(fd); });
        ASSERT_TRUE(WriteSocket(fds[0], row.Input.data(), row.Input.size(), 5000));
        std::string received;
        char block[4096];
        // Reads until the engine closes or nothing arrives within the wait.
        while (WaitReadable(fds[0], nullptr, 60000) == TWaitResult::Ready) {
            const long n = ReadSocket(fds[0], block, sizeof block);
            if (n <= 0) {
                break;
            }
            received.append(block, static_cast<std::size_t>(n));
        }
        ::close(fds[0]);
        worker.join();
        TFcgiRecordReader reader;
        std::vector<TFcgiRecord> answer;
        reader.Feed(received, answer);
        EXPECT_EQ(Calls, row.WantServed ? 1 : 0);
        if (row.WantServed) {
            // A served request must end with application status 0.
            EXPECT_EQ(EndOf(answer, 1).AppStatus, 0U);
        } else {
            EXPECT_NE(Log().find(row.WantLog), std::string::npos) << Log();
        }
        // Only the over-size parameters are refused with a visible 400 answer, with application
        // status 1.
        if (std::string(row.Name) == "params one over") {
            // A refusal the server can show, and the status of a program that failed.
            EXPECT_EQ(StdoutOf(answer, 1),
                      "Status: 400 Bad Request\r\ncontent-type:text/plain\r\n\r\n"
                      "Bad Request: the request's header is too large.\r\n");
            EXPECT_EQ(EndOf(answer, 1).AppStatus, 1U);
        }
    }
}

// The deadline is the whole request's: a body that trickles in, each piece well within it, is
// not served once the whole has taken longer.
TEST_F(FastCgiEngTest, ARequestHasADeadlineAsAWhole) {
    // Each byte arrives within 50 ms, but 20 bytes at that pace take about a second, well over 300
    // ms for the whole request.
    Limits.RequestTimeoutMs = 300;
    const std::string body = "QuizName=Slow&Q1=yes";
    StartServing();
    Send(Begin(1, false) + EncodeRecord(FcgiParams, 1, Params(Post(body))) +
         EncodeRecord(FcgiParams, 1, ""));
    // EngineClosed(0) checks without waiting, so sending stops as soon as the engine gives up.
    // Write results are ignored because a late piece may meet a closed socket.
    for (std::size_t i = 0; i < body.size() && !EngineClosed(0); ++i) {
        ::poll(nullptr, 0, 50);
        const std::string piece = EncodeRecord(FcgiStdin, 1, body.substr(i, 1));
        WriteSocket(Client, piece.data(), piece.size(), 1000);
    }
    EXPECT_TRUE(EngineClosed());
    EXPECT_EQ(Calls, 0);
    EXPECT_NE(Log().find("request not received whole within 0 s; connection closed"),
              std::string::npos);
}

// Only requests keep a kept connection open: management records are answered but do not make
// it less idle.
TEST_F(FastCgiEngTest, ManagementRecordsDoNotKeepAConnectionOpen) {
    // The kept connection must close after 300 ms with no request, however many management records
    // arrive.
    Limits.IdleTimeoutMs = 300;
    StartServing();
    Send(Request(1, true, {{"QUERY_STRING", "a=1"}}, ""));
    ReadUntilEnd(1);
    std::string asked;
    AppendNameValuePair(asked, "FCGI_MAX_CONNS", "");
    bool closed = false;
    // A GET_VALUES record goes out each round. The inner loop drains answers until 50 ms pass
    // quietly, so up to 40 rounds span about two seconds, several times the idle bound.
    for (int i = 0; i < 40 && !closed; ++i) {
        const std::string ask = EncodeRecord(FcgiGetValues, 0, asked);
        WriteSocket(Client, ask.data(), ask.size(), 1000);
        char block[256];
        while (WaitReadable(Client, nullptr, 50) == TWaitResult::Ready) {
            if (ReadSocket(Client, block, sizeof block) <= 0) {
                closed = true;
                break;
            }
        }
    }
    EXPECT_TRUE(closed);
}

// A web server that takes no answer bytes is given up, and the log says so.
TEST_F(FastCgiEngTest, AWriteThatTimesOutIsLogged) {
    Limits.WriteTimeoutMs = 200;
    // The test never reads, so 4 MiB of output fills the socket buffers and the engine's write
    // stalls past the 200 ms write timeout.
    const std::string page(4 * 1024 * 1024, 'p');
    Handler = [&page](THttpEngine* engine) {
        engine->WriteData(page.data(), static_cast<std::int32_t>(page.size()));
    };
    StartServing();
    Send(Request(1, false, {}, ""));
    // Waits up to 100 rounds of 50 ms for the message to reach the log.
    for (int i = 0; i < 100 && Log().find("took no answer") == std::string::npos; ++i) {
        ::poll(nullptr, 0, 50);
    }
    EXPECT_NE(Log().find("FastCgiEng: the web server took no answer bytes for 0 s; connection "
                         "closed"),
              std::string::npos);
}

TEST_F(FastCgiEngTest, StopEndsAnIdleConnectionButNotARequest) {
    Handler = [this](THttpEngine* engine) {
        // The stop is raised while a request runs; that request must still finish and be answered.
        Stop.Raise();
        engine->WriteText("<done");
    };
    StartServing();
    Send(Request(1, true, {}, ""));
    const auto records = ReadUntilEnd(1);
    EXPECT_EQ(StdoutOf(records, 1), Header + "<done");
    // Keep-connection was asked for, but once the stop is raised the idle connection ends after
    // the answer.
    EXPECT_TRUE(EngineClosed());
}

} // namespace
} // namespace zd
