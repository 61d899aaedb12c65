// The constant ranges agree with the format table that every other part of the driver uses.
#include <gtest/gtest.h>

#include "device/data_ranges.h"
#include "device/descriptors.h"
#include "image/format_table.h"

namespace {

const KS_DATARANGE_VIDEO& RangeAt(ULONG Position) {
    return *reinterpret_cast<const KS_DATARANGE_VIDEO*>(StaticRangeList[Position]);
}

// Position n below 20 is the RGB24 range of format index n: same size, same image size.
TEST(DataRangesTest, Rgb24PositionsFollowTheFormatTable) {
    for (ULONG n = 0; n < kFormatCount; ++n) {
        SCOPED_TRACE(n);
        const KS_DATARANGE_VIDEO& range = RangeAt(n);
        const FrameSizeRow& row = FormatSizeRow(n);
        EXPECT_TRUE(IsEqualGUID(range.DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_RGB24));
        EXPECT_EQ(range.VideoInfoHeader.bmiHeader.biWidth, row.Width);
        EXPECT_EQ(range.VideoInfoHeader.bmiHeader.biHeight, row.Height);
        EXPECT_EQ(range.DataRange.SampleSize, static_cast<ULONG>(row.ImageSize));
        EXPECT_EQ(range.VideoInfoHeader.bmiHeader.biSizeImage, static_cast<DWORD>(row.ImageSize));
    }
}

// Positions 20..24 are the five I420 sizes, each the I420 form of a format index, with the
// I420 image size of that form (in their own order, 320x240 first).
TEST(DataRangesTest, I420PositionsAreTheLinkedForms) {
    const ULONG expectedI420Index[kI420RangeCount] = {2, 0, 1, 3, 4};
    for (ULONG k = 0; k < kI420RangeCount; ++k) {
        SCOPED_TRACE(k);
        const KS_DATARANGE_VIDEO& range = RangeAt(kFirstI420Range + k);
        const FrameSizeRow& row = I420SizeRow(expectedI420Index[k]);
        EXPECT_TRUE(IsEqualGUID(range.DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_I420));
        EXPECT_EQ(range.VideoInfoHeader.bmiHeader.biWidth, row.Width);
        EXPECT_EQ(range.VideoInfoHeader.bmiHeader.biHeight, row.Height);
        EXPECT_EQ(range.DataRange.SampleSize, static_cast<ULONG>(row.ImageSize));
    }
}

// The constant pin descriptor offers the static list; the pin is named by the video category
// and categorised as a capture pin.
TEST(DataRangesTest, PinDescriptorOffersTheStaticList) {
    EXPECT_EQ(CapturePinDescriptor.PinDescriptor.DataRangesCount, kRangeCount);
    EXPECT_EQ(CapturePinDescriptor.PinDescriptor.DataRanges, StaticRangeList);
    EXPECT_TRUE(IsEqualGUID(*CapturePinDescriptor.PinDescriptor.Name, KSCATEGORY_VIDEO));
    EXPECT_TRUE(IsEqualGUID(*CapturePinDescriptor.PinDescriptor.Category, PINNAME_VIDEO_CAPTURE));
    EXPECT_EQ(CapturePinDescriptor.Flags, 0x00010050u);
    EXPECT_EQ(CaptureFilterDescriptor.Flags,
              static_cast<ULONG>(KSFILTER_FLAG_DISPATCH_LEVEL_PROCESSING));
    ASSERT_EQ(CaptureFilterDescriptor.CategoriesCount, 2u);
    EXPECT_TRUE(IsEqualGUID(CaptureFilterDescriptor.Categories[0], KSCATEGORY_VIDEO));
    EXPECT_TRUE(IsEqualGUID(CaptureFilterDescriptor.Categories[1], KSCATEGORY_CAPTURE));
    ASSERT_EQ(CaptureFilterAutomation.PropertySetsCount, 3u);
    EXPECT_TRUE(IsEqualGUID(*CaptureFilterAutomation.PropertySets[0].Set,
                            PROPSETID_VIDCAP_VIDEOCOMPRESSION));
    EXPECT_TRUE(
        IsEqualGUID(*CaptureFilterAutomation.PropertySets[1].Set, PROPSETID_VIDCAP_DROPPEDFRAMES));
}

}  // namespace
