#include "platform/Signals.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace zd {

namespace {

// A signal handler may only make async-signal-safe calls: it reads this table of lock-free
// pointers and unlinks what they name. Paths are copied (malloc) and freed outside the handler.
std::array<std::atomic<char*>, MaxCleanupFiles> CleanupFiles{};
// Set by the handler before it reads the table: a path taken out of the table from then on is
// never freed, since the handler may be unlinking it on another thread.
std::atomic<bool> EndSignalArrived{false};
// Serialises registrations, so that no thread reads a path that another thread frees. The
// handler takes no lock.
std::mutex CleanupFilesLock;

constexpr int EndSignals[] = {SIGTERM, SIGINT, SIGHUP};

extern "C" void OnEndSignal(int signal) {
    const int savedErrno = errno;
    EndSignalArrived.store(true);
    for (std::atomic<char*>& slot : CleanupFiles) {
        if (const char* path = slot.load()) {
            ::unlink(path);
        }
    }
    // End as the signal would have: the web server sees a process killed by it. The signal is
    // blocked while this handler runs, so it arrives as soon as the handler returns.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal);
    errno = savedErrno;
}

} // namespace

void InstallEndSignalHandlers() noexcept {
    static_assert(std::atomic<char*>::is_always_lock_free);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);

    struct sigaction ending {};
    ending.sa_handler = OnEndSignal;
    sigemptyset(&ending.sa_mask);
    for (const int signal : EndSignals) {
        sigaddset(&ending.sa_mask, signal); // one clean-up at a time
    }
    for (const int signal : EndSignals) {
        ::sigaction(signal, &ending, nullptr);
    }
}

bool AddCleanupFile(const std::string& path) noexcept {
    char* copy = ::strdup(path.c_str());
    if (copy == nullptr) {
        return false;
    }
    const std::lock_guard guard(CleanupFilesLock);
    for (std::atomic<char*>& slot : CleanupFiles) {
        char* expected = nullptr;
        if (slot.compare_exchange_strong(expected, copy)) {
            return true;
        }
    }
    std::free(copy);
    return false;
}

void RemoveCleanupFile(const std::string& path) noexcept {
    const std::lock_guard guard(CleanupFilesLock);
    for (std::atomic<char*>& slot : CleanupFiles) {
        char* current = slot.load();
        if (current == nullptr || std::strcmp(current, path.c_str()) != 0) {
            continue;
        }
        if (slot.compare_exchange_strong(current, nullptr)) {
            if (!EndSignalArrived.load()) {
                std::free(current);
            }
            return;
        }
    }
}

namespace {

sigset_t TerminationSet() noexcept {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

} // namespace

int TerminationSignalFd() noexcept {
    static std::once_flag once;
    static int fd = -1;
    const sigset_t set = TerminationSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::call_once(once, [&set] { fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC); });
    return fd;
}

bool TakeTerminationSignal(int fd) noexcept {
    signalfd_siginfo info{};
    return fd >= 0 && ::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info);
}

int TakeTerminationSignalNumber(int fd) noexcept {
    signalfd_siginfo info{};
    if (fd < 0 || ::read(fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
        return 0;
    }
    return static_cast<int>(info.ssi_signo);
}

bool TerminationSignalPending(int fd) noexcept {
    if (fd < 0) {
        return false;
    }
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

int WaitForEndSignal(int fd, int quietMs, const std::function<void()>& onHangUp) {
    for (;;) {
        if (fd < 0) {
            ::pause();
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, quietMs) <= 0) {
            continue; // quiet, or interrupted: nothing was sent
        }
        const int number = TakeTerminationSignalNumber(fd);
        if (number == SIGHUP) {
            if (onHangUp) {
                onHangUp();
            }
        } else if (number != 0) {
            return number;
        }
    }
}

} // namespace zd
