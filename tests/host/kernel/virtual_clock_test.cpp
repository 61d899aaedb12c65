// The virtual clock: ordered timer firing, DPCs at DISPATCH_LEVEL, re-arming, and the no-hang
// rule of waits.
#include <gtest/gtest.h>

#include <climits>
#include <thread>
#include <vector>

#include "host/kernel/host_kernel.h"
#include "tests/support/verifier_expect.h"

using test_support::ExpectVerifierFailure;

namespace {

// System time counts units of 100 ns, so 10000 of them make one millisecond.
constexpr LONGLONG kMillisecond = 10000;

// KeSetTimer takes a positive due time as a point in system time.
LARGE_INTEGER Absolute(LONGLONG Time) {
    LARGE_INTEGER value;
    value.QuadPart = Time;
    return value;
}

// KeSetTimer takes a negative due time as an interval from now: Relative(10 * kMillisecond) holds
// -100000, which is 10 ms.
LARGE_INTEGER Relative(LONGLONG Interval) {
    return Absolute(-Interval);
}

LONGLONG Now() {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return now.QuadPart;
}

// A timer whose DPC records each firing: its id, the time and the IRQL it ran at.
struct Firing {
    int Id;
    LONGLONG Time;
    KIRQL Irql;
    std::thread::id Thread;
};

// The DPC's context is the address of this struct, so it must not move or go away while its timer
// is set or its DPC is queued. Log is borrowed from the test and must live as long.
struct RecordedTimer {
    KTIMER Timer;
    KDPC Dpc;
    int Id;
    std::vector<Firing>* Log;
};

// Runs as the DPC routine, so the time and IRQL it logs are those in force during the firing. The
// log has no lock, because the tests that use it fire their timers from a single thread.
void RecordFiring(PKDPC, PVOID Context, PVOID, PVOID) {
    auto* timer = static_cast<RecordedTimer*>(Context);
    timer->Log->push_back({timer->Id, Now(), KeGetCurrentIrql(), std::this_thread::get_id()});
}

// Initialises the timer and DPC but does not set the timer, so a test chooses the due time itself
// or queues the DPC directly.
void Prepare(RecordedTimer& timer, int Id, std::vector<Firing>& Log) {
    timer.Id = Id;
    timer.Log = &Log;
    KeInitializeTimer(&timer.Timer);
    KeInitializeDpc(&timer.Dpc, RecordFiring, &timer);
}

TEST(VirtualClockTest, StartsAtItsFixedTimesAndMovesOnlyWhenAdvanced) {
    EXPECT_EQ(host::CurrentClockKind(), host::ClockKind::Virtual);
    EXPECT_EQ(Now(), host::kVirtualSystemTimeStart);
    EXPECT_EQ(KeQueryInterruptTime(), host::kVirtualInterruptTimeStart);
    // Real time passes here, and the unchanged reading that follows shows that the virtual clock
    // does not follow it.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(Now(), host::kVirtualSystemTimeStart);

    host::AdvanceTime(std::chrono::milliseconds(3));
    EXPECT_EQ(Now(), host::kVirtualSystemTimeStart + 3 * kMillisecond);
    EXPECT_EQ(KeQueryInterruptTime(), host::kVirtualInterruptTimeStart + 3 * kMillisecond);
    {
        // The negative advance must be reported and also leave the time alone, which the next time
        // check confirms together with the backward AdvanceTo.
        ExpectVerifierFailure expect("HOST_API: AdvanceTime with a negative duration");
        host::AdvanceTime(-1);
    }
    host::AdvanceTo(host::kVirtualSystemTimeStart);  // never back
    EXPECT_EQ(Now(), host::kVirtualSystemTimeStart + 3 * kMillisecond);

    // Time stops at the last representable instant instead of wrapping.
    host::AdvanceTime(LLONG_MAX);
    EXPECT_EQ(Now(), LLONG_MAX);
    host::AdvanceTime(1);
    EXPECT_EQ(Now(), LLONG_MAX);
}

TEST(VirtualClockTest, TimersFireInDueOrderThenSetOrderWithDpcsInlineAtDispatch) {
    std::vector<Firing> log;
    RecordedTimer timers[4];
    for (int i = 0; i < 4; ++i) Prepare(timers[i], i, log);
    const LONGLONG start = Now();
    // In the order they are set, the timers are due at 30, 10, 30 and 20 ms. Timers 0 and 2 tie,
    // so their order of firing has to come from the order of setting.
    KeSetTimer(&timers[0].Timer, Absolute(start + 30 * kMillisecond), &timers[0].Dpc);
    KeSetTimer(&timers[1].Timer, Relative(10 * kMillisecond), &timers[1].Dpc);
    KeSetTimer(&timers[2].Timer, Absolute(start + 30 * kMillisecond), &timers[2].Dpc);
    KeSetTimer(&timers[3].Timer, Absolute(start + 20 * kMillisecond), &timers[3].Dpc);
    EXPECT_EQ(host::PendingTimerCount(), 4u);
    EXPECT_EQ(host::NextTimerDue(), start + 10 * kMillisecond);

    // 25 ms covers the timers due at 10 and 20 ms. The next 5 ms end exactly on 30 ms, so a timer
    // due at the end of the interval has to fire as well.
    host::AdvanceTime(25 * kMillisecond);
    ASSERT_EQ(log.size(), 2u) << "only the timers due within the interval";
    host::AdvanceTime(5 * kMillisecond);
    ASSERT_EQ(log.size(), 4u);

    const int expectedOrder[] = {1, 3, 0, 2};
    const LONGLONG expectedTime[] = {10, 20, 30, 30};
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].Id, expectedOrder[i]);
        // The time seen by a DPC is its timer's own due time and not the end of the step: the
        // advance to 25 ms logs 10 and 20.
        EXPECT_EQ(log[i].Time, start + expectedTime[i] * kMillisecond);
        EXPECT_EQ(log[i].Irql, DISPATCH_LEVEL);
        EXPECT_EQ(log[i].Thread, std::this_thread::get_id()) << "DPCs run on the advancing thread";
    }
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(host::PendingTimerCount(), 0u);
    EXPECT_EQ(timers[0].Timer.SignalState, 1) << "an expired timer is signalled";
}

// A jump of the system time leaves the interrupt time alone: a timer set as an interval keeps
// its interrupt time, one set at an absolute time fires when the system time reaches it.
TEST(VirtualClockTest, SystemTimeJumpMovesOnlyAbsoluteTimers) {
    // The jumps are one hour back and 20 seconds forward, to either side of the 10 second due time
    // used below.
    for (const LONGLONG jump : {LONGLONG{-3600} * 1000 * kMillisecond, 20 * 1000 * kMillisecond}) {
        SCOPED_TRACE(jump);
        host::UseVirtualClock();
        std::vector<Firing> log;
        RecordedTimer timers[2];
        for (int i = 0; i < 2; ++i) Prepare(timers[i], i, log);
        const LONGLONG start = Now();
        const ULONGLONG interruptStart = KeQueryInterruptTime();
        // Both timers are due 10 seconds from now, one as a point in system time and one as an
        // interval, so that the jump alone can separate them.
        KeSetTimer(&timers[0].Timer, Absolute(start + 10 * 1000 * kMillisecond), &timers[0].Dpc);
        KeSetTimer(&timers[1].Timer, Relative(10 * 1000 * kMillisecond), &timers[1].Dpc);

        host::JumpSystemTime(jump);
        EXPECT_EQ(Now(), start + jump);
        EXPECT_EQ(KeQueryInterruptTime(), interruptStart);
        // Forward past its time, the absolute one fires at once.
        EXPECT_EQ(log.size(), jump > 0 ? 1u : 0u);

        host::AdvanceTime(10 * 1000 * kMillisecond);
        // After the forward jump the log holds timer 0 and then timer 1, after the backward jump
        // timer 1 alone. The assertion guards the calls to back(), which need a non-empty log.
        ASSERT_GE(log.size(), 1u);
        EXPECT_EQ(log.back().Id, 1) << "the interval ends on the interrupt time";
        EXPECT_EQ(log.back().Time, start + jump + 10 * 1000 * kMillisecond);
        EXPECT_EQ(KeQueryInterruptTime(), interruptStart + 10 * 1000 * kMillisecond);
        EXPECT_EQ(host::PendingTimerCount(), jump > 0 ? 0u : 1u)
            << "set back, the absolute one waits for the system time to come round";
        // After the backward jump this timer is still pending. It lives in the loop body, so it
        // must leave the queue before its storage ends.
        KeCancelTimer(&timers[0].Timer);
    }
}

// A stall moves both times with nothing firing, then every timer due fires in order.
TEST(VirtualClockTest, StallFiresTheTimersItPassedAfterwards) {
    std::vector<Firing> log;
    RecordedTimer timers[2];
    for (int i = 0; i < 2; ++i) Prepare(timers[i], i, log);
    const LONGLONG start = Now();
    KeSetTimer(&timers[0].Timer, Relative(20 * kMillisecond), &timers[0].Dpc);
    KeSetTimer(&timers[1].Timer, Relative(10 * kMillisecond), &timers[1].Dpc);
    // The timers are due at 20 and 10 ms, well inside the stall of 1000 ms. Timer 1 still goes
    // first because it was due first, but both log the end of the stall, where AdvanceTime would
    // have given them their own due times.
    host::StallClock(1000 * kMillisecond);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].Id, 1);
    EXPECT_EQ(log[1].Id, 0);
    EXPECT_EQ(log[0].Time, start + 1000 * kMillisecond) << "late, at the end of the stall";
    EXPECT_EQ(Now(), start + 1000 * kMillisecond);
}

TEST(VirtualClockTest, SetReportsAnEarlierSettingAndCancelTakesTheTimerOff) {
    std::vector<Firing> log;
    RecordedTimer timer;
    Prepare(timer, 7, log);
    // KeSetTimer returns whether the timer was already in the queue, so the first setting gives
    // FALSE and the second TRUE.
    EXPECT_FALSE(KeSetTimer(&timer.Timer, Relative(kMillisecond), &timer.Dpc));
    EXPECT_TRUE(KeSetTimer(&timer.Timer, Relative(2 * kMillisecond), &timer.Dpc))
        << "it was set already";
    // The first setting would be due now, while the one that replaced it is due a millisecond
    // later.
    host::AdvanceTime(kMillisecond);
    EXPECT_TRUE(log.empty()) << "the second setting replaced the first";
    EXPECT_TRUE(KeCancelTimer(&timer.Timer));
    // The timer left the queue with the first cancel, so there is nothing more to take off.
    EXPECT_FALSE(KeCancelTimer(&timer.Timer));
    host::AdvanceTime(10 * kMillisecond);
    EXPECT_TRUE(log.empty());
}

TEST(VirtualClockTest, PastDueTimeFiresOnTheNextAdvanceWithoutMovingTime) {
    std::vector<Firing> log;
    RecordedTimer timer;
    Prepare(timer, 1, log);
    // Moves the clock off its start, so that the start time used as the due time below lies in the
    // past.
    host::AdvanceTime(kMillisecond);
    KeSetTimer(&timer.Timer, Absolute(host::kVirtualSystemTimeStart), &timer.Dpc);
    EXPECT_TRUE(log.empty()) << "a timer set at PASSIVE_LEVEL waits for time to be advanced";
    // An advance of zero still fires what is due. The DPC then logs the current time, one
    // millisecond after the start, and not the earlier due time.
    host::AdvanceTime(0);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].Time, host::kVirtualSystemTimeStart + kMillisecond);
}

// A periodic tick in the style of a frame clock: every DPC re-arms its timer at an absolute
// time derived from a start time and its count, so a late tick does not shift later ones.
struct Ticker {
    KTIMER Timer;
    KDPC Dpc;
    // Base of the absolute schedule. Changing it affects later re-arms, but not a timer that is
    // already set.
    LONGLONG Start;
    LONGLONG Period;
    ULONG Count;
    // The tick that brings Count to this value does not re-arm, which ends the series.
    ULONG Limit;
    bool RelativeRearm;
    std::vector<int64_t> Times;
};

// Count is raised before the next due time is worked out, so after the first tick it is 1 and the
// timer is set for Start + 2 * Period. The context is the ticker itself, which must stay in place
// while its timer is set.
void Tick(PKDPC, PVOID Context, PVOID, PVOID) {
    auto* ticker = static_cast<Ticker*>(Context);
    ticker->Times.push_back(Now());
    ++ticker->Count;
    if (ticker->Count >= ticker->Limit) return;
    const LARGE_INTEGER due = ticker->RelativeRearm
                                  ? Relative(ticker->Period)
                                  : Absolute(ticker->Start + (ticker->Count + 1) * ticker->Period);
    KeSetTimer(&ticker->Timer, due, &ticker->Dpc);
}

// Unlike the overload for RecordedTimer, this one also sets the timer, with the first tick one
// period from now. The first setting is absolute even when later ones are relative.
void Prepare(Ticker& ticker, LONGLONG Period, ULONG Limit, bool RelativeRearm) {
    ticker.Start = Now();
    ticker.Period = Period;
    ticker.Count = 0;
    ticker.Limit = Limit;
    ticker.RelativeRearm = RelativeRearm;
    KeInitializeTimer(&ticker.Timer);
    KeInitializeDpc(&ticker.Dpc, Tick, &ticker);
    KeSetTimer(&ticker.Timer, Absolute(ticker.Start + Period), &ticker.Dpc);
}

TEST(VirtualClockTest, SelfRearmingDpcFiresOnScheduleAndCatchesUpOnPastDueTimes) {
    Ticker ticker;
    constexpr LONGLONG kPeriod = 333333;
    // The limit of 1000 is far above the 13 ticks this test makes, so the ticker keeps re-arming
    // throughout.
    Prepare(ticker, kPeriod, 1000, false);
    host::AdvanceTime(3 * kPeriod);
    ASSERT_EQ(ticker.Times.size(), 3u);
    for (ULONG n = 1; n <= 3; ++n) EXPECT_EQ(ticker.Times[n - 1], ticker.Start + n * kPeriod);

    // One step across five periods: the ticks fall at their own times, each re-arming at an
    // absolute time that is due within the step.
    host::AdvanceTime(5 * kPeriod);
    ASSERT_EQ(ticker.Times.size(), 8u);
    for (ULONG n = 1; n <= 8; ++n) EXPECT_EQ(ticker.Times[n - 1], ticker.Start + n * kPeriod);

    // A DPC that re-arms at a time already past fires again at once, at the same time.
    ticker.Start -= 3 * kPeriod;  // as if the tick ran three periods late
    // The pending timer was set from the old start and is due one period from now, so moving Start
    // makes nothing fire yet.
    host::AdvanceTime(0);
    EXPECT_EQ(ticker.Times.size(), 8u);
    // The clock reaches period 12 of the moved schedule. The ninth tick re-arms for period 10, the
    // tenth for 11 and the eleventh for 12, all of them due already, so they fire without time
    // moving. The twelfth re-arms for 13, which lies ahead.
    host::AdvanceTime(kPeriod);
    const LONGLONG late = ticker.Start + 12 * kPeriod;
    ASSERT_EQ(ticker.Times.size(), 12u) << "the tick due now, then three past-due ticks at once";
    for (size_t i = 8; i < 12; ++i) EXPECT_EQ(ticker.Times[i], late);
    host::AdvanceTime(kPeriod);
    ASSERT_EQ(ticker.Times.size(), 13u);
    EXPECT_EQ(ticker.Times[12], ticker.Start + 13 * kPeriod) << "back on the schedule";
    // The ticker is a local that is still armed, so its timer must be cancelled before the test
    // returns.
    KeCancelTimer(&ticker.Timer);
}

TEST(VirtualClockTest, RelativeRearmIsCountedFromTheFiringTime) {
    Ticker ticker;
    Prepare(ticker, 10 * kMillisecond, 4, true);
    // The fourth tick reaches the limit and leaves no timer set, so the run ends by itself and
    // returns the number of timers fired. Because a DPC sees its own due time, adding the period
    // to it gives 10, 20, 30 and 40 ms without drift.
    EXPECT_EQ(host::RunUntilIdle(), 4u);
    ASSERT_EQ(ticker.Times.size(), 4u);
    for (ULONG n = 1; n <= 4; ++n)
        EXPECT_EQ(ticker.Times[n - 1], ticker.Start + n * 10 * kMillisecond);
}

TEST(VirtualClockTest, RunUntilIdleStopsAtItsLimitForEndlessTimers) {
    Ticker ticker;
    Prepare(ticker, kMillisecond, 1000000, false);
    // Stops after 50 firings with the timer armed for the 51st tick, which FireNextTimer then
    // takes.
    EXPECT_EQ(host::RunUntilIdle(50), 50u);
    EXPECT_TRUE(host::FireNextTimer());
    EXPECT_EQ(ticker.Count, 51u);
    KeCancelTimer(&ticker.Timer);
    // With the timer cancelled there is nothing to fire, and the call says so by returning false.
    EXPECT_FALSE(host::FireNextTimer());
}

TEST(VirtualClockTest, DpcQueuedAtPassiveRunsAtOnceAndAtDispatchWhenTheLevelDrops) {
    std::vector<Firing> log;
    RecordedTimer direct;
    // The timer is initialised but not set here; the test queues the DPC by hand.
    Prepare(direct, 1, log);
    // At PASSIVE_LEVEL nothing holds the DPC back, so it has run by the time the call returns.
    EXPECT_TRUE(KeInsertQueueDpc(&direct.Dpc, nullptr, nullptr));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].Irql, DISPATCH_LEVEL);

    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    // Acquiring the lock raises the thread to DISPATCH_LEVEL, which keeps a queued DPC waiting.
    KeAcquireSpinLock(&lock, &old);
    EXPECT_TRUE(KeInsertQueueDpc(&direct.Dpc, nullptr, nullptr));
    EXPECT_FALSE(KeInsertQueueDpc(&direct.Dpc, nullptr, nullptr)) << "already queued";
    EXPECT_EQ(log.size(), 1u) << "not while the thread is at DISPATCH_LEVEL";
    // The release restores the old level and lets the DPC run. The refused second insert adds
    // nothing, so the log grows from 1 to 2.
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(log.size(), 2u);
}

struct Stopper {
    KTIMER Timer;
    KDPC Dpc;
    KEVENT Stopped;
    LONGLONG Start;
    LONGLONG Period;
    ULONG Count;
    // Set by the test and cleared by the tick that acts on it, so one request stops the series
    // once.
    volatile UCHAR StopRequested;
};

// The stop handshake of a frame clock: the tick that sees the request signals the event and
// does not re-arm.
void StopperTick(PKDPC, PVOID Context, PVOID, PVOID) {
    auto* stopper = static_cast<Stopper*>(Context);
    ++stopper->Count;
    if (stopper->StopRequested) {
        // Cleared before the event is set, so that a thread released by the event finds the
        // request already taken.
        stopper->StopRequested = 0;
        KeSetEvent(&stopper->Stopped, IO_NO_INCREMENT, FALSE);
        return;
    }
    KeSetTimer(&stopper->Timer, Absolute(stopper->Start + (stopper->Count + 1) * stopper->Period),
               &stopper->Dpc);
}

TEST(VirtualClockTest, WaitWithoutTimeoutAdvancesToTheTimerThatSignals) {
    // The braces zero Count and StopRequested, both of which the first tick reads.
    Stopper stopper{};
    stopper.Start = Now();
    stopper.Period = 400000;
    KeInitializeTimer(&stopper.Timer);
    KeInitializeDpc(&stopper.Dpc, StopperTick, &stopper);
    // A synchronization event resets itself when it satisfies a wait, which is why its state reads
    // 0 after the stop.
    KeInitializeEvent(&stopper.Stopped, SynchronizationEvent, FALSE);
    KeSetTimer(&stopper.Timer, Absolute(stopper.Start + stopper.Period), &stopper.Dpc);
    // The ticks fall at 400000 and 800000, and the step ends at 800001. The third stays armed for
    // 1200000.
    host::AdvanceTime(2 * stopper.Period + 1);
    EXPECT_EQ(stopper.Count, 2u);

    stopper.StopRequested = 1;
    // No other thread is there to set the event. The wait itself has to move the clock to the next
    // timer, whose DPC sees the request and signals.
    EXPECT_EQ(KeWaitForSingleObject(&stopper.Stopped, Suspended, KernelMode, FALSE, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(stopper.Count, 3u) << "exactly one more tick";
    EXPECT_EQ(Now(), stopper.Start + 3 * stopper.Period) << "time moved to that tick, no further";
    EXPECT_EQ(KeReadStateEvent(&stopper.Stopped), 0) << "no signal left for the next stop";
    EXPECT_EQ(host::PendingTimerCount(), 0u);
}

TEST(VirtualClockTest, WaitOnATimerObjectAdvancesToItsExpiry) {
    KTIMER timer;
    KeInitializeTimer(&timer);
    // No DPC is given: the wait is on the timer object, which becomes signalled when it expires.
    KeSetTimer(&timer, Relative(7 * kMillisecond), nullptr);
    EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(Now(), host::kVirtualSystemTimeStart + 7 * kMillisecond);
}

TEST(VirtualClockTest, BlockedWaiterPicksUpATimerSetLaterByAnotherThread) {
    Stopper stopper{};
    stopper.Start = Now();
    stopper.Period = 50 * kMillisecond;
    // The request is in place before the timer is set, so the first tick signals the event and
    // does not re-arm.
    stopper.StopRequested = 1;
    KeInitializeTimer(&stopper.Timer);
    KeInitializeDpc(&stopper.Dpc, StopperTick, &stopper);
    KeInitializeEvent(&stopper.Stopped, NotificationEvent, FALSE);
    std::thread waiter([&] {
        EXPECT_EQ(KeWaitForSingleObject(&stopper.Stopped, Executive, KernelMode, FALSE, nullptr),
                  STATUS_SUCCESS);
    });
    // This is a real sleep that gives the other thread time to block. The checks below hold even
    // if it starts late, since the wait then finds the timer already set.
    std::this_thread::sleep_for(
        std::chrono::milliseconds(10));  // the waiter is blocked: no timer yet
    // Nothing here calls AdvanceTime, so the thread blocked in the wait has to notice the new
    // timer and move the clock to it.
    KeSetTimer(&stopper.Timer, Absolute(stopper.Start + stopper.Period), &stopper.Dpc);
    // The thread uses the local stopper by reference, so it must end before Count is read and
    // before the test returns.
    waiter.join();
    EXPECT_EQ(stopper.Count, 1u);
    EXPECT_EQ(Now(), stopper.Start + stopper.Period);
}

// Leaves the DPC at a lower level than the DISPATCH_LEVEL it was entered at.
void ReturnsAtPassive(PKDPC, PVOID, PVOID, PVOID) {
    KeLowerIrql(PASSIVE_LEVEL);
}

// Returns with the lock passed as its context still held.
void ReturnsHoldingALock(PKDPC, PVOID Context, PVOID, PVOID) {
    KeAcquireSpinLockAtDpcLevel(static_cast<PKSPIN_LOCK>(Context));
}

// Saves the floating-point state into the buffer passed as its context and returns without
// restoring it.
void ReturnsWithFpuSaved(PKDPC, PVOID Context, PVOID, PVOID) {
    KeSaveFloatingPointState(static_cast<PKFLOATING_SAVE>(Context));
}

TEST(VirtualClockTest, DpcReturnChecksCatchLevelLockAndFloatingPointFaults) {
    // One DPC object serves all three cases, initialised again with a different routine for each.
    // As the inserts happen at PASSIVE_LEVEL, the routine runs and its finding is raised while the
    // expecting scope is still open.
    KDPC dpc;
    {
        KeInitializeDpc(&dpc, ReturnsAtPassive, nullptr);
        ExpectVerifierFailure expect("IRQL_NOT_LESS_OR_EQUAL: DPC routine");
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
    }
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    {
        KeInitializeDpc(&dpc, ReturnsHoldingALock, &lock);
        ExpectVerifierFailure expect("SPIN_LOCK_HELD_AT_DPC_RETURN");
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
    }
    KFLOATING_SAVE save;
    {
        KeInitializeDpc(&dpc, ReturnsWithFpuSaved, &save);
        ExpectVerifierFailure expect("FPU_STATE_UNBALANCED");
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
    }
    // The level is back at PASSIVE_LEVEL even though the three routines broke the rules for
    // returning.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(VirtualClockTest, UninitialisedTimerOrDpcIsReported) {
    // Zero-filled, so that the check for an initialised object reads defined values and not
    // whatever the stack held.
    KTIMER timer{};
    KDPC dpc{};
    {
        ExpectVerifierFailure expect(
            "INVALID_OBJECT: KeSetTimer on a timer that was never initialised");
        EXPECT_FALSE(KeSetTimer(&timer, Relative(1), nullptr));
    }
    // The timer is valid from here on, so the second finding can come from the DPC alone.
    KeInitializeTimer(&timer);
    {
        ExpectVerifierFailure expect(
            "INVALID_OBJECT: KeSetTimer with a DPC that was never initialised");
        EXPECT_FALSE(KeSetTimer(&timer, Relative(1), &dpc));
    }
    // Both refused calls must have left nothing in the timer queue.
    EXPECT_EQ(host::PendingTimerCount(), 0u);
}

// Both objects lie inside one pool block, so freeing the block takes away memory that a queue may
// still refer to.
struct TimerBlock {
    KTIMER Timer;
    KDPC Dpc;
};

// Does nothing with its context, as the tests of freed blocks are about the queues and not about
// what the routine does.
void Nothing(PKDPC, PVOID, PVOID, PVOID) {}

TEST(VirtualClockTest, FreeingABlockWithASetTimerOrQueuedDpcIsReportedAndUnqueued) {
    auto* block = static_cast<TimerBlock*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(TimerBlock), PoolTag("ShCp")));
    ASSERT_NE(block, nullptr);
    KeInitializeTimer(&block->Timer);
    KeInitializeDpc(&block->Dpc, Nothing, nullptr);
    KeSetTimer(&block->Timer, Relative(kMillisecond), &block->Dpc);
    {
        ExpectVerifierFailure expect("POOL_FREE_WITH_ACTIVE_TIMER: tag=ShCp");
        ExFreePool(block);
    }
    EXPECT_EQ(host::PendingTimerCount(), 0u);
    host::AdvanceTime(10 * kMillisecond);  // would write into freed memory if still queued

    block = static_cast<TimerBlock*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(TimerBlock), PoolTag("ShCp")));
    ASSERT_NE(block, nullptr);
    // The timer in this second block is left alone, so the finding can concern the DPC only.
    KeInitializeDpc(&block->Dpc, Nothing, nullptr);
    KIRQL old;
    // The level has to be raised before the insert. At PASSIVE_LEVEL the DPC would run at once and
    // no longer be queued when the block is freed.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeInsertQueueDpc(&block->Dpc, nullptr, nullptr);
    {
        ExpectVerifierFailure expect("POOL_FREE_WITH_QUEUED_DPC: tag=ShCp");
        ExFreePool(block);
    }
    // A DPC still in the queue would run at this point, out of the freed block.
    KeLowerIrql(old);
}

TEST(VirtualClockTest, UnloadWithATimerSetIsReported) {
    KTIMER timer;
    KeInitializeTimer(&timer);
    KeSetTimer(&timer, Relative(kMillisecond), nullptr);
    {
        ExpectVerifierFailure expect("TIMER_PENDING_AT_UNLOAD");
        // The unload check counts the one timer still set. Once that is cancelled, a second check
        // has nothing left to report.
        EXPECT_EQ(host::HostCheckUnload().PendingTimers, 1u);
    }
    KeCancelTimer(&timer);
    EXPECT_TRUE(host::HostCheckUnload().Clean());
}

}  // namespace
