// The status word: formats in use, highest rate and quality of the caller's slot, attention.
#include <gtest/gtest.h>

#include "exchange_fixture.h"

namespace exchange_test {
namespace {

using StatusWordTest = ExchangeTest;

TEST_F(StatusWordTest, TopByteIs126ForRate30AndQuality3) {
    ExchangeMember& feeder = Feeder(1);
    Rgb24Consumer(5, 1, k30Fps, 1);  // 640x480 RGB24 at 30, quality 1
    I420Consumer(2, 1, k15Fps, 3);   // 320x240 I420 at 15, quality 3
    Rgb24Consumer(7, 0, k30Fps, 2);  // another channel does not count

    const ULONG word = BuildStatusWord(&feeder);

    EXPECT_EQ(word >> 24, 126u);
    EXPECT_EQ(word & 0xFFFFFF, 34u);
    EXPECT_EQ(word, 0x7E000022u);
}

TEST_F(StatusWordTest, SlotWithoutConsumersReadsZero) {
    ExchangeMember& feeder = Feeder(2);
    Rgb24Consumer(5, 1);
    EXPECT_EQ(BuildStatusWord(&feeder), 0u);
}

struct TallyCase {
    const char* Name;
    std::vector<int64_t> Intervals;  // frame intervals, 100 ns
    std::vector<LONG> Qualities;
    ULONG Rate;
    ULONG Quality;
};

class HighestTallyTest : public ExchangeTest, public ::testing::WithParamInterface<TallyCase> {};

TEST_P(HighestTallyTest, HighestRowWithAConsumer) {
    const TallyCase& c = GetParam();
    for (size_t k = 0; k < c.Intervals.size(); ++k) {
        Rgb24Consumer(0, 3, c.Intervals[k], c.Qualities[k]);
    }
    const KIRQL oldIrql = AcquireExchangeLock();
    const ULONG rate = HighestFrameRate(3);
    const ULONG quality = HighestQuality(3);
    ReleaseExchangeLock(oldIrql);
    EXPECT_EQ(rate, c.Rate);
    EXPECT_EQ(quality, c.Quality);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HighestTallyTest,
    ::testing::Values(TallyCase{"NoConsumer", {}, {}, 0, 0},
                      TallyCase{"QualityZeroOnly", {k30Fps}, {0}, 30, 0},
                      TallyCase{"OneFps", {20000000}, {2}, 1, 2},
                      TallyCase{"Mixed", {10000000, 1428571, 666666}, {1, 0, 2}, 15, 2}),
    [](const ::testing::TestParamInfo<TallyCase>& info) { return info.param.Name; });

TEST_F(StatusWordTest, HighestRowsOfAnInvalidSlotAreZero) {
    Rgb24Consumer(0, 0, k30Fps, 3);
    const KIRQL oldIrql = AcquireExchangeLock();
    EXPECT_EQ(HighestFrameRate(kNoSlotClaimed), 0u);
    EXPECT_EQ(HighestQuality(-1), 0u);
    ReleaseExchangeLock(oldIrql);
}

// The attention flag belongs to no slot: the next status read of any filter reports and clears
// it, even one that holds no slot; later heartbeats above 3 before that read change nothing.
TEST_F(StatusWordTest, AttentionIsReportedOnceByAnyReader) {
    ExchangeMember& feeder = Feeder(0);
    ExchangeMember& noSlot = NewFilter();
    Rgb24Consumer(5, 0);
    ASSERT_EQ(Heartbeat(&feeder, 7), STATUS_SUCCESS);
    ASSERT_EQ(Heartbeat(&feeder, 4), STATUS_SUCCESS);

    EXPECT_EQ(BuildStatusWord(&noSlot), 0x80000000u) << "bits 0..30 of a filter without slot";
    EXPECT_EQ(BuildStatusWord(&noSlot), 0u);
    EXPECT_EQ(BuildStatusWord(&feeder) & 0x80000000u, 0u);

    ASSERT_EQ(Heartbeat(&feeder, 9), STATUS_SUCCESS);
    const ULONG word = BuildStatusWord(&feeder);
    EXPECT_EQ(word, 0x80000000u | (1u << 29) | (30u << 24) | (1u << 5));
    EXPECT_EQ(BuildStatusWord(&feeder), word & 0x7FFFFFFFu);
}

}  // namespace
}  // namespace exchange_test
