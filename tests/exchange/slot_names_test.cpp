// Published slot names: setting, publishing, reading and withdrawing them.
#include <gtest/gtest.h>

#include <string>

#include "exchange_fixture.h"

namespace exchange_test {
namespace {

using SlotNamesTest = ExchangeTest;

// A request buffer of at least 64 bytes holding Text.
std::string NameBuffer(const std::string& Text) {
    // Zero padding makes the buffer as large as a fixed 64-byte request: "cam" becomes 3
    // characters and 61 zeros, while a 70-character text becomes 71 bytes, so a terminator is
    // present in both cases.
    std::string buffer = Text;
    buffer.resize(std::max<size_t>(Text.size() + 1, kNameTextSize), '\0');
    return buffer;
}

// Returned is kept apart from Bytes because Bytes holds the whole buffer, including bytes the call
// did not report as returned.
struct ReadName {
    NTSTATUS Status;
    ULONG Returned;
    std::string Bytes;  // all 64 bytes of the answer
};

// The selection is stored in the filter first, since ReadSlotName takes no slot argument. It stays
// set on Filter after the return.
ReadName Read(ExchangeMember& Filter, UCHAR Select) {
    SetNameSelect(&Filter, Select);
    // A nonzero fill lets a byte the driver left alone be told from a zero it wrote.
    std::string buffer(kNameTextSize, '\x5A');
    ReadName result{};
    result.Status = ReadSlotName(&Filter, buffer.data(), &result.Returned);
    result.Bytes = buffer;
    return result;
}

// Cuts at the first zero, so a comparison through this helper says nothing about the bytes behind
// the terminator. Tests that care about those compare Bytes itself.
std::string Text(const std::string& Bytes) {
    return std::string(Bytes.c_str());
}

TEST_F(SlotNamesTest, LongNameIsCutTo63CharactersAndShowsAtOnce) {
    ExchangeMember& feeder = Feeder(1);
    ASSERT_EQ(SetNameText(&feeder, NameBuffer("first").c_str()), STATUS_SUCCESS);
    ASSERT_EQ(PublishName(&feeder, 1), STATUS_SUCCESS);
    ExchangeMember& reader = NewFilter();
    EXPECT_EQ(Text(Read(reader, 1).Bytes), "first");

    const std::string seventy(70, 'n');
    // PublishName is not called again. The slot table points at the feeder's own NameText, so a
    // text set later reaches readers at once.
    EXPECT_EQ(SetNameText(&feeder, NameBuffer(seventy).c_str()), STATUS_SUCCESS);
    // 63 characters and the zero at index 63 fill the 64-byte field exactly; the last 7 of the 70
    // are dropped.
    EXPECT_EQ(std::string(feeder.NameText, 63), seventy.substr(0, 63));
    EXPECT_EQ(feeder.NameText[63], '\0');

    const ReadName read = Read(reader, 1);
    EXPECT_EQ(read.Status, STATUS_SUCCESS);
    EXPECT_EQ(read.Returned, 64u);
    EXPECT_EQ(Text(read.Bytes), seventy.substr(0, 63));
}

// All 64 returned bytes are the driver's: a shorter name after a longer one leaves no tail.
TEST_F(SlotNamesTest, ShorterNameLeavesNoStaleBytes) {
    ExchangeMember& feeder = Feeder(0);
    ASSERT_EQ(SetNameText(&feeder, NameBuffer(std::string(50, 'x')).c_str()), STATUS_SUCCESS);
    // If setting a name copied just "cam" and its terminator, the x characters at offsets 4 to 49
    // would survive from the longer name.
    ASSERT_EQ(SetNameText(&feeder, NameBuffer("cam").c_str()), STATUS_SUCCESS);
    ASSERT_EQ(PublishName(&feeder, 1), STATUS_SUCCESS);
    const ReadName read = Read(feeder, 0);
    EXPECT_EQ(read.Returned, 64u);
    // 3 characters and 61 zeros make 64. The same comparison would also expose fill bytes left by
    // Read.
    EXPECT_EQ(read.Bytes, std::string("cam") + std::string(61, '\0'));
    EXPECT_EQ(std::string(feeder.NameText, 64), std::string("cam") + std::string(61, '\0'));
}

TEST_F(SlotNamesTest, UnnamedOrOutOfRangeSelectionReadsOneZeroByte) {
    ExchangeMember& feeder = Feeder(0);
    ASSERT_EQ(SetNameText(&feeder, NameBuffer("cam").c_str()), STATUS_SUCCESS);
    ASSERT_EQ(PublishName(&feeder, 1), STATUS_SUCCESS);
    // Slots 1 and 3 exist but have no name, 4 is the first number past the table and 200 is far
    // beyond it. All four get the same successful answer of one zero byte, and the caller's own
    // name in slot 0 is not used as a substitute.
    for (UCHAR select : {UCHAR{1}, UCHAR{3}, UCHAR{4}, UCHAR{200}}) {
        const ReadName read = Read(feeder, select);
        EXPECT_EQ(read.Status, STATUS_SUCCESS) << int{select};
        EXPECT_EQ(read.Returned, 1u) << int{select};
        EXPECT_EQ(read.Bytes[0], '\0') << int{select};
    }
}

// HasPin and HasSlot describe the filter that calls PublishName; Published says whether slot 2
// must point at its name afterwards, which Status alone does not tell.
struct PublishCase {
    const char* Name;
    bool HasPin;
    bool HasSlot;
    UCHAR Mode;
    NTSTATUS Status;
    bool Published;
};

class PublishNameTest : public ExchangeTest, public ::testing::WithParamInterface<PublishCase> {};

TEST_P(PublishNameTest, OnlyAFeedersFilterWithASlotPublishes) {
    const PublishCase& c = GetParam();
    ExchangeMember& filter = c.HasSlot ? Feeder(2) : NewFilter();
    // A format index stands in for a created pin here. It makes PublishName refuse the filter even
    // though it holds slot 2.
    if (c.HasPin) {
        filter.FormatIndex = 5;
    }
    ASSERT_EQ(SetNameText(&filter, NameBuffer("cam").c_str()), STATUS_SUCCESS);

    EXPECT_EQ(PublishName(&filter, c.Mode), c.Status);

    // The whole table is checked, so a name stored under a wrong slot also fails. The comparison
    // is by address: the entry must be the filter's own buffer, not a copy.
    for (ULONG slot = 0; slot < kSlotCount; ++slot) {
        const bool expected = c.Published && slot == 2;
        EXPECT_EQ(Exchange.SlotName[slot], expected ? filter.NameText : nullptr) << slot;
    }
}

// Success does not imply a published name: modes 0 and 2 are accepted and leave the table empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, PublishNameTest,
    ::testing::Values(PublishCase{"Feeder", false, true, 1, STATUS_SUCCESS, true},
                      PublishCase{"FilterWithPin", true, true, 1, STATUS_INVALID_PARAMETER, false},
                      PublishCase{"NoSlot", false, false, 1, STATUS_INVALID_PARAMETER, false},
                      PublishCase{"ModeTwo", false, true, 2, STATUS_SUCCESS, false},
                      PublishCase{"ModeZero", false, true, 0, STATUS_SUCCESS, false}),
    [](const ::testing::TestParamInfo<PublishCase>& info) { return info.param.Name; });

TEST_F(SlotNamesTest, ModeZeroRemovesThePublishedNameAndOtherModesKeepIt) {
    ExchangeMember& feeder = Feeder(1);
    // No text was set before this call; publishing records the address of NameText whatever it
    // contains.
    ASSERT_EQ(PublishName(&feeder, 1), STATUS_SUCCESS);
    EXPECT_EQ(PublishName(&feeder, 7), STATUS_SUCCESS);
    EXPECT_EQ(Exchange.SlotName[1], feeder.NameText);
    EXPECT_EQ(PublishName(&feeder, 0), STATUS_SUCCESS);
    EXPECT_EQ(Exchange.SlotName[1], nullptr);
}

TEST_F(SlotNamesTest, WithdrawRemovesEveryNameOfTheClosingFilterOnly) {
    ExchangeMember& feeder = Feeder(1);
    ASSERT_EQ(PublishName(&feeder, 1), STATUS_SUCCESS);
    // Claiming slot 2 moves the feeder on but leaves its name under slot 1, so after the next
    // publish two entries point at the same buffer.
    ASSERT_EQ(ClaimSlot(&feeder, 2), STATUS_SUCCESS);
    ASSERT_EQ(PublishName(&feeder, 1), STATUS_SUCCESS);
    ExchangeMember& other = Feeder(3);
    ASSERT_EQ(PublishName(&other, 1), STATUS_SUCCESS);

    // Going by the feeder's current slot, 2, would miss the entry in slot 1, which would then
    // outlive the closing filter's buffer.
    WithdrawNames(&feeder);

    EXPECT_EQ(Exchange.SlotName[1], nullptr);
    EXPECT_EQ(Exchange.SlotName[2], nullptr);
    EXPECT_EQ(Exchange.SlotName[3], other.NameText);
}

TEST_F(SlotNamesTest, ReleasedSlotKeepsItsName) {
    ExchangeMember& feeder = Feeder(0);
    ASSERT_EQ(SetNameText(&feeder, NameBuffer("cam").c_str()), STATUS_SUCCESS);
    ASSERT_EQ(PublishName(&feeder, 1), STATUS_SUCCESS);
    // Release frees the slot but not its name entry. The feeder is still open, so the pointer
    // remains valid for the read below.
    ASSERT_EQ(ReleaseSlot(0), STATUS_SUCCESS);
    EXPECT_EQ(Text(Read(feeder, 0).Bytes), "cam");
}

}  // namespace
}  // namespace exchange_test
