// The real clock: OS time and timers fired by the timer thread on the processor threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "host/kernel/host_kernel.h"

namespace {

// What a timer callback saw, handed to the test thread. The atomics start at values that a correct
// run must replace: -1 is no IRQL, and OnCallerThread is true until the callback proves otherwise.
struct Probe {
    KTIMER Timer;
    KDPC Dpc;
    KEVENT Done;
    std::atomic<int64_t> FiredAt{0};
    std::atomic<int> Irql{-1};
    std::atomic<bool> OnCallerThread{true};
    std::thread::id Caller;
};

void ProbeDpc(PKDPC, PVOID Context, PVOID, PVOID) {
    auto* probe = static_cast<Probe*>(Context);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    probe->FiredAt = now.QuadPart;
    probe->Irql = KeGetCurrentIrql();
    probe->OnCallerThread = std::this_thread::get_id() == probe->Caller;
    // Set last. The waiting test reads the results as soon as it wakes, so they must be stored by
    // then.
    KeSetEvent(&probe->Done, IO_NO_INCREMENT, FALSE);
}

void Prepare(Probe& probe) {
    // Taken on the test's own thread, and before the timer is set, so that the callback can
    // compare it with the thread it runs on.
    probe.Caller = std::this_thread::get_id();
    KeInitializeTimer(&probe.Timer);
    KeInitializeDpc(&probe.Dpc, ProbeDpc, &probe);
    KeInitializeEvent(&probe.Done, NotificationEvent, FALSE);
}

LONGLONG Now() {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return now.QuadPart;
}

TEST(RealClockTest, SystemTimeCountsFrom1601AndInterruptTimeNeverGoesBack) {
    host::UseRealClock();
    // 100-ns units from 1601 to the Unix epoch, plus the OS time.
    const LONGLONG expected =
        116444736000000000LL + static_cast<LONGLONG>(std::time(nullptr)) * 10000000LL;
    // The tolerance is 5 s, since std::time gives whole seconds and the two clocks are read one
    // after the other. Rounding to double costs a few 100-ns units, far below that.
    EXPECT_NEAR(static_cast<double>(Now()), static_cast<double>(expected), 5.0 * 10000000);
    ULONGLONG last = KeQueryInterruptTime();
    for (int i = 0; i < 1000; ++i) {
        const ULONGLONG now = KeQueryInterruptTime();
        // Equal readings are allowed, as two queries may fall within one clock tick.
        ASSERT_GE(now, last);
        last = now;
    }
}

// Generous bounds: the timer must not fire early, and fires well within a second; the same
// with the clock's threads raised, whatever priority the system allowed them.
TEST(RealClockTest, RelativeAndAbsoluteTimersFireOnAProcessorThreadAtDispatch) {
    for (bool raised : {false, true}) {
        if (raised) {
            host::UseRealClockRaised(2);
        } else {
            host::UseRealClock(2);
        }
        for (bool absolute : {false, true}) {
            SCOPED_TRACE(std::string(raised ? "raised, " : "plain, ") +
                         (absolute ? "absolute" : "relative"));
            Probe probe;
            Prepare(probe);
            constexpr LONGLONG kDelay = 30 * 10000;  // 30 ms
            const LONGLONG start = Now();
            LARGE_INTEGER due;
            // The sign selects the kind of due time: negative counts from now, positive is a
            // system time. Both forms mean the same 30 ms here, so they share the checks below.
            due.QuadPart = absolute ? start + kDelay : -kDelay;
            KeSetTimer(&probe.Timer, due, &probe.Dpc);
            LARGE_INTEGER limit;
            // A relative limit that turns a timer that never fires into a failed assertion instead
            // of a hang.
            limit.QuadPart = -5 * 10000000LL;  // 5 s
            ASSERT_EQ(KeWaitForSingleObject(&probe.Done, Executive, KernelMode, FALSE, &limit),
                      STATUS_SUCCESS);
            EXPECT_GE(probe.FiredAt.load(), start + kDelay - 10000)
                << "not early (1 ms for clock granularity)";
            EXPECT_LT(probe.FiredAt.load(), start + 10000000) << "within a second";
            EXPECT_EQ(probe.Irql.load(), DISPATCH_LEVEL);
            // The callback runs on one of the clock's processor threads, not on the thread that
            // waits.
            EXPECT_FALSE(probe.OnCallerThread.load());
        }
        // Raising the priority depends on what the system permits, so any of the three results is
        // accepted then. Without a request it must stay normal.
        const std::string taken = host::RealClockPriority();
        EXPECT_TRUE(raised ? (taken == "fifo" || taken == "nice" || taken == "normal")
                           : taken == "normal")
            << taken;
    }
    host::UseVirtualClock();
}

TEST(RealClockTest, CancelledTimerDoesNotFire) {
    host::UseRealClock(1);
    Probe probe;
    Prepare(probe);
    LARGE_INTEGER due;
    due.QuadPart = -20 * 10000;
    KeSetTimer(&probe.Timer, due, &probe.Dpc);
    // TRUE means the timer was still queued, so the cancel came before its 20 ms were over.
    EXPECT_TRUE(KeCancelTimer(&probe.Timer));
    LARGE_INTEGER wait;
    // 60 ms is three times the timer's delay, so a timer that survived the cancel would have set
    // the event well before the wait ends.
    wait.QuadPart = -60 * 10000;
    EXPECT_EQ(KeWaitForSingleObject(&probe.Done, Executive, KernelMode, FALSE, &wait),
              STATUS_TIMEOUT);
}

}  // namespace
