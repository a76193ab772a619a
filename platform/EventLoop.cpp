/*
 * Runs a per-thread poll() loop over descriptor watches and repeating timers, plus an eventfd that
 * other threads or Terminate write to so a blocking wait returns early. Registrations from any
 * thread go into id-keyed maps under one mutex. Each pass copies the armed watches into a pollfd
 * array under the lock and shortens the timeout to the nearest timer. It then polls without the
 * lock and re-checks each ready watch and due timer under the lock before calling its handler
 * unlocked through a shared_ptr copy. TTimer ties one timer on the creating thread's loop to a
 * component's lifetime.
 */
#include "platform/EventLoop.h"

#include "platform/SysUtils.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace zd {

// Lets callers put these constants straight into pollfd masks.
static_assert(TEventLoop::Readable == POLLIN && TEventLoop::Writable == POLLOUT);

TEventLoop::TEventLoop() {
    // The wake descriptor lets another thread (or Terminate) cut a blocking poll() short.
    FWakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (FWakeFd < 0) {
        throw Exception("EventLoop: cannot create wake descriptor: errno " + IntToStr(errno));
    }
}

TEventLoop::~TEventLoop() {
    ::close(FWakeFd);
}

TEventLoop& TEventLoop::Current() {
    // thread_local gives each thread its own loop, built on the first call and destroyed at thread
    // exit, so FOwner is that thread.
    thread_local TEventLoop loop;
    return loop;
}

TEventLoop::TId TEventLoop::AddWatch(int fd, short events, TWatchProc proc) {
    TId id = 0;
    {
        const std::lock_guard guard(FLock);
        id = FNextId++;
        // Watches and timers share one id counter that starts at 1, so id 0 in Pass can mark the
        // wake descriptor and the caller's descriptor.
        FWatches.emplace(id, TWatch{fd, events, std::make_shared<TWatchProc>(std::move(proc))});
    }
    WakeFromOtherThread();
    return id;
}

void TEventLoop::SetWatchEvents(TId id, short events) {
    {
        const std::lock_guard guard(FLock);
        const auto it = FWatches.find(id);
        // An unchanged mask returns without waking the loop.
        if (it == FWatches.end() || it->second.Events == events) {
            return;
        }
        it->second.Events = events;
    }
    WakeFromOtherThread();
}

void TEventLoop::RemoveWatch(TId id) {
    // No wake is needed: a pass already under way looks the id up again and skips it.
    const std::lock_guard guard(FLock);
    FWatches.erase(id);
}

TEventLoop::TId TEventLoop::AddTimer(int intervalMs, TTimerProc proc, bool enabled) {
    TId id = 0;
    {
        const std::lock_guard guard(FLock);
        id = FNextId++;
        // Intervals below 1 become 1 ms. The first firing is due one interval from now, so 250
        // registered at time t is due at t+250 ms.
        const int interval = std::max(intervalMs, 1);
        FTimers.emplace(id, TTimerEntry{interval, enabled,
                                        TClock::now() + std::chrono::milliseconds(interval),
                                        std::make_shared<TTimerProc>(std::move(proc))});
    }
    WakeFromOtherThread();
    return id;
}

void TEventLoop::SetTimerEnabled(TId id, bool enabled) {
    {
        const std::lock_guard guard(FLock);
        const auto it = FTimers.find(id);
        if (it == FTimers.end() || it->second.Enabled == enabled) {
            return;
        }
        it->second.Enabled = enabled;
        // Enabling restarts the count: a 1000 ms timer enabled at t fires first at t+1000, not at
        // its old due time.
        it->second.Due = TClock::now() + std::chrono::milliseconds(it->second.IntervalMs);
    }
    WakeFromOtherThread();
}

void TEventLoop::SetTimerInterval(TId id, int intervalMs) {
    {
        const std::lock_guard guard(FLock);
        const auto it = FTimers.find(id);
        if (it == FTimers.end()) {
            return;
        }
        it->second.IntervalMs = std::max(intervalMs, 1);
        it->second.Due = TClock::now() + std::chrono::milliseconds(it->second.IntervalMs);
    }
    WakeFromOtherThread();
}

void TEventLoop::RemoveTimer(TId id) {
    const std::lock_guard guard(FLock);
    FTimers.erase(id);
}

bool TEventLoop::ProcessMessages() {
    // A zero timeout polls without waiting, and -1 means there is no extra descriptor.
    return Pass(0, -1, 0);
}

bool TEventLoop::WaitMessages(int timeoutMs, int extraFd, short extraEvents) {
    return Pass(timeoutMs, extraFd, extraEvents);
}

void TEventLoop::Run() {
    // After Terminate, Pass polls with a zero timeout, so a Terminate issued before this check
    // never leaves the loop blocked.
    while (!Terminated()) {
        Pass(-1, -1, 0);
    }
}

void TEventLoop::Terminate() noexcept {
    FTerminated.store(true);
    Wake();
}

void TEventLoop::Wake() noexcept {
    // eventfd adds the 1 to its counter, so several wakes before a drain leave one readable state.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(FWakeFd, &one, sizeof one);
}

void TEventLoop::WakeFromOtherThread() noexcept {
    // The owner is not inside poll() while it registers, so it needs no wake-up; a spurious one
    // would cut its next wait short.
    if (std::this_thread::get_id() != FOwner) {
        Wake();
    }
}

void TEventLoop::DrainWake() noexcept {
    std::uint64_t count = 0;
    // One read returns the whole counter and resets it, however many wakes were written.
    [[maybe_unused]] const auto got = ::read(FWakeFd, &count, sizeof count);
}

int TEventLoop::MillisecondsToNextTimer(TClock::time_point now) const {
    int best = -1;
    for (const auto& [id, timer] : FTimers) {
        if (!timer.Enabled) {
            continue;
        }
        // Rounds up so that poll does not return a fraction of a millisecond early and spin: 2.3
        // ms left gives 3. A timer already past due gives 0, and any wait is capped at one day
        // (86,400,000 ms).
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(timer.Due - now).count();
        const int ms = static_cast<int>(std::clamp<long long>(left, 0, 24 * 3600 * 1000));
        best = best < 0 ? ms : std::min(best, ms);
    }
    // Returns -1 when no timer is enabled; poll then keeps the caller's timeout, which may be
    // unlimited.
    return best;
}

bool TEventLoop::Pass(int timeoutMs, int extraFd, short extraEvents) {
    std::vector<pollfd> fds;
    std::vector<TId> ids;
    int timeout = timeoutMs;
    {
        const std::lock_guard guard(FLock);
        fds.push_back({FWakeFd, POLLIN, 0});
        ids.push_back(0);
        if (extraFd >= 0) {
            fds.push_back({extraFd, extraEvents, 0});
            ids.push_back(0);
        }
        for (const auto& [id, watch] : FWatches) {
            if (watch.Events != 0) {
                fds.push_back({watch.Fd, watch.Events, 0});
                ids.push_back(id);
            }
        }
        const int toTimer = MillisecondsToNextTimer(TClock::now());
        // The earlier of the caller's timeout and the next timer wins. With timeout 500 and a
        // timer due in 120, poll waits 120; with a negative timeout and the same timer, it also
        // waits 120.
        if (toTimer >= 0 && (timeout < 0 || toTimer < timeout)) {
            timeout = toTimer;
        }
    }
    // Once terminated, an unbounded wait becomes a non-blocking pass, while a bounded WaitMessages
    // keeps its timeout.
    if (Terminated() && timeoutMs < 0) {
        timeout = 0;
    }
    // The lock is released here, so other threads can register while poll waits. Changes made
    // after the copy take effect in the next pass, and their wake ends this one promptly.
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    bool dispatched = false;
    if (ready > 0) {
        // Draining first stops the eventfd from staying readable and ending every later poll at
        // once.
        if (fds[0].revents != 0) {
            DrainWake();
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            if (ids[i] == 0) {
                dispatched = true; // the caller's own descriptor
                continue;
            }
            std::shared_ptr<TWatchProc> proc;
            short armed = 0;
            {
                // A handler run earlier in this pass may have removed or disarmed this watch.
                const std::lock_guard guard(FLock);
                const auto it = FWatches.find(ids[i]);
                if (it == FWatches.end()) {
                    continue;
                }
                proc = it->second.Proc;
                armed = it->second.Events;
            }
            const short errorBits = POLLERR | POLLHUP | POLLNVAL;
            // Masks with the currently armed bits, so a watch disarmed by an earlier handler in
            // this pass gets only error and hang-up bits. For example, POLLIN with armed 0 yields
            // nothing.
            const short revents = static_cast<short>(fds[i].revents & (armed | errorBits));
            if (revents != 0) {
                (*proc)(fds[i].fd, revents);
                dispatched = true;
            }
        }
    }
    // Timers are checked on every pass, even when poll timed out or failed. They are evaluated
    // before the ||, so they run even when a watch fired.
    return DispatchTimers() || dispatched;
}

bool TEventLoop::DispatchTimers() {
    std::vector<TId> due;
    {
        const std::lock_guard guard(FLock);
        const auto now = TClock::now();
        for (auto& [id, timer] : FTimers) {
            if (timer.Enabled && timer.Due <= now) {
                // The next due time counts from now rather than from the old due time, so a late
                // pass fires once and builds no backlog. For example, due at t with 100 ms and a
                // pass at t+30 gives the next due time t+130.
                timer.Due = now + std::chrono::milliseconds(timer.IntervalMs);
                due.push_back(id);
            }
        }
    }
    for (const TId id : due) {
        std::shared_ptr<TTimerProc> proc;
        {
            // An earlier handler of this pass may have removed or disabled this timer.
            const std::lock_guard guard(FLock);
            const auto it = FTimers.find(id);
            if (it == FTimers.end() || !it->second.Enabled) {
                continue;
            }
            proc = it->second.Proc;
        }
        (*proc)();
    }
    return !due.empty();
}

TTimer::TTimer(TComponent* owner)
    : TComponent(owner)
    , FLoop(TEventLoop::Current()) {
    // Registers on the constructing thread's loop with the default 1000 ms interval, enabled. The
    // lambda reads OnTimer at each firing, so OnTimer may be assigned after construction.
    FId = FLoop.AddTimer(
        FInterval,
        [this] {
            if (OnTimer) {
                OnTimer();
            }
        },
        FEnabled);
}

TTimer::~TTimer() {
    // Removes the registration so that no later dispatch reaches the lambda holding this object.
    FLoop.RemoveTimer(FId);
}

void TTimer::SetInterval(int intervalMs) {
    // Clamped here as well, so Interval() reports the same value the loop uses.
    FInterval = std::max(intervalMs, 1);
    FLoop.SetTimerInterval(FId, FInterval);
}

void TTimer::SetEnabled(bool enabled) {
    FEnabled = enabled;
    FLoop.SetTimerEnabled(FId, enabled);
}

} // namespace zd
