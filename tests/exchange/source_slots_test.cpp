// Source slots: claims, heartbeats, expiry on the virtual clock, releases and the attention flag.
#include <gtest/gtest.h>

#include "exchange_fixture.h"

namespace exchange_test {
namespace {

using SourceSlotsTest = ExchangeTest;

// Asking for the mask also runs expiry, so a call can free stale slots and is not a plain query.
// Bit n stands for slot n: slots 0 and 2 claimed give 1 + 4 = 5.
ULONG ActiveSlots() {
    // The preset value shows up in the comparison if ExpireSlots leaves the mask unwritten.
    ULONG mask = 0xDEADBEEF;
    EXPECT_EQ(ExpireSlots(&mask), STATUS_SUCCESS);
    return mask;
}

TEST_F(SourceSlotsTest, AllFreeAfterLoadAndNoneAfterFourClaims) {
    EXPECT_EQ(FindFreeSlot(), 0u);
    EXPECT_EQ(ActiveSlots(), 0u);
    for (ULONG slot = 0; slot < 4; ++slot) {
        Feeder(slot);
        // After slot 3 is claimed the expected answer is 4, one past the last slot, which means
        // that none is free.
        EXPECT_EQ(FindFreeSlot(), slot + 1);
    }
    EXPECT_EQ(ActiveSlots(), 15u);
}

TEST_F(SourceSlotsTest, FindFreeSlotReturnsTheLowestFree) {
    Feeder(0);
    Feeder(2);
    EXPECT_EQ(FindFreeSlot(), 1u);
    EXPECT_EQ(ActiveSlots(), 5u);
}

TEST_F(SourceSlotsTest, ClaimOutOfRangeChangesNothing) {
    ExchangeMember& filter = NewFilter();
    // 4 is the first invalid index. The two largest values would turn negative in a signed
    // comparison and slip under an upper limit.
    for (ULONG index : {4u, 5u, 0xFFFFFFFFu, 0x80000000u}) {
        EXPECT_EQ(ClaimSlot(&filter, index), STATUS_INVALID_PARAMETER) << index;
    }
    EXPECT_EQ(filter.Slot, kNoSlotClaimed);
    EXPECT_EQ(ActiveSlots(), 0u);
}

// A second claim neither fails nor evicts the first holder. The mask has one bit for the slot, 1
// << 2 = 4, however many filters share it.
TEST_F(SourceSlotsTest, ClaimingAHeldSlotSharesIt) {
    ExchangeMember& a = Feeder(2);
    ExchangeMember& b = Feeder(2);
    EXPECT_EQ(a.Slot, 2);
    EXPECT_EQ(b.Slot, 2);
    EXPECT_EQ(ActiveSlots(), 4u);
}

// Expiry takes ages strictly above five seconds; heartbeats and claims refresh only their slot.
TEST_F(SourceSlotsTest, StaleSlotExpiresAfterFiveSeconds) {
    ExchangeMember& feeder = Feeder(0);
    // The virtual clock stands still between calls, so this equals the time stamped by the claim
    // just made.
    const ULONGLONG claimedAt = KeQueryInterruptTime();
    host::AdvanceTime(10000000);
    ASSERT_EQ(ClaimSlot(&feeder, 1), STATUS_SUCCESS);  // moves on, leaving slot 0 claimed
    // Slot 0 is now one unit short of the limit. The heartbeat that follows carries the value 1
    // and refreshes slot 1, the feeder's current slot; slot 0 keeps ageing although the same
    // filter claimed it.
    host::AdvanceTime(kSlotExpiryAge - 10000000 - 1);
    EXPECT_EQ(Heartbeat(&feeder, 1), STATUS_SUCCESS);

    host::AdvanceTime(1);
    ASSERT_EQ(KeQueryInterruptTime() - claimedAt, kSlotExpiryAge);
    EXPECT_EQ(ActiveSlots(), 3u) << "an age of exactly five seconds is not stale";

    // One unit past the limit slot 0 is dropped: the mask falls from 3 to 2 and the slot can be
    // found as free again. The feeder keeps slot 1.
    host::AdvanceTime(1);
    EXPECT_EQ(ActiveSlots(), 2u);
    EXPECT_EQ(FindFreeSlot(), 0u);
    EXPECT_EQ(feeder.Slot, 1);

    // Slot 1 was last refreshed by the heartbeat, 2 ago.
    host::AdvanceTime(kSlotExpiryAge - 2);
    // The slot's age is now 2 + (kSlotExpiryAge - 2), exactly the limit, so it survives until the
    // clock moves one more unit.
    EXPECT_EQ(ActiveSlots(), 2u);
    host::AdvanceTime(1);
    EXPECT_EQ(ActiveSlots(), 0u);
}

// Both flags are false for negative values: such a heartbeat succeeds and has no effect.
struct HeartbeatCase {
    const char* Name;
    LONG Value;
    bool Refreshes;
    bool RaisesAttention;
};

class HeartbeatTest : public ExchangeTest, public ::testing::WithParamInterface<HeartbeatCase> {};

// The value never chooses the slot: 0..3 refreshes the caller's own (slot 0 here).
TEST_P(HeartbeatTest, RefreshesOwnSlotOrRaisesAttention) {
    const HeartbeatCase& c = GetParam();
    ExchangeMember& feeder = Feeder(0);
    // Slot 2 is held as well, so that a value of 2 wrongly taken as a slot number would show up in
    // its time.
    Feeder(2);
    const ULONGLONG claimedAt = Exchange.HeartbeatTime[0];
    host::AdvanceTime(1000);

    EXPECT_EQ(Heartbeat(&feeder, c.Value), STATUS_SUCCESS);

    EXPECT_EQ(Exchange.HeartbeatTime[0], c.Refreshes ? claimedAt + 1000 : claimedAt);
    EXPECT_EQ(Exchange.HeartbeatTime[2], claimedAt);
    EXPECT_EQ(Exchange.AttentionFlag, c.RaisesAttention ? 1u : 0u);
}

// 3 and 4 sit on either side of the boundary between refresh and attention. The lowest value is
// written as a difference because 2147483648 does not fit in an int.
INSTANTIATE_TEST_SUITE_P(
    Values, HeartbeatTest,
    ::testing::Values(HeartbeatCase{"Zero", 0, true, false}, HeartbeatCase{"Two", 2, true, false},
                      HeartbeatCase{"Three", 3, true, false}, HeartbeatCase{"Four", 4, false, true},
                      HeartbeatCase{"Seven", 7, false, true},
                      HeartbeatCase{"MinusOne", -1, false, false},
                      HeartbeatCase{"Lowest", -2147483647 - 1, false, false}),
    [](const ::testing::TestParamInfo<HeartbeatCase>& info) { return info.param.Name; });

TEST_F(SourceSlotsTest, HeartbeatWithoutSlotOrAfterReleaseClaimsNothing) {
    ExchangeMember& noSlot = NewFilter();
    EXPECT_EQ(Heartbeat(&noSlot, 0), STATUS_SUCCESS);
    ExchangeMember& feeder = Feeder(1);
    ASSERT_EQ(ReleaseSlot(1), STATUS_SUCCESS);
    // The feeder still carries slot number 1, but a heartbeat does not take a released slot back;
    // it succeeds without a claim.
    EXPECT_EQ(Heartbeat(&feeder, 1), STATUS_SUCCESS);
    EXPECT_EQ(ActiveSlots(), 0u);
    EXPECT_EQ(FindFreeSlot(), 0u);
}

TEST_F(SourceSlotsTest, ReleaseOfFreeOrOutOfRangeSlotIsRefused) {
    // 0 and 3 are valid but unclaimed, the other two are out of range; callers get the same status
    // for both kinds.
    for (ULONG index : {0u, 3u, 4u, 0xFFFFFFFFu}) {
        EXPECT_EQ(ReleaseSlot(index), STATUS_INVALID_PARAMETER) << index;
    }
    Feeder(3);
    EXPECT_EQ(ReleaseSlot(3), STATUS_SUCCESS);
    EXPECT_EQ(ReleaseSlot(3), STATUS_INVALID_PARAMETER);
}

// Releasing a slot by number changes only the table: its holder still pushes into and reads the
// status of that slot number.
TEST_F(SourceSlotsTest, HolderKeepsUsingAReleasedSlot) {
    ExchangeMember& feeder = Feeder(3);
    ExchangeMember& consumer = Rgb24Consumer(0, 3);
    // The time is left as it was by a release, so it cannot be used to tell whether a slot is
    // taken.
    const ULONGLONG heartbeat = Exchange.HeartbeatTime[3];

    EXPECT_EQ(ReleaseSlot(3), STATUS_SUCCESS);

    EXPECT_EQ(feeder.Slot, 3);
    EXPECT_EQ(Exchange.HeartbeatTime[3], heartbeat);
    EXPECT_EQ(FindFreeSlot(), 0u);
    const Bytes frame = PushedFrame(0, 4);
    Push(feeder, 0, frame);
    EXPECT_EQ(Tick(consumer), frame);
    // Format 0 sets bit 0, the rate of 30 starts at bit 24 and quality 1 at bit 29. The tallies of
    // slot 3 therefore outlast its release.
    EXPECT_EQ(BuildStatusWord(&feeder), (1u << 0) | (30u << 24) | (1u << 29));
}

TEST_F(SourceSlotsTest, ChannelAndNameSelectAreReadAndSetUnderTheLock) {
    ExchangeMember& consumer = Rgb24Filter(0, 2);
    EXPECT_EQ(ReadChannel(&consumer), 2);
    // The selection is a field of the filter, so readers can select different slots without
    // disturbing one another.
    SetNameSelect(&consumer, 3);
    EXPECT_EQ(consumer.NameSelect, 3);
}

}  // namespace
}  // namespace exchange_test
