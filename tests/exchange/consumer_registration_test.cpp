// Consumer registration: counts and tallies, store lifetime, channel switches, the frame rate.
#include <gtest/gtest.h>

#include "exchange_fixture.h"
#include "platform/pool_tags.h"

namespace exchange_test {
namespace {

using ConsumerRegistrationTest = ExchangeTest;

// Takes the block count from the first usage entry with this tag. A tag with no entry reads as
// zero, so a test can ask about a store kind that was never allocated or has been freed
// completely.
size_t OutstandingBlocks(ULONG Tag) {
    for (const host::PoolTagUsage& usage : host::OutstandingPool()) {
        if (usage.Tag == Tag) {
            return usage.Blocks;
        }
    }
    return 0;
}

// Format 5 at 30 frames a second and quality 1 on channel 0. The rate tally's row is the rate
// minus one, so 30 lands in row 29, while the quality level is its own row, so 1 lands in row 1.
TEST_F(ConsumerRegistrationTest, FirstConsumerAllocatesPaintsAndCounts) {
    ExchangeMember& consumer = Rgb24Consumer(5, 0, k30Fps, 1);

    ASSERT_NE(Exchange.Rgb24Store[5][0], nullptr);
    // IdleRgb24 fills its buffer with 0xEE before painting, so the comparison also depends on the
    // painter covering the whole image, black border included.
    EXPECT_EQ(StoreBytes(Exchange.Rgb24Store[5][0], Rgb24Size(5)), IdleRgb24(5));
    EXPECT_EQ(OutstandingBlocks(kPoolTagRgb24Store), 1u);
    EXPECT_EQ(OutstandingBlocks(kPoolTagI420Store), 0u);
    EXPECT_EQ(Exchange.UsageCount[5][0], 1);
    EXPECT_EQ(Exchange.RateTally[29][0], 1);
    EXPECT_EQ(Exchange.QualityTally[1][0], 1);
    EXPECT_EQ(consumer.DeliveredMarker, 0u);
    // With nothing pushed, the idle picture is due on each tick and not just once, and delivering
    // it leaves the marker at 0.
    for (int tick = 0; tick < 3; ++tick) {
        EXPECT_EQ(Tick(consumer), IdleRgb24(5)) << "tick " << tick;
    }
    EXPECT_EQ(consumer.DeliveredMarker, 0u);
}

TEST_F(ConsumerRegistrationTest, StoreLivesFromFirstToLastConsumer) {
    ExchangeMember& first = Rgb24Consumer(5);
    // Kept only to compare addresses: the same pointer later shows that the store was neither
    // freed nor replaced while a consumer still used it.
    UCHAR* const store = Exchange.Rgb24Store[5][0];
    ExchangeMember& second = Rgb24Consumer(5);
    EXPECT_EQ(Exchange.Rgb24Store[5][0], store) << "the second consumer reuses the store";
    EXPECT_EQ(Exchange.UsageCount[5][0], 2);
    EXPECT_EQ(OutstandingBlocks(kPoolTagRgb24Store), 1u);

    EXPECT_EQ(ReleaseConsumer(&second), STATUS_SUCCESS);
    EXPECT_EQ(Exchange.Rgb24Store[5][0], store);
    EXPECT_EQ(Exchange.UsageCount[5][0], 1);

    EXPECT_EQ(ReleaseConsumer(&first), STATUS_SUCCESS);
    EXPECT_EQ(Exchange.Rgb24Store[5][0], nullptr);
    EXPECT_EQ(Exchange.UsageCount[5][0], 0);
    EXPECT_EQ(Exchange.RateTally[29][0], 0);
    EXPECT_EQ(Exchange.QualityTally[1][0], 0);
    // Counts blocks of all tags, so a leftover allocation of any kind would fail here, not just an
    // RGB24 store.
    EXPECT_EQ(host::OutstandingPoolBlocks(), 0u);
}

TEST_F(ConsumerRegistrationTest, I420ConsumerAllocatesLinkedStoresAndPaintsOnlyItsOwn) {
    ExchangeMember& consumer = I420Consumer(2, 0);  // 320x240, format index 1

    // An I420 consumer needs two stores: the RGB24 one of its linked format, index 1, and the I420
    // one, index 2. The two tables have separate index ranges, hence the different subscripts for
    // one picture size.
    ASSERT_NE(Exchange.Rgb24Store[1][0], nullptr);
    ASSERT_NE(Exchange.I420Store[2][0], nullptr);
    EXPECT_EQ(StoreBytes(Exchange.I420Store[2][0], I420Size(2)), IdleI420(2));
    // Usage is counted under the RGB24 format index, even for a consumer that reads I420.
    EXPECT_EQ(Exchange.UsageCount[1][0], 1);
    EXPECT_EQ(OutstandingBlocks(kPoolTagRgb24Store), 1u);
    EXPECT_EQ(OutstandingBlocks(kPoolTagI420Store), 1u);
    EXPECT_EQ(Tick(consumer), IdleI420(2));

    EXPECT_EQ(ReleaseConsumer(&consumer), STATUS_SUCCESS);
    EXPECT_EQ(Exchange.Rgb24Store[1][0], nullptr);
    EXPECT_EQ(Exchange.I420Store[2][0], nullptr);
}

TEST_F(ConsumerRegistrationTest, Rgb24ConsumerAllocatesNoI420Store) {
    Rgb24Consumer(1, 0);
    EXPECT_NE(Exchange.Rgb24Store[1][0], nullptr);
    // Looks at every I420 index on channel 0, so a store allocated under a wrong link would show
    // up as well as the linked index 2.
    for (ULONG i = 0; i < kI420FormatCount; ++i) {
        EXPECT_EQ(Exchange.I420Store[i][0], nullptr) << "I420 index " << i;
    }
}

TEST_F(ConsumerRegistrationTest, ReleaseFreesUnusedStoresOfItsFormatOnEveryChannel) {
    // Format 1 (320x240) with its I420 form (index 2) on channels 0..3; after the switch of the
    // channel-0 consumer to channel 3, the stores of channel 0 stay with nobody using them.
    ExchangeMember& onTwo = I420Consumer(2, 2);
    ExchangeMember& moving = I420Consumer(2, 0);
    I420Consumer(2, 1);
    // The switch takes the count off channel 0 but frees nothing there, which sets up the unused
    // stores that the later release has to find.
    ASSERT_EQ(SwitchChannel(&moving, 3), STATUS_SUCCESS);
    ASSERT_NE(Exchange.Rgb24Store[1][0], nullptr);
    ASSERT_NE(Exchange.I420Store[2][0], nullptr);
    ASSERT_EQ(Exchange.UsageCount[1][0], 0);
    Rgb24Consumer(5, 0);  // another format on the same channel is left alone

    // Only the channel 2 consumer is released, yet the release looks at its format on the other
    // channels too and frees each pair of stores whose usage count is zero.
    EXPECT_EQ(ReleaseConsumer(&onTwo), STATUS_SUCCESS);

    // Channel 0 was emptied by the switch, channel 2 by this release.
    for (ULONG c : {0u, 2u}) {
        EXPECT_EQ(Exchange.Rgb24Store[1][c], nullptr) << "channel " << c;
        EXPECT_EQ(Exchange.I420Store[2][c], nullptr) << "channel " << c;
    }
    // Still in use: channel 1 by the consumer registered there, channel 3 by the one that moved.
    for (ULONG c : {1u, 3u}) {
        EXPECT_NE(Exchange.Rgb24Store[1][c], nullptr) << "channel " << c;
        EXPECT_NE(Exchange.I420Store[2][c], nullptr) << "channel " << c;
    }
    EXPECT_NE(Exchange.Rgb24Store[5][0], nullptr);
}

// A consumer that joins a running stream starts its marker at the current push counter, so frames
// pushed before it came are not due to it. It waits for the next push, and its arrival must not
// repaint a store that others already read.
TEST_F(ConsumerRegistrationTest, RegistrationMidStreamTakesTheCounterAndKeepsTheStore) {
    ExchangeMember& feeder = Feeder(0);
    ExchangeMember& early = Rgb24Consumer(0, 0);
    Bytes last;
    // No consumer ticks during these pushes, so the counter reaches 57 while the early consumer's
    // marker stays at its registration value.
    for (unsigned k = 1; k <= 57; ++k) {
        last = PushedFrame(0, k);
        Push(feeder, 0, last);
    }
    ASSERT_EQ(Exchange.PushedFrames[0][0], 57u);

    ExchangeMember& late = Rgb24Consumer(0, 0);
    EXPECT_EQ(late.DeliveredMarker, 57u);
    EXPECT_EQ(StoreBytes(Exchange.Rgb24Store[0][0], Rgb24Size(0)), last) << "store was repainted";
    // Marker and counter are both 57, so nothing is due, although the store holds a picture.
    EXPECT_EQ(Tick(late), std::nullopt);

    const Bytes next = PushedFrame(0, 58);
    Push(feeder, 0, next);
    EXPECT_EQ(Tick(late), next);
    EXPECT_EQ(Tick(late), std::nullopt);
    EXPECT_EQ(late.DeliveredMarker, 58u);
    // Markers belong to the consumer, not to the store: the early one never ticked, so the late
    // one's delivery leaves it at 0.
    EXPECT_EQ(early.DeliveredMarker, 0u);
}

// A store freed and allocated again holds nothing pushed: it shows the idle picture until the
// next push. It used to keep the old counter unpainted, so a new consumer got nothing at all
// (not even the idle picture) until a push that may never come.
TEST_F(ConsumerRegistrationTest, StoreAllocatedAgainShowsTheIdlePicture) {
    // Both forms go through the same steps, and each pass must end with the consumer released and
    // the slot given back, because the next pass claims slot 0 with a new filter.
    for (const bool rgb24 : {true, false}) {
        SCOPED_TRACE(rgb24 ? "RGB24" : "I420");
        ExchangeMember& feeder = Feeder(0);
        auto consumer = [&]() -> ExchangeMember& {
            return rgb24 ? Rgb24Consumer(1, 0) : I420Consumer(2, 0);  // 320x240 both
        };
        // Pushes are made in RGB24 format 1, so an I420 consumer must see the converted frame from
        // the linked store.
        auto expected = [&](const Bytes& Frame) { return rgb24 ? Frame : ConvertedI420(1, Frame); };
        ExchangeMember& first = consumer();
        Push(feeder, 1, PushedFrame(1, 1));
        Push(feeder, 1, PushedFrame(1, 2));
        // A store keeps only the latest push: after frames 1 and 2 without a tick between them,
        // the first tick yields frame 2.
        ASSERT_EQ(Tick(first), expected(PushedFrame(1, 2)));
        ASSERT_EQ(ReleaseConsumer(&first), STATUS_SUCCESS);
        ASSERT_EQ(Exchange.Rgb24Store[1][0], nullptr);

        ExchangeMember& again = consumer();
        // The counter must start again at 0 together with the new store. Were it still 2, the new
        // consumer would take 2 as its marker and find nothing due.
        EXPECT_EQ(Exchange.PushedFrames[1][0], 0u);
        EXPECT_EQ(Tick(again), rgb24 ? IdleRgb24(1) : IdleI420(2));
        // A second tick shows that the idle picture keeps coming until a push, whereas a pushed
        // frame is delivered once, as the last tick of this pass checks.
        EXPECT_EQ(Tick(again), rgb24 ? IdleRgb24(1) : IdleI420(2));
        const Bytes frame = PushedFrame(1, 3);
        Push(feeder, 1, frame);
        EXPECT_EQ(Tick(again), expected(frame));
        EXPECT_EQ(Tick(again), std::nullopt);
        ASSERT_EQ(ReleaseConsumer(&again), STATUS_SUCCESS);
        ASSERT_EQ(ReleaseSlot(0), STATUS_SUCCESS);
    }
}

// Interval is the time per frame in units of 100 ns, Rate the whole number of frames per second
// expected from it.
struct FrameRateCase {
    LONGLONG Interval;
    LONG Rate;
};

class FrameRateTest : public ExchangeTest, public ::testing::WithParamInterface<FrameRateCase> {};

TEST_P(FrameRateTest, RateFromIntervalIsCountedInItsRow) {
    // Built unregistered, because the rate is computed from the filter alone and is checked before
    // any tally changes.
    ExchangeMember& consumer = Rgb24Filter(0, 1, GetParam().Interval);
    EXPECT_EQ(ConsumerFrameRate(&consumer), GetParam().Rate);

    ASSERT_EQ(RegisterConsumer(&consumer), STATUS_SUCCESS);
    // Walks all rows of channel 1, so a count in a wrong or additional row fails too. For rate 25
    // only r = 24 may hold 1.
    for (ULONG r = 0; r < kHighestFrameRate; ++r) {
        EXPECT_EQ(Exchange.RateTally[r][1], r + 1 == static_cast<ULONG>(GetParam().Rate) ? 1 : 0)
            << "row " << r;
    }
    ASSERT_EQ(ReleaseConsumer(&consumer), STATUS_SUCCESS);
    EXPECT_EQ(Exchange.RateTally[GetParam().Rate - 1][1], 0);
}

// The expected rate is 10000000 / Interval rounded down and held within 1 to 30. So 333333 gives
// 30 but 333334 gives 29, 5000001 drops from 2 to 1, 20000000 would give 0 and is raised to 1, and
// an interval of 1 is cut to 30.
INSTANTIATE_TEST_SUITE_P(Intervals, FrameRateTest,
                         ::testing::Values(FrameRateCase{1, 30}, FrameRateCase{333333, 30},
                                           FrameRateCase{333334, 29}, FrameRateCase{400000, 25},
                                           FrameRateCase{666666, 15}, FrameRateCase{5000000, 2},
                                           FrameRateCase{5000001, 1}, FrameRateCase{10000000, 1},
                                           FrameRateCase{20000000, 1}));

// A switch moves the consumer's usage count, rate and quality tallies; the old channel's store
// stays until the next release of the format.
TEST_F(ConsumerRegistrationTest, SwitchMovesCountsAndLeavesTheOldStore) {
    // Quality 2 instead of the fixture's default 1, so that a tally moved at a fixed level would
    // be noticed.
    ExchangeMember& consumer = Rgb24Consumer(5, 0, k30Fps, 2);
    UCHAR* const oldStore = Exchange.Rgb24Store[5][0];

    EXPECT_EQ(SwitchChannel(&consumer, 1), STATUS_SUCCESS);

    EXPECT_EQ(consumer.Channel, 1);
    EXPECT_EQ(Exchange.UsageCount[5][0], 0);
    EXPECT_EQ(Exchange.RateTally[29][0], 0);
    EXPECT_EQ(Exchange.QualityTally[2][0], 0);
    EXPECT_EQ(Exchange.UsageCount[5][1], 1);
    EXPECT_EQ(Exchange.RateTally[29][1], 1);
    EXPECT_EQ(Exchange.QualityTally[2][1], 1);
    EXPECT_EQ(Exchange.Rgb24Store[5][0], oldStore);
    ASSERT_NE(Exchange.Rgb24Store[5][1], nullptr);
    EXPECT_FALSE(NoConsumerLeft());
    // The store on the new channel is painted like that of a first consumer, so the idle picture
    // is due there at once.
    EXPECT_EQ(Tick(consumer), IdleRgb24(5));

    // One release clears both channels: channel 1 loses its last consumer, and channel 0 has had a
    // count of zero since the switch.
    EXPECT_EQ(ReleaseConsumer(&consumer), STATUS_SUCCESS);
    EXPECT_EQ(Exchange.Rgb24Store[5][0], nullptr);
    EXPECT_EQ(Exchange.Rgb24Store[5][1], nullptr);
    EXPECT_TRUE(NoConsumerLeft());
}

// Switching to the current channel is not a no-op: the marker is read from the counter again,
// while usage, rate and quality each stay at one instead of being counted twice.
TEST_F(ConsumerRegistrationTest, SwitchToItsOwnChannelRegistersAnew) {
    ExchangeMember& feeder = Feeder(0);
    ExchangeMember& consumer = Rgb24Consumer(0, 0);
    Push(feeder, 0, PushedFrame(0, 1));
    Push(feeder, 0, PushedFrame(0, 2));
    ASSERT_TRUE(Tick(consumer).has_value());
    // Two frames were pushed but one delivery raises the marker by one only, so it stands at 1
    // against a counter of 2. That gap makes the new marker after the switch visible.
    ASSERT_EQ(consumer.DeliveredMarker, 1u);

    EXPECT_EQ(SwitchChannel(&consumer, 0), STATUS_SUCCESS);
    EXPECT_EQ(consumer.DeliveredMarker, 2u) << "marker taken anew from the counter";
    EXPECT_EQ(Exchange.UsageCount[0][0], 1);
    EXPECT_EQ(Exchange.RateTally[29][0], 1);
    EXPECT_EQ(Exchange.QualityTally[1][0], 1);
}

struct InvalidSwitchCase {
    const char* Name;
    UCHAR FormatIndex;
    LONG NewChannel;
};

class InvalidSwitchTest : public ExchangeTest,
                          public ::testing::WithParamInterface<InvalidSwitchCase> {};

// Two consumers share format and channel, so every tally starts at 2 and a refused switch that
// took or added a count would be seen.
TEST_P(InvalidSwitchTest, RefusedWithNothingChanged) {
    ExchangeMember& other = Rgb24Consumer(5, 2);
    ExchangeMember& consumer = Rgb24Consumer(5, 2);
    consumer.FormatIndex = GetParam().FormatIndex;  // as if no pin or no matching size row

    EXPECT_EQ(SwitchChannel(&consumer, GetParam().NewChannel), STATUS_INVALID_PARAMETER);

    EXPECT_EQ(consumer.Channel, 2);
    EXPECT_EQ(Exchange.UsageCount[5][2], 2);
    EXPECT_EQ(Exchange.RateTally[29][2], 2);
    EXPECT_EQ(Exchange.QualityTally[1][2], 2);
    // The valid index has to be restored first, since a release with an index such as 255 or 20 is
    // refused and the count would stay.
    consumer.FormatIndex = 5;
    EXPECT_EQ(ReleaseConsumer(&consumer), STATUS_SUCCESS);
    EXPECT_EQ(ReleaseConsumer(&other), STATUS_SUCCESS);
}

// Channels run from 0 to 3. The first three cases keep the valid format 5 and break the channel,
// the last two ask for the valid channel 1 and break the format index, so each refusal has a
// single cause.
INSTANTIATE_TEST_SUITE_P(Cases, InvalidSwitchTest,
                         ::testing::Values(InvalidSwitchCase{"ChannelFour", 5, 4},
                                           InvalidSwitchCase{"ChannelMinusOne", 5, -1},
                                           InvalidSwitchCase{"ChannelFarOff", 5, 0x7FFFFFFF},
                                           InvalidSwitchCase{"NoPin", 255, 1},
                                           InvalidSwitchCase{"UnmatchedSize", 20, 1}),
                         [](const ::testing::TestParamInfo<InvalidSwitchCase>& info) {
                             // The case name becomes the suffix of the test name, so it has to be
                             // unique and limited to characters that GoogleTest accepts there.
                             return info.param.Name;
                         });

TEST_F(ConsumerRegistrationTest, SwitchOfUnregisteredFilterOnlyRecordsTheChannel) {
    ExchangeMember& other = Rgb24Consumer(5, 0);
    ExchangeMember& stopped = Rgb24Filter(5, 0);  // pin created, still in STOP

    // Succeeds by storing the channel alone. The registered consumer on channel 0 has the same
    // format, so a switch that lowered the count without checking for a registration would take
    // its place in the table.
    EXPECT_EQ(SwitchChannel(&stopped, 1), STATUS_SUCCESS);
    EXPECT_EQ(stopped.Channel, 1);
    EXPECT_EQ(Exchange.UsageCount[5][0], 1) << "another consumer's count was taken";
    EXPECT_EQ(Exchange.UsageCount[5][1], 0);
    EXPECT_EQ(Exchange.Rgb24Store[5][1], nullptr);

    // The step to ACQUIRE then registers it once, on the recorded channel, and the step back
    // to STOP leaves nothing behind.
    ASSERT_EQ(RegisterConsumer(&stopped), STATUS_SUCCESS);
    EXPECT_EQ(Exchange.UsageCount[5][1], 1);
    EXPECT_EQ(Exchange.UsageCount[5][0], 1);
    EXPECT_EQ(ReleaseConsumer(&stopped), STATUS_SUCCESS);
    EXPECT_EQ(Exchange.UsageCount[5][1], 0);
    EXPECT_EQ(Exchange.RateTally[29][1], 0);
    EXPECT_EQ(Exchange.Rgb24Store[5][1], nullptr);
    EXPECT_EQ(ReleaseConsumer(&other), STATUS_SUCCESS);
    EXPECT_TRUE(NoConsumerLeft());
}

TEST_F(ConsumerRegistrationTest, FailedSwitchKeepsTheOldRegistration) {
    ExchangeMember& consumer = Rgb24Consumer(5, 0);
    // Armed after the registration, so the allocation that fails is the one the switch needs for
    // the store on channel 1.
    host::FailNthAllocation(1);

    EXPECT_EQ(SwitchChannel(&consumer, 1), STATUS_INSUFFICIENT_RESOURCES);

    EXPECT_EQ(consumer.Channel, 0);
    EXPECT_EQ(Exchange.UsageCount[5][0], 1);
    EXPECT_EQ(Exchange.UsageCount[5][1], 0);
    EXPECT_EQ(Exchange.RateTally[29][1], 0);
    EXPECT_EQ(Exchange.QualityTally[1][1], 0);
    // The consumer is still served from its old channel, so a failed switch does not interrupt its
    // picture.
    EXPECT_EQ(Tick(consumer), IdleRgb24(5));
}

// Regression: the quality tally used to be lowered at the level of the moment, leaving the
// registration's count behind and taking another consumer's.
TEST_F(ConsumerRegistrationTest, ReleaseTakesBackTheQualityItCounted) {
    ExchangeMember& changed = Rgb24Consumer(5, 1, k30Fps, 1);
    ExchangeMember& other = Rgb24Consumer(0, 1, k15Fps, 3);
    // Written straight to the member, so the tally still holds this consumer in row 1 although its
    // level now reads 3.
    changed.QualityLevel = 3;  // the quality property, while the pin runs

    ASSERT_EQ(ReleaseConsumer(&changed), STATUS_SUCCESS);

    // Lowering by the current level would leave row 1 at 1 and bring row 3 to 0, and the channel's
    // highest quality would then miss the other consumer.
    EXPECT_EQ(Exchange.QualityTally[1][1], 0);
    EXPECT_EQ(Exchange.QualityTally[3][1], 1);
    EXPECT_EQ(HighestQuality(1), 3u);
    ASSERT_EQ(ReleaseConsumer(&other), STATUS_SUCCESS);
    EXPECT_EQ(Exchange.QualityTally[3][1], 0);
}

// Two levels matter in a switch: level 1, counted at registration, is taken off channel 0, and the
// current level 2 is counted on channel 3. The release must then take back 2, so the switch has to
// renew the remembered level.
TEST_F(ConsumerRegistrationTest, SwitchCountsTheCurrentQualityAndTakesBackTheCountedOne) {
    ExchangeMember& consumer = Rgb24Consumer(5, 0, k30Fps, 1);
    consumer.QualityLevel = 2;
    ASSERT_EQ(SwitchChannel(&consumer, 3), STATUS_SUCCESS);
    EXPECT_EQ(Exchange.QualityTally[1][0], 0);
    EXPECT_EQ(Exchange.QualityTally[2][3], 1);
    ASSERT_EQ(ReleaseConsumer(&consumer), STATUS_SUCCESS);
    EXPECT_EQ(Exchange.QualityTally[2][3], 0);
}

// The class driver may step a pin to STOP after a registration that failed, or twice: a release
// that finds no registration must not take another consumer's count.
TEST_F(ConsumerRegistrationTest, ReleaseWithoutRegistrationTakesNothing) {
    ExchangeMember& other = Rgb24Consumer(5, 0);
    ExchangeMember& twice = Rgb24Consumer(5, 0);
    ExchangeMember& never = Rgb24Filter(5, 0);

    EXPECT_EQ(ReleaseConsumer(&twice), STATUS_SUCCESS);
    // Still reports success: releasing a valid filter that holds no registration is harmless,
    // unlike one with a bad index or channel.
    EXPECT_EQ(ReleaseConsumer(&twice), STATUS_SUCCESS);
    EXPECT_EQ(ReleaseConsumer(&never), STATUS_SUCCESS);

    // Two were registered and one was really released. The repeated release and the one for the
    // filter that never registered must leave this at 1.
    EXPECT_EQ(Exchange.UsageCount[5][0], 1);
    EXPECT_EQ(Exchange.RateTally[29][0], 1);
    EXPECT_EQ(Exchange.QualityTally[1][0], 1);
    EXPECT_NE(Exchange.Rgb24Store[5][0], nullptr);
    EXPECT_EQ(Tick(other), IdleRgb24(5));
}

// Registering twice succeeds but counts once, so a single release is enough to reach zero and free
// the store.
TEST_F(ConsumerRegistrationTest, SecondRegistrationCountsNothingMore) {
    ExchangeMember& consumer = Rgb24Consumer(5, 0);
    EXPECT_EQ(RegisterConsumer(&consumer), STATUS_SUCCESS);
    EXPECT_EQ(Exchange.UsageCount[5][0], 1);
    EXPECT_EQ(Exchange.RateTally[29][0], 1);
    ASSERT_EQ(ReleaseConsumer(&consumer), STATUS_SUCCESS);
    EXPECT_TRUE(NoConsumerLeft());
    EXPECT_EQ(Exchange.Rgb24Store[5][0], nullptr);
}

struct InvalidConsumerCase {
    const char* Name;
    UCHAR FormatIndex;
    LONG Channel;
};

class InvalidConsumerTest : public ExchangeTest,
                            public ::testing::WithParamInterface<InvalidConsumerCase> {};

// The filter starts valid and gets the bad value afterwards. Both calls must refuse before
// touching a table or allocating, as the empty counts and the empty pool show.
TEST_P(InvalidConsumerTest, RegistrationAndReleaseRefuseIt) {
    ExchangeMember& consumer = Rgb24Filter(0, 0);
    consumer.FormatIndex = GetParam().FormatIndex;
    consumer.Channel = GetParam().Channel;

    EXPECT_EQ(RegisterConsumer(&consumer), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ReleaseConsumer(&consumer), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(consumer.DeliveredMarker, 0u);
    EXPECT_TRUE(NoConsumerLeft());
    EXPECT_EQ(host::OutstandingPoolBlocks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, InvalidConsumerTest,
                         ::testing::Values(InvalidConsumerCase{"NoPin", 255, 0},
                                           InvalidConsumerCase{"UnmatchedSize", 20, 0},
                                           InvalidConsumerCase{"ChannelMinusOne", 0, -1},
                                           InvalidConsumerCase{"ChannelFour", 0, 4}),
                         [](const ::testing::TestParamInfo<InvalidConsumerCase>& info) {
                             return info.param.Name;
                         });

TEST_F(ConsumerRegistrationTest, FailedRgb24StoreLeavesNoCount) {
    ExchangeMember& consumer = Rgb24Filter(5, 0);
    // An arbitrary value to watch: a successful registration would replace it with the push
    // counter, here 0, so a 9 afterwards shows that the failure left the marker alone.
    consumer.DeliveredMarker = 9;
    host::FailNthAllocation(1);

    EXPECT_EQ(RegisterConsumer(&consumer), STATUS_INSUFFICIENT_RESOURCES);

    EXPECT_EQ(consumer.DeliveredMarker, 9u);
    EXPECT_TRUE(NoConsumerLeft());
    EXPECT_EQ(Exchange.RateTally[29][0], 0);
    EXPECT_EQ(Exchange.QualityTally[1][0], 0);
    EXPECT_EQ(Exchange.Rgb24Store[5][0], nullptr);
    // Without a store there is nothing to deliver, not even the idle picture, and the tick has to
    // cope with the null pointer.
    EXPECT_EQ(Tick(consumer), std::nullopt);
}

// The RGB24 store allocated before the I420 store failed stays; the release that the pin's step
// to STOP may still bring frees it and takes back nothing.
TEST_F(ConsumerRegistrationTest, FailedI420StoreKeepsTheRgb24StoreUntilRelease) {
    ExchangeMember& consumer = I420Filter(4, 0);
    // Failing by tag lets the RGB24 allocation through and stops only the I420 one. I420 index 4
    // is linked to format 5, hence the two subscripts below.
    host::FailAllocationsWithTag(kPoolTagI420Store);

    EXPECT_EQ(RegisterConsumer(&consumer), STATUS_INSUFFICIENT_RESOURCES);
    host::ClearPoolFaults();

    EXPECT_TRUE(NoConsumerLeft());
    EXPECT_EQ(Exchange.RateTally[29][0], 0);
    EXPECT_NE(Exchange.Rgb24Store[5][0], nullptr);
    EXPECT_EQ(Exchange.I420Store[4][0], nullptr);

    // Freeing depends on the usage count of the format being zero, not on this filter having been
    // registered, so the leftover RGB24 store goes here.
    EXPECT_EQ(ReleaseConsumer(&consumer), STATUS_SUCCESS);
    EXPECT_EQ(Exchange.Rgb24Store[5][0], nullptr);
    EXPECT_TRUE(NoConsumerLeft());
}

TEST_F(ConsumerRegistrationTest, AllUsageCountsZeroFollowsTheConsumers) {
    EXPECT_TRUE(NoConsumerLeft()) << "after load";
    ExchangeMember& consumer = Rgb24Consumer(7, 0);
    EXPECT_FALSE(NoConsumerLeft());
    // The only consumer changes channel, so its count must be found on channel 2; a check limited
    // to channel 0 would report that nobody is left.
    ASSERT_EQ(SwitchChannel(&consumer, 2), STATUS_SUCCESS);
    EXPECT_FALSE(NoConsumerLeft()) << "after a switch of the only consumer";
    ASSERT_EQ(ReleaseConsumer(&consumer), STATUS_SUCCESS);
    EXPECT_TRUE(NoConsumerLeft());
}

}  // namespace
}  // namespace exchange_test
