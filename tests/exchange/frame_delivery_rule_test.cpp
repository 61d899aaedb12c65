// The delivery rule: idle, fed, catching up, idle resets, the stores it reads and its copy.
#include <gtest/gtest.h>

#include "exchange_fixture.h"

namespace exchange_test {
namespace {

using FrameDeliveryRuleTest = ExchangeTest;

TEST_F(FrameDeliveryRuleTest, IdleStoreDeliversAtEveryTick) {
    ExchangeMember& consumer = Rgb24Consumer(0, 0);
    for (int tick = 0; tick < 4; ++tick) {
        EXPECT_EQ(Tick(consumer), IdleRgb24(0)) << "tick " << tick;
        EXPECT_EQ(consumer.DeliveredMarker, 0u);
    }
}

// A consumer ticking twice per push delivers each pushed frame once; the tick between finds
// nothing new.
TEST_F(FrameDeliveryRuleTest, FedStoreDeliversEachPushOnce) {
    ExchangeMember& feeder = Feeder(0);
    ExchangeMember& consumer = Rgb24Consumer(0, 0);
    for (unsigned k = 1; k <= 3; ++k) {
        const Bytes frame = PushedFrame(0, k);
        Push(feeder, 0, frame);
        EXPECT_EQ(Tick(consumer), frame) << "push " << k;
        EXPECT_EQ(Tick(consumer), std::nullopt) << "push " << k;
        EXPECT_EQ(consumer.DeliveredMarker, k);
    }
}

// A feeder faster than the consumer: every tick delivers the newest content while the marker
// climbs one step per delivery until it reaches the counter.
TEST_F(FrameDeliveryRuleTest, SlowConsumerCatchesUpOneStepPerTick) {
    ExchangeMember& feeder = Feeder(0);
    ExchangeMember& consumer = Rgb24Consumer(0, 0, k15Fps);
    Bytes newest;
    for (unsigned k = 1; k <= 3; ++k) {
        newest = PushedFrame(0, k);
        Push(feeder, 0, newest);
    }
    for (ULONG marker = 1; marker <= 3; ++marker) {
        EXPECT_EQ(Tick(consumer), newest);
        EXPECT_EQ(consumer.DeliveredMarker, marker);
    }
    EXPECT_EQ(Tick(consumer), std::nullopt);
}

TEST_F(FrameDeliveryRuleTest, IdleResetWithATickBetweenRestartsTheMarker) {
    ExchangeMember& feeder = Feeder(0);
    ExchangeMember& consumer = Rgb24Consumer(0, 0);
    for (unsigned k = 1; k <= 5; ++k) {
        Push(feeder, 0, PushedFrame(0, k));
        ASSERT_TRUE(Tick(consumer).has_value());
    }
    ASSERT_EQ(consumer.DeliveredMarker, 5u);

    EXPECT_EQ(ShowIdle(&feeder), STATUS_SUCCESS);
    EXPECT_EQ(Tick(consumer), IdleRgb24(0));
    EXPECT_EQ(consumer.DeliveredMarker, 0u);

    const Bytes frame = PushedFrame(0, 6);
    Push(feeder, 0, frame);
    EXPECT_EQ(Tick(consumer), frame);
    EXPECT_EQ(Tick(consumer), std::nullopt);
}

// An idle reset and the next push between two ticks: the counter starts again below the
// consumer's old marker. This used to starve the consumer until the counter passed the marker
// (20 pushes delivered, then a reset and a push: the next 20 pushes delivered nothing); a
// restarting feeder's pushes now reach it at once, for RGB24 and I420 consumers alike.
TEST_F(FrameDeliveryRuleTest, IdleResetAndPushBetweenTicksDeliverThePushes) {
    ExchangeMember& feeder = Feeder(0);
    ExchangeMember& rgb24 = Rgb24Consumer(1, 0);
    ExchangeMember& i420 = I420Consumer(2, 0);  // 320x240: format index 1, I420 index 2
    for (unsigned k = 1; k <= 20; ++k) {
        Push(feeder, 1, PushedFrame(1, k));
        ASSERT_TRUE(Tick(rgb24).has_value());
        ASSERT_TRUE(Tick(i420).has_value());
    }
    ASSERT_EQ(ShowIdle(&feeder), STATUS_SUCCESS);
    for (unsigned k = 1; k <= 3; ++k) {
        const Bytes frame = PushedFrame(1, 20 + k);
        Push(feeder, 1, frame);
        EXPECT_EQ(Tick(rgb24), frame) << "push " << k << " after the reset";
        EXPECT_EQ(Tick(i420), ConvertedI420(1, frame)) << "push " << k << " after the reset";
        EXPECT_EQ(Tick(rgb24), std::nullopt);
        EXPECT_EQ(rgb24.DeliveredMarker, k);
    }
}

TEST_F(FrameDeliveryRuleTest, I420ConsumerCopiesItsStoreAndReadsTheRgb24Counter) {
    ExchangeMember& feeder = Feeder(2);
    ExchangeMember& consumer = I420Consumer(2, 2);  // 320x240: format index 1, I420 index 2
    EXPECT_EQ(Tick(consumer), IdleI420(2));

    const Bytes frame = PushedFrame(1, 1);
    Push(feeder, 1, frame);
    EXPECT_EQ(Exchange.PushedFrames[1][2], 1u);
    const std::optional<Bytes> delivered = Tick(consumer);
    ASSERT_TRUE(delivered.has_value());
    EXPECT_EQ(delivered->size(), 115200u);
    EXPECT_EQ(*delivered, ConvertedI420(1, frame));
    EXPECT_EQ(consumer.DeliveredMarker, 1u);
    EXPECT_EQ(Tick(consumer), std::nullopt);
}

// Filters for which nothing is due: no store, or a store nobody on the channel is counted for.
TEST_F(FrameDeliveryRuleTest, NothingDueWithoutStoreOrUser) {
    ExchangeMember& moved = Rgb24Consumer(5, 0);
    ASSERT_EQ(SwitchChannel(&moved, 1), STATUS_SUCCESS);
    ASSERT_NE(Exchange.Rgb24Store[5][0], nullptr);
    ASSERT_EQ(Exchange.UsageCount[5][0], 0);

    ExchangeMember& unusedStore = Rgb24Filter(5, 0);
    ExchangeMember& noStore = Rgb24Filter(7, 1);
    ExchangeMember& noI420Store = I420Filter(4, 1);  // RGB24 store [5][1] exists, I420 [4][1] not
    for (ExchangeMember* filter : {&unusedStore, &noStore, &noI420Store}) {
        const ULONG marker = filter->DeliveredMarker;
        EXPECT_EQ(Tick(*filter), std::nullopt);
        EXPECT_EQ(filter->DeliveredMarker, marker);
    }
}

TEST_F(FrameDeliveryRuleTest, EveryCopyIsBracketed) {
    ExchangeMember& consumer = Rgb24Consumer(1, 0);  // 230400 bytes: the copier's own path
    const host::FloatingPointCounts before = host::FloatingPointCounters();
    ASSERT_TRUE(Tick(consumer).has_value());
    const host::FloatingPointCounts after = host::FloatingPointCounters();
    EXPECT_EQ(after.Saves - before.Saves, 1u);
    EXPECT_EQ(after.Restores - before.Restores, 1u);
}

TEST_F(FrameDeliveryRuleTest, FailedFloatingPointSaveStillDeliversWholeFrame) {
    ExchangeMember& feeder = Feeder(0);
    ExchangeMember& consumer = Rgb24Consumer(5, 0);
    const Bytes frame = PushedFrame(5, 3);
    Push(feeder, 5, frame);

    host::SetFloatingPointSaveFailure(true);
    const host::FloatingPointCounts before = host::FloatingPointCounters();
    EXPECT_EQ(Tick(consumer), frame);
    const host::FloatingPointCounts after = host::FloatingPointCounters();
    host::SetFloatingPointSaveFailure(false);
    EXPECT_EQ(after.FailedSaves - before.FailedSaves, 1u);
    EXPECT_EQ(after.Restores, before.Restores) << "nothing saved, nothing to restore";
}

// The processing callback calls the rule at DISPATCH_LEVEL; the lock, the bracket and the copy
// are all allowed there.
TEST_F(FrameDeliveryRuleTest, DeliversAtDispatchLevel) {
    ExchangeMember& consumer = Rgb24Consumer(5, 0);
    Bytes buffer(Rgb24Size(5));
    KIRQL oldIrql;
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    const BOOLEAN delivered = DeliverDueFrame(&consumer, buffer.data());
    const KIRQL during = KeGetCurrentIrql();
    KeLowerIrql(oldIrql);
    EXPECT_TRUE(delivered);
    EXPECT_EQ(during, DISPATCH_LEVEL);
    EXPECT_EQ(buffer, IdleRgb24(5));
}

}  // namespace
}  // namespace exchange_test
