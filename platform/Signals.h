#pragma once
// Signals that end a CGI process early. A web server that times out, an administrator's kill, or
// a terminal's hang-up must not leave a request's uploads behind in the program's directory, and
// a client that goes away must not kill the process in the middle of its work.
//
// SIGKILL cannot be caught: files registered when it arrives stay behind.

#include <functional>
#include <string>

namespace zd {

// For a program (never a library loaded into a server, whose signals are the server's):
// ignores SIGPIPE, so that writing to a client that has gone away fails like any other write;
// and on SIGTERM, SIGINT or SIGHUP deletes every registered file, then ends the process as the
// signal would have. Calling it again changes nothing.
void InstallEndSignalHandlers() noexcept;

// Registers `path` to be deleted when an ending signal arrives. False when it could not be
// registered (at most MaxCleanupFiles at once); the file is then only deleted the normal way.
// Safe from any thread.
bool AddCleanupFile(const std::string& path) noexcept;
// Forgets `path` (once; registered twice, it is forgotten twice). Call it when the file is
// deleted or handed on. Safe from any thread.
void RemoveCleanupFile(const std::string& path) noexcept;

inline constexpr int MaxCleanupFiles = 1024;

// The processes that must end in order rather than at once, a CGI instance waiting for the
// resident server (it still has files to clean up) and the resident server (it runs its
// shut-down), take the same signals as a descriptor an event loop or a wait can watch.
// Blocks SIGTERM, SIGINT and SIGHUP for the calling thread and the threads it starts from now on,
// and returns a descriptor that becomes readable when one of them is pending. Created once per
// process (later calls block the signals for the calling thread and return the same descriptor);
// -1 when the system refuses. Call it on the main thread before any worker thread starts.
int TerminationSignalFd() noexcept;

// Reads one pending termination signal from `fd`: true when one was taken.
bool TakeTerminationSignal(int fd) noexcept;

// The same, telling which signal it was (a persistent server ends on SIGTERM but only reopens
// its log on SIGHUP): its number, or 0 when none was waiting.
int TakeTerminationSignalNumber(int fd) noexcept;

// Whether `fd` has a termination signal waiting, without taking it.
bool TerminationSignalPending(int fd) noexcept;

// A long-running program's wait for its end: blocks until SIGTERM or SIGINT is taken from `fd`
// (as TerminationSignalFd gives it) and returns its number. A SIGHUP calls `onHangUp` and is
// waited past; so is every quiet spell of `quietMs` (a wait that times out is no signal). With
// fd < 0 it waits for ever.
int WaitForEndSignal(int fd, int quietMs, const std::function<void()>& onHangUp);

} // namespace zd
