/*
 * Opens listening sockets on a Unix path or an IPv4 address, accepts connections from them, and
 * reads and writes on the accepted sockets without blocking. Every wait goes through poll():
 * WaitFor watches one descriptor plus the eventfd of a TStopSignal, and AcceptConnection,
 * WaitReadable and WriteSocket build on it, while WaitReadableOr adds a third descriptor. The
 * sockets this file opens are non-blocking, and recv and send pass MSG_DONTWAIT, so readiness
 * comes only from poll. Transient errors become TimedOut or EAGAIN so callers simply wait again.
 * One Raise wakes every thread that polls the signal, because only Lower ever reads its counter.
 */
#include "platform/StreamServer.h"

#include "platform/SysUtils.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace zd {

namespace {

std::string ErrorText(int error) {
    return std::strerror(error);
}

// The longest queue of connections waiting to be accepted that the system allows: a class that
// posts at once must not meet refused connections while the workers are busy.
int ListenBacklog() {
    // An unreadable or unparsable file leaves value at 0, so the result falls back to SOMAXCONN; a
    // larger system value such as 4096 is taken instead.
    std::FILE* file = std::fopen("/proc/sys/net/core/somaxconn", "re");
    int value = 0;
    if (file != nullptr) {
        if (std::fscanf(file, "%d", &value) != 1) {
            value = 0;
        }
        std::fclose(file);
    }
    return value > SOMAXCONN ? value : SOMAXCONN;
}

// Whether a program accepts connections on the socket file at `address` now.
bool SomeoneListens(const sockaddr_un& address) {
    // Non-blocking, so the probe never waits on a listener whose queue is full.
    FileHandle probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe.IsOpen()) {
        return false;
    }
    if (connect(probe.Fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return true;
    }
    // A full queue still has a listener behind it; refused means the file outlived its program.
    return errno == EAGAIN || errno == EINPROGRESS;
}

// poll() on `fd` for `events` and on the stop descriptor; EINTR restarts with the same time-out,
// which only lengthens a wait that is bounded anyway.
TWaitResult WaitFor(int fd, short events, const TStopSignal* stop, int timeoutMs) noexcept {
    // A null stop leaves -1 in the second slot, and a count of 1 keeps poll from looking at that
    // slot at all.
    pollfd fds[2] = {{fd, events, 0}, {stop ? stop->Fd() : -1, POLLIN, 0}};
    const nfds_t count = stop ? 2 : 1;
    for (;;) {
        const int n = poll(fds, count, timeoutMs);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return TWaitResult::Failed;
        }
        if (n == 0) {
            return TWaitResult::TimedOut;
        }
        // Stop is checked before the descriptor's own events, so a raised signal wins even when
        // data is waiting too; any event on fd, an error or hang-up included, counts as Ready.
        if (stop && (fds[1].revents & POLLIN) != 0) {
            return TWaitResult::Stopped;
        }
        return TWaitResult::Ready;
    }
}

} // namespace

bool IsListeningSocket(int fd) noexcept {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    return getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 &&
           errno == ENOTCONN;
}

FileHandle ListenUnixSocket(const std::string& path) {
    sockaddr_un address{};
    // sun_path must also hold the terminating zero left by the zeroed address, hence >=: with a
    // 108-byte sun_path the longest usable path is 107 bytes.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        throw Exception("StreamServer: unusable socket path: " + path);
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    struct stat existing {};
    // lstat, so a symbolic link at path is refused as not a socket instead of being followed.
    if (lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            throw Exception("StreamServer: " + path + " exists and is not a socket");
        }
        if (SomeoneListens(address)) {
            throw Exception("StreamServer: another program listens on " + path +
                            "; it is left alone (stop it first, or choose another path)");
        }
        // Only a socket file whose program is gone reaches here; it is removed so that bind does
        // not fail with EADDRINUSE.
        unlink(path.c_str());
    }
    FileHandle socketFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socketFd.IsOpen()) {
        throw Exception("StreamServer: cannot create a socket: " + ErrorText(errno));
    }
    // Created with the mode it keeps: no moment in which others could connect. The process has
    // no threads yet when it opens its socket, so the mask changes for nobody else.
    const mode_t previous = umask(0117);
    const int bound =
        bind(socketFd.Fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // Saved at once, so the message reports bind's error and not whatever a later call leaves in
    // errno.
    const int bindError = errno;
    umask(previous);
    if (bound != 0) {
        throw Exception("StreamServer: cannot bind " + path + ": " + ErrorText(bindError));
    }
    if (listen(socketFd.Fd(), ListenBacklog()) != 0) {
        throw Exception("StreamServer: cannot listen on " + path + ": " + ErrorText(errno));
    }
    return socketFd;
}

FileHandle ListenTcpSocket(const std::string& hostPort) {
    const std::size_t colon = hostPort.rfind(':');
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // StrToIntDef also accepts surrounding blanks and hexadecimal, so " 9000" or "$2328" both give
    // 9000; unparsable text yields 0, which the range check rejects along with 65536 and above.
    const std::int32_t port =
        colon == std::string::npos ? 0 : StrToIntDef(hostPort.substr(colon + 1), 0);
    const bool parsed =
        colon != std::string::npos && port > 0 && port < 65536 &&
        inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &address.sin_addr) == 1;
    if (!parsed) {
        throw Exception("StreamServer: not an IPv4 address and port: " + hostPort);
    }
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    FileHandle socketFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socketFd.IsOpen()) {
        throw Exception("StreamServer: cannot create a socket: " + ErrorText(errno));
    }
    const int on = 1;
    // Lets a restarted program bind the port while connections of its last run linger in
    // TIME_WAIT; the result is not checked.
    setsockopt(socketFd.Fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(socketFd.Fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw Exception("StreamServer: cannot bind " + hostPort + ": " + ErrorText(errno));
    }
    if (listen(socketFd.Fd(), ListenBacklog()) != 0) {
        throw Exception("StreamServer: cannot listen on " + hostPort + ": " + ErrorText(errno));
    }
    return socketFd;
}

TStopSignal::TStopSignal()
    : FFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (FFd < 0) {
        throw Exception("StreamServer: cannot create an event descriptor: " + ErrorText(errno));
    }
}

TStopSignal::~TStopSignal() {
    close(FFd);
}

// Each call adds one to the eventfd counter, and any nonzero counter makes the descriptor
// readable.
void TStopSignal::Raise() noexcept {
    const std::uint64_t one = 1;
    // Never read: the descriptor stays readable for every later poll.
    [[maybe_unused]] const ssize_t written = write(FFd, &one, sizeof one);
}

void TStopSignal::Lower() noexcept {
    std::uint64_t count = 0;
    // A plain eventfd read returns the whole counter and resets it to zero, so one call undoes any
    // number of Raise calls; on a zero counter the non-blocking read just fails.
    [[maybe_unused]] const ssize_t got = read(FFd, &count, sizeof count);
}

bool TStopSignal::Raised() const noexcept {
    pollfd fd{FFd, POLLIN, 0};
    // A zero time-out makes this a check that never waits.
    return poll(&fd, 1, 0) > 0;
}

FileHandle AcceptConnection(int listenFd, const TStopSignal& stop, int timeoutMs,
                            TWaitResult& result) {
    // Stop and time-out leave the listening socket untouched, so a waiting connection stays queued
    // for the next call or another thread.
    result = WaitFor(listenFd, POLLIN, &stop, timeoutMs);
    if (result != TWaitResult::Ready) {
        return FileHandle();
    }
    // No peer address is asked for here; PeerAddress reads it from the accepted socket when
    // needed.
    const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        // Another thread took it, or the peer gave up before we came: nothing to serve.
        result =
            (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR)
                ? TWaitResult::TimedOut
                : TWaitResult::Failed;
        return FileHandle();
    }
    return FileHandle(fd);
}

std::string PeerAddress(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return {};
    }
    // INET6_ADDRSTRLEN also fits any IPv4 text; a Unix socket peer falls through to the empty
    // result.
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
        return inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) ? text : "";
    }
    if (address.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
        return inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) ? text : "";
    }
    return {};
}

bool IsInternetSocket(int fd) noexcept {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // getsockname reads the socket's own address, so this works for listening and accepted sockets
    // alike, and fails for a descriptor that is no socket.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return false;
    }
    return address.ss_family == AF_INET || address.ss_family == AF_INET6;
}

TWaitResult WaitReadable(int fd, const TStopSignal* stop, int timeoutMs) noexcept {
    return WaitFor(fd, POLLIN, stop, timeoutMs);
}

TWaitResult WaitReadableOr(int fd, int otherFd, const TStopSignal* stop, int timeoutMs) noexcept {
    // A negative otherFd or a null stop sits in its slot as -1, which poll ignores, so the array
    // always keeps three entries.
    pollfd fds[3] = {{fd, POLLIN, 0}, {otherFd, POLLIN, 0}, {stop ? stop->Fd() : -1, POLLIN, 0}};
    for (;;) {
        const int n = poll(fds, 3, timeoutMs);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return TWaitResult::Failed;
        }
        if (n == 0) {
            return TWaitResult::TimedOut;
        }
        // Stop comes first, then fd; Other is returned only when fd has no events, so when fd and
        // otherFd are both ready the result is Ready.
        if ((fds[2].revents & POLLIN) != 0) {
            return TWaitResult::Stopped;
        }
        if (fds[0].revents != 0) {
            return TWaitResult::Ready;
        }
        return TWaitResult::Other;
    }
}

long ReadSocket(int fd, char* buffer, std::size_t count) noexcept {
    for (;;) {
        // MSG_DONTWAIT keeps this call from blocking even on a blocking socket; callers are
        // expected to wait with WaitReadable first.
        const ssize_t n = recv(fd, buffer, count, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Woken without data (a spurious wake-up): the caller's next wait decides.
            errno = EAGAIN;
            return -1;
        }
        return static_cast<long>(n);
    }
}

bool WriteSocket(int fd, const char* data, std::size_t count, int timeoutMs) noexcept {
    while (count > 0) {
        // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of SIGPIPE; MSG_DONTWAIT makes a
        // full send buffer show as EAGAIN, so the wait below bounds the stall.
        const ssize_t n = send(fd, data, count, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data += n;
            count -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The time-out restarts after every stall, so a peer taking a few bytes at a time can
            // stretch the whole write beyond timeoutMs; a failed poll also reports ETIMEDOUT, and
            // no stop signal is watched here.
            if (WaitFor(fd, POLLOUT, nullptr, timeoutMs) != TWaitResult::Ready) {
                errno = ETIMEDOUT;
                return false;
            }
            continue;
        }
        // A zero return or any other send error ends the write with false.
        return false;
    }
    return true;
}

} // namespace zd
