#include "platform/Sockets.h"

#include "platform/EventLoop.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace zd {

namespace {

thread_local int LastSocketError = 0;

int FailWith(int code) noexcept {
    LastSocketError = code;
    return SocketError;
}

int FailWithErrno() noexcept {
    return FailWith(SocketErrorFromErrno(errno));
}

// What an asynchronous select knows of one socket. The client reacts to each notice with one
// receive or one step of its dialogue, so notices must not pile up: one read notice until the
// next receive, the connect notice once, and the close notice once and only after the data before
// it has been read (else the last reply of a peer that closes would be lost).
struct TSelectRecord {
    THWnd Window = nullptr;
    unsigned Msg = 0;
    long Mask = 0;
    TEventLoop::TId Watch = 0;
    bool ConnectIssued = false;
    bool ConnectDone = false;
    bool ConnectFailed = false;
    bool ReadPosted = false;
    bool ClosePosted = false;
};

// Function-local, so that no socket made while a module loads meets a table that its file has not
// initialised yet (the order of initialisation across files is not defined).
std::mutex& SelectLockOf() {
    static std::mutex lock;
    return lock;
}
std::map<TSocket, TSelectRecord>& SelectTable() {
    static std::map<TSocket, TSelectRecord> selects;
    return selects;
}

short WatchEventsOf(const TSelectRecord& record) {
    if (record.Mask == 0 || record.ClosePosted || record.ConnectFailed) {
        return 0;
    }
    if (!record.ConnectDone) {
        // An unconnected TCP socket polls as writable and hung up; watch only once connecting.
        return record.ConnectIssued && (record.Mask & FdConnect) != 0 ? POLLOUT : 0;
    }
    if ((record.Mask & (FdRead | FdClose)) == 0 || record.ReadPosted) {
        return 0;
    }
    return POLLIN;
}

// Called with SelectLock held; the loop has its own lock and never calls back while holding it.
void Rearm(const TSelectRecord& record) {
    if (record.Window != nullptr && record.Watch != 0) {
        record.Window->Loop().SetWatchEvents(record.Watch, WatchEventsOf(record));
    }
}

std::intptr_t MakeSelectLParam(long event, int error) {
    return static_cast<std::intptr_t>((static_cast<std::uint32_t>(error & 0xFFFF) << 16) |
                                      static_cast<std::uint32_t>(event & 0xFFFF));
}

// Decides which notice a ready socket stands for; returns false when there is none to post.
bool NextNotice(TSocket socket, TSelectRecord& record, long& event, int& error) {
    if (!record.ConnectDone) {
        int soError = 0;
        socklen_t length = sizeof soError;
        if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &soError, &length) != 0) {
            soError = errno;
        }
        record.ConnectDone = true;
        record.ConnectFailed = soError != 0;
        event = FdConnect;
        error = soError == 0 ? 0 : SocketErrorFromErrno(soError);
        return (record.Mask & FdConnect) != 0;
    }
    char probe = 0;
    const ssize_t peeked = ::recv(socket, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked > 0) {
        record.ReadPosted = true;
        event = FdRead;
        error = 0;
        return (record.Mask & FdRead) != 0;
    }
    if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return false;
    }
    record.ClosePosted = true;
    event = FdClose;
    error = peeked == 0 ? 0 : SocketErrorFromErrno(errno);
    return (record.Mask & FdClose) != 0;
}

void OnSocketReady(TSocket socket) {
    TMessage message;
    THWnd window = nullptr;
    {
        const std::lock_guard guard(SelectLockOf());
        const auto it = SelectTable().find(socket);
        if (it == SelectTable().end() || it->second.Window == nullptr) {
            return;
        }
        TSelectRecord& record = it->second;
        long event = 0;
        int error = 0;
        const bool post = NextNotice(socket, record, event, error);
        Rearm(record);
        if (!post) {
            return;
        }
        window = record.Window;
        message.Msg = record.Msg;
        message.WParam = static_cast<std::uintptr_t>(socket);
        message.LParam = MakeSelectLParam(event, error);
    }
    window->Deliver(message);
}

} // namespace

TNotifyWindow::TNotifyWindow(TWndProc proc)
    : FLoop(TEventLoop::Current())
    , FProc(std::move(proc)) {}

TNotifyWindow::~TNotifyWindow() {
    // A socket still selected onto this window stops notifying; its record stays for the close.
    const std::lock_guard guard(SelectLockOf());
    for (auto& [socket, record] : SelectTable()) {
        if (record.Window == this) {
            FLoop.RemoveWatch(record.Watch);
            record.Window = nullptr;
            record.Watch = 0;
            record.Mask = 0;
        }
    }
}

void TNotifyWindow::Deliver(TMessage& message) const {
    if (FProc) {
        FProc(message);
    }
}

std::intptr_t DefWindowProc(THWnd, const TMessage&) noexcept {
    return 0;
}

int WsaStartup(std::uint16_t versionRequested, TWsaData& data) {
    data.Version = versionRequested;
    data.HighVersion = versionRequested;
    data.Description = "zdmail sockets over the BSD socket interface";
    data.SystemStatus = "Running";
    rlimit limit{};
    const rlim_t files = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
    data.MaxSockets = static_cast<std::uint16_t>(files > 0xFFFF ? 0xFFFF : files);
    data.MaxUdpDg = 65507; // largest UDP payload over IPv4
    return 0;
}

int WsaCleanup() noexcept {
    return 0;
}

int WsaGetLastError() noexcept {
    return LastSocketError;
}

void WsaSetLastError(int code) noexcept {
    LastSocketError = code;
}

int SocketErrorFromErrno(int error) noexcept {
    switch (error) {
    case EINTR:
        return 10004;
    case EBADF:
        return 10009;
    case EACCES:
        return 10013;
    case EFAULT:
        return 10014;
    case EINVAL:
        return 10022;
    case EMFILE:
        return 10024;
    case EAGAIN:
        return 10035;
    case EINPROGRESS:
        return 10036;
    case EALREADY:
        return 10037;
    case ENOTSOCK:
        return 10038;
    case EDESTADDRREQ:
        return 10039;
    case EMSGSIZE:
        return 10040;
    case EPROTOTYPE:
        return 10041;
    case ENOPROTOOPT:
        return 10042;
    case EPROTONOSUPPORT:
        return 10043;
    case ESOCKTNOSUPPORT:
        return 10044;
    case EOPNOTSUPP:
        return 10045;
    case EPFNOSUPPORT:
        return 10046;
    case EAFNOSUPPORT:
        return 10047;
    case EADDRINUSE:
        return 10048;
    case EADDRNOTAVAIL:
        return 10049;
    case ENETDOWN:
        return 10050;
    case ENETUNREACH:
        return 10051;
    case ENETRESET:
        return 10052;
    case ECONNABORTED:
        return 10053;
    case ECONNRESET:
        return 10054;
    case EPIPE:
        return 10054; // the peer is gone; Windows reports the reset
    case ENOBUFS:
        return 10055;
    case EISCONN:
        return 10056;
    case ENOTCONN:
        return 10057;
    case ESHUTDOWN:
        return 10058;
    case ETOOMANYREFS:
        return 10059;
    case ETIMEDOUT:
        return 10060;
    case ECONNREFUSED:
        return 10061;
    case ELOOP:
        return 10062;
    case ENAMETOOLONG:
        return 10063;
    case EHOSTDOWN:
        return 10064;
    case EHOSTUNREACH:
        return 10065;
    case ENOTEMPTY:
        return 10066;
    case EUSERS:
        return 10068;
    case EDQUOT:
        return 10069;
    case ESTALE:
        return 10070;
    case EREMOTE:
        return 10071;
    default:
        // Kept apart from every known number so that its text is empty rather than wrong.
        return 20000 + error;
    }
}

bool ProtocolNameByNumber(int number, std::string& name) {
    protoent entry{};
    protoent* found = nullptr;
    std::array<char, 1024> buffer{};
    if (::getprotobynumber_r(number, &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        FailWith(WsaNoData);
        return false;
    }
    name = found->p_name;
    return true;
}

bool ServicePortByName(const std::string& name, const std::string& protocol, std::uint16_t& port) {
    servent entry{};
    servent* found = nullptr;
    std::array<char, 1024> buffer{};
    if (::getservbyname_r(name.c_str(), protocol.c_str(), &entry, buffer.data(), buffer.size(),
                          &found) != 0 ||
        found == nullptr) {
        return false;
    }
    port = static_cast<std::uint16_t>(found->s_port);
    return true;
}

std::uint32_t InetAddr(const std::string& host) noexcept {
    return ::inet_addr(host.c_str());
}

namespace {

// One getaddrinfo_a request and everything it points to: glibc's worker writes into the block
// until the look-up ends, so it must outlive a caller that stopped waiting for it.
struct THostLookup {
    std::string Name;
    addrinfo Hints{};
    gaicb Block{};
};

// Look-ups whose caller gave up while glibc was still asking (a cancel cannot stop a request that
// has started). Each is freed once glibc is done with it, looked at by every later look-up; the
// resolver's own time-outs (resolv.conf) end them all in the end. The cap keeps a resolver that
// never answers from piling them up: beyond it, look-ups fail at once.
struct TAbandonedLookups {
    std::mutex Lock;
    std::vector<std::unique_ptr<THostLookup>> Lookups;
    // At exit or unload a resolver thread may still write into a request: such memory is left to
    // the end of the process rather than freed while in use.
    ~TAbandonedLookups();
};
constexpr std::size_t MaxAbandoned = 64;
// Waits wake this often even without news, so that a missed wake-up costs no more than this.
constexpr auto LookupSlice = std::chrono::milliseconds(200);

bool StillRunning(THostLookup& lookup) {
    return ::gai_error(&lookup.Block) == EAI_INPROGRESS;
}

void Release(THostLookup& lookup) {
    if (lookup.Block.ar_result != nullptr) {
        ::freeaddrinfo(lookup.Block.ar_result);
        lookup.Block.ar_result = nullptr;
    }
}

TAbandonedLookups::~TAbandonedLookups() {
    for (std::unique_ptr<THostLookup>& lookup : Lookups) {
        if (StillRunning(*lookup)) {
            static_cast<void>(lookup.release());
        }
    }
}

TAbandonedLookups& Abandoned() {
    static TAbandonedLookups abandoned;
    return abandoned;
}

// Frees what finished; true when there is room for one more abandoned look-up.
bool ReapAbandoned() {
    TAbandonedLookups& abandoned = Abandoned();
    const std::lock_guard guard(abandoned.Lock);
    std::erase_if(abandoned.Lookups, [](const std::unique_ptr<THostLookup>& lookup) {
        if (StillRunning(*lookup)) {
            return false;
        }
        Release(*lookup);
        return true;
    });
    return abandoned.Lookups.size() < MaxAbandoned;
}

void Abandon(std::unique_ptr<THostLookup> lookup) {
    TAbandonedLookups& abandoned = Abandoned();
    const std::lock_guard guard(abandoned.Lock);
    abandoned.Lookups.push_back(std::move(lookup));
}

// Stops waiting for `lookup`: freed now when glibc lets go of it, else left to ReapAbandoned.
void GiveUp(std::unique_ptr<THostLookup> lookup) {
    if (::gai_cancel(&lookup->Block) == EAI_NOTCANCELED) {
        Abandon(std::move(lookup));
        return;
    }
    // Cancelled before it started, or finished meanwhile: glibc is done with the block.
    Release(*lookup);
}

// getaddrinfo through the system's resolver (hosts file and DNS as nsswitch.conf orders them),
// waited for until `deadline` at the latest. The result as getaddrinfo gives it, EAI_AGAIN when
// the deadline passed first; on 0 the caller owns `list` (freeaddrinfo).
int LookUpHost(const std::string& host, int family, int flags, TLookupDeadline deadline,
               addrinfo*& list) {
    list = nullptr;
    if (!ReapAbandoned()) {
        return EAI_AGAIN;
    }
    auto lookup = std::make_unique<THostLookup>();
    lookup->Name = host;
    lookup->Hints.ai_family = family;
    lookup->Hints.ai_socktype = SOCK_STREAM;
    lookup->Hints.ai_flags = flags;
    lookup->Block.ar_name = lookup->Name.c_str();
    lookup->Block.ar_request = &lookup->Hints;
    gaicb* requests[] = {&lookup->Block};
    sigevent quiet{};
    quiet.sigev_notify = SIGEV_NONE;
    const int started = ::getaddrinfo_a(GAI_NOWAIT, requests, 1, &quiet);
    if (started != 0) {
        return started;
    }
    while (StillRunning(*lookup)) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            GiveUp(std::move(lookup));
            return EAI_AGAIN;
        }
        const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::min<std::chrono::steady_clock::duration>(deadline - now, LookupSlice));
        timespec slice{};
        slice.tv_sec = static_cast<time_t>(wait.count() / 1000000000);
        slice.tv_nsec = static_cast<long>(wait.count() % 1000000000);
        ::gai_suspend(requests, 1, &slice);
    }
    const int result = ::gai_error(&lookup->Block);
    if (result == 0) {
        list = lookup->Block.ar_result;
        lookup->Block.ar_result = nullptr;
    }
    Release(*lookup);
    return result;
}

} // namespace

bool HostAddressByName(const std::string& host, std::uint32_t& address, TLookupDeadline deadline) {
    addrinfo* list = nullptr;
    const int rc = LookUpHost(host, AF_INET, 0, deadline, list);
    if (rc != 0) {
        switch (rc) {
        case EAI_AGAIN:
            FailWith(WsaTryAgain);
            break;
        case EAI_FAIL:
            FailWith(WsaNoRecovery);
            break;
        case EAI_NODATA:
        case EAI_ADDRFAMILY:
            FailWith(WsaNoData);
            break;
        case EAI_MEMORY:
            FailWith(10055);
            break;
        case EAI_SYSTEM:
            FailWithErrno();
            break;
        default:
            FailWith(WsaHostNotFound);
            break;
        }
        return false;
    }
    address = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(list);
    return true;
}

bool LocalHostName(std::string& name) {
    std::array<char, 256> buffer{};
    if (::gethostname(buffer.data(), buffer.size() - 1) != 0) {
        FailWithErrno();
        return false;
    }
    name = buffer.data();
    return true;
}

bool LocalHostFqdn(std::string& name, TLookupDeadline deadline) {
    if (!LocalHostName(name)) {
        return false;
    }
    addrinfo* list = nullptr;
    if (LookUpHost(name, AF_UNSPEC, AI_CANONNAME, deadline, list) == 0) {
        const std::string canonical =
            list != nullptr && list->ai_canonname != nullptr ? list->ai_canonname : "";
        if (canonical.find('.') != std::string::npos) {
            name = canonical;
        }
        ::freeaddrinfo(list);
    }
    return true;
}

TSocket SockOpen(int family, int type, int protocol) {
    const int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        FailWithErrno();
        return InvalidSocket;
    }
    return fd;
}

int SockSetOobInline(TSocket socket) noexcept {
    const int on = -1; // any non-zero value turns the option on; the transport passes all bits set
    return ::setsockopt(socket, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on) == 0 ? 0
                                                                               : FailWithErrno();
}

int SockSetNoDelay(TSocket socket) noexcept {
    const int on = 1;
    return ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 ? 0
                                                                               : FailWithErrno();
}

int SockConnect(TSocket socket, const TSockAddrIn& address) {
    sockaddr_in target{};
    target.sin_family = address.Family;
    target.sin_port = address.Port;
    target.sin_addr.s_addr = address.Addr;
    const int rc = ::connect(socket, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    const int error = errno;
    {
        const std::lock_guard guard(SelectLockOf());
        TSelectRecord& record = SelectTable()[socket];
        record.ConnectIssued = true;
        Rearm(record);
    }
    if (rc == 0) {
        return 0;
    }
    return FailWith(error == EINPROGRESS ? WsaEWouldBlock : SocketErrorFromErrno(error));
}

long SockSend(TSocket socket, const char* data, std::size_t length, int flags) noexcept {
    const ssize_t sent = ::send(socket, data, length, flags | MSG_NOSIGNAL);
    if (sent < 0) {
        return FailWithErrno();
    }
    return static_cast<long>(sent);
}

long SockRecv(TSocket socket, char* buffer, std::size_t length, int flags) {
    const ssize_t got = ::recv(socket, buffer, length, flags);
    const int error = errno;
    {
        const std::lock_guard guard(SelectLockOf());
        const auto it = SelectTable().find(socket);
        if (it != SelectTable().end() && it->second.ReadPosted) {
            it->second.ReadPosted = false;
            Rearm(it->second);
        }
    }
    if (got < 0) {
        return FailWith(SocketErrorFromErrno(error));
    }
    return static_cast<long>(got);
}

int SockShutdown(TSocket socket, int how) noexcept {
    const int mode = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR;
    return ::shutdown(socket, mode) == 0 ? 0 : FailWithErrno();
}

int SockClose(TSocket socket) {
    {
        const std::lock_guard guard(SelectLockOf());
        const auto it = SelectTable().find(socket);
        if (it != SelectTable().end()) {
            if (it->second.Window != nullptr && it->second.Watch != 0) {
                it->second.Window->Loop().RemoveWatch(it->second.Watch);
            }
            SelectTable().erase(it);
        }
    }
    return ::close(socket) == 0 ? 0 : FailWithErrno();
}

void SockWaitWritable(TSocket socket, int timeoutMs) noexcept {
    pollfd entry{socket, POLLOUT, 0};
    ::poll(&entry, 1, timeoutMs);
}

void SockWaitReadable(TSocket socket, int timeoutMs) noexcept {
    pollfd entry{socket, POLLIN, 0};
    ::poll(&entry, 1, timeoutMs);
}

int WsaAsyncSelect(TSocket socket, THWnd window, unsigned msg, long mask) {
    const std::lock_guard guard(SelectLockOf());
    TSelectRecord& record = SelectTable()[socket];
    if (record.Window != window && record.Window != nullptr && record.Watch != 0) {
        record.Window->Loop().RemoveWatch(record.Watch);
        record.Watch = 0;
    }
    record.Window = window;
    record.Msg = msg;
    record.Mask = window == nullptr ? 0 : mask;
    // A new select starts the read notice afresh, as a new request there does.
    record.ReadPosted = false;
    if (window != nullptr && record.Watch == 0) {
        record.Watch = window->Loop().AddWatch(socket, WatchEventsOf(record),
                                               [](int fd, short) { OnSocketReady(fd); });
    } else {
        Rearm(record);
    }
    return 0;
}

} // namespace zd
