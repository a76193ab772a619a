#pragma once
// The per-thread event loop: descriptor watches and timers dispatched from poll(). It stands in
// for the application's message loop; socket notifications and timers are "messages" that run
// only while the owning thread pumps its loop.

#include "platform/Classes.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace zd {

class TEventLoop {
public:
    // Bits of a watch, as poll() reports them (POLLIN, POLLOUT; errors and hang-ups are always
    // reported to an armed watch).
    using TWatchProc = std::function<void(int fd, short revents)>;
    using TTimerProc = std::function<void()>;
    using TId = std::uint64_t;
    // poll() event bits, for callers that do not include the system header.
    static constexpr short Readable = 0x001;
    static constexpr short Writable = 0x004;

    TEventLoop();
    ~TEventLoop();
    TEventLoop(const TEventLoop&) = delete;
    TEventLoop& operator=(const TEventLoop&) = delete;

    // The calling thread's loop, created on first use and destroyed with the thread.
    static TEventLoop& Current();

    // Watches `fd` for `events` (0 disarms the watch but keeps it). The procedure runs on this
    // loop's thread during a dispatch. Registration is safe from any thread; it wakes the loop.
    TId AddWatch(int fd, short events, TWatchProc proc);
    void SetWatchEvents(TId id, short events);
    void RemoveWatch(TId id);

    // A repeating timer: fires every `intervalMs` (at least 1) while enabled, counted from the
    // moment it was enabled or last fired.
    TId AddTimer(int intervalMs, TTimerProc proc, bool enabled = true);
    void SetTimerEnabled(TId id, bool enabled);
    void SetTimerInterval(TId id, int intervalMs);
    void RemoveTimer(TId id);

    // One pass that never blocks: dispatches every ready watch and due timer. True when anything
    // was dispatched.
    bool ProcessMessages();
    // Blocks in poll() until a watch is ready, a timer is due, `extraFd` (when >= 0) shows
    // `extraEvents`, the loop is woken, or `timeoutMs` passes (negative: no limit); then dispatches
    // as ProcessMessages does. True when anything was dispatched or `extraFd` became ready.
    bool WaitMessages(int timeoutMs, int extraFd = -1, short extraEvents = 0);
    // Dispatches until Terminate() is called (from a handler or another thread).
    void Run();
    void Terminate() noexcept;
    bool Terminated() const noexcept { return FTerminated.load(); }
    // Lets a later Run() go on after a Terminate().
    void ResetTerminated() noexcept { FTerminated.store(false); }

private:
    using TClock = std::chrono::steady_clock;
    struct TWatch {
        int Fd;
        short Events;
        std::shared_ptr<TWatchProc> Proc;
    };
    struct TTimerEntry {
        int IntervalMs;
        bool Enabled;
        TClock::time_point Due;
        std::shared_ptr<TTimerProc> Proc;
    };

    bool Pass(int timeoutMs, int extraFd, short extraEvents);
    int MillisecondsToNextTimer(TClock::time_point now) const;
    bool DispatchTimers();
    void Wake() noexcept;
    void WakeFromOtherThread() noexcept;
    void DrainWake() noexcept;

    mutable std::mutex FLock;
    std::map<TId, TWatch> FWatches;
    std::map<TId, TTimerEntry> FTimers;
    TId FNextId = 1;
    int FWakeFd = -1;
    const std::thread::id FOwner = std::this_thread::get_id();
    std::atomic<bool> FTerminated{false};
};

// A timer component on the creating thread's loop: OnTimer every Interval ms while Enabled.
class TTimer : public TComponent {
public:
    explicit TTimer(TComponent* owner);
    ~TTimer() override;

    int Interval() const noexcept { return FInterval; }
    void SetInterval(int intervalMs);
    bool Enabled() const noexcept { return FEnabled; }
    void SetEnabled(bool enabled);
    std::function<void()> OnTimer;

private:
    TEventLoop& FLoop;
    TEventLoop::TId FId = 0;
    int FInterval = 1000;
    bool FEnabled = true;
};

} // namespace zd
