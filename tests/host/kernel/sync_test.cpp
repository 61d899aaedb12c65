// Events, mutexes and waits: signal semantics, ownership, time-outs and the verifier checks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "host/kernel/host_kernel.h"
#include "tests/support/verifier_expect.h"

using test_support::ExpectVerifierFailure;

namespace {

// Checks how events and mutexes behave when waited on, with time-outs on a virtual clock that a
// timed wait moves forward and once on the real clock. Poll tests an object without blocking,
// while this helper builds relative time-outs: a negative count of 100 ns units, where a positive
// one would be an absolute time. Misuse, such as waiting at a raised level or releasing a mutex
// that is not owned, is checked through expected verifier reports.
LARGE_INTEGER Relative(LONGLONG Interval) {
    LARGE_INTEGER value;
    value.QuadPart = -Interval;
    return value;
}

// A time-out of zero never blocks, but it is still a real wait: success consumes the signal of a
// synchronization event.
NTSTATUS Poll(PVOID Object) {
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    return KeWaitForSingleObject(Object, Executive, KernelMode, FALSE, &zero);
}

TEST(EventTest, NotificationStaysSignalledSynchronizationReleasesOneWait) {
    KEVENT notification;
    KEVENT synchronization;
    KeInitializeEvent(&notification, NotificationEvent, FALSE);
    KeInitializeEvent(&synchronization, SynchronizationEvent, FALSE);
    EXPECT_EQ(Poll(&notification), STATUS_TIMEOUT);
    EXPECT_EQ(Poll(&synchronization), STATUS_TIMEOUT);

    EXPECT_EQ(KeSetEvent(&notification, IO_NO_INCREMENT, FALSE), 0);
    EXPECT_EQ(KeSetEvent(&synchronization, IO_NO_INCREMENT, FALSE), 0);
    // KeSetEvent returns the state before the call, so this second set gives 1 where the first
    // gave 0.
    EXPECT_EQ(KeSetEvent(&notification, IO_NO_INCREMENT, FALSE), 1) << "former state";
    EXPECT_EQ(Poll(&notification), STATUS_SUCCESS);
    EXPECT_EQ(Poll(&notification), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&notification), 1);
    EXPECT_EQ(Poll(&synchronization), STATUS_SUCCESS);
    EXPECT_EQ(Poll(&synchronization), STATUS_TIMEOUT) << "a synchronization event resets itself";

    // KeResetEvent also returns the former state; KeClearEvent, used below, returns nothing.
    EXPECT_EQ(KeResetEvent(&notification), 1);
    EXPECT_EQ(KeReadStateEvent(&notification), 0);
    KeSetEvent(&notification, IO_NO_INCREMENT, FALSE);
    KeClearEvent(&notification);
    EXPECT_EQ(Poll(&notification), STATUS_TIMEOUT);

    KEVENT initiallySet;
    KeInitializeEvent(&initiallySet, SynchronizationEvent, TRUE);
    EXPECT_EQ(Poll(&initiallySet), STATUS_SUCCESS);
}

TEST(EventTest, WaitReturnsWhenAnotherThreadSignals) {
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        EXPECT_EQ(KeWaitForSingleObject(&event, Suspended, KernelMode, FALSE, nullptr),
                  STATUS_SUCCESS);
        woke = true;
    });
    // May run before the waiter has begun to wait. The event holds the signal until a wait takes
    // it, so the test passes in either order.
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    waiter.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(KeReadStateEvent(&event), 0) << "the released wait consumed the signal";
}

TEST(EventTest, TimedWaitOnTheVirtualClockMovesTimeToItsDeadline) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER timeout = Relative(5000000);  // 0.5 s
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout),
              STATUS_TIMEOUT);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    // Exact equality works because virtual time starts at a known value and moves here only by the
    // wait: 5000000 units of 100 ns.
    EXPECT_EQ(now.QuadPart, host::kVirtualSystemTimeStart + 5000000);

    LARGE_INTEGER absolute;
    // A positive value is a point in system time, so the clock must stop exactly there, 100 units
    // on.
    absolute.QuadPart = now.QuadPart + 100;
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &absolute),
              STATUS_TIMEOUT);
    KeQuerySystemTime(&now);
    EXPECT_EQ(now.QuadPart, absolute.QuadPart);
}

TEST(EventTest, TimedWaitOnTheRealClockTimesOut) {
    host::UseRealClock(1);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER timeout = Relative(200000);  // 20 ms
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout),
              STATUS_TIMEOUT);
    // The bound is 1 ms below the 20 ms requested, which leaves room for rounding between clocks.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(19));
}

TEST(EventTest, WaitAtDispatchLevelIsReportedAndOnlyPolls) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    {
        ExpectVerifierFailure expect(
            "IRQL_NOT_LESS_OR_EQUAL: wait at DISPATCH_LEVEL without time-out");
        // Nobody sets this event and a null time-out means waiting without end, so the host has to
        // return instead of blocking.
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr),
                  STATUS_TIMEOUT);
    }
    EXPECT_EQ(Poll(&event), STATUS_TIMEOUT) << "a wait of time-out 0 is allowed at DISPATCH_LEVEL";
    KeLowerIrql(old);
}

TEST(EventTest, ObjectsUsedWithoutInitialisationAreReported) {
    // Fresh pool memory carries the fill pattern, not a valid object type.
    auto* event =
        static_cast<PKEVENT>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KEVENT), PoolTag("Evnt")));
    ASSERT_NE(event, nullptr);
    {
        ExpectVerifierFailure expect("INVALID_OBJECT");
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
        EXPECT_EQ(KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr),
                  STATUS_INVALID_PARAMETER);
        // One expectation collects both reports, from the set and from the wait.
        EXPECT_EQ(expect.Count(), 2u);
    }
    // Zeroed memory is refused too, so clearing the structure does not replace KeInitializeEvent.
    KEVENT zeroed{};
    {
        ExpectVerifierFailure expect("INVALID_OBJECT: KeReadStateEvent");
        KeReadStateEvent(&zeroed);
    }
    ExFreePool(event);
}

TEST(MutexTest, OwnerMayRecurseAndOthersWait) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    // Each successful wait by the owner adds one, so two releases are needed before another thread
    // can get in.
    EXPECT_EQ(mutex.RecursionCount, 2);

    std::atomic<bool> acquired{false};
    std::thread other([&] {
        EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr),
                  STATUS_SUCCESS);
        acquired = true;
        KeReleaseMutex(&mutex, FALSE);
    });
    KeReleaseMutex(&mutex, FALSE);
    // Gives the other thread time to acquire too early. If it starts late the check still passes,
    // so the sleep cannot cause a false failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(acquired) << "still held once";
    KeReleaseMutex(&mutex, FALSE);
    other.join();
    EXPECT_TRUE(acquired);
    EXPECT_EQ(mutex.Header.SignalState, 1);
    EXPECT_EQ(mutex.OwnerThread, 0u);
}

TEST(MutexTest, ReleaseByANonOwnerIsReported) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    {
        ExpectVerifierFailure expect(
            "THREAD_NOT_MUTEX_OWNER: KeReleaseMutex of a mutex that is free");
        KeReleaseMutex(&mutex, FALSE);
    }
    // This thread takes the mutex first, so the release below comes from a thread that does not
    // own it.
    KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
    std::thread([&] {
        ExpectVerifierFailure expect(
            "THREAD_NOT_MUTEX_OWNER: KeReleaseMutex by a thread that does not own it");
        KeReleaseMutex(&mutex, FALSE);
    }).join();
    // The refused release changed nothing: the owner can still release, and the state returns to
    // 1, meaning free.
    KeReleaseMutex(&mutex, FALSE);
    EXPECT_EQ(mutex.Header.SignalState, 1);
}

TEST(MutexTest, TimedWaitOnAHeldMutexTimesOutOnTheVirtualClock) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    // The thread is joined before the wait starts, so the mutex is certainly held and no thread
    // remains to release it. Only the time-out can end the wait.
    std::thread([&] {
        KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
    }).join();
    // The owner thread has ended holding it; a timed wait still returns.
    LARGE_INTEGER timeout = Relative(1000);
    EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &timeout),
              STATUS_TIMEOUT);
}

}  // namespace
