// The real clock: OS time, a timer thread and a few DPC "processor" threads.
#include "host/kernel/real_clock.h"

#include <algorithm>
#include <chrono>

#include "host/kernel/host_kernel.h"

namespace host::impl {
namespace {

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr LONGLONG kUnixEpochIn1601 = 116444736000000000LL;
// The timer thread looks at the clock at least this often, so a jump of the OS time (or a
// timer set while it sleeps) never delays a timer by more than this.
constexpr std::chrono::milliseconds kLongestTimerSleep{50};

}  // namespace

RealClock::~RealClock() {
    Shutdown();
}

LONGLONG RealClock::SystemTime() const {
    const auto sinceUnix = std::chrono::system_clock::now().time_since_epoch();
    return kUnixEpochIn1601 +
           std::chrono::duration_cast<std::chrono::nanoseconds>(sinceUnix).count() / 100;
}

ULONGLONG RealClock::InterruptTime() const {
    // steady_clock counts from boot on this host and never goes back.
    const auto sinceBoot = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<ULONGLONG>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(sinceBoot).count() / 100);
}

void RealClock::Start(unsigned Processors) {
    Shutdown();
    std::lock_guard<std::mutex> control(controlLock_);
    threads_.emplace_back([this] { TimerThread(); });
    for (unsigned i = 0; i < std::max(Processors, 1u); ++i)
        threads_.emplace_back([this] { ProcessorThread(); });
}

void RealClock::Shutdown() {
    std::lock_guard<std::mutex> control(controlLock_);
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
        queue_.Clear();
    }
    timerWake_.notify_all();
    dpcWake_.notify_all();
    const auto self = std::this_thread::get_id();
    for (auto& thread : threads_) {
        if (thread.get_id() == self) {
            ReportVerifierFailure("HOST_API",
                                  "the real clock was stopped from one of its own threads");
            thread.detach();
        } else {
            thread.join();
        }
    }
    threads_.clear();
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = false;
}

void RealClock::TimerQueued() {
    timerWake_.notify_one();
}

void RealClock::DpcQueued() {
    dpcWake_.notify_one();
}

void RealClock::TimerThread() {
    std::unique_lock<std::mutex> hold(lock_);
    while (!stopping_) {
        const auto next = queue_.NextDue();
        if (!next) {
            timerWake_.wait(hold);
            continue;
        }
        const LONGLONG now = SystemTime();
        if (*next > now) {
            // Bounded in 100-ns units first: a timer due in the far future would overflow the
            // nanosecond count.
            constexpr LONGLONG kLongestSleepUnits =
                std::chrono::duration_cast<std::chrono::nanoseconds>(kLongestTimerSleep).count() /
                100;
            const LONGLONG units = std::min<LONGLONG>(*next - now, kLongestSleepUnits);
            timerWake_.wait_for(hold, std::chrono::nanoseconds(units * 100));
            continue;
        }
        const auto fired = queue_.PopDue(now);
        if (fired->Dpc) {
            const auto due = static_cast<ULONGLONG>(fired->Due);
            queue_.InsertDpc(fired->Dpc,
                             reinterpret_cast<PVOID>(static_cast<uintptr_t>(due & 0xFFFFFFFFu)),
                             reinterpret_cast<PVOID>(static_cast<uintptr_t>(due >> 32)));
        }
        hold.unlock();
        TimerExpired(fired->Timer);
        if (fired->Dpc) dpcWake_.notify_one();
        hold.lock();
    }
}

void RealClock::ProcessorThread() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        dpcWake_.wait(hold, [this] { return stopping_ || queue_.HasDpcs(); });
        if (stopping_) return;
        const auto call = queue_.PopDpc();
        hold.unlock();
        RunDpc(*call);
        hold.lock();
    }
}

}  // namespace host::impl
