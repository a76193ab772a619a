// The per-thread event loop: non-blocking passes, blocking waits, timers, watches.

#include "platform/EventLoop.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace zd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Owns both ends of a pipe and closes them on scope exit; a byte written to fds[1] makes fds[0]
// readable.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe(fds), 0); }
    ~Pipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
};

TEST(EventLoop, ProcessMessagesNeverBlocks) {
    TEventLoop loop;
    Pipe pipe;
    int fired = 0;
    // The timer is not due for 5 s and the pipe is empty, so one pass has nothing to run and
    // returns false at once.
    loop.AddTimer(5000, [&] { ++fired; });
    loop.AddWatch(pipe.fds[0], TEventLoop::Readable, [&](int, short) { ++fired; });
    const auto start = Clock::now();
    EXPECT_FALSE(loop.ProcessMessages());
    EXPECT_LT(Clock::now() - start, 50ms);
    EXPECT_EQ(fired, 0);
}

TEST(EventLoop, WaitBlocksUntilAWatchIsReady) {
    TEventLoop loop;
    Pipe pipe;
    char got = 0;
    // WaitMessages returns true only after a handler ran; this handler reads the byte so that
    // later waits see an empty pipe.
    const auto id = loop.AddWatch(pipe.fds[0], TEventLoop::Readable,
                                  [&](int fd, short) { EXPECT_EQ(::read(fd, &got, 1), 1); });
    std::thread writer([&] {
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(::write(pipe.fds[1], "k", 1), 1);
    });
    const auto start = Clock::now();
    EXPECT_TRUE(loop.WaitMessages(5000));
    const auto elapsed = Clock::now() - start;
    writer.join();
    EXPECT_EQ(got, 'k');
    // The writer sleeps 50 ms, so the wait must have blocked, with 10 ms slack for clock
    // granularity.
    EXPECT_GE(elapsed, 40ms);
    EXPECT_LT(elapsed, 2s);

    // A disarmed or removed watch neither fires nor cuts a wait short.
    EXPECT_EQ(::write(pipe.fds[1], "x", 1), 1);
    loop.SetWatchEvents(id, 0);
    // The second byte stays unread, so the pipe is still readable; a false result after 30 ms
    // shows the disarmed watch was skipped.
    EXPECT_FALSE(loop.WaitMessages(30));
    loop.RemoveWatch(id);
    EXPECT_FALSE(loop.WaitMessages(30));
    EXPECT_EQ(got, 'k');
}

TEST(EventLoop, WaitReturnsForTheCallersDescriptor) {
    TEventLoop loop;
    Pipe pipe;
    EXPECT_EQ(::write(pipe.fds[1], "x", 1), 1);
    const auto start = Clock::now();
    // The descriptor is passed to this call only and has no watch, but its readiness still ends
    // the wait with true.
    EXPECT_TRUE(loop.WaitMessages(5000, pipe.fds[0], TEventLoop::Readable));
    EXPECT_LT(Clock::now() - start, 1s);
}

TEST(EventLoop, TimersRepeatAndCanBeDisabled) {
    TEventLoop loop;
    int ticks = 0;
    TEventLoop::TId timer = 0;
    // The callback reads "timer" by reference, which holds the id by the time the timer first
    // fires inside Run.
    timer = loop.AddTimer(10, [&] {
        if (++ticks == 3) {
            loop.SetTimerEnabled(timer, false);
            loop.Terminate();
        }
    });
    const auto start = Clock::now();
    loop.Run();
    EXPECT_EQ(ticks, 3);
    // Three ticks 10 ms apart take about 30 ms; the 25 ms bound leaves slack for timing jitter.
    EXPECT_GE(Clock::now() - start, 25ms);
    // After the timer is disabled, a 40 ms wait sees no further ticks.
    EXPECT_FALSE(loop.WaitMessages(40));
    EXPECT_EQ(ticks, 3);
}

TEST(EventLoop, HandlerMayRemoveAnotherWatchOfTheSamePass) {
    TEventLoop loop;
    Pipe a;
    Pipe b;
    int calls = 0;
    TEventLoop::TId second = 0;
    loop.AddWatch(a.fds[0], TEventLoop::Readable, [&](int, short) {
        ++calls;
        loop.RemoveWatch(second);
    });
    // Both pipes are readable before the pass starts. The count is 1 only if the first watch's
    // handler runs first and removing the second stops it within the same pass.
    second = loop.AddWatch(b.fds[0], TEventLoop::Readable, [&](int, short) { ++calls; });
    EXPECT_EQ(::write(a.fds[1], "x", 1), 1);
    EXPECT_EQ(::write(b.fds[1], "x", 1), 1);
    EXPECT_TRUE(loop.ProcessMessages());
    EXPECT_EQ(calls, 1);
}

TEST(EventLoop, TerminateFromAnotherThreadEndsRun) {
    // Current() is the calling thread's own loop, shared with other tests on that thread, so
    // ResetTerminated clears the stop flag for them.
    TEventLoop& loop = TEventLoop::Current();
    std::thread stopper([&] {
        std::this_thread::sleep_for(30ms);
        loop.Terminate();
    });
    const auto start = Clock::now();
    loop.Run();
    stopper.join();
    EXPECT_LT(Clock::now() - start, 2s);
    loop.ResetTerminated();
}

// CPU time of the calling thread: a wait that blocks in poll() uses next to none of it.
std::chrono::nanoseconds ThreadCpuTime() {
    // Adds seconds and nanoseconds into one duration of this thread's CPU time.
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

TEST(EventLoop, WaitingWithNothingDueSleeps) {
    struct Case {
        const char* name;
        void (*wait)(TEventLoop& loop);
    };
    const Case cases[] = {
        {"WaitMessages(40)", [](TEventLoop& loop) { EXPECT_FALSE(loop.WaitMessages(40)); }},
        {"Run until terminated from another thread after 40 ms",
         [](TEventLoop& loop) {
             std::thread stopper([&] {
                 std::this_thread::sleep_for(40ms);
                 loop.Terminate();
             });
             loop.Run();
             stopper.join();
             loop.ResetTerminated();
         }},
        {"Run until a 40 ms timer terminates it",
         [](TEventLoop& loop) {
             const TEventLoop::TId timer = loop.AddTimer(40, [&] { loop.Terminate(); });
             loop.Run();
             loop.RemoveTimer(timer);
             loop.ResetTerminated();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TEventLoop& loop = TEventLoop::Current();
        Pipe idle; // a watched descriptor that never becomes ready
        // The empty handler is never called; the watch just gives each wait a descriptor to poll.
        const TEventLoop::TId watch = loop.AddWatch(idle.fds[0], TEventLoop::Readable, {});
        const auto cpuStart = ThreadCpuTime();
        const auto start = Clock::now();
        c.wait(loop);
        const auto elapsed = Clock::now() - start;
        const auto cpu = ThreadCpuTime() - cpuStart;
        loop.RemoveWatch(watch);
        // 38 ms rather than 40 allows for clock granularity.
        EXPECT_GE(elapsed, 38ms);
        EXPECT_LT(elapsed, 1s);
        // A loop that polls without blocking burns the whole 40 ms, and more under sanitizers.
        EXPECT_LT(cpu, 10ms) << std::chrono::duration_cast<std::chrono::microseconds>(cpu).count()
                             << " us of CPU";
    }
}

TEST(EventLoop, TimerComponentFiresOnTheCreatingThreadsLoop) {
    // A null owner is allowed, and the timer posts to the loop of the thread that created it.
    TTimer timer(nullptr);
    int ticks = 0;
    timer.OnTimer = [&] { ++ticks; };
    timer.SetInterval(10);
    const auto end = Clock::now() + 2s;
    // Waits 100 ms at a time until two ticks arrive, with a 2 s cap so a broken timer fails
    // instead of hanging.
    while (ticks < 2 && Clock::now() < end) {
        TEventLoop::Current().WaitMessages(100);
    }
    EXPECT_GE(ticks, 2);
    timer.SetEnabled(false);
    const int seen = ticks;
    // After SetEnabled(false), a 40 ms wait must bring no tick.
    TEventLoop::Current().WaitMessages(40);
    EXPECT_EQ(ticks, seen);
}

} // namespace
} // namespace zd
