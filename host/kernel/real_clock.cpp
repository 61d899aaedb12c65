// The real clock: OS time, a timer thread and a few DPC "processor" threads.
#include "host/kernel/real_clock.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "host/kernel/host_kernel.h"

namespace host::impl {
namespace {

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr LONGLONG kUnixEpochIn1601 = 116444736000000000LL;
// The timer thread looks at the clock at least this often, so a jump of the OS time (or a
// timer set while it sleeps) never delays a timer by more than this.
constexpr std::chrono::milliseconds kLongestTimerSleep{50};

// Real-time priorities of the clock's threads when raised: the timer thread above the DPC
// threads, both low in the SCHED_FIFO range so that anything the system runs higher still wins.
constexpr int kTimerPriority = 3;
constexpr int kProcessorPriority = 2;
// The nice value asked for where real-time scheduling is not allowed.
constexpr int kRaisedNice = -10;

int64_t MonotonicNanoseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

}  // namespace

RealClock::~RealClock() {
    Shutdown();
    if (timerFd_ >= 0) close(timerFd_);
    if (wakeFd_ >= 0) close(wakeFd_);
}

const char* RealClock::RaisePriority(int Level) {
    sched_param param{};
    param.sched_priority = Level;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) return "fifo";
    // Without the right to real-time scheduling, a lower nice value where that is allowed; a
    // plain thread otherwise.
    const pid_t thread = static_cast<pid_t>(syscall(SYS_gettid));
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(thread), kRaisedNice) == 0) return "nice";
    return "normal";
}

void RealClock::Wake() {
    if (wakeFd_ >= 0) {
        const uint64_t one = 1;
        // A full counter already wakes the thread; nothing else can fail here.
        [[maybe_unused]] const ssize_t written = write(wakeFd_, &one, sizeof(one));
    }
    timerWake_.notify_all();
}

void RealClock::SleepUntil(std::unique_lock<std::mutex>& Hold, int64_t Deadline) {
    if (timerFd_ < 0 || wakeFd_ < 0) {
        const auto wait = std::chrono::nanoseconds(Deadline - MonotonicNanoseconds());
        if (wait.count() > 0) timerWake_.wait_for(Hold, wait);
        return;
    }
    // An absolute deadline: however late this thread runs, the wake-up stays where it was.
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(Deadline / 1000000000);
    when.it_value.tv_nsec = static_cast<long>(Deadline % 1000000000);
    timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &when, nullptr);
    Hold.unlock();
    pollfd fds[2] = {{timerFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    poll(fds, 2, -1);
    // Both are non-blocking: a read that finds nothing just leaves the counter at zero.
    uint64_t count;
    [[maybe_unused]] ssize_t got = read(timerFd_, &count, sizeof(count));
    got = read(wakeFd_, &count, sizeof(count));
    Hold.lock();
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

void RealClock::Start(unsigned Processors, bool Raised) {
    Shutdown();
    std::lock_guard<std::mutex> control(controlLock_);
    if (timerFd_ < 0) timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (wakeFd_ < 0) wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    raised_ = Raised;
    priorityTaken_.store("normal");
    threads_.emplace_back([this] {
        if (raised_) priorityTaken_.store(RaisePriority(kTimerPriority));
        TimerThread();
    });
    for (unsigned i = 0; i < std::max(Processors, 1u); ++i) {
        threads_.emplace_back([this] {
            if (raised_) RaisePriority(kProcessorPriority);
            ProcessorThread();
        });
    }
}

void RealClock::Shutdown() {
    std::lock_guard<std::mutex> control(controlLock_);
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
        queue_.Clear();
    }
    Wake();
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
    Wake();
}

void RealClock::DpcQueued() {
    dpcWake_.notify_one();
}

void RealClock::TimerThread() {
    std::unique_lock<std::mutex> hold(lock_);
    while (!stopping_) {
        const auto next = queue_.NextDue();
        const LONGLONG now = SystemTime();
        if (!next || *next > now) {
            // Due times are system time; the sleep is on the monotonic clock, to an absolute
            // deadline, and never longer than kLongestTimerSleep, so a jump of the system time
            // is seen soon. Bounded in 100-ns units first: a timer due in the far future would
            // overflow the nanosecond count.
            constexpr LONGLONG kLongestSleepUnits =
                std::chrono::duration_cast<std::chrono::nanoseconds>(kLongestTimerSleep).count() /
                100;
            const LONGLONG units =
                next ? std::min<LONGLONG>(*next - now, kLongestSleepUnits) : kLongestSleepUnits;
            SleepUntil(hold, MonotonicNanoseconds() + units * 100);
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
