// IRQL and spin lock: raising, lowering, mutual exclusion and the verifier checks of misuse.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "host/kernel/host_kernel.h"
#include "tests/support/verifier_expect.h"

using test_support::ExpectVerifierFailure;

namespace {

// The level belongs to the thread and not to the process: a second thread reads its own level
// while this one is still raised.
TEST(IrqlTest, EachThreadStartsAtPassiveAndKeepsItsOwnLevel) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    // Starts at the opposite value, so PASSIVE_LEVEL can only have been written by the thread.
    KIRQL other = DISPATCH_LEVEL;
    // Joined before this thread lowers its level, so the two levels are read while they differ,
    // and reading the result afterwards is no data race.
    std::thread([&] { other = KeGetCurrentIrql(); }).join();
    EXPECT_EQ(other, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeLowerIrql(old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(IrqlTest, RaiseBelowAndLowerAboveTheCurrentLevelAreReported) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    {
        ExpectVerifierFailure expect(
            "IRQL_NOT_GREATER_OR_EQUAL: KeRaiseIrql to PASSIVE_LEVEL from DISPATCH_LEVEL");
        KIRQL ignored;
        KeRaiseIrql(PASSIVE_LEVEL, &ignored);
    }
    // The reported raise changed nothing, so the valid lower that follows still starts from
    // DISPATCH_LEVEL.
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    // Back to passive first, because the next case needs a target above the current level.
    KeLowerIrql(PASSIVE_LEVEL);
    {
        ExpectVerifierFailure expect(
            "IRQL_NOT_LESS_OR_EQUAL: KeLowerIrql to DISPATCH_LEVEL from PASSIVE_LEVEL");
        KeLowerIrql(DISPATCH_LEVEL);
    }
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(SpinLockTest, AcquireRaisesToDispatchAndReleaseRestores) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_NE(lock, 0u) << "the word holds the owner's id";

    KSPIN_LOCK inner;
    KeInitializeSpinLock(&inner);
    // This form leaves the level alone and relies on the caller being at DISPATCH_LEVEL already,
    // which the outer acquire has seen to.
    KeAcquireSpinLockAtDpcLevel(&inner);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeReleaseSpinLockFromDpcLevel(&inner);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);

    // The outer lock goes last, since it is its release that lowers the level, and the inner
    // release needs DISPATCH_LEVEL.
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(lock, 0u);
}

TEST(SpinLockTest, ExcludesOtherThreads) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // A plain (non-atomic) counter: lost updates, or a data race under TSan, show a lock that
    // does not exclude.
    long counter = 0;
    // Four threads of 2000 rounds must give exactly 8000; one lost update makes the total smaller.
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                // Each round keeps its own saved level on its own stack. A shared variable would
                // be written by several threads at once.
                KIRQL old;
                KeAcquireSpinLock(&lock, &old);
                counter = counter + 1;
                KeReleaseSpinLock(&lock, old);
            }
        });
    }
    // The counter may be read without the lock only once every writer has been joined.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(counter, kThreads * kRounds);
}

TEST(SpinLockTest, ReleaseByAThreadThatDoesNotHoldItIsReportedAndLeavesTheLock) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    // A snapshot of the owned lock word. Comparing with it shows that the owner is unchanged,
    // which a mere non-zero check would not.
    const KSPIN_LOCK held = lock;
    // Ownership is tied to the thread, so a second thread is needed to make the release a foreign
    // one while this thread still holds the lock.
    std::thread([&] {
        ExpectVerifierFailure expect(
            "SPIN_LOCK_NOT_OWNED: KeReleaseSpinLock by a thread that does not hold");
        KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
    }).join();
    EXPECT_EQ(lock, held) << "the holder keeps the lock";
    // The rightful release raises no finding, which shows that the foreign attempt did no lasting
    // harm.
    KeReleaseSpinLock(&lock, old);
}

TEST(SpinLockTest, DoubleReleaseIsReported) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    KeReleaseSpinLock(&lock, old);
    ExpectVerifierFailure expect(
        "SPIN_LOCK_NOT_OWNED: KeReleaseSpinLock of a spin lock that is free (double release)");
    // The level is already passive and the lock word zero, so the second release has nothing to
    // undo and must leave the level where it is.
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(SpinLockTest, RecursiveAcquireIsReportedInsteadOfDeadlocking) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    {
        ExpectVerifierFailure expect("SPIN_LOCK_ALREADY_OWNED");
        KIRQL again;
        // The call returns after the report instead of spinning for ever. The level it saves is
        // DISPATCH_LEVEL, because the first acquire has raised it.
        KeAcquireSpinLock(&lock, &again);
        EXPECT_EQ(again, DISPATCH_LEVEL);
        KeAcquireSpinLockAtDpcLevel(&lock);
        // One finding from each acquire form, both caught by the same expectation.
        EXPECT_EQ(expect.Count(), 2u);
    }
    // A single release frees the lock: the two reported acquires add no nesting that would need
    // releases of their own.
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(lock, 0u);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(SpinLockTest, DpcLevelFormsBelowDispatchAreReported) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    {
        ExpectVerifierFailure expect(
            "IRQL_NOT_GREATER_OR_EQUAL: KeAcquireSpinLockAtDpcLevel at PASSIVE_LEVEL");
        // The thread is at PASSIVE_LEVEL throughout. Acquire and release stay paired and in order,
        // so that the level is the one thing wrong with either call and the lock word ends at
        // zero.
        KeAcquireSpinLockAtDpcLevel(&lock);
    }
    {
        ExpectVerifierFailure expect(
            "IRQL_NOT_GREATER_OR_EQUAL: KeReleaseSpinLockFromDpcLevel at PASSIVE_LEVEL");
        KeReleaseSpinLockFromDpcLevel(&lock);
    }
    EXPECT_EQ(lock, 0u);
}

}  // namespace
