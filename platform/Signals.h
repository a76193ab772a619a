#pragma once
// The signals that ask a process to end (SIGTERM, SIGINT, SIGHUP) as a descriptor an event loop
// or a wait can watch, for the processes that must end in order rather than at once: a waiting
// CGI instance, which still has files to clean up, and the resident server, which runs its
// shut-down.

namespace zd {

// Blocks SIGTERM, SIGINT and SIGHUP for the calling thread and the threads it starts from now on,
// and returns a descriptor that becomes readable when one of them is pending. Created once per
// process (later calls block the signals for the calling thread and return the same descriptor);
// -1 when the system refuses. Call it on the main thread before any worker thread starts.
int TerminationSignalFd() noexcept;

// Reads one pending termination signal from `fd`: true when one was taken.
bool TakeTerminationSignal(int fd) noexcept;

// Whether `fd` has a termination signal waiting, without taking it.
bool TerminationSignalPending(int fd) noexcept;

} // namespace zd
