// The real clock: OS time, a timer thread and a few DPC "processor" threads.
#pragma once

#include <condition_variable>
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
    // Starts the timer thread and Processors DPC threads (restarting them if running).
    void Start(unsigned Processors);
    // Drops every timer and DPC and stops the threads, after a running DPC returns.
    void Shutdown() override;

protected:
    void TimerQueued() override;
    void DpcQueued() override;

private:
    void TimerThread();
    void ProcessorThread();

    std::mutex controlLock_;  // serialises Start and Shutdown; guards threads_
    std::vector<std::thread> threads_;
    std::condition_variable timerWake_;  // waits with lock_
    std::condition_variable dpcWake_;    // waits with lock_
    bool stopping_ = false;              // guarded by lock_
};

}  // namespace host::impl
