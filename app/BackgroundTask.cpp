/*
 * Runs work on detached threads so the caller never waits for it. TBackgroundTask keeps a Running
 * flag and the last start time under one mutex: Kick checks and sets both before a thread exists,
 * and the thread clears Running when the work returns. TWorkQueue keeps a deque of jobs and a
 * count of live threads. Post starts a thread only while that count is below the cap, and each
 * thread drains the deque and ends. Both hold their state through a shared_ptr that every thread
 * copies, so a thread can outlive the object that started it.
 */
#include "app/BackgroundTask.h"

#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace zd {

using TClock = std::chrono::steady_clock;

// Each run's thread holds its own copy of this pointer, so Running and LastStart stay valid while
// the work runs.
struct TBackgroundTask::TState {
    std::function<void()> Work;
    TClock::duration Every;
    mutable std::mutex Lock;
    bool Running = false;
    std::optional<TClock::time_point> LastStart;
};

TBackgroundTask::TBackgroundTask(std::function<void()> work, TClock::duration every)
    : FState(std::make_shared<TState>()) {
    FState->Work = std::move(work);
    FState->Every = every;
}

bool TBackgroundTask::Kick() {
    {
        const std::lock_guard guard(FState->Lock);
        const auto now = TClock::now();
        // LastStart is the time a run began, not when it ended. With Every at 60 s and a run
        // started at t=0, a Kick at t=30 returns false even if the run has already finished; a
        // Kick at t=61 starts a new run.
        if (FState->Running || (FState->LastStart && now - *FState->LastStart < FState->Every)) {
            return false;
        }
        // Both fields are set under the lock before the thread starts, so a second Kick in the
        // meantime already sees a run.
        FState->Running = true;
        FState->LastStart = now;
    }
    try {
        std::thread([state = FState] {
            try {
                state->Work();
            } catch (...) {
                // The next run tries again; the caller serves on.
            }
            // Running is cleared only after Work returns or throws, so Running() stays true for
            // the whole run.
            const std::lock_guard guard(state->Lock);
            state->Running = false;
        }).detach();
    } catch (const std::system_error&) {
        // No thread was started, so Running must be cleared here or no Kick could ever run again.
        // LastStart keeps its new value, so the next try waits out Every.
        const std::lock_guard guard(FState->Lock);
        FState->Running = false;
        return false;
    }
    return true;
}

bool TBackgroundTask::Running() const {
    const std::lock_guard guard(FState->Lock);
    return FState->Running;
}

struct TWorkQueue::TState {
    std::size_t MaxThreads = 1;
    std::mutex Lock;
    std::deque<std::function<void()>> Jobs;
    // This counts threads that were started and have not yet ended. RunJobs lowers it under the
    // same lock in which it finds the deque empty. A pushed job is therefore either taken by a
    // live thread or seen by Post with room to start a new one.
    std::size_t Threads = 0;
};

namespace {

// A queue thread: takes jobs until none is left, then ends.
void RunJobs(const std::shared_ptr<TWorkQueue::TState>& state);

} // namespace

TWorkQueue::TWorkQueue(std::size_t threads)
    : FState(std::make_shared<TState>()) {
    // A limit of zero would leave posted jobs with no thread, so zero becomes one.
    FState->MaxThreads = threads == 0 ? 1 : threads;
}

void TWorkQueue::Post(std::function<void()> job) {
    {
        const std::lock_guard guard(FState->Lock);
        FState->Jobs.push_back(std::move(job));
        if (FState->Threads >= FState->MaxThreads) {
            return; // a running thread takes it next
        }
        ++FState->Threads;
    }
    try {
        std::thread([state = FState] { RunJobs(state); }).detach();
    } catch (const std::system_error&) {
        std::function<void()> waiting;
        {
            const std::lock_guard guard(FState->Lock);
            --FState->Threads;
            // If another thread is still running, it will take the job. If the deque is empty,
            // some thread already took it.
            if (FState->Threads > 0 || FState->Jobs.empty()) {
                return;
            }
            // The back of the deque is the most recently posted job, normally the one this call
            // pushed.
            waiting = std::move(FState->Jobs.back());
            FState->Jobs.pop_back();
        }
        // No thread will come for it: the job runs here rather than never.
        try {
            waiting();
        } catch (...) {
            // As on a queue thread.
        }
    }
}

namespace {

void RunJobs(const std::shared_ptr<TWorkQueue::TState>& state) {
    for (;;) {
        std::function<void()> job;
        {
            const std::lock_guard guard(state->Lock);
            if (state->Jobs.empty()) {
                // The count is lowered in the same locked step as the empty check, so Post never
                // counts a thread that is about to end.
                --state->Threads;
                return;
            }
            job = std::move(state->Jobs.front());
            state->Jobs.pop_front();
        }
        try {
            job();
        } catch (...) {
            // One job's failure is its own; the next runs.
        }
    }
}

} // namespace

} // namespace zd
