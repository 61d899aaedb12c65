// Frame intake: pushes into the slot's stores, the I420 conversion and the idle reset.
#include <gtest/gtest.h>

#include "exchange_fixture.h"

namespace exchange_test {
namespace {

using FrameIntakeTest = ExchangeTest;

TEST_F(FrameIntakeTest, PushWithoutStoreIsDropped) {
    ExchangeMember& feeder = Feeder(0);
    Rgb24Consumer(5, 0);  // someone on the channel, but not of 1024x768
    Push(feeder, 7, PushedFrame(7, 1));
    EXPECT_EQ(Exchange.PushedFrames[7][0], 0u);
    EXPECT_EQ(Exchange.Rgb24Store[7][0], nullptr);
    EXPECT_EQ(Exchange.UsageCount[7][0], 0);
}

TEST_F(FrameIntakeTest, PushFromFilterWithoutSlotChangesNothing) {
    ExchangeMember& noSlot = NewFilter();
    ExchangeMember& consumer = Rgb24Consumer(0, 0);
    EXPECT_EQ(PushFrame(&noSlot, 0, PushedFrame(0, 1).data()), STATUS_SUCCESS);
    EXPECT_EQ(Exchange.PushedFrames[0][0], 0u);
    EXPECT_EQ(Tick(consumer), IdleRgb24(0));
}

TEST_F(FrameIntakeTest, PushReachesBothStoresAndEachConsumerOnce) {
    ExchangeMember& feeder = Feeder(1);
    ExchangeMember& rgb24 = Rgb24Consumer(0, 1);
    ExchangeMember& i420 = I420Consumer(0, 1);
    const Bytes frame = PushedFrame(0, 5);

    Push(feeder, 0, frame);

    EXPECT_EQ(StoreBytes(Exchange.Rgb24Store[0][1], Rgb24Size(0)), frame);
    EXPECT_EQ(StoreBytes(Exchange.I420Store[0][1], I420Size(0)), ConvertedI420(0, frame));
    EXPECT_EQ(Exchange.PushedFrames[0][1], 1u);
    EXPECT_EQ(Exchange.UsageCount[0][1], 2) << "the push's hold was given back";
    EXPECT_EQ(Tick(rgb24), frame);
    EXPECT_EQ(Tick(i420), ConvertedI420(0, frame));
    EXPECT_EQ(Tick(rgb24), std::nullopt);
    EXPECT_EQ(Tick(i420), std::nullopt);
}

// Which pushes are converted: only formats with an I420 form, and only into an existing store.
struct ConversionCase {
    const char* Name;
    ULONG PushedFormat;
    ULONG Rgb24ConsumerFormat;
    int I420ConsumerIndex;  // -1: none
    bool Converted;
};

class ConversionTest : public ExchangeTest, public ::testing::WithParamInterface<ConversionCase> {};

TEST_P(ConversionTest, ConvertsOnlyIntoTheLinkedStore) {
    const ConversionCase& c = GetParam();
    ExchangeMember& feeder = Feeder(3);
    Rgb24Consumer(c.Rgb24ConsumerFormat, 3);
    Bytes before[kI420FormatCount];
    if (c.I420ConsumerIndex >= 0) {
        I420Consumer(static_cast<ULONG>(c.I420ConsumerIndex), 3);
    }
    for (ULONG i = 0; i < kI420FormatCount; ++i) {
        before[i] = StoreBytes(Exchange.I420Store[i][3], I420Size(i));
    }
    const Bytes frame = PushedFrame(c.PushedFormat, 9);

    Push(feeder, c.PushedFormat, frame);

    EXPECT_EQ(Exchange.PushedFrames[c.PushedFormat][3], 1u);
    EXPECT_EQ(StoreBytes(Exchange.Rgb24Store[c.PushedFormat][3], Rgb24Size(c.PushedFormat)), frame);
    for (ULONG i = 0; i < kI420FormatCount; ++i) {
        const Bytes after = StoreBytes(Exchange.I420Store[i][3], I420Size(i));
        if (c.Converted && static_cast<LONG>(i) == FormatLink(c.PushedFormat).I420Index) {
            EXPECT_EQ(after, ConvertedI420(c.PushedFormat, frame)) << "I420 index " << i;
        } else {
            EXPECT_EQ(after, before[i]) << "I420 index " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConversionTest,
    ::testing::Values(ConversionCase{"Rgb24ConsumerOnly", 0, 0, -1, false},
                      ConversionCase{"WithI420Consumer", 11, 11, 3, true},
                      // Format 2 has no I420 form although its link row reads I420 index 0.
                      ConversionCase{"FormatWithoutI420Form", 2, 2, 0, false},
                      ConversionCase{"I420ConsumerOfAnotherSize", 5, 5, 2, false}),
    [](const ::testing::TestParamInfo<ConversionCase>& info) { return info.param.Name; });

TEST_F(FrameIntakeTest, FailedFloatingPointSaveStillCopiesTheFrame) {
    ExchangeMember& feeder = Feeder(0);
    Rgb24Consumer(5, 0);
    const Bytes frame = PushedFrame(5, 2);
    host::SetFloatingPointSaveFailure(true);
    Push(feeder, 5, frame);
    host::SetFloatingPointSaveFailure(false);
    EXPECT_EQ(StoreBytes(Exchange.Rgb24Store[5][0], Rgb24Size(5)), frame);
    EXPECT_EQ(Exchange.PushedFrames[5][0], 1u);
}

// The push copies outside the lock; the host's preemption point runs another thread's step in the
// middle of that copy. A release there must not free the store under the copy (the push's own
// count holds it), and a delivery there must not take the half-copied frame as new (the counter
// rises only once the copy is complete).
TEST_F(FrameIntakeTest, ReleaseInTheMiddleOfThePushCopyLeavesTheStoreToThePush) {
    ExchangeMember& feeder = Feeder(0);
    ExchangeMember& consumer = Rgb24Consumer(5, 0);
    const Bytes frame = PushedFrame(5, 3);
    bool ran = false;
    host::RunAtNextPreemptionPoint([&] {
        ran = true;
        EXPECT_EQ(ReleaseConsumer(&consumer), STATUS_SUCCESS);
        EXPECT_NE(Exchange.Rgb24Store[5][0], nullptr) << "freed under the push's copy";
    });

    Push(feeder, 5, frame);

    ASSERT_TRUE(ran);
    host::CheckPoolGuards();  // a copy into a freed store shows as a write after free
    EXPECT_EQ(StoreBytes(Exchange.Rgb24Store[5][0], Rgb24Size(5)), frame);
    EXPECT_EQ(Exchange.UsageCount[5][0], 0);
    EXPECT_EQ(ReleaseConsumer(&consumer), STATUS_SUCCESS);
    EXPECT_EQ(Exchange.Rgb24Store[5][0], nullptr) << "the next release of the format frees it";
}

TEST_F(FrameIntakeTest, DeliveryInTheMiddleOfThePushCopyTakesNoFrame) {
    ExchangeMember& feeder = Feeder(0);
    ExchangeMember& rgb24 = Rgb24Consumer(5, 0);
    ExchangeMember& i420 = I420Consumer(4, 0);  // 640x480: format 5, I420 index 4
    const Bytes first = PushedFrame(5, 1);
    const Bytes second = PushedFrame(5, 2);
    Push(feeder, 5, first);
    ASSERT_EQ(Tick(rgb24), first);
    ASSERT_EQ(Tick(i420), ConvertedI420(5, first));
    bool ran = false;
    host::RunAtNextPreemptionPoint([&] {
        ran = true;
        EXPECT_EQ(Tick(rgb24), std::nullopt) << "a half-copied frame delivered as new";
        EXPECT_EQ(Tick(i420), std::nullopt) << "announced before the conversion";
    });

    Push(feeder, 5, second);

    ASSERT_TRUE(ran);
    EXPECT_EQ(Tick(rgb24), second);
    EXPECT_EQ(Tick(i420), ConvertedI420(5, second));
}

// Another writer of the store in the middle of a push's copy: the store must never be announced
// holding a mix. An idle reset there used to be overwritten in part by the rest of the copy,
// and the push then announced the mixed store as its new frame.
struct OverlapCase {
    const char* Name;
    enum { IdleReset, Registration, SecondPush } Step;
    bool Announced;  // the push is counted, and the store holds its frame
};

class PushOverlapTest : public ExchangeTest, public ::testing::WithParamInterface<OverlapCase> {};

TEST_P(PushOverlapTest, NoMixedStoreIsAnnounced) {
    const OverlapCase& c = GetParam();
    ExchangeMember& feeder = Feeder(0);
    ExchangeMember& consumer = Rgb24Consumer(5, 0);
    ASSERT_EQ(Tick(consumer), IdleRgb24(5));
    ExchangeMember* late = nullptr;
    const Bytes frame = PushedFrame(5, 1);
    const Bytes other = PushedFrame(5, 2);
    host::RunAtNextPreemptionPoint([&] {
        switch (c.Step) {
            case OverlapCase::IdleReset: EXPECT_EQ(ShowIdle(&feeder), STATUS_SUCCESS); break;
            case OverlapCase::Registration: late = &Rgb24Consumer(5, 0); break;
            case OverlapCase::SecondPush: Push(feeder, 5, other); break;
        }
    });

    Push(feeder, 5, frame);

    const Bytes shown = c.Announced ? frame : IdleRgb24(5);
    EXPECT_EQ(Exchange.PushedFrames[5][0], c.Announced ? 1u : 0u);
    EXPECT_EQ(StoreBytes(Exchange.Rgb24Store[5][0], Rgb24Size(5)), shown);
    EXPECT_EQ(Tick(consumer), shown);
    if (late != nullptr) {
        EXPECT_EQ(Tick(*late), shown);
    }
    // The next push is counted as usual.
    Push(feeder, 5, other);
    EXPECT_EQ(Tick(consumer), other);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PushOverlapTest,
    ::testing::Values(OverlapCase{"IdleResetVoidsThePush", OverlapCase::IdleReset, false},
                      OverlapCase{"RegistrationLeavesTheStoreToThePush", OverlapCase::Registration,
                                  true},
                      OverlapCase{"SecondPushIsDropped", OverlapCase::SecondPush, true}),
    [](const ::testing::TestParamInfo<OverlapCase>& info) { return info.param.Name; });

TEST_F(FrameIntakeTest, ShowIdleRepaintsEveryStoreOfTheSlotAndZeroesItsCounters) {
    ExchangeMember& feeder = Feeder(2);
    ExchangeMember& other = Feeder(1);
    ExchangeMember& rgb24 = Rgb24Consumer(5, 2);
    ExchangeMember& i420 = I420Consumer(4, 2);  // 640x480: format 5, I420 index 4
    ExchangeMember& elsewhere = Rgb24Consumer(5, 1);
    for (unsigned k = 1; k <= 3; ++k) {
        Push(feeder, 5, PushedFrame(5, k));
    }
    const Bytes otherFrame = PushedFrame(5, 7);
    Push(other, 5, otherFrame);
    ASSERT_TRUE(Tick(rgb24).has_value());
    ASSERT_TRUE(Tick(i420).has_value());

    EXPECT_EQ(ShowIdle(&feeder), STATUS_SUCCESS);

    EXPECT_EQ(StoreBytes(Exchange.Rgb24Store[5][2], Rgb24Size(5)), IdleRgb24(5));
    EXPECT_EQ(StoreBytes(Exchange.I420Store[4][2], I420Size(4)), IdleI420(4));
    for (ULONG f = 0; f < kFormatCount; ++f) {
        EXPECT_EQ(Exchange.PushedFrames[f][2], 0u) << "format " << f;
    }
    EXPECT_EQ(rgb24.DeliveredMarker, 1u) << "markers are left to the next tick";
    EXPECT_EQ(Tick(rgb24), IdleRgb24(5));
    EXPECT_EQ(Tick(i420), IdleI420(4));
    EXPECT_EQ(rgb24.DeliveredMarker, 0u);
    EXPECT_EQ(i420.DeliveredMarker, 0u);
    // Slot 1 is another feeder's.
    EXPECT_EQ(Exchange.PushedFrames[5][1], 1u);
    EXPECT_EQ(Tick(elsewhere), otherFrame);
}

TEST_F(FrameIntakeTest, ShowIdleWithoutStoresOnlyZeroesTheCounters) {
    ExchangeMember& feeder = Feeder(0);
    ExchangeMember& consumer = Rgb24Consumer(0, 0);
    Push(feeder, 0, PushedFrame(0, 1));
    Push(feeder, 0, PushedFrame(0, 2));
    ASSERT_EQ(ReleaseConsumer(&consumer), STATUS_SUCCESS);
    ASSERT_EQ(Exchange.PushedFrames[0][0], 2u) << "the counter outlives its store";

    EXPECT_EQ(ShowIdle(&feeder), STATUS_SUCCESS);
    EXPECT_EQ(Exchange.PushedFrames[0][0], 0u);
    EXPECT_EQ(host::OutstandingPoolBlocks(), 0u);
}

TEST_F(FrameIntakeTest, ShowIdleWithoutSlotDoesNothing) {
    ExchangeMember& feeder = Feeder(0);
    ExchangeMember& noSlot = NewFilter();
    ExchangeMember& consumer = Rgb24Consumer(0, 0);
    const Bytes frame = PushedFrame(0, 1);
    Push(feeder, 0, frame);
    EXPECT_EQ(ShowIdle(&noSlot), STATUS_SUCCESS);
    EXPECT_EQ(Exchange.PushedFrames[0][0], 1u);
    EXPECT_EQ(Tick(consumer), frame);
}

// Leaving the idle state is per format: after the reset only the pushed size is fed.
TEST_F(FrameIntakeTest, PushAfterShowIdleFeedsOnlyItsFormat) {
    ExchangeMember& feeder = Feeder(1);
    ExchangeMember& large = Rgb24Consumer(5, 1);
    ExchangeMember& small = Rgb24Consumer(0, 1);
    Push(feeder, 5, PushedFrame(5, 1));
    Push(feeder, 0, PushedFrame(0, 1));
    ASSERT_EQ(ShowIdle(&feeder), STATUS_SUCCESS);
    ASSERT_TRUE(Tick(large).has_value());
    ASSERT_TRUE(Tick(small).has_value());

    const Bytes frame = PushedFrame(5, 2);
    Push(feeder, 5, frame);

    EXPECT_EQ(Exchange.PushedFrames[5][1], 1u);
    EXPECT_EQ(Tick(large), frame);
    EXPECT_EQ(Tick(large), std::nullopt);
    EXPECT_EQ(Tick(small), IdleRgb24(0));
    EXPECT_EQ(Tick(small), IdleRgb24(0));
}

}  // namespace
}  // namespace exchange_test
