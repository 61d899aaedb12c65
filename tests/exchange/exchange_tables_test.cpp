// The driver-wide tables: their load state and the unload cleanup.
#include <gtest/gtest.h>

#include "exchange_fixture.h"

namespace exchange_test {
namespace {

using ExchangeTablesTest = ExchangeTest;

void ExpectLoadState() {
    for (ULONG c = 0; c < kChannelCount; ++c) {
        for (ULONG f = 0; f < kFormatCount; ++f) {
            EXPECT_EQ(Exchange.UsageCount[f][c], 0);
            EXPECT_EQ(Exchange.Rgb24Store[f][c], nullptr);
            EXPECT_EQ(Exchange.PushedFrames[f][c], 0u);
        }
        for (ULONG i = 0; i < kI420FormatCount; ++i) {
            EXPECT_EQ(Exchange.I420Store[i][c], nullptr);
        }
        for (ULONG r = 0; r < kHighestFrameRate; ++r) {
            EXPECT_EQ(Exchange.RateTally[r][c], 0);
        }
        for (ULONG q = 0; q < kQualityLevelCount; ++q) {
            EXPECT_EQ(Exchange.QualityTally[q][c], 0);
        }
    }
    for (ULONG s = 0; s < kSlotCount; ++s) {
        EXPECT_EQ(Exchange.SlotTable[s], kFreeSlot);
        EXPECT_EQ(Exchange.HeartbeatTime[s], 0u);
        EXPECT_EQ(Exchange.SlotName[s], nullptr);
    }
    EXPECT_EQ(Exchange.AttentionFlag, 0u);
}

// The tables as the driver image starts them.
TEST(ExchangeLoadStateTest, TablesStartEmptyWithEverySlotFree) {
    ExpectLoadState();
}

// A store left with no user (after a channel switch, a failed registration or a push that
// outlived its consumer) would otherwise still be in the pool when the driver unloads.
TEST_F(ExchangeTablesTest, ReleaseExchangeFreesEveryStoreAndRestoresTheLoadState) {
    ExchangeMember& feeder = Feeder(1);
    ASSERT_EQ(PublishName(&feeder, 1), STATUS_SUCCESS);
    ASSERT_EQ(Heartbeat(&feeder, 5), STATUS_SUCCESS);
    ExchangeMember& moved = I420Consumer(4, 1);
    Push(feeder, 5, PushedFrame(5, 1));
    ASSERT_EQ(SwitchChannel(&moved, 2), STATUS_SUCCESS);
    ASSERT_EQ(ReleaseConsumer(&moved), STATUS_SUCCESS);
    Rgb24Consumer(19, 3);
    I420Consumer(0, 0);
    ASSERT_GT(host::OutstandingPoolBlocks(), 0u);

    ReleaseExchange();

    EXPECT_EQ(host::OutstandingPoolBlocks(), 0u) << host::DescribeOutstandingPool();
    ExpectLoadState();
    EXPECT_TRUE(host::HostCheckUnload().Clean());
}

}  // namespace
}  // namespace exchange_test
