// The TCP client socket: start-up record, address resolution, notifications, errors.

#include "mail/HSockets.h"

#include "TestPeers.h"
#include "platform/EventLoop.h"
#include "platform/SysUtils.h"

#include <arpa/inet.h>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace zd {
namespace {

using namespace std::chrono_literals;

// Pumps the calling thread's loop until `done` holds, at most two seconds.
bool PumpUntil(const std::function<bool()>& done) {
    // Waits in 50 ms slices so the thread's loop can deliver the socket notices, and gives up
    // after two seconds.
    const auto end = std::chrono::steady_clock::now() + 2s;
    while (!done() && std::chrono::steady_clock::now() < end) {
        TEventLoop::Current().WaitMessages(50);
    }
    // The final check decides, so a condition met just at the deadline still counts.
    return done();
}

TEST(TcpClient, StartUpRecordAndTypes) {
    TCustomCGISocket base(nullptr);
    EXPECT_EQ(base.SocketState(), TSocketState::ssReady);
    EXPECT_EQ(base.WinsockVersion(), "1.1");
    EXPECT_EQ(base.Protocol(), 0);
    EXPECT_EQ(base.SocketType(), 3);
    EXPECT_GT(base.MaxSockets(), 0);
    // The client's protocol and type values differ from the base's, and it needs a notify window
    // for its notices.
    TTCPClient client(nullptr);
    EXPECT_EQ(client.Protocol(), 6);
    EXPECT_EQ(client.SocketType(), 1);
    EXPECT_NE(client.NotifyWindow(), nullptr);
}

TEST(TcpClient, ResolveAddress) {
    struct Case {
        const char* name;
        const char* host;
        const char* port;
        bool want;
        int wantPort;
        const char* wantAddr;
        int wantError;
    };
    const Case cases[] = {
        {"dotted and decimal", "10.1.2.3", "25", true, 25, "10.1.2.3", 0},
        {"service name over tcp", "127.0.0.1", "smtp", true, 25, "127.0.0.1", 0},
        {"host name", "localhost", "587", true, 587, "127.0.0.1", 0},
        {"unknown host", "no-such-host.invalid", "25", false, 0, "0.0.0.0", 11001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TTCPClient client(nullptr);
        TSockAddrIn address;
        EXPECT_EQ(client.ResolveAddress(c.host, c.port, address), c.want);
        EXPECT_EQ(client.LastError(), c.wantError);
        // The port and address come back in network order, hence ntohs and the comparison with
        // inet_addr.
        if (c.want) {
            EXPECT_EQ(address.Family, AfInet);
            EXPECT_EQ(ntohs(address.Port), c.wantPort);
            EXPECT_EQ(address.Addr, inet_addr(c.wantAddr));
        }
    }
    TTCPClient client(nullptr);
    TSockAddrIn address;
    try {
        // A port that is neither a number nor a known service throws EConvertError instead of
        // returning false.
        client.ResolveAddress("127.0.0.1", "no-such-service", address);
        ADD_FAILURE() << "no conversion error";
    } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "'no-such-service' is not a valid integer value");
    }
}

TEST(TcpClient, LookupsPastTheirDeadlineAreGivenUp) {
    // A caller that stops waiting leaves the resolver's request behind, to be freed once it
    // ends: many such, then a look-up with time, must neither crash nor leak (the sanitizer build
    // checks) and must not block the next one.
    TTCPClient client(nullptr);
    TSockAddrIn address;
    const auto past = std::chrono::steady_clock::now() - 1s;
    // A dotted address needs no look-up, so even a passed deadline cannot make it fail.
    EXPECT_TRUE(client.ResolveAddress("10.1.2.3", "25", address, past)) << "numeric: no look-up";
    EXPECT_EQ(address.Addr, inet_addr("10.1.2.3"));
    int givenUp = 0;
    for (int i = 0; i < 200; ++i) {
        if (client.ResolveAddress("localhost", "25", address, past)) {
            EXPECT_EQ(address.Addr, inet_addr("127.0.0.1"));
        } else {
            // A look-up still running at the deadline fails with WsaTryAgain.
            EXPECT_EQ(client.LastError(), WsaTryAgain);
            ++givenUp;
        }
    }
    // A look-up takes a thread of the resolver's and a read of the hosts file: some of 200
    // cannot have ended before the first look at them.
    EXPECT_GT(givenUp, 0);
    // With ten seconds to spare, the requests left behind above must not hold this one up.
    EXPECT_TRUE(
        client.ResolveAddress("localhost", "25", address, std::chrono::steady_clock::now() + 10s));
    EXPECT_EQ(address.Addr, inet_addr("127.0.0.1"));
}

TEST(TcpClient, NotificationsArriveOnlyWhilePumping) {
    int port = 0;
    const int listener = test::ListenLoopback(port);
    TTCPClient client(nullptr);
    std::vector<std::string> events;
    client.OnConnect = [&](TComponent*, TSocket) { events.push_back("connect"); };
    client.OnRead = [&](TComponent*, TSocket) { events.push_back("read"); };
    client.OnDisconnect = [&](TComponent*, TSocket) { events.push_back("close"); };
    client.SetRemoteHost("127.0.0.1");
    client.SetRemotePort(std::to_string(port));
    client.Connect();
    // Connect returns at once, with the connection still pending.
    ASSERT_EQ(client.SocketState(), TSocketState::ssConnecting);
    const int server = ::accept(listener, nullptr, nullptr);
    std::this_thread::sleep_for(20ms);
    // The peer has accepted, but without pumping the loop the connect notice cannot arrive.
    EXPECT_EQ(client.SocketState(), TSocketState::ssConnecting) << "no pumping, no notice";
    client.Connect(); // ignored while connecting
    ASSERT_TRUE(PumpUntil([&] { return client.SocketState() == TSocketState::ssConnected; }));

    std::string text;
    // Clearing the error first shows that an empty read below sets none.
    client.SetLastError(0);
    EXPECT_LT(client.ReceiveText(text), 0);
    EXPECT_EQ(text, "");
    EXPECT_EQ(client.LastError(), 0) << "would-block is never reported";

    const std::string big(3000, 'x');
    ASSERT_EQ(::send(server, big.data(), big.size(), 0), 3000);
    // Waits for both the connect and the read notice.
    ASSERT_TRUE(PumpUntil([&] { return events.size() >= 2; }));
    // Each receive takes at most 1,024 bytes: 1,024 + 1,024 + 952 = 3,000.
    EXPECT_EQ(client.ReceiveText(text), 1024);
    EXPECT_EQ(text, std::string(1024, 'x'));
    EXPECT_EQ(client.ReceiveText(text), 1024);
    EXPECT_EQ(client.ReceiveText(text), 952);
    client.SendText("");
    // The empty send puts nothing on the wire, so the peer gets just the four bytes of "ping".
    client.SendText("ping");
    char buffer[16] = {};
    EXPECT_EQ(::recv(server, buffer, sizeof buffer, 0), 4);

    ::close(server);
    // The peer's close returns the client to ready during pumping.
    ASSERT_TRUE(PumpUntil([&] { return client.SocketState() == TSocketState::ssReady; }));
    EXPECT_EQ(events, (std::vector<std::string>{"connect", "read", "close"}))
        << "one read notice until the next receive; the close notice after the data";
    // The handle is let go when the connection ends.
    EXPECT_EQ(client.SocketHandle(), InvalidSocket);
    ::close(listener);
}

TEST(TcpClient, RefusedConnectReportsAndStaysConnecting) {
    TTCPClient client(nullptr);
    std::vector<std::pair<int, std::string>> reported;
    client.OnSocketError = [&](TComponent*, int code, const std::string& text) {
        reported.emplace_back(code, text);
    };
    client.SetRemoteHost("127.0.0.1");
    client.SetRemotePort(std::to_string(test::UnusedLoopbackPort()));
    client.Connect();
    // A refused connect is reported through OnSocketError with its code and text.
    ASSERT_TRUE(PumpUntil([&] { return !reported.empty(); }));
    EXPECT_EQ(reported[0], std::make_pair(10061, std::string("Connection refused")));
    EXPECT_TRUE(client.ConnectFailed());
    // The state stays connecting, with ConnectFailed set, until Disconnect is called.
    EXPECT_EQ(client.SocketState(), TSocketState::ssConnecting);
    client.Disconnect(); // tolerates "not connected" from the shutdown
    EXPECT_EQ(client.SocketState(), TSocketState::ssReady);
    // Disconnect adds no second report.
    EXPECT_EQ(reported.size(), 1u);
}

TEST(TcpClient, LargeSendWaitsForRoom) {
    int port = 0;
    const int listener = test::ListenLoopback(port);
    TTCPClient client(nullptr);
    client.SetRemoteHost("127.0.0.1");
    client.SetRemotePort(std::to_string(port));
    client.Connect();
    const int server = ::accept(listener, nullptr, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return client.SocketState() == TSocketState::ssConnected; }));
    // 8 << 20 is 8,388,608 bytes; the peer drains 64 KiB reads with 1 ms pauses, so SendText must
    // wait for buffer room instead of dropping data.
    const std::string big(8 << 20, 'y');
    std::size_t got = 0;
    std::thread reader([&] {
        char buffer[65536];
        ssize_t n = 0;
        while (got < big.size() && (n = ::recv(server, buffer, sizeof buffer, 0)) > 0) {
            got += static_cast<std::size_t>(n);
            std::this_thread::sleep_for(1ms);
        }
    });
    client.SendText(big);
    reader.join();
    EXPECT_EQ(got, big.size());
    EXPECT_EQ(client.LastError(), 0);
    ::close(server);
    ::close(listener);
}

TEST(TcpClient, ErrorTextTableAndGaps) {
    // Codes mapped to "" have no text, and the same holds for 0.
    const std::pair<int, const char*> rows[] = {
        {10004, "Interrupted system call"},
        {10005, ""},
        {10008, ""},
        {10009, "Bad file number"},
        {10035, "Operation would block"},
        {10059, "Too many references:can't splice"},
        {10071, "Too many levels of remote in path"},
        {10072, ""},
        {10090, ""},
        {10093, "Winsock not initialized"},
        {10094, ""},
        {11004, "Valid name, no data record of requested type"},
        {11005, ""},
        {0, ""},
    };
    TCustomCGISocket socket(nullptr);
    for (const auto& [code, text] : rows) {
        SCOPED_TRACE(code);
        // ReportError stores the code, and ErrorText gives the text for it.
        socket.ReportError(code);
        EXPECT_EQ(socket.ErrorText(), text);
    }
}

TEST(TcpClient, ErrnoMapsOntoSocketNumbers) {
    const std::pair<int, int> rows[] = {
        {ECONNREFUSED, 10061}, {ETIMEDOUT, 10060},    {ECONNRESET, 10054},  {ENETDOWN, 10050},
        {ENETUNREACH, 10051},  {EHOSTUNREACH, 10065}, {EWOULDBLOCK, 10035}, {ENOTCONN, 10057},
    };
    for (const auto& [error, code] : rows) {
        EXPECT_EQ(SocketErrorFromErrno(error), code) << error;
    }
    // ENOMEM maps to a code that has no text in the table.
    EXPECT_EQ(TCustomCGISocket::ErrorTextOf(SocketErrorFromErrno(ENOMEM)), "");
}

} // namespace
} // namespace zd
