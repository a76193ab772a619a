#pragma once
// Thin wrappers over the BSD socket calls in the shape the mail transport expects of them:
// Windows Sockets error numbers (errno and resolver errors are mapped onto them), a per-thread
// "last socket error", and asynchronous notifications delivered to a notification window, which
// here is a watch on the creating thread's event loop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zd {

class TEventLoop;

using TSocket = int;
constexpr TSocket InvalidSocket = -1; // all bits set: the transport's mark for "no socket"
constexpr int SocketError = -1;

// The Windows Sockets error numbers the transport names in its own code.
constexpr int WsaEIntr = 10004;
constexpr int WsaEWouldBlock = 10035;
constexpr int WsaENetDown = 10050;
constexpr int WsaEConnRefused = 10061;
constexpr int WsaENotConn = 10057;
constexpr int WsaHostNotFound = 11001;
constexpr int WsaTryAgain = 11002;
constexpr int WsaNoRecovery = 11003;
constexpr int WsaNoData = 11004;

// Notification events of an asynchronous select, and the message that carries them.
constexpr long FdRead = 0x01;
constexpr long FdConnect = 0x10;
constexpr long FdClose = 0x20;
constexpr unsigned WmUser = 0x400;

// The start-up record: agreed version (low byte major, high byte minor), texts and limits.
struct TWsaData {
    std::uint16_t Version = 0;
    std::uint16_t HighVersion = 0;
    std::string Description;
    std::string SystemStatus;
    std::uint16_t MaxSockets = 0;
    std::uint16_t MaxUdpDg = 0;
};

// IPv4 socket address in its 16-byte wire form; port and address in network byte order.
struct TSockAddrIn {
    std::uint16_t Family = 0;
    std::uint16_t Port = 0;
    std::uint32_t Addr = 0;
    std::uint8_t Zero[8] = {};
};
static_assert(sizeof(TSockAddrIn) == 16);
constexpr std::uint16_t AfInet = 2;
constexpr std::uint32_t InaddrNone = 0xFFFFFFFFu;

// A window message as the notification window receives it.
struct TMessage {
    unsigned Msg = 0;
    std::uintptr_t WParam = 0;
    std::intptr_t LParam = 0;
    std::intptr_t Result = 0;
};

// The "hidden window" that receives socket notifications: bound to the event loop of the thread
// that creates it; its procedure runs only while that thread pumps the loop.
class TNotifyWindow {
public:
    using TWndProc = std::function<void(TMessage&)>;
    explicit TNotifyWindow(TWndProc proc);
    ~TNotifyWindow();
    TNotifyWindow(const TNotifyWindow&) = delete;
    TNotifyWindow& operator=(const TNotifyWindow&) = delete;

    TEventLoop& Loop() const noexcept { return FLoop; }
    void Deliver(TMessage& message) const;

private:
    TEventLoop& FLoop;
    TWndProc FProc;
};
using THWnd = TNotifyWindow*;

// Default handling of a message the window does not know: result 0.
std::intptr_t DefWindowProc(THWnd window, const TMessage& message) noexcept;

// Start-up always agrees on the requested version; clean-up has nothing to release.
int WsaStartup(std::uint16_t versionRequested, TWsaData& data);
int WsaCleanup() noexcept;
int WsaGetLastError() noexcept;
void WsaSetLastError(int code) noexcept;
// errno -> Windows Sockets number; an errno without counterpart maps outside the known range.
int SocketErrorFromErrno(int error) noexcept;

// Name of protocol `number` (e.g. "tcp" for 6); false and last error set when unknown.
bool ProtocolNameByNumber(int number, std::string& name);
// Port (network order) of service `name` over `protocol`; false when there is no such service.
bool ServicePortByName(const std::string& name, const std::string& protocol, std::uint16_t& port);
// Dotted IPv4 text to an address in network order, InaddrNone when it is no such text.
std::uint32_t InetAddr(const std::string& host) noexcept;
// How long a caller waits for a name look-up; max() waits as long as the resolver takes.
using TLookupDeadline = std::chrono::steady_clock::time_point;
// First IPv4 address of `host` (network order) from the system's resolver (hosts file and DNS,
// as nsswitch.conf orders them); false and last error 11001… on failure. The caller waits no
// later than `deadline`: a resolver that has not answered by then fails the look-up with
// WsaTryAgain, as one that gave up itself does, and finishes on its own.
bool HostAddressByName(const std::string& host, std::uint32_t& address,
                       TLookupDeadline deadline = TLookupDeadline::max());
// The local host name; false on failure.
bool LocalHostName(std::string& name);
// The local host's fully qualified name when the resolver knows one by `deadline`, else its plain
// name; false when there is no name at all.
bool LocalHostFqdn(std::string& name, TLookupDeadline deadline = TLookupDeadline::max());

// Socket calls: results and errors as the Windows Sockets calls give them. Sockets are created
// non-blocking and close-on-exec; sends never raise SIGPIPE.
TSocket SockOpen(int family, int type, int protocol);
int SockSetOobInline(TSocket socket) noexcept;
int SockSetNoDelay(TSocket socket) noexcept;
// A connect that cannot complete at once fails with would-block, as a non-blocking one does there.
int SockConnect(TSocket socket, const TSockAddrIn& address);
long SockSend(TSocket socket, const char* data, std::size_t length, int flags) noexcept;
// Also re-enables the read notification of an asynchronous select, as every receive does there.
long SockRecv(TSocket socket, char* buffer, std::size_t length, int flags);
int SockShutdown(TSocket socket, int how) noexcept;
int SockClose(TSocket socket);
// Blocks until `socket` can take more data or `timeoutMs` passes; used instead of a sleep.
void SockWaitWritable(TSocket socket, int timeoutMs) noexcept;
// Blocks until `socket` has data (or its end) to read or `timeoutMs` passes.
void SockWaitReadable(TSocket socket, int timeoutMs) noexcept;

// Requests notifications `mask` (FdRead | FdConnect | FdClose) for `socket` as message `msg` to
// `window`; mask 0 stops them. wParam is the socket, lParam the event in its low 16 bits and the
// error number in its high 16 bits. Returns 0 or SocketError.
int WsaAsyncSelect(TSocket socket, THWnd window, unsigned msg, long mask);

} // namespace zd
