// The worker threads on a real listening socket: peers allowed, idle kept connections that give
// their thread to a waiting one, and a stop that lets the request in flight finish.
#include "fastcgi/FastCgiServer.h"

#include "engine/TestSupport.h"
#include "fastcgi/FastCgiRecord.h"
#include "platform/Classes.h"
#include "platform/StreamServer.h"

#include <atomic>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace zd {
namespace {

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
    EXPECT_EQ(ParseWebServerAddrs(" a ,b,, c"), (std::vector<std::string>{"a", "b", "c"}));
}

class FastCgiServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        TEngineSettings settings;
        settings.OnExecRequest = [this](THttpEngine* engine) {
            ++Calls;
            std::string page = "<"; // appended: g++ 12 -O3 flags a literal + string&& (-Wrestrict)
            page += engine->GetVariable("QUERY_STRING");
            engine->WriteText(page);
        };
        Engine = TFastCgiEngine::CreateWithSettings(&Form, settings);
        Path = Dir.Path() + "/s.sock";
    }

    int Connect() const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        Path.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        return fd;
    }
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
        while (WaitReadable(fd, nullptr, ms) == TWaitResult::Ready) {
            const long n = ReadSocket(fd, block, sizeof block);
            if (n <= 0) {
                break;
            }
            reader.Feed(std::string_view(block, static_cast<std::size_t>(n)), records);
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
    test::ScopedEnv LogDir{"CGI_LOG_DIR", Dir.Path()};
    TForm Form{nullptr};
    TFastCgiEngine* Engine = nullptr;
    std::string Path;
    std::atomic<int> Calls{0};
};

const std::string Header = "content-type:text/html\r\n\r\n";

// One worker: a second connection is served although the first stays open between requests,
// well before the idle time-out, and the first is closed for it.
TEST_F(FastCgiServerTest, AnIdleKeptConnectionYieldsToAWaitingOne) {
    TFastCgiServer server(*Engine, ListenUnixSocket(Path), 1, {});
    server.Start();
    const int first = Connect();
    SendRequest(first, "a=1", true);
    EXPECT_EQ(Answer(first), Header + "<a=1");
    const int second = Connect();
    SendRequest(second, "b=2", false);
    EXPECT_EQ(Answer(second), Header + "<b=2");
    char c;
    EXPECT_EQ(WaitReadable(first, nullptr, 5000), TWaitResult::Ready);
    EXPECT_EQ(ReadSocket(first, &c, 1), 0);
    EXPECT_TRUE(server.Stop(5000));
    ::close(first);
    ::close(second);
}

// With a free worker, an idle kept connection stays open.
TEST_F(FastCgiServerTest, AnIdleConnectionStaysWhileAWorkerIsFree) {
    TFastCgiServer server(*Engine, ListenUnixSocket(Path), 2, {});
    server.Start();
    const int first = Connect();
    SendRequest(first, "a=1", true);
    EXPECT_EQ(Answer(first), Header + "<a=1");
    const int second = Connect();
    SendRequest(second, "b=2", false);
    EXPECT_EQ(Answer(second), Header + "<b=2");
    SendRequest(first, "c=3", false);
    EXPECT_EQ(Answer(first), Header + "<c=3");
    EXPECT_TRUE(server.Stop(5000));
    ::close(first);
    ::close(second);
}

// Many connections at once on a few workers, every request with its own variables: no request
// sees another's (under ThreadSanitizer, no shared state without its lock).
TEST_F(FastCgiServerTest, ConcurrentConnectionsKeepTheirOwnRequests) {
    TFastCgiServer server(*Engine, ListenUnixSocket(Path), 4, {});
    server.Start();
    constexpr int Clients = 12;
    constexpr int Requests = 5;
    std::atomic<int> right{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < Clients; ++c) {
        clients.emplace_back([this, c, &right] {
            int fd = Connect();
            for (int r = 0; r < Requests; ++r) {
                const std::string query = "c=" + std::to_string(c) + "&r=" + std::to_string(r);
                // As a web server does with its kept connections: one the application closed
                // (it gave its thread to a waiting connection) is replaced, and a request that
                // met the close unread is sent again on the new one.
                for (int attempt = 0; attempt < 3; ++attempt) {
                    if (PeerClosed(fd)) {
                        ::close(fd);
                        fd = Connect();
                    }
                    const std::string bytes = RequestBytes(query, r + 1 < Requests);
                    const std::string answer =
                        WriteSocket(fd, bytes.data(), bytes.size(), 5000) ? Answer(fd, 20000) : "";
                    if (!answer.empty()) {
                        right += answer == Header + "<" + query ? 1 : 0;
                        break;
                    }
                    ::close(fd);
                    fd = Connect();
                }
            }
            ::close(fd);
        });
    }
    for (std::thread& t : clients) {
        t.join();
    }
    EXPECT_EQ(right, Clients * Requests);
    EXPECT_EQ(Calls, Clients * Requests);
    EXPECT_TRUE(server.Stop(5000));
}

TEST_F(FastCgiServerTest, UnixSocketIsOwnerAndGroupOnly) {
    FileHandle listener = ListenUnixSocket(Path);
    struct stat st {};
    ASSERT_EQ(::stat(Path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660U);
    EXPECT_TRUE(IsListeningSocket(listener.Fd()));
    // A socket file of an earlier run is replaced; another file is not.
    listener = FileHandle();
    EXPECT_NO_THROW(ListenUnixSocket(Path));
    const std::string plain = Dir.Path() + "/plain";
    FileHandle::Create(plain);
    EXPECT_THROW(ListenUnixSocket(plain), Exception);
    EXPECT_THROW(ListenTcpSocket("localhost:9000"), Exception);
    EXPECT_THROW(ListenTcpSocket("127.0.0.1:0"), Exception);
    EXPECT_THROW(ListenTcpSocket("127.0.0.1:65536"), Exception);
}

} // namespace
} // namespace zd
