// The control property set through the client API: slots, heartbeats, names and the channel.
#include <string>

#include "clients/capture/capture.h"
#include "tests/control/feed_fixture.h"

namespace feed_test {
namespace {

using FeedControlTest = DriverTest;
using clients::Capture;
using clients::Subtype;

constexpr LONGLONG kSecond = 10000000;

ULONG FreeSlot(const Filter& Owner) {
    return GetFeed32(Owner, KSPROPERTY_FEED_FREE_SLOT);
}

ULONG ActiveSlots(const Filter& Owner) {
    return GetFeed32(Owner, KSPROPERTY_FEED_ACTIVE_SLOTS);
}

std::vector<uint8_t> NameBytes(const std::string& Text) {
    std::vector<uint8_t> data(kFeedNameSize, 0);
    std::memcpy(data.data(), Text.data(), std::min<size_t>(Text.size(), data.size()));
    return data;
}

// After load every slot is free; four claims fill the table, and the mask shows each once.
TEST_F(FeedControlTest, FreeSlotAndMaskFollowTheClaims) {
    Filter feeder = OpenFilter();
    EXPECT_EQ(FreeSlot(feeder), 0u);
    EXPECT_EQ(ActiveSlots(feeder), 0u);
    for (ULONG slot = 0; slot < 4; ++slot) {
        EXPECT_EQ(SetFeed32(feeder, KSPROPERTY_FEED_CLAIM_SLOT, slot).Status, STATUS_SUCCESS);
        EXPECT_EQ(FreeSlot(feeder), slot + 1);
    }
    EXPECT_EQ(ActiveSlots(feeder), 15u);
    // A claim of a claimed slot succeeds and shares it.
    Filter other = OpenFilter();
    EXPECT_EQ(SetFeed32(other, KSPROPERTY_FEED_CLAIM_SLOT, 2).Status, STATUS_SUCCESS);
    EXPECT_EQ(ActiveSlots(feeder), 15u);
}

// Slot numbers outside 0..3 (negative ones read as unsigned) and releases of free slots fail and
// change nothing; a claim's status and a set's Information follow the operation.
TEST_F(FeedControlTest, ClaimAndReleaseStatuses) {
    Filter feeder = OpenFilter();
    struct Case {
        ULONG Id;
        ULONG Value;
        NTSTATUS Expected;
        ULONG MaskAfter;
    } const cases[] = {
        {KSPROPERTY_FEED_CLAIM_SLOT, 5, STATUS_INVALID_PARAMETER, 0},
        {KSPROPERTY_FEED_CLAIM_SLOT, 4, STATUS_INVALID_PARAMETER, 0},
        {KSPROPERTY_FEED_CLAIM_SLOT, 0xFFFFFFFF, STATUS_INVALID_PARAMETER, 0},
        {KSPROPERTY_FEED_RELEASE_SLOT, 1, STATUS_INVALID_PARAMETER, 0},
        {KSPROPERTY_FEED_CLAIM_SLOT, 3, STATUS_SUCCESS, 8},
        {KSPROPERTY_FEED_RELEASE_SLOT, 4, STATUS_INVALID_PARAMETER, 8},
        {KSPROPERTY_FEED_RELEASE_SLOT, 3, STATUS_SUCCESS, 0},
        {KSPROPERTY_FEED_RELEASE_SLOT, 3, STATUS_INVALID_PARAMETER, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.Id) + " " + std::to_string(c.Value));
        const RequestResult result = SetFeed32(feeder, c.Id, c.Value);
        EXPECT_EQ(result.Status, c.Expected);
        EXPECT_EQ(result.Information, 0u);
        EXPECT_EQ(ActiveSlots(feeder), c.MaskAfter);
    }
}

// Four claimed slots; slots 0..2 heartbeat, slot 3 does not: the get of the mask releases slot 3
// once its age passes 5 s and answers 7. An age of exactly 5 s does not expire.
TEST_F(FeedControlTest, ActiveSlotsExpiresStaleSlots) {
    std::vector<Filter> feeders;
    for (ULONG slot = 0; slot < 4; ++slot) {
        feeders.push_back(OpenFilter());
        ASSERT_EQ(SetFeed32(feeders.back(), KSPROPERTY_FEED_CLAIM_SLOT, slot).Status,
                  STATUS_SUCCESS);
    }
    host::AdvanceTime(5 * kSecond);
    for (ULONG slot = 0; slot < 3; ++slot) {
        EXPECT_EQ(SetFeed32(feeders[slot], KSPROPERTY_FEED_HEARTBEAT, slot).Status, STATUS_SUCCESS);
    }
    EXPECT_EQ(ActiveSlots(feeders[0]), 15u);  // slot 3 is exactly 5 s old
    host::AdvanceTime(1);
    EXPECT_EQ(ActiveSlots(feeders[0]), 7u);
    EXPECT_EQ(FreeSlot(feeders[0]), 3u);
    // The others were refreshed: 6 s after the claims they stay.
    host::AdvanceTime(kSecond - 1);
    EXPECT_EQ(ActiveSlots(feeders[0]), 7u);
}

// Any heartbeat value 0..3 refreshes the sender's own slot; values of 4 and more refresh nothing.
TEST_F(FeedControlTest, HeartbeatRefreshesTheOwnSlotWhateverItsValue) {
    Filter feeder = OpenFilter();
    ASSERT_EQ(SetFeed32(feeder, KSPROPERTY_FEED_CLAIM_SLOT, 0).Status, STATUS_SUCCESS);
    host::AdvanceTime(4 * kSecond);
    EXPECT_EQ(SetFeed32(feeder, KSPROPERTY_FEED_HEARTBEAT, 2).Status, STATUS_SUCCESS);
    host::AdvanceTime(4 * kSecond);
    EXPECT_EQ(SetFeed32(feeder, KSPROPERTY_FEED_HEARTBEAT, 9).Status, STATUS_SUCCESS);
    EXPECT_EQ(SetFeed32(feeder, KSPROPERTY_FEED_HEARTBEAT, 0xFFFFFFFF).Status, STATUS_SUCCESS);
    EXPECT_EQ(ActiveSlots(feeder), 1u);  // refreshed 4 s ago by the value 2
    host::AdvanceTime(2 * kSecond);
    EXPECT_EQ(ActiveSlots(feeder), 0u);  // 9 and -1 did not refresh
}

// A filter that never set a channel reads 0; a running consumer's set outside 0..3 fails and
// leaves it, a set of 1 moves it.
TEST_F(FeedControlTest, ChannelGetAndSet) {
    Capture consumer;
    ASSERT_EQ(consumer.Open(Subtype::Rgb24, 320, 240, 30), STATUS_SUCCESS);
    const Filter& filter = consumer.FilterHandle();
    EXPECT_EQ(GetFeed32(filter, KSPROPERTY_FEED_CHANNEL), 0u);
    EXPECT_EQ(SetFeed32(filter, KSPROPERTY_FEED_CHANNEL, 4).Status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(SetFeed32(filter, KSPROPERTY_FEED_CHANNEL, 0xFFFFFFFF).Status,
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(GetFeed32(filter, KSPROPERTY_FEED_CHANNEL), 0u);
    const RequestResult moved = SetFeed32(filter, KSPROPERTY_FEED_CHANNEL, 1);
    EXPECT_EQ(moved.Status, STATUS_SUCCESS);
    EXPECT_EQ(moved.Information, 0u);
    EXPECT_EQ(GetFeed32(filter, KSPROPERTY_FEED_CHANNEL), 1u);
}

// The published name of the selected slot comes back as 64 bytes: the text, a NUL and zeros;
// a larger buffer gets only those 64 bytes.
TEST_F(FeedControlTest, PublishedNameReadsBackAsSixtyFourBytes) {
    Filter feeder = OpenFilter();
    ASSERT_EQ(SetFeed32(feeder, KSPROPERTY_FEED_CLAIM_SLOT, 2).Status, STATUS_SUCCESS);
    ASSERT_EQ(SetFeed(feeder, KSPROPERTY_FEED_NAME, NameBytes("Alpha")).Status, STATUS_SUCCESS);
    ASSERT_EQ(SetFeed(feeder, KSPROPERTY_FEED_PUBLISH_NAME, {1}).Status, STATUS_SUCCESS);

    Filter reader = OpenFilter();
    ASSERT_EQ(SetFeed(reader, KSPROPERTY_FEED_NAME_SELECT, {2}).Status, STATUS_SUCCESS);
    for (size_t size : {size_t{64}, size_t{100}}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> data(size, 0xEE);
        const RequestResult result = GetFeed(reader, KSPROPERTY_FEED_NAME, data);
        EXPECT_EQ(result.Status, STATUS_SUCCESS);
        EXPECT_EQ(result.Information, 64u);
        std::vector<uint8_t> expected = NameBytes("Alpha");
        expected.resize(size, 0xEE);  // bytes 64.. are not returned
        EXPECT_EQ(data, expected);
    }

    // The published name is a reference: a new text shows at once.
    ASSERT_EQ(SetFeed(feeder, KSPROPERTY_FEED_NAME, NameBytes("Beta")).Status, STATUS_SUCCESS);
    std::vector<uint8_t> data(64, 0xEE);
    EXPECT_EQ(GetFeed(reader, KSPROPERTY_FEED_NAME, data).Information, 64u);
    EXPECT_EQ(data, NameBytes("Beta"));
}

// A selection above 3, or of a slot without a published name, answers one zero byte.
TEST_F(FeedControlTest, UnnamedSelectionAnswersOneZeroByte) {
    Filter feeder = OpenFilter();
    ASSERT_EQ(SetFeed32(feeder, KSPROPERTY_FEED_CLAIM_SLOT, 1).Status, STATUS_SUCCESS);
    ASSERT_EQ(SetFeed(feeder, KSPROPERTY_FEED_NAME, NameBytes("One")).Status, STATUS_SUCCESS);
    ASSERT_EQ(SetFeed(feeder, KSPROPERTY_FEED_PUBLISH_NAME, {1}).Status, STATUS_SUCCESS);
    for (uint8_t select : {uint8_t{2}, uint8_t{9}, uint8_t{200}}) {
        SCOPED_TRACE(static_cast<int>(select));
        ASSERT_EQ(SetFeed(feeder, KSPROPERTY_FEED_NAME_SELECT, {select}).Status, STATUS_SUCCESS);
        std::vector<uint8_t> data(64, 0xEE);
        const RequestResult result = GetFeed(feeder, KSPROPERTY_FEED_NAME, data);
        EXPECT_EQ(result.Status, STATUS_SUCCESS);
        EXPECT_EQ(result.Information, 1u);
        EXPECT_EQ(data[0], 0u);
    }
    // Withdrawn, the name is gone; a mode other than 0 and 1 changes nothing.
    ASSERT_EQ(SetFeed(feeder, KSPROPERTY_FEED_NAME_SELECT, {1}).Status, STATUS_SUCCESS);
    ASSERT_EQ(SetFeed(feeder, KSPROPERTY_FEED_PUBLISH_NAME, {0}).Status, STATUS_SUCCESS);
    ASSERT_EQ(SetFeed(feeder, KSPROPERTY_FEED_PUBLISH_NAME, {7}).Status, STATUS_SUCCESS);
    std::vector<uint8_t> data(64, 0xEE);
    EXPECT_EQ(GetFeed(feeder, KSPROPERTY_FEED_NAME, data).Information, 1u);
}

// A text of 70 characters is kept as its first 63 and a NUL, and that is a success.
TEST_F(FeedControlTest, LongNameIsCutToSixtyThreeCharacters) {
    Filter feeder = OpenFilter();
    ASSERT_EQ(SetFeed32(feeder, KSPROPERTY_FEED_CLAIM_SLOT, 0).Status, STATUS_SUCCESS);
    std::vector<uint8_t> text(70, 'n');
    EXPECT_EQ(SetFeed(feeder, KSPROPERTY_FEED_NAME, text).Status, STATUS_SUCCESS);
    ASSERT_EQ(SetFeed(feeder, KSPROPERTY_FEED_PUBLISH_NAME, {1}).Status, STATUS_SUCCESS);
    std::vector<uint8_t> data(64, 0xEE);
    ASSERT_EQ(GetFeed(feeder, KSPROPERTY_FEED_NAME, data).Information, 64u);
    EXPECT_EQ(std::string(data.begin(), data.begin() + 63), std::string(63, 'n'));
    EXPECT_EQ(data[63], 0u);
}

// Publishing needs a slot and a filter without a pin.
TEST_F(FeedControlTest, PublishNeedsASlotAndNoPin) {
    Filter feeder = OpenFilter();
    EXPECT_EQ(SetFeed(feeder, KSPROPERTY_FEED_PUBLISH_NAME, {1}).Status, STATUS_INVALID_PARAMETER);
    Capture consumer;
    ASSERT_EQ(consumer.Open(Subtype::Rgb24, 160, 120, 30), STATUS_SUCCESS);
    const Filter& withPin = consumer.FilterHandle();
    ASSERT_EQ(SetFeed32(withPin, KSPROPERTY_FEED_CLAIM_SLOT, 0).Status, STATUS_SUCCESS);
    EXPECT_EQ(SetFeed(withPin, KSPROPERTY_FEED_PUBLISH_NAME, {1}).Status, STATUS_INVALID_PARAMETER);
}

// The get of property 8 is declared and does nothing: no data, no Information.
TEST_F(FeedControlTest, GetOfPublishModeDoesNothing) {
    Filter feeder = OpenFilter();
    std::vector<uint8_t> data(4, 0xEE);
    const RequestResult result = GetFeed(feeder, KSPROPERTY_FEED_PUBLISH_NAME, data);
    EXPECT_EQ(result.Status, STATUS_SUCCESS);
    EXPECT_EQ(result.Information, 0u);
    EXPECT_EQ(data, std::vector<uint8_t>(4, 0xEE));
}

// What the class driver refuses before the handler: data shorter than MinData (no side effect),
// a size query, ids and operations that are not declared, and another set. A request whose
// filter cannot be found reaches the handler, which refuses it.
TEST_F(FeedControlTest, RequestsTheHandlerNeverSees) {
    Filter feeder = OpenFilter();
    struct Case {
        const char* What;
        ULONG Id;
        ULONG Flags;
        size_t DataSize;
        NTSTATUS Expected;
        ULONG_PTR Information;
    } const cases[] = {
        {"claim with 3 bytes", KSPROPERTY_FEED_CLAIM_SLOT, KSPROPERTY_TYPE_SET, 3,
         STATUS_BUFFER_TOO_SMALL, 0},
        {"channel get with 3 bytes", KSPROPERTY_FEED_CHANNEL, KSPROPERTY_TYPE_GET, 3,
         STATUS_BUFFER_TOO_SMALL, 0},
        {"name get with 63 bytes", KSPROPERTY_FEED_NAME, KSPROPERTY_TYPE_GET, 63,
         STATUS_BUFFER_TOO_SMALL, 0},
        {"name set with 63 bytes", KSPROPERTY_FEED_NAME, KSPROPERTY_TYPE_SET, 63,
         STATUS_BUFFER_TOO_SMALL, 0},
        {"select with no data", KSPROPERTY_FEED_NAME_SELECT, KSPROPERTY_TYPE_SET, 0,
         STATUS_BUFFER_TOO_SMALL, 0},
        {"free slot size query", KSPROPERTY_FEED_FREE_SLOT, KSPROPERTY_TYPE_GET, 0,
         STATUS_BUFFER_OVERFLOW, 4},
        {"name size query", KSPROPERTY_FEED_NAME, KSPROPERTY_TYPE_GET, 0, STATUS_BUFFER_OVERFLOW,
         64},
        {"id 9", 9, KSPROPERTY_TYPE_GET, 4, STATUS_NOT_FOUND, 0},
        {"heartbeat get", KSPROPERTY_FEED_HEARTBEAT, KSPROPERTY_TYPE_GET, 4, STATUS_NOT_FOUND, 0},
        {"free slot set", KSPROPERTY_FEED_FREE_SLOT, KSPROPERTY_TYPE_SET, 4, STATUS_NOT_FOUND, 0},
        {"claim get", KSPROPERTY_FEED_CLAIM_SLOT, KSPROPERTY_TYPE_GET, 4, STATUS_NOT_FOUND, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        std::vector<uint8_t> data(c.DataSize, 0);
        const RequestResult result = feeder.Property(PROPSETID_FEED_CONTROL, c.Id, c.Flags, data);
        EXPECT_EQ(result.Status, c.Expected);
        EXPECT_EQ(result.Information, c.Information);
        EXPECT_EQ(data, std::vector<uint8_t>(c.DataSize, 0));
    }
    EXPECT_EQ(ActiveSlots(feeder), 0u);

    std::vector<uint8_t> data(4, 0);
    EXPECT_EQ(feeder.GetProperty(METHODSETID_FEED_FRAMES, 0, data).Status, STATUS_NOT_FOUND);
    const RequestOptions noFilter{true};
    EXPECT_EQ(GetFeed(feeder, KSPROPERTY_FEED_FREE_SLOT, data, noFilter).Status,
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(SetFeed(feeder, KSPROPERTY_FEED_CLAIM_SLOT, Bytes32(0), noFilter).Status,
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ActiveSlots(feeder), 0u);
}

// A filter that published names on two slots withdraws both when it closes.
TEST_F(FeedControlTest, ClosingAFilterWithdrawsItsNames) {
    Filter reader = OpenFilter();
    {
        Filter feeder = OpenFilter();
        ASSERT_EQ(SetFeed(feeder, KSPROPERTY_FEED_NAME, NameBytes("Gone")).Status, STATUS_SUCCESS);
        for (ULONG slot : {1u, 2u}) {
            ASSERT_EQ(SetFeed32(feeder, KSPROPERTY_FEED_CLAIM_SLOT, slot).Status, STATUS_SUCCESS);
            ASSERT_EQ(SetFeed(feeder, KSPROPERTY_FEED_PUBLISH_NAME, {1}).Status, STATUS_SUCCESS);
        }
        ASSERT_EQ(SetFeed(reader, KSPROPERTY_FEED_NAME_SELECT, {1}).Status, STATUS_SUCCESS);
        std::vector<uint8_t> data(64, 0);
        EXPECT_EQ(GetFeed(reader, KSPROPERTY_FEED_NAME, data).Information, 64u);
    }
    for (uint8_t slot : {uint8_t{1}, uint8_t{2}}) {
        ASSERT_EQ(SetFeed(reader, KSPROPERTY_FEED_NAME_SELECT, {slot}).Status, STATUS_SUCCESS);
        std::vector<uint8_t> data(64, 0xEE);
        EXPECT_EQ(GetFeed(reader, KSPROPERTY_FEED_NAME, data).Information, 1u);
    }
}

}  // namespace
}  // namespace feed_test
