// The automation items of the two feeder sets and their place in the filter automation table.
#include "control/feed_automation.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "control/feed_control.h"
#include "control/feed_methods.h"
#include "device/descriptors.h"
#include "image/format_table.h"

namespace {

// The GUID's bytes from its registry form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
GUID ParseGuid(const char* Text) {
    unsigned d1, d2, d3, b[8];
    EXPECT_EQ(std::sscanf(Text, "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d1, &d2, &d3, &b[0],
                          &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]),
              11);
    GUID guid{d1, static_cast<USHORT>(d2), static_cast<USHORT>(d3), {}};
    for (int i = 0; i < 8; ++i) guid.Data4[i] = static_cast<UCHAR>(b[i]);
    return guid;
}

TEST(FeedAutomationTest, SetGuids) {
    EXPECT_TRUE(
        IsEqualGUID(PROPSETID_FEED_CONTROL, ParseGuid("{31B653D9-1A2F-4DEA-BDDA-4690051DF96F}")));
    EXPECT_TRUE(
        IsEqualGUID(METHODSETID_FEED_FRAMES, ParseGuid("{DB2C95D2-83FB-48D3-BC70-AFDD004B3108}")));
}

// Nine items in id order, each with a 24-byte request, its declared handlers and MinData, and
// nothing else.
TEST(FeedAutomationTest, PropertyItems) {
    struct Row {
        bool Get;
        bool Set;
        ULONG MinData;
    } const rows[kFeedPropertyCount] = {
        {true, true, 4},  {true, false, 4}, {true, false, 4}, {false, true, 4}, {false, true, 4},
        {false, true, 4}, {true, true, 64}, {false, true, 1}, {true, true, 1},
    };
    EXPECT_EQ(FeedControlPropertySet.PropertiesCount, kFeedPropertyCount);
    EXPECT_EQ(FeedControlPropertySet.PropertyItem, FeedControlProperties);
    EXPECT_EQ(FeedControlPropertySet.FastIoCount, 0u);
    EXPECT_EQ(FeedControlPropertySet.FastIoTable, nullptr);
    for (ULONG id = 0; id < kFeedPropertyCount; ++id) {
        SCOPED_TRACE(id);
        const KSPROPERTY_ITEM& item = FeedControlProperties[id];
        EXPECT_EQ(item.PropertyId, id);
        EXPECT_EQ(item.GetPropertyHandler, rows[id].Get ? FeedControlHandler : nullptr);
        EXPECT_EQ(item.SetPropertyHandler, rows[id].Set ? FeedControlHandler : nullptr);
        EXPECT_EQ(item.MinProperty, 24u);
        EXPECT_EQ(item.MinData, rows[id].MinData);
        EXPECT_EQ(item.Values, nullptr);
        EXPECT_EQ(item.RelationsCount, 0u);
        EXPECT_EQ(item.Relations, nullptr);
        EXPECT_EQ(item.SupportHandler, nullptr);
        EXPECT_EQ(item.SerializedSize, 0u);
    }
}

// Methods 0..19 push one RGB24 frame of their format index: MinData is that size row's image
// size, and the public size table agrees with the driver's format table.
TEST(FeedAutomationTest, MethodItems) {
    EXPECT_EQ(FeedFramesMethodSet.MethodsCount, kFeedMethodCount);
    EXPECT_EQ(FeedFramesMethodSet.MethodItem, FeedFramesMethods);
    EXPECT_EQ(FeedFramesMethodSet.FastIoCount, 0u);
    for (ULONG id = 0; id < kFeedMethodCount; ++id) {
        SCOPED_TRACE(id);
        const KSMETHOD_ITEM& item = FeedFramesMethods[id];
        EXPECT_EQ(item.MethodId, id);
        EXPECT_EQ(item.MinMethod, 24u);
        EXPECT_EQ(item.SupportHandler, nullptr);
        if (id < kFeedFormatCount) {
            EXPECT_EQ(item.MethodHandler, FeedPushHandler);
            EXPECT_EQ(item.MinData, static_cast<ULONG>(FormatSizeRow(id).ImageSize));
            EXPECT_EQ(item.Flags, static_cast<ULONG>(KSMETHOD_TYPE_SOURCE));
            EXPECT_EQ(kFeedFrameSizes[id].Width, FormatSizeRow(id).Width);
            EXPECT_EQ(kFeedFrameSizes[id].Height, FormatSizeRow(id).Height);
        }
    }
    EXPECT_EQ(FeedFramesMethods[2].MinData, 331776u);
    EXPECT_EQ(FeedFramesMethods[19].MinData, 6220800u);
    EXPECT_EQ(FeedFramesMethods[20].MethodHandler, FeedStatusHandler);
    EXPECT_EQ(FeedFramesMethods[20].MinData, 4u);
    EXPECT_EQ(FeedFramesMethods[20].Flags, static_cast<ULONG>(KSMETHOD_TYPE_SOURCE));
    EXPECT_EQ(FeedFramesMethods[21].MethodHandler, FeedShowIdleHandler);
    EXPECT_EQ(FeedFramesMethods[21].MinData, 0u);
    EXPECT_EQ(FeedFramesMethods[21].Flags, static_cast<ULONG>(KSMETHOD_TYPE_NONE));
}

// Property sets in the order compression, dropped frames, feed control; the feed set is the
// one method set; no events.
TEST(FeedAutomationTest, FilterAutomationTable) {
    const KSAUTOMATION_TABLE& table = CaptureFilterAutomation;
    ASSERT_EQ(table.PropertySetsCount, 3u);
    EXPECT_EQ(table.PropertyItemSize, sizeof(KSPROPERTY_ITEM));
    EXPECT_TRUE(IsEqualGUID(*table.PropertySets[0].Set, PROPSETID_VIDCAP_VIDEOCOMPRESSION));
    EXPECT_TRUE(IsEqualGUID(*table.PropertySets[1].Set, PROPSETID_VIDCAP_DROPPEDFRAMES));
    EXPECT_EQ(table.PropertySets[2].Set, &PROPSETID_FEED_CONTROL);
    EXPECT_EQ(table.PropertySets[2].PropertiesCount, 9u);
    EXPECT_EQ(table.PropertySets[2].PropertyItem, FeedControlProperties);
    ASSERT_EQ(table.MethodSetsCount, 1u);
    EXPECT_EQ(table.MethodItemSize, sizeof(KSMETHOD_ITEM));
    EXPECT_EQ(table.MethodSets[0].Set, &METHODSETID_FEED_FRAMES);
    EXPECT_EQ(table.MethodSets[0].MethodsCount, 22u);
    EXPECT_EQ(table.MethodSets[0].MethodItem, FeedFramesMethods);
    EXPECT_EQ(table.EventSetsCount, 0u);
    EXPECT_EQ(table.EventItemSize, sizeof(KSEVENT_ITEM));
}

// The status word's fields as the feeder decodes them: 640x480 and 320x240 at 30/s, quality 3,
// attention.
TEST(FeedAutomationTest, StatusWordFields) {
    const ULONG word = 0x80000000u | (3u << 29) | (30u << 24) | (1u << 5) | (1u << 1);
    EXPECT_EQ(FeedStatusFormats(word), 34u);
    EXPECT_EQ(FeedStatusRate(word), 30u);
    EXPECT_EQ(FeedStatusQuality(word), 3u);
    EXPECT_TRUE(FeedStatusAttention(word));
    EXPECT_EQ(word >> 24, 126u + 128u);
    EXPECT_FALSE(FeedStatusAttention(word & ~kFeedStatusAttention));
}

}  // namespace
