// The real clock: OS time, a timer thread and a few DPC "processor" threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "host/kernel/clock.h"

namespace host::impl {

class RealClock final : public Clock {
public:
    ~RealClock() override;

    bool IsVirtual() const override { return false; }
    LONGLONG SystemTime() const override;
    ULONGLONG InterruptTime() const override;
    // Starts the timer thread and Processors DPC threads (restarting them if running). Raised:
    // the threads ask for real-time scheduling (see RaisedPriority), else run as started.
    void Start(unsigned Processors, bool Raised = false);
    // What the timer thread got when raised priority was asked for: "fifo" (SCHED_FIFO),
    // "nice" (a lower nice value) or "normal" (neither was allowed); "normal" when not asked.
    const char* PriorityTaken() const { return priorityTaken_.load(); }
    // Drops every timer and DPC and stops the threads, after a running DPC returns.
    void Shutdown() override;

protected:
    void TimerQueued() override;
    void DpcQueued() override;

private:
    void TimerThread();
    void ProcessorThread();
    // Sleeps until the monotonic time Deadline (nanoseconds) or a wake; with lock_ released.
    void SleepUntil(std::unique_lock<std::mutex>& Hold, int64_t Deadline);
    void Wake();
    static const char* RaisePriority(int Level);  // what the calling thread got

    std::mutex controlLock_;  // serialises Start and Shutdown; guards threads_
    std::vector<std::thread> threads_;
    std::condition_variable timerWake_;  // waits with lock_
    std::condition_variable dpcWake_;    // waits with lock_
    bool stopping_ = false;              // guarded by lock_
    // The timer thread sleeps on an absolute CLOCK_MONOTONIC timerfd and an eventfd that a new
    // timer or the stop writes; -1 when either could not be made (the condition variable then).
    int timerFd_ = -1;
    int wakeFd_ = -1;
    bool raised_ = false;  // written by Start before the threads begin
    std::atomic<const char*> priorityTaken_{"normal"};
};

}  // namespace host::impl
