// The poller and the workers on a real listening socket: peers allowed, idle kept connections
// that hold no worker, a busy worker's next connection, and what GET_VALUES answers.
#include "fastcgi/FastCgiServer.h"

#include "engine/TestSupport.h"
#include "fastcgi/FastCgiEng.h"
#include "fastcgi/FastCgiRecord.h"
#include "platform/Classes.h"
#include "platform/StreamServer.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace zd {
namespace {

// ParseWebServerAddrs splits a comma list and trims blanks. IsPeerAllowed then matches the peer as
// a whole, not by prefix, and treats an IPv4-mapped IPv6 address as its IPv4 form. It allows every
// peer when the list is empty or the connection is not over the internet.
TEST(FastCgiPeerTest, WebServerAddrs) {
    struct Row {
        const char* Name;
        std::string List;
        std::string Peer;
        bool Internet;
        bool Want;
    } rows[] = {
        {"no list allows all", "", "192.0.2.1", true, true},
        {"listed", "127.0.0.1, 192.0.2.1", "192.0.2.1", true, true},
        {"first listed", "127.0.0.1,192.0.2.1", "127.0.0.1", true, true},
        {"not listed", "127.0.0.1,192.0.2.1", "192.0.2.2", true, false},
        {"prefix is not a match", "192.0.2.1", "192.0.2.10", true, false},
        {"mapped IPv4", "192.0.2.1", "::ffff:192.0.2.1", true, true},
        {"unix socket: the file mode decides", "127.0.0.1", "", false, true},
        {"only blanks and commas allow all", " , ,", "192.0.2.2", true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(IsPeerAllowed(ParseWebServerAddrs(row.List), row.Peer, row.Internet), row.Want);
    }
    // Empty entries between commas are dropped.
    EXPECT_EQ(ParseWebServerAddrs(" a ,b,, c"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(
        UnusableWebServerAddrs({"127.0.0.1", "localhost", "::1", "192.0.2.300", "10.0.0.1/8"}),
        (std::vector<std::string>{"localhost", "192.0.2.300", "10.0.0.1/8"}));
}

TEST(FastCgiPeerTest, RefusalsAreLoggedOncePerAddressAMinuteWithACount) {
    TRefusalLog log;
    const auto start = std::chrono::steady_clock::now();
    const std::string first =
        "FastCgiServer: connection from 192.0.2.1 refused: not in FCGI_WEB_SERVER_ADDRS";
    EXPECT_EQ(log.Refused("192.0.2.1", start), first);
    EXPECT_EQ(log.Refused("192.0.2.1", start + std::chrono::seconds(1)), "");
    EXPECT_EQ(log.Refused("192.0.2.2", start + std::chrono::seconds(2)),
              "FastCgiServer: connection from 192.0.2.2 refused: not in FCGI_WEB_SERVER_ADDRS");
    EXPECT_EQ(log.Refused("192.0.2.1", start + std::chrono::milliseconds(59'999)), "");
    // At exactly one minute the line is logged again, together with the two refusals held back at
    // 1 s and 59.999 s.
    EXPECT_EQ(log.Refused("192.0.2.1", start + std::chrono::minutes(1)),
              first + " (2 more refused since the last line)");
    // The count resets with each logged line, so a lone refusal a minute later carries no suffix.
    EXPECT_EQ(log.Refused("192.0.2.1", start + std::chrono::minutes(2)), first);
}

// With 1024 descriptors and four workers, 1024-32-4*8 = 960 connections. The result never drops
// below one: 40 with one worker would give 0 yet yields 1, while 41 gives 1 and 42 gives 2.
TEST(FastCgiPeerTest, ConnectionBoundLeavesDescriptorsForTheRequests) {
    // 32 for the program, 8 for each worker's request.
    EXPECT_EQ(ConnectionBound(1024, 4), 1024 - 32 - 32);
    EXPECT_EQ(ConnectionBound(1024, 1), 1024 - 32 - 8);
    EXPECT_EQ(ConnectionBound(40, 1), 1);
    EXPECT_EQ(ConnectionBound(41, 1), 1);
    EXPECT_EQ(ConnectionBound(42, 1), 2);
}

class FastCgiServerTest : public ::testing::Test {
protected:
    // Every request the engine runs bumps Calls and echoes QUERY_STRING after a '<', so each
    // answer names the request it came from.
    void SetUp() override {
        TEngineSettings settings;
        settings.OnExecRequest = [this](THttpEngine* engine) {
            ++Calls;
            std::string page = "<"; // appended: g++ 12 -O3 flags a literal + string&& (-Wrestrict)
            page += engine->GetVariable("QUERY_STRING");
            engine->WriteText(page);
        };
        Engine = TFastCgiEngine::CreateWithSettings(&Form, settings);
        // The socket lives in a temporary directory, so each test gets its own path.
        Path = Dir.Path() + "/s.sock";
    }

    // Opens a blocking Unix-socket connection to Path. A failed connect is reported through
    // EXPECT, but the descriptor is still returned.
    int Connect() const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies at most one byte fewer than sun_path holds, leaving the zero from
        // value-initialisation as the terminator.
        Path.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        return fd;
    }
    // Builds one complete responder request on id 1: BEGIN_REQUEST, a PARAMS record with
    // QUERY_STRING, then an empty PARAMS and an empty STDIN, each empty record ending its stream.
    // The keep argument sets the keep-connection flag.
    static std::string RequestBytes(const std::string& query, bool keep) {
        std::string params;
        AppendNameValuePair(params, "QUERY_STRING", query);
        return EncodeRecord(FcgiBeginRequest, 1,
                            EncodeBeginRequestBody(FcgiResponder, keep ? FcgiKeepConn : 0)) +
               EncodeRecord(FcgiParams, 1, params) + EncodeRecord(FcgiParams, 1, "") +
               EncodeRecord(FcgiStdin, 1, "");
    }
    static void SendRequest(int fd, const std::string& query, bool keep) {
        const std::string bytes = RequestBytes(query, keep);
        ASSERT_TRUE(WriteSocket(fd, bytes.data(), bytes.size(), 5000));
    }
    // True when the socket is readable and a peek reads zero bytes, meaning the server closed its
    // end. The zero timeout makes this a check that never blocks.
    static bool PeerClosed(int fd) {
        char c;
        return WaitReadable(fd, nullptr, 0) == TWaitResult::Ready &&
               ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }
    // The STDOUT of one request, "" when the answer did not come within `ms`.
    static std::string Answer(int fd, int ms = 5000) {
        TFcgiRecordReader reader;
        std::vector<TFcgiRecord> records;
        char block[4096];
        // Each wait restarts the timeout, so ms bounds the silence between reads, not the whole
        // answer.
        while (WaitReadable(fd, nullptr, ms) == TWaitResult::Ready) {
            const long n = ReadSocket(fd, block, sizeof block);
            if (n <= 0) {
                break;
            }
            reader.Feed(std::string_view(block, static_cast<std::size_t>(n)), records);
            // END_REQUEST comes last for a request, so once it arrives all STDOUT has been read;
            // records of other types are skipped.
            if (!records.empty() && records.back().Type == FcgiEndRequest) {
                std::string out;
                for (const TFcgiRecord& r : records) {
                    if (r.Type == FcgiStdout) {
                        out += r.Content;
                    }
                }
                return out;
            }
        }
        return {};
    }

    test::TempDirectory Dir;
    // Sets CGI_LOG_DIR to the temporary directory for as long as the fixture lives.
    test::ScopedEnv LogDir{"CGI_LOG_DIR", Dir.Path()};
    TForm Form{nullptr};
    TFastCgiEngine* Engine = nullptr;
    std::string Path;
    // Atomic because the callback runs on server worker threads while the test thread reads it.
    std::atomic<int> Calls{0};
};

// The header written before the page text; every expected answer starts with it.
const std::string Header = "content-type:text/html\r\n\r\n";

// One worker and hundreds of kept connections, each idle after a request: none holds the
// worker, so a request on a new connection is answered, and so is one on an old connection.
TEST_F(FastCgiServerTest, IdleKeptConnectionsHoldNoWorker) {
    // One worker and an empty address list. 300 kept connections stay open after their answers, so
    // a worker held by any of them would leave the fresh connection unanswered.
    TFastCgiServer server(*Engine, ListenUnixSocket(Path), 1, {});
    server.Start();
    std::vector<int> kept;
    for (int i = 0; i < 300; ++i) {
        kept.push_back(Connect());
        SendRequest(kept.back(), "k=" + std::to_string(i), true);
        ASSERT_EQ(Answer(kept.back()), Header + "<k=" + std::to_string(i));
    }
    const int fresh = Connect();
    SendRequest(fresh, "new=1", false);
    EXPECT_EQ(Answer(fresh), Header + "<new=1");
    SendRequest(kept.front(), "again=1", true);
    EXPECT_EQ(Answer(kept.front()), Header + "<again=1");
    // The server closed no kept connection while it sat idle.
    for (int fd : kept) {
        EXPECT_FALSE(PeerClosed(fd));
    }
    EXPECT_TRUE(server.Stop(5000));
    for (int fd : kept) {
        ::close(fd);
    }
    ::close(fresh);
}

// Every worker busy: a new connection's request waits, and is answered once a worker is free.
// A stop lets the request in flight end and closes the idle connections.
TEST_F(FastCgiServerTest, WithEveryWorkerBusyTheNextIsAnsweredWhenOneIsFree) {
    // The slow request spins until release is set, holding the only worker.
    std::atomic<bool> release{false};
    Engine->SetOnExecRequest([this, &release](THttpEngine* engine) {
        ++Calls;
        if (engine->GetVariable("QUERY_STRING") == "slow") {
            while (!release) {
                ::poll(nullptr, 0, 5);
            }
        }
        engine->WriteText("<" + engine->GetVariable("QUERY_STRING"));
    });
    TFastCgiServer server(*Engine, ListenUnixSocket(Path), 1, {});
    server.Start();
    const int slow = Connect();
    SendRequest(slow, "slow", true);
    // Waits up to about five seconds for the worker to start the slow request, so the next request
    // is sent while the worker is busy.
    for (int i = 0; i < 500 && Calls == 0; ++i) {
        ::poll(nullptr, 0, 10);
    }
    const int next = Connect();
    SendRequest(next, "next", false);
    // A 300 ms wait brings no answer and the engine has run only one request, so the next request
    // is waiting rather than running or refused.
    EXPECT_EQ(Answer(next, 300), "");
    EXPECT_EQ(Calls, 1);
    release = true;
    EXPECT_EQ(Answer(slow), Header + "<slow");
    EXPECT_EQ(Answer(next), Header + "<next");
    EXPECT_TRUE(server.Stop(5000));
    char c;
    // After Stop, the kept slow connection is closed: it turns readable and the read returns 0.
    EXPECT_EQ(WaitReadable(slow, nullptr, 60000), TWaitResult::Ready);
    EXPECT_EQ(ReadSocket(slow, &c, 1), 0);
    ::close(slow);
    ::close(next);
}

// One worker, and a request whose body stalls half-way (a server that streams a slow upload):
// it holds no worker, so the next connection's request is answered.
TEST_F(FastCgiServerTest, ARequestStillArrivingHoldsNoWorker) {
    // The CONTENT_LENGTH of 100 exceeds the 42 STDIN bytes sent, and no empty STDIN record
    // follows, so the first request never completes.
    TFastCgiServer server(*Engine, ListenUnixSocket(Path), 1, {});
    server.Start();
    const int slow = Connect();
    std::string params;
    AppendNameValuePair(params, "CONTENT_LENGTH", "100");
    AppendNameValuePair(params, "CONTENT_TYPE", "application/x-www-form-urlencoded");
    const std::string half =
        EncodeRecord(FcgiBeginRequest, 1, EncodeBeginRequestBody(FcgiResponder, 0)) +
        EncodeRecord(FcgiParams, 1, params) + EncodeRecord(FcgiParams, 1, "") +
        EncodeRecord(FcgiStdin, 1, "a=" + std::string(40, 'x'));
    ASSERT_TRUE(WriteSocket(slow, half.data(), half.size(), 5000));
    const int next = Connect();
    SendRequest(next, "next=1", false);
    EXPECT_EQ(Answer(next), Header + "<next=1");
    // Only the next request reached the engine; the half-sent one did not.
    EXPECT_EQ(Calls, 1);
    EXPECT_TRUE(server.Stop(5000));
    ::close(slow);
    ::close(next);
}

// FCGI_MAX_REQS is the workers, FCGI_MAX_CONNS the connections the open-file limit leaves room
// for.
TEST_F(FastCgiServerTest, GetValuesAnswersTheServersBounds) {
    // Three workers. A GET_VALUES record uses request id 0 and lists the names asked with empty
    // values, and the answer is one record holding the same names with values.
    TFastCgiServer server(*Engine, ListenUnixSocket(Path), 3, {});
    server.Start();
    const int fd = Connect();
    std::string asked;
    AppendNameValuePair(asked, "FCGI_MAX_CONNS", "");
    AppendNameValuePair(asked, "FCGI_MAX_REQS", "");
    const std::string ask = EncodeRecord(FcgiGetValues, 0, asked);
    ASSERT_TRUE(WriteSocket(fd, ask.data(), ask.size(), 5000));
    TFcgiRecordReader reader;
    std::vector<TFcgiRecord> records;
    char block[512];
    // Reads until the first whole record arrives; the answer must be exactly that one record.
    while (records.empty() && WaitReadable(fd, nullptr, 60000) == TWaitResult::Ready) {
        const long n = ReadSocket(fd, block, sizeof block);
        ASSERT_GT(n, 0);
        reader.Feed(std::string_view(block, static_cast<std::size_t>(n)), records);
    }
    ASSERT_EQ(records.size(), 1U);
    std::vector<TFcgiPair> answer;
    ASSERT_TRUE(DecodeNameValuePairs(records[0].Content, answer));
    // The expected FCGI_MAX_CONNS runs the same soft open-file limit the server sees through
    // ConnectionBound with three workers.
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(answer, (std::vector<TFcgiPair>{
                          {"FCGI_MAX_CONNS", std::to_string(ConnectionBound(limit.rlim_cur, 3))},
                          {"FCGI_MAX_REQS", "3"}}));
    EXPECT_EQ(server.Values().MaxReqs, 3);
    EXPECT_TRUE(server.Stop(5000));
    ::close(fd);
}

// Many connections at once on a few workers, every request with its own variables: no request
// sees another's (under ThreadSanitizer, no shared state without its lock).
TEST_F(FastCgiServerTest, ConcurrentConnectionsKeepTheirOwnRequests) {
    // Twelve client threads of five requests each share four workers. Each client checks that
    // every answer echoes its own query, so a crossed request shows up as a shortfall in right.
    TFastCgiServer server(*Engine, ListenUnixSocket(Path), 4, {});
    server.Start();
    constexpr int Clients = 12;
    constexpr int Requests = 5;
    std::atomic<int> right{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < Clients; ++c) {
        clients.emplace_back([this, c, &right] {
            const int fd = Connect();
            for (int r = 0; r < Requests; ++r) {
                const std::string query = "c=" + std::to_string(c) + "&r=" + std::to_string(r);
                // Kept connections are never closed under a web server while it is idle: no
                // request is sent again.
                const std::string bytes = RequestBytes(query, r + 1 < Requests);
                // A failed write counts as a wrong answer instead of ending the thread. The 20 s
                // wait allows for queuing behind the other clients.
                const std::string answer =
                    WriteSocket(fd, bytes.data(), bytes.size(), 5000) ? Answer(fd, 20000) : "";
                right += answer == Header + "<" + query ? 1 : 0;
            }
            ::close(fd);
        });
    }
    for (std::thread& t : clients) {
        t.join();
    }
    EXPECT_EQ(right, Clients * Requests);
    // Calls equal to the request count shows that no request ran twice or was lost.
    EXPECT_EQ(Calls, Clients * Requests);
    EXPECT_TRUE(server.Stop(5000));
}

// The socket file is created with mode 0660. A second listen on a path still in use throws and
// leaves the first listener working, and once the listener is closed the leftover file is
// replaced. A regular file at the path is refused.
TEST_F(FastCgiServerTest, UnixSocketIsOwnerAndGroupOnly) {
    FileHandle listener = ListenUnixSocket(Path);
    struct stat st {};
    ASSERT_EQ(::stat(Path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660U);
    EXPECT_TRUE(IsListeningSocket(listener.Fd()));
    // A socket a program listens on is left alone; one of an earlier run is replaced; another
    // file is not.
    EXPECT_THROW(ListenUnixSocket(Path), Exception);
    const int stillThere = Connect();
    ::close(stillThere);
    // Dropping the handle closes the listener but leaves its socket file at Path.
    listener = FileHandle();
    EXPECT_NO_THROW(ListenUnixSocket(Path));
    const std::string plain = Dir.Path() + "/plain";
    FileHandle::Create(plain);
    EXPECT_THROW(ListenUnixSocket(plain), Exception);
    // TCP addresses are refused when the host is a name, the port is 0, or the port is above
    // 65535.
    EXPECT_THROW(ListenTcpSocket("localhost:9000"), Exception);
    EXPECT_THROW(ListenTcpSocket("127.0.0.1:0"), Exception);
    EXPECT_THROW(ListenTcpSocket("127.0.0.1:65536"), Exception);
}

} // namespace
} // namespace zd
