#include "platform/Signals.h"

#include <csignal>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace zd {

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

bool TerminationSignalPending(int fd) noexcept {
    if (fd < 0) {
        return false;
    }
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

} // namespace zd
