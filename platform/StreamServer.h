#pragma once
// Stream sockets of a server process: the listening socket (given by the web server as standard
// input, or opened by the program), the connections accepted from it, and bounded reads and writes
// on them. Every wait is a poll() with a time-out that also watches a stop descriptor, so that a
// program that is asked to end never waits on a peer.

#include "platform/Files.h"

#include <cstddef>
#include <string>

namespace zd {

// Whether `fd` is a listening socket: getpeername fails with ENOTCONN (a connected socket has a
// peer; a pipe or a file is no socket at all).
bool IsListeningSocket(int fd) noexcept;

// A stream socket listening at `path`, usable only by the owner and group (mode 0660). A socket
// file left at `path` by an earlier run is replaced; one a running program listens on, or any
// other file, is not (throws). Both listening sockets queue as many connections as the system
// allows.
// Throws Exception naming the path and the reason.
FileHandle ListenUnixSocket(const std::string& path);

// A TCP socket listening on the IPv4 address and port of `hostPort` ("127.0.0.1:9000") only.
// Throws Exception for text that is no such address or when it cannot listen.
FileHandle ListenTcpSocket(const std::string& hostPort);

// A descriptor that becomes readable, and stays so, once Raise() is called: wakes every poll that
// watches it. Safe from any thread and from a signal handler.
class TStopSignal {
public:
    TStopSignal();
    ~TStopSignal();
    TStopSignal(const TStopSignal&) = delete;
    TStopSignal& operator=(const TStopSignal&) = delete;
    void Raise() noexcept;
    bool Raised() const noexcept;
    // Unreadable again, for a signal used as a repeated wake-up.
    void Lower() noexcept;
    int Fd() const noexcept { return FFd; }

private:
    int FFd = -1;
};

enum class TWaitResult { Ready, TimedOut, Stopped, Failed, Other };

// Accepts one connection from `listenFd` (non-blocking accept after the poll, so that threads that
// share the socket never block in accept). An empty handle with `result` set when nothing came in
// `timeoutMs`, when `stop` was raised, or on failure.
FileHandle AcceptConnection(int listenFd, const TStopSignal& stop, int timeoutMs,
                            TWaitResult& result);

// The peer's IP address as text ("192.0.2.1", "::1"); "" for a Unix socket or on failure.
std::string PeerAddress(int fd);
// Whether `fd` is a TCP (IPv4 or IPv6) socket.
bool IsInternetSocket(int fd) noexcept;

// Waits up to `timeoutMs` for `fd` to be readable (data or its end), watching `stop`.
TWaitResult WaitReadable(int fd, const TStopSignal* stop, int timeoutMs) noexcept;

// As WaitReadable, also watching `otherFd` (when >= 0): Other when that one became readable first.
TWaitResult WaitReadableOr(int fd, int otherFd, const TStopSignal* stop, int timeoutMs) noexcept;

// Reads what is there, up to `count` bytes: the number read, 0 at the peer's end, -1 on error.
long ReadSocket(int fd, char* buffer, std::size_t count) noexcept;

// Writes every byte, waiting at most `timeoutMs` each time the peer takes nothing. False when the
// peer is gone, fails, or stops taking bytes (errno ETIMEDOUT). Never raises SIGPIPE.
bool WriteSocket(int fd, const char* data, std::size_t count, int timeoutMs) noexcept;

} // namespace zd
