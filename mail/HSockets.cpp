/*
 * Wraps a Winsock-style socket API for a client that connects without blocking and learns of
 * connect, read and close through messages sent to a notify window. TCustomCGISocket starts and
 * ends use of the socket library, resolves host and port, and sends and receives strings. It
 * funnels every error through ReportError to OnSocketError. TTCPClient goes from ssReady to
 * ssConnecting in Connect, to ssConnected on the connect notice, and back to ssReady in
 * Disconnect. StartTls can wrap a connected socket in a TTlsSession, after which SendText and
 * ReceiveText pass through that session.
 */
#include "mail/HSockets.h"

#include "platform/EventLoop.h"
#include "platform/SysUtils.h"

#include <algorithm>
#include <arpa/inet.h>
#include <map>

namespace zd {

namespace {

constexpr std::uint16_t RequestedVersion = 0x0101;
constexpr int SendRetryPauseMs = 20;
// With the 20 ms pause, this limit bounds the waiting of one send to about 1501 waits of up to 20
// ms, some 30 s.
constexpr int SendFailureLimit = 1500;
constexpr int ShutdownSend = 1;
// Longest single wait of the TLS handshake, so the deadline is checked at least this often.
constexpr int HandshakePollMs = 100;
// Plain text handed to one TLS write: large enough for whole records, small enough to bound it.
constexpr std::size_t TlsWriteChunk = 64 * 1024;
// Stands for a TLS session that broke off: its own reason is in the session's failure text.
constexpr std::int32_t WsaEConnAborted = 10053;

// Built once on first use; ErrorTextOf returns an empty string for any code not listed.
const std::map<std::int32_t, const char*>& ErrorTexts() {
    static const std::map<std::int32_t, const char*> texts = {
        {10004, "Interrupted system call"},
        {10009, "Bad file number"},
        {10013, "Permission denied"},
        {10014, "Bad address"},
        {10022, "Invalid argument"},
        {10024, "Too many open files"},
        {10035, "Operation would block"},
        {10036, "Operation now in progress"},
        {10037, "Operation already in progress"},
        {10038, "Socket operation on nonsocket"},
        {10039, "Destination address required"},
        {10040, "Message too long"},
        {10041, "Protocol wrong type for socket"},
        {10042, "Protocol not available"},
        {10043, "Protocol not supported"},
        {10044, "Socket not supported"},
        {10045, "Operation not supported on socket"},
        {10046, "Protocol family not supported"},
        {10047, "Address family not supported"},
        {10048, "Address already in use"},
        {10049, "Can't assign requested address"},
        {10050, "Network is down"},
        {10051, "Network is unreachable"},
        {10052, "Network dropped connection on reset"},
        {10053, "Software caused connection abort"},
        {10054, "Connection reset by peer"},
        {10055, "No buffer space available"},
        {10056, "Socket is already connected"},
        {10057, "Socket is not connected"},
        {10058, "Can't send after socket shutdown"},
        {10059, "Too many references:can't splice"},
        {10060, "Connection timed out"},
        {10061, "Connection refused"},
        {10062, "Too many levels of symbolic links"},
        {10063, "File name is too long"},
        {10064, "Host is down"},
        {10065, "No route to host"},
        {10066, "Directory is not empty"},
        {10067, "Too many processes"},
        {10068, "Too many users"},
        {10069, "Disk quota exceeded"},
        {10070, "Stale NFS file handle"},
        {10071, "Too many levels of remote in path"},
        {10091, "Network subsystem is unusable"},
        {10092, "Winsock DLL cannot support this application"},
        {10093, "Winsock not initialized"},
        {11001, "Host not found"},
        {11002, "Non authoritative - host not found"},
        {11003, "Non recoverable error"},
        {11004, "Valid name, no data record of requested type"},
    };
    return texts;
}

// Low byte first, then high byte: 0x0302 gives "2.3".
std::string VersionText(std::uint16_t version) {
    return IntToStr(version & 0xFF) + "." + IntToStr(version >> 8);
}

} // namespace

TCustomCGISocket::TCustomCGISocket(TComponent* owner)
    : TComponent(owner) {
    // At design time no socket library is started and no state is set.
    if (Designing()) {
        return;
    }
    TWsaData data;
    FLastError = WsaStartup(RequestedVersion, data);
    // ssReady is set only after a successful start, and Connect requires it.
    if (FLastError != 0) {
        ReportError(FLastError);
        return;
    }
    FSocketState = TSocketState::ssReady;
    FWinsockVersion = VersionText(data.Version);
    FWinsockDescription = data.Description;
    FWinsockStatus = data.SystemStatus;
    FMaxSockets = data.MaxSockets;
    FMaxUdpDatagram = data.MaxUdpDg;
}

// Closes a socket still open without the shutdown and drain of ShutdownSocket, then ends the
// library use begun in the constructor unless it never started.
TCustomCGISocket::~TCustomCGISocket() {
    if (FSocketHandle != InvalidSocket) {
        SockClose(FSocketHandle);
        FSocketHandle = InvalidSocket;
    }
    if (FSocketState != TSocketState::ssNoWinsock && WsaCleanup() != 0) {
        FLastError = WsaGetLastError(); // no handler may run from a destructor
    }
}

// Fills address in two steps. The port is looked up by service name for FProtocol first, else
// taken as a number in network byte order, so a name and "25" both work. The host is taken as a
// dotted address first, else looked up by name within deadline. Any failed lookup reports the
// error and returns false.
bool TCustomCGISocket::ResolveAddress(const std::string& host, const std::string& port,
                                      TSockAddrIn& address, TLookupDeadline deadline) {
    address = TSockAddrIn{};
    address.Family = AfInet;
    std::string protocolName;
    if (!ProtocolNameByNumber(FProtocol, protocolName)) {
        ReportError(WsaGetLastError());
        return false;
    }
    std::uint16_t servicePort = 0;
    if (ServicePortByName(port, protocolName, servicePort)) {
        address.Port = servicePort;
    } else {
        address.Port = htons(static_cast<std::uint16_t>(StrToInt(port)));
    }
    const std::uint32_t dotted = InetAddr(host);
    if (dotted != InaddrNone) {
        address.Addr = dotted;
        return true;
    }
    std::uint32_t looked = 0;
    if (!HostAddressByName(host, looked, deadline)) {
        ReportError(WsaGetLastError());
        return false;
    }
    address.Addr = looked;
    return true;
}

// Loops until all of text is out: partial sends advance the offset, and a would-block counts as a
// failure and waits up to the pause for room. Any other error is reported and ends the send.
void TCustomCGISocket::SendString(TSocket socket, int flags, const std::string& text) {
    std::size_t sent = 0;
    int failures = 0;
    while (sent < text.size() && failures <= SendFailureLimit) {
        const long count = SockSend(socket, text.data() + sent, text.size() - sent, flags);
        if (count >= 0) {
            sent += static_cast<std::size_t>(count);
            continue;
        }
        ++failures;
        const int error = WsaGetLastError();
        if (error != WsaEWouldBlock) {
            ReportError(error);
            return;
        }
        // Wait for room in the send buffer rather than sleeping the full pause blindly.
        SockWaitWritable(socket, SendRetryPauseMs);
    }
}

// Reads at most FReceiveBuffer's size in one call, and text is emptied first so it is empty on
// failure. A would-block returns the negative count without a report, leaving the retry to the
// caller.
long TCustomCGISocket::ReceiveString(TSocket socket, int flags, std::string& text) {
    text.clear();
    const long count = SockRecv(socket, FReceiveBuffer.data(), FReceiveBuffer.size(), flags);
    if (count >= 0) {
        text.assign(FReceiveBuffer.data(), static_cast<std::size_t>(count));
        return count;
    }
    const int error = WsaGetLastError();
    if (error != WsaEWouldBlock) {
        ReportError(error);
    }
    return count;
}

void TCustomCGISocket::ShutdownSocket(TSocket& socket, THWnd window) {
    if (socket == InvalidSocket) {
        return;
    }
    // Event mask 0 stops notices for this socket, so no close notice re-enters while it is being
    // closed.
    if (WsaAsyncSelect(socket, window, SocketMessage, 0) != 0) {
        ReportError(WsaGetLastError());
        return;
    }
    // Only the send side is shut; a socket that never connected is not treated as an error here.
    if (SockShutdown(socket, ShutdownSend) != 0 && WsaGetLastError() != WsaENotConn) {
        ReportError(WsaGetLastError());
        return;
    }
    // Bounded by the socket being non-blocking: ends as soon as nothing is waiting.
    while (SockRecv(socket, FReceiveBuffer.data(), FReceiveBuffer.size(), 0) > 0) {
    }
    // socket becomes invalid only after a successful close; on any failure it keeps its handle,
    // which Disconnect checks.
    if (SockClose(socket) != 0) {
        ReportError(WsaGetLastError());
        return;
    }
    socket = InvalidSocket;
}

void TCustomCGISocket::ReportError(std::int32_t code) {
    // Set before the handler runs, so ErrorText() called inside the handler gives this code's
    // text.
    FLastError = code;
    if (OnSocketError) {
        OnSocketError(this, code, ErrorText());
    }
}

std::string TCustomCGISocket::ErrorText() const {
    return ErrorTextOf(FLastError);
}

std::string TCustomCGISocket::ErrorTextOf(std::int32_t code) {
    const auto it = ErrorTexts().find(code);
    return it == ErrorTexts().end() ? std::string() : std::string(it->second);
}

TTCPClient::TTCPClient(TComponent* owner)
    : TCustomCGISocket(owner) {
    FProtocol = 6;
    FSocketType = 1;
    // The window procedure captures this, so the window exists only outside design time and is
    // reset in the destructor.
    if (!Designing()) {
        FNotifyWindow = std::make_unique<TNotifyWindow>(
            [this](TMessage& message) { NotifyWindowProc(message); });
    }
}

TTCPClient::~TTCPClient() {
    try {
        Disconnect();
    } catch (...) {
        // A destructor must not throw; the base destructor still closes the socket.
    }
    // Reset only after Disconnect, which still passes the window to ShutdownSocket.
    FNotifyWindow.reset();
}

void TTCPClient::Connect(TLookupDeadline lookupDeadline) {
    // A pending or open connection makes this a no-op.
    if (FSocketState != TSocketState::ssReady) {
        return;
    }
    TSockAddrIn address;
    if (!ResolveAddress(FRemoteHost, FRemotePort, address, lookupDeadline)) {
        return;
    }
    FSocketHandle = SockOpen(AfInet, FSocketType, 0);
    if (FSocketHandle == InvalidSocket) {
        ReportError(WsaGetLastError());
        return;
    }
    FConnectFailed = false;
    // A session left from a former connection must not run on the new socket.
    FTls.reset();
    const bool prepared =
        WsaAsyncSelect(FSocketHandle, NotifyWindow(), SocketMessage,
                       FdRead | FdConnect | FdClose) == 0 &&
        SockSetOobInline(FSocketHandle) == 0 &&
        // The mail sender writes each command in its own send and then waits for the reply;
        // with Nagle on, the next command waits for the delayed ACK of the last (~40 ms).
        (FSocketType != 1 || SockSetNoDelay(FSocketHandle) == 0);
    // A would-block from the non-blocking connect is the normal path; the result arrives later as
    // a connect notice.
    if (prepared &&
        (SockConnect(FSocketHandle, address) == 0 || WsaGetLastError() == WsaEWouldBlock)) {
        FSocketState = TSocketState::ssConnecting;
        return;
    }
    // On failure the state stays ssReady and no handle is kept.
    ReportError(WsaGetLastError());
    SockClose(FSocketHandle);
    FSocketHandle = InvalidSocket;
}

void TTCPClient::Disconnect() {
    // Neither state has a socket open.
    if (FSocketState == TSocketState::ssNoWinsock || FSocketState == TSocketState::ssReady) {
        return;
    }
    if (FTls) {
        // The session is closed first, so its close goes out before the send side is shut.
        FTls->Close();
    }
    ShutdownSocket(FSocketHandle, NotifyWindow());
    if (FSocketHandle == InvalidSocket) {
        // A session that could not be closed stays: its socket must not carry plain text.
        FTls.reset();
        FSocketState = TSocketState::ssReady;
    }
}

void TTCPClient::SendText(const std::string& text) {
    if (FTls) {
        SendTlsString(text);
    } else {
        SendString(FSocketHandle, 0, text);
    }
}

long TTCPClient::ReceiveText(std::string& text) {
    return FTls ? ReceiveTlsString(text) : ReceiveString(FSocketHandle, 0, text);
}

bool TTCPClient::StartTls(const std::string& caFile, std::chrono::steady_clock::time_point deadline,
                          std::string& failure) {
    // Needs a finished connect and no session yet.
    if (FSocketState != TSocketState::ssConnected || FTls) {
        failure = "TLS needs a plain connection to start on";
        return false;
    }
    try {
        FTls = std::make_unique<TTlsSession>(FSocketHandle, FRemoteHost, caFile);
    } catch (const Exception& error) {
        failure = error.Message();
        return false;
    }
    TEventLoop& loop = TEventLoop::Current();
    for (;;) {
        const TTlsStep step = FTls->Handshake();
        if (step == TTlsStep::Done) {
            return true;
        }
        if (step == TTlsStep::Failed || step == TTlsStep::Closed) {
            failure = FTls->FailureText();
            return false;
        }
        // Rounded up, so a fraction of a millisecond left still waits once instead of timing out
        // early: 250 ms left waits 100, and 40 ms left waits 40.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            failure = "TLS with '" + FRemoteHost + "' timed out during the handshake";
            return false;
        }
        // Waits on the socket in the direction the handshake asked for while dispatching messages,
        // which can run the close notice.
        loop.WaitMessages(static_cast<int>(std::min<long long>(left, HandshakePollMs)),
                          FSocketHandle,
                          step == TTlsStep::WantRead ? TEventLoop::Readable : TEventLoop::Writable);
        // A close notice dispatched by the wait has closed the socket and ended the session.
        if (FSocketState != TSocketState::ssConnected || !FTls) {
            failure = "TLS with '" + FRemoteHost + "' failed: the server closed the connection";
            return false;
        }
    }
}

void TTCPClient::SendTlsString(const std::string& text) {
    std::size_t sent = 0;
    int failures = 0;
    while (sent < text.size() && failures <= SendFailureLimit) {
        // Each write hands at most 64 KiB, and a Done result counts the whole chunk as written.
        const std::size_t chunk = std::min(text.size() - sent, TlsWriteChunk);
        switch (FTls->Write(text.data() + sent, chunk)) {
        case TTlsStep::Done:
            sent += chunk;
            break;
        case TTlsStep::WantWrite:
            ++failures;
            SockWaitWritable(FSocketHandle, SendRetryPauseMs);
            break;
        case TTlsStep::WantRead:
            ++failures;
            SockWaitReadable(FSocketHandle, SendRetryPauseMs);
            break;
        // Any other step, such as Failed or Closed, ends the send with the connection-abort code.
        default:
            ReportError(WsaEConnAborted);
            return;
        }
    }
}

long TTCPClient::ReceiveTlsString(std::string& text) {
    text.clear();
    std::size_t count = 0;
    // Maps session steps onto the results of ReceiveString, so callers treat both paths alike:
    // data with its count, a negative count with a would-block error, or 0 for end of connection.
    switch (FTls->Read(FReceiveBuffer.data(), FReceiveBuffer.size(), count)) {
    case TTlsStep::Done:
        text.assign(FReceiveBuffer.data(), count);
        return static_cast<long>(count);
    case TTlsStep::WantRead:
    case TTlsStep::WantWrite:
        WsaSetLastError(WsaEWouldBlock);
        return SocketError;
    case TTlsStep::Closed:
        return 0;
    default:
        // A broken session reads as the end of the connection, so no wait runs on for nothing.
        ReportError(WsaEConnAborted);
        return 0;
    }
}

void TTCPClient::NotifyWindowProc(TMessage& message) {
    if (message.Msg != SocketMessage) {
        message.Result = DefWindowProc(NotifyWindow(), message);
        return;
    }
    if (FSocketState == TSocketState::ssReady) {
        return; // late notice for a socket already closed
    }
    // The notice packs the event in the low 16 bits of LParam and the error in the high 16 bits;
    // WParam is the socket.
    const auto lParam = static_cast<std::uint32_t>(message.LParam);
    const long event = static_cast<long>(lParam & 0xFFFF);
    const int error = static_cast<int>(lParam >> 16);
    const auto socket = static_cast<TSocket>(message.WParam);
    switch (event) {
    case FdRead:
        if (error != 0) {
            ReportError(error);
        } else if (OnRead) {
            OnRead(this, socket);
        }
        break;
    case FdConnect:
        HandleConnectNotice(socket, error);
        break;
    case FdClose:
        HandleCloseNotice(socket, error);
        break;
    default:
        if (error != 0) {
            ReportError(error);
        }
        break;
    }
}

void TTCPClient::HandleConnectNotice(TSocket socket, int error) {
    if (error != 0) {
        // The state stays ssConnecting; FConnectFailed records the failure until Connect clears it
        // again.
        FConnectFailed = true;
        ReportError(error);
        return;
    }
    // Connect notices are no longer requested once the connect has succeeded.
    if (WsaAsyncSelect(FSocketHandle, NotifyWindow(), SocketMessage, FdRead | FdClose) != 0) {
        ReportError(WsaGetLastError());
        return;
    }
    if (OnConnect) {
        OnConnect(this, socket);
    }
    // Set only after OnConnect returns, so the handler still sees ssConnecting.
    FSocketState = TSocketState::ssConnected;
}

void TTCPClient::HandleCloseNotice(TSocket socket, int error) {
    // A network-down close is only reported; the socket and state stay as they are.
    if (error == WsaENetDown) {
        ReportError(WsaENetDown);
        return;
    }
    if (OnDisconnect) {
        OnDisconnect(this, socket);
    }
    // Returns the state to ssReady when the close succeeds, which ends a handshake wait in
    // StartTls.
    Disconnect();
}

} // namespace zd
