#pragma once
// Work a server does beside serving, on threads of its own, so that a mail server that never
// answers holds up no request: TBackgroundTask runs one piece of work (a spool flush) at most
// once at a time and at most every so often; TWorkQueue runs posted jobs (deliveries) on a few
// threads in the order they came.
//
// Both are meant to live for the whole process (make them with new and never delete them): their
// threads are detached, and a job still running when the process ends simply ends with it. Work
// given to them must hold nothing the process's exit destroys before the threads stop.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace zd {

class TBackgroundTask {
public:
    // `work` runs on a thread of its own; exceptions leaving it are dropped.
    TBackgroundTask(std::function<void()> work, std::chrono::steady_clock::duration every);
    TBackgroundTask(const TBackgroundTask&) = delete;
    TBackgroundTask& operator=(const TBackgroundTask&) = delete;

    // Starts a run unless one is running or the last one started less than `every` ago. Returns
    // at once: true when a run was started.
    bool Kick();
    // A run is in progress.
    bool Running() const;

private:
    struct TState;
    std::shared_ptr<TState> FState;
};

class TWorkQueue {
public:
    // At most `threads` jobs run at once (at least one).
    explicit TWorkQueue(std::size_t threads);
    TWorkQueue(const TWorkQueue&) = delete;
    TWorkQueue& operator=(const TWorkQueue&) = delete;

    // Queues `job`; it runs on one of the queue's threads. Exceptions leaving it are dropped.
    void Post(std::function<void()> job);

    struct TState; // shared with the queue's threads

private:
    std::shared_ptr<TState> FState;
};

} // namespace zd
