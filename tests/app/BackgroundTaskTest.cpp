// Work beside serving: one run of a task at a time and not more often than asked, and posted jobs
// run in order on a bounded number of threads.
#include "app/BackgroundTask.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

namespace zd {
namespace {

using namespace std::chrono_literals;

// A gate the work waits at until the test opens it (bounded, so that a fault cannot hang).
class TGate {
public:
    void Open() {
        const std::lock_guard guard(FLock);
        FOpen = true;
        FChanged.notify_all();
    }
    void Pass() {
        std::unique_lock guard(FLock);
        FChanged.wait_for(guard, 10s, [this] { return FOpen; });
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    bool FOpen = false;
};

template <typename Predicate>
bool WaitFor(Predicate done) {
    for (int i = 0; i < 6000 && !done(); ++i) { // a minute at most
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

TEST(BackgroundTask, OneRunAtATimeAndReturnsAtOnce) {
    auto gate = std::make_shared<TGate>();
    auto runs = std::make_shared<std::atomic<int>>(0);
    TBackgroundTask task(
        [gate, runs] {
            ++*runs;
            gate->Pass();
        },
        0s);
    EXPECT_TRUE(task.Kick()); // the caller is not held up by the waiting work
    EXPECT_TRUE(WaitFor([&] { return runs->load() == 1; }));
    EXPECT_TRUE(task.Running());
    EXPECT_FALSE(task.Kick()) << "a run is in progress";
    gate->Open();
    EXPECT_TRUE(WaitFor([&] { return !task.Running(); }));
    EXPECT_TRUE(task.Kick()) << "with no interval, the next run may start at once";
    EXPECT_TRUE(WaitFor([&] { return runs->load() == 2 && !task.Running(); }));
}

TEST(BackgroundTask, NotMoreOftenThanItsInterval) {
    auto runs = std::make_shared<std::atomic<int>>(0);
    TBackgroundTask task([runs] { ++*runs; }, 1h);
    EXPECT_TRUE(task.Kick());
    EXPECT_TRUE(WaitFor([&] { return runs->load() == 1 && !task.Running(); }));
    EXPECT_FALSE(task.Kick()) << "the last run started less than an hour ago";
    EXPECT_EQ(runs->load(), 1);
}

TEST(BackgroundTask, AFailedRunLetsTheNextOneStart) {
    auto runs = std::make_shared<std::atomic<int>>(0);
    TBackgroundTask task(
        [runs] {
            ++*runs;
            throw std::runtime_error("mail server gone");
        },
        0s);
    EXPECT_TRUE(task.Kick());
    EXPECT_TRUE(WaitFor([&] { return runs->load() == 1 && !task.Running(); }));
    EXPECT_TRUE(task.Kick());
    EXPECT_TRUE(WaitFor([&] { return runs->load() == 2; }));
}

TEST(WorkQueue, JobsRunInOrderOnAtMostItsThreads) {
    struct Case {
        const char* name;
        std::size_t threads;
        int most; // jobs running at once at most
    };
    const Case cases[] = {{"one thread", 1, 1}, {"two threads", 2, 2}, {"zero means one", 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto gate = std::make_shared<TGate>();
        auto lock = std::make_shared<std::mutex>();
        auto started = std::make_shared<std::vector<int>>();
        auto running = std::make_shared<std::atomic<int>>(0);
        auto most = std::make_shared<std::atomic<int>>(0);
        auto done = std::make_shared<std::atomic<int>>(0);
        TWorkQueue queue(c.threads);
        constexpr int Jobs = 6;
        for (int i = 0; i < Jobs; ++i) {
            queue.Post([=] {
                {
                    const std::lock_guard guard(*lock);
                    started->push_back(i);
                }
                const int now = ++*running;
                int seen = most->load();
                while (now > seen && !most->compare_exchange_weak(seen, now)) {
                }
                gate->Pass();
                --*running;
                ++*done;
            });
        }
        EXPECT_TRUE(WaitFor([&] { return running->load() == c.most; }));
        std::this_thread::sleep_for(50ms); // room for a thread too many to show itself
        EXPECT_EQ(running->load(), c.most);
        gate->Open();
        EXPECT_TRUE(WaitFor([&] { return done->load() == Jobs; }));
        EXPECT_EQ(most->load(), c.most);
        const std::lock_guard guard(*lock);
        if (c.most == 1) {
            EXPECT_EQ(*started, (std::vector<int>{0, 1, 2, 3, 4, 5}));
        }
    }
}

} // namespace
} // namespace zd
