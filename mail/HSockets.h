#pragma once
// TCP client socket: the start-up record, one non-blocking socket, a receive buffer, the
// connection state and error reporting (TCustomCGISocket), plus a non-blocking connect whose
// progress arrives as notifications on the creating thread (TTCPClient).

#include "mail/HTls.h"
#include "platform/Classes.h"
#include "platform/Sockets.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zd {

enum class TSocketState : std::uint8_t {
    ssNoWinsock = 0, // sockets not started: the component is unusable
    ssReady = 1,     // started, no connection
    ssConnected = 2,
    ssConnecting = 4,
};

// (Sender, ErrorCode, ErrorText)
using TSocketErrorEvent = std::function<void(TComponent*, int, const std::string&)>;
// (Sender, Socket)
using TSocketNotifyEvent = std::function<void(TComponent*, TSocket)>;

// The notification message of the socket window.
constexpr unsigned SocketMessage = WmUser + 1;

class TCustomCGISocket : public TComponent {
public:
    static constexpr std::size_t ReceiveBufferSize = 1024;

    // Starts sockets unless designing; a failure stays visible in LastError and ssNoWinsock.
    explicit TCustomCGISocket(TComponent* owner);
    // Closes the socket and cleans up; never throws.
    ~TCustomCGISocket() override;

    const std::string& WinsockVersion() const noexcept { return FWinsockVersion; }
    const std::string& WinsockDescription() const noexcept { return FWinsockDescription; }
    const std::string& WinsockStatus() const noexcept { return FWinsockStatus; }
    std::int32_t MaxSockets() const noexcept { return FMaxSockets; }
    std::int32_t MaxUdpDatagram() const noexcept { return FMaxUdpDatagram; }
    std::int32_t Protocol() const noexcept { return FProtocol; }
    std::int32_t SocketType() const noexcept { return FSocketType; }
    TSocket SocketHandle() const noexcept { return FSocketHandle; }
    TSocketState SocketState() const noexcept { return FSocketState; }
    std::int32_t LastError() const noexcept { return FLastError; }
    void SetLastError(std::int32_t code) noexcept { FLastError = code; }
    TSocketErrorEvent OnSocketError;

    // Fills `address` for Host:Port: dotted hosts without a look-up, ports by service name of
    // this socket's protocol or as decimal numbers. False (error reported) when the host or the
    // protocol is unknown, or when the host's look-up has not ended by `deadline` (WsaTryAgain).
    // Throws EConvertError for a port that is neither a service nor a number.
    bool ResolveAddress(const std::string& host, const std::string& port, TSockAddrIn& address,
                        TLookupDeadline deadline = TLookupDeadline::max());
    // Sends all of `text`, waiting out a full send buffer in 20 ms steps, at most 1500 times; a
    // failure other than would-block is reported and ends the send.
    void SendString(TSocket socket, int flags, const std::string& text);
    // One receive of at most 1024 bytes into `text` (empty when nothing waits, after an error, or
    // when the peer has closed). Returns the receive's result: the count, 0 when the peer has
    // closed, SocketError on failure (would-block included, not reported).
    long ReceiveString(TSocket socket, int flags, std::string& text);
    // Graceful close: stop notifications, shut sending down, drain, close; `socket` becomes
    // InvalidSocket on success. The first failure is reported and leaves `socket` as it was.
    void ShutdownSocket(TSocket& socket, THWnd window);
    // Records `code` in LastError and passes it with its text to OnSocketError.
    void ReportError(std::int32_t code);
    // The text of LastError; empty for a number without text.
    std::string ErrorText() const;
    static std::string ErrorTextOf(std::int32_t code);

protected:
    std::string FWinsockVersion;
    std::string FWinsockDescription;
    std::string FWinsockStatus;
    std::int32_t FMaxSockets = 0;
    std::int32_t FMaxUdpDatagram = 0;
    std::int32_t FProtocol = 0;
    std::int32_t FSocketType = 3;
    std::array<char, ReceiveBufferSize> FReceiveBuffer{};
    TSocket FSocketHandle = InvalidSocket;
    TSocketState FSocketState = TSocketState::ssNoWinsock;
    std::int32_t FLastError = 0;
};

class TTCPClient : public TCustomCGISocket {
public:
    // Creates the notification window on the calling thread unless designing.
    explicit TTCPClient(TComponent* owner);
    // Disconnects and releases the window; never throws.
    ~TTCPClient() override;

    THWnd NotifyWindow() const noexcept { return FNotifyWindow.get(); }
    const std::string& RemoteHost() const noexcept { return FRemoteHost; }
    void SetRemoteHost(std::string host) { FRemoteHost = std::move(host); }
    const std::string& RemotePort() const noexcept { return FRemotePort; }
    void SetRemotePort(std::string port) { FRemotePort = std::move(port); }
    TSocketNotifyEvent OnRead;
    TSocketNotifyEvent OnConnect;
    TSocketNotifyEvent OnDisconnect;

    // Starts a non-blocking connect to RemoteHost:RemotePort when ssReady; ssConnecting after.
    // The host name's look-up is waited for until `lookupDeadline` at most. Failures are reported
    // and leave ssReady. Throws EConvertError for a malformed port.
    void Connect(TLookupDeadline lookupDeadline = TLookupDeadline::max());
    // Closes the connection gracefully when there is one; ssReady when the socket was closed.
    void Disconnect();
    // Over TLS once StartTls has succeeded; plain before.
    virtual void SendText(const std::string& text);
    // See ReceiveString; over TLS the count is of plain text, and a session the server ended
    // reads as a closed connection.
    long ReceiveText(std::string& text);
    // Puts TLS under the connection: runs the handshake now, verifying the certificate against
    // `caFile` (empty: the system's store) and RemoteHost, waiting on the socket and pumping this
    // thread's loop until `deadline`. False with `failure` set when it fails; the connection is
    // then fit only for Disconnect, never for plain text.
    bool StartTls(const std::string& caFile, std::chrono::steady_clock::time_point deadline,
                  std::string& failure);
    bool TlsActive() const noexcept { return FTls != nullptr; }
    // True once the connect notification of the current attempt has carried an error.
    bool ConnectFailed() const noexcept { return FConnectFailed; }
    void NotifyWindowProc(TMessage& message);

protected:
    std::unique_ptr<TNotifyWindow> FNotifyWindow;
    std::string FRemoteHost;
    std::string FRemotePort;
    bool FConnectFailed = false;
    std::unique_ptr<TTlsSession> FTls;

private:
    void SendTlsString(const std::string& text);
    long ReceiveTlsString(std::string& text);
    void HandleConnectNotice(TSocket socket, int error);
    void HandleCloseNotice(TSocket socket, int error);
};

} // namespace zd
