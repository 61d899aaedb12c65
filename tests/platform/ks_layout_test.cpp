// Member offsets, GUID values and flag values of the kernel-streaming declarations.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <string>

#include "platform/ks.h"

namespace {

#if defined(__i386__)
// __i386__ is predefined by GCC and Clang for 32-bit x86 targets. The constant picks which of the
// two expected offsets in each row counts for this build.
constexpr bool kX86 = true;
#else
// Each target without __i386__ takes the 64-bit column, whose figures assume eight-byte pointers.
constexpr bool kX86 = false;
#endif

// One row of the offset table. Both layouts' figures stand side by side so that one table serves
// both builds, but a build compares only the figure for its own target; a changed structure has to
// be checked in both builds.
struct OffsetCase {
    // Built from string literals, so the pointer stays valid for the whole run. It is used only to
    // name the row in a failure message.
    const char* Member;
    // Comes from offsetof on the target being built, so it is the one figure that changes by
    // itself when a declaration changes.
    size_t Actual;
    // Expected offset with four-byte pointers. KSSTREAM_HEADER.Data is a pointer at 40, so
    // OptionsFlags follows at 44.
    size_t X86;
    // Expected offset with eight-byte pointers. The same OptionsFlags moves to 48. Members with no
    // pointer or handle before them have the same figure in both columns.
    size_t X64;
};

// Spells the name and takes the offset from the same two arguments, so the label cannot drift from
// the member measured. The member may be a nested path: VideoInfoHeader.bmiHeader in
// KS_DATARANGE_VIDEO is 208 for the outer member plus 48 inside it, which gives the 256 in the
// table.
#define OFFSET_CASE(type, member, x86, x64)                 \
    OffsetCase {                                            \
#type "." #member, offsetof(type, member), x86, x64 \
    }

// The offsets callers rely on when they read or build these structures as bytes.
const OffsetCase kOffsets[] = {
    OFFSET_CASE(KSIDENTIFIER, Id, 16, 16),
    OFFSET_CASE(KSIDENTIFIER, Flags, 20, 20),
    OFFSET_CASE(KSDATAFORMAT, SampleSize, 8, 8),
    OFFSET_CASE(KSDATAFORMAT, MajorFormat, 16, 16),
    OFFSET_CASE(KSDATAFORMAT, SubFormat, 32, 32),
    OFFSET_CASE(KSDATAFORMAT, Specifier, 48, 48),
    OFFSET_CASE(KS_BITMAPINFOHEADER, biWidth, 4, 4),
    OFFSET_CASE(KS_BITMAPINFOHEADER, biHeight, 8, 8),
    OFFSET_CASE(KS_BITMAPINFOHEADER, biBitCount, 14, 14),
    OFFSET_CASE(KS_BITMAPINFOHEADER, biCompression, 16, 16),
    OFFSET_CASE(KS_BITMAPINFOHEADER, biSizeImage, 20, 20),
    OFFSET_CASE(KS_BITMAPINFOHEADER, biClrImportant, 36, 36),
    OFFSET_CASE(KS_VIDEOINFOHEADER, rcTarget, 16, 16),
    OFFSET_CASE(KS_VIDEOINFOHEADER, dwBitRate, 32, 32),
    OFFSET_CASE(KS_VIDEOINFOHEADER, AvgTimePerFrame, 40, 40),
    OFFSET_CASE(KS_VIDEOINFOHEADER, bmiHeader, 48, 48),
    OFFSET_CASE(KS_VIDEO_STREAM_CONFIG_CAPS, VideoStandard, 16, 16),
    OFFSET_CASE(KS_VIDEO_STREAM_CONFIG_CAPS, InputSize, 20, 20),
    OFFSET_CASE(KS_VIDEO_STREAM_CONFIG_CAPS, CropGranularityX, 44, 44),
    OFFSET_CASE(KS_VIDEO_STREAM_CONFIG_CAPS, MinOutputSize, 60, 60),
    OFFSET_CASE(KS_VIDEO_STREAM_CONFIG_CAPS, ShrinkTapsY, 96, 96),
    OFFSET_CASE(KS_VIDEO_STREAM_CONFIG_CAPS, MinFrameInterval, 104, 104),
    OFFSET_CASE(KS_VIDEO_STREAM_CONFIG_CAPS, MaxFrameInterval, 112, 112),
    OFFSET_CASE(KS_VIDEO_STREAM_CONFIG_CAPS, MaxBitsPerSecond, 124, 124),
    OFFSET_CASE(KS_DATARANGE_VIDEO, bFixedSizeSamples, 64, 64),
    OFFSET_CASE(KS_DATARANGE_VIDEO, bTemporalCompression, 68, 68),
    OFFSET_CASE(KS_DATARANGE_VIDEO, ConfigCaps, 80, 80),
    OFFSET_CASE(KS_DATARANGE_VIDEO, VideoInfoHeader, 208, 208),
    OFFSET_CASE(KS_DATARANGE_VIDEO, VideoInfoHeader.bmiHeader, 256, 256),
    OFFSET_CASE(KS_DATAFORMAT_VIDEOINFOHEADER, VideoInfoHeader, 64, 64),
    OFFSET_CASE(KS_DATAFORMAT_VIDEOINFOHEADER, VideoInfoHeader.AvgTimePerFrame, 104, 104),
    OFFSET_CASE(KS_FRAMING_ITEM, Flags, 40, 40),
    OFFSET_CASE(KS_FRAMING_ITEM, Frames, 44, 44),
    OFFSET_CASE(KS_FRAMING_ITEM, FileAlignment, 48, 48),
    OFFSET_CASE(KS_FRAMING_ITEM, PhysicalRange, 56, 56),
    OFFSET_CASE(KS_FRAMING_ITEM, FramingRange, 68, 68),
    OFFSET_CASE(KSALLOCATOR_FRAMING_EX, OutputCompression, 8, 8),
    OFFSET_CASE(KSALLOCATOR_FRAMING_EX, FramingItem, 24, 24),
    OFFSET_CASE(KSSTREAM_HEADER, PresentationTime, 8, 8),
    OFFSET_CASE(KSSTREAM_HEADER, Duration, 24, 24),
    OFFSET_CASE(KSSTREAM_HEADER, DataUsed, 36, 36),
    OFFSET_CASE(KSSTREAM_HEADER, Data, 40, 40),
    OFFSET_CASE(KSSTREAM_HEADER, OptionsFlags, 44, 48),
    OFFSET_CASE(KS_FRAME_INFO, dwFrameFlags, 4, 4),
    OFFSET_CASE(KS_FRAME_INFO, PictureNumber, 8, 8),
    OFFSET_CASE(KS_FRAME_INFO, DropCount, 16, 16),
    OFFSET_CASE(KS_FRAME_INFO, hDirectDraw, 24, 24),
    OFFSET_CASE(KS_FRAME_INFO, hSurfaceHandle, 28, 32),
    OFFSET_CASE(KS_FRAME_INFO, DirectDrawRect, 32, 40),
    OFFSET_CASE(KS_FRAME_INFO, Reserved1, 48, 56),
    OFFSET_CASE(KS_FRAME_INFO, Reserved2, 52, 60),
    OFFSET_CASE(KS_FRAME_INFO, Reserved3, 56, 64),
    OFFSET_CASE(KS_FRAME_INFO, Reserved4, 60, 68),
    OFFSET_CASE(KSPROPERTY_ITEM, GetPropertyHandler, 4, 8),
    OFFSET_CASE(KSPROPERTY_ITEM, MinProperty, 8, 16),
    OFFSET_CASE(KSPROPERTY_ITEM, MinData, 12, 20),
    OFFSET_CASE(KSPROPERTY_ITEM, SetPropertyHandler, 16, 24),
    OFFSET_CASE(KSPROPERTY_ITEM, Values, 20, 32),
    OFFSET_CASE(KSPROPERTY_ITEM, RelationsCount, 24, 40),
    OFFSET_CASE(KSPROPERTY_ITEM, SupportHandler, 32, 56),
    OFFSET_CASE(KSPROPERTY_ITEM, SerializedSize, 36, 64),
    OFFSET_CASE(KSMETHOD_ITEM, MethodHandler, 4, 8),
    OFFSET_CASE(KSMETHOD_ITEM, MinMethod, 8, 16),
    OFFSET_CASE(KSMETHOD_ITEM, MinData, 12, 20),
    OFFSET_CASE(KSMETHOD_ITEM, SupportHandler, 16, 24),
    OFFSET_CASE(KSMETHOD_ITEM, Flags, 20, 32),
    OFFSET_CASE(KSEVENT_ITEM, AddHandler, 12, 16),
    OFFSET_CASE(KSPROPERTY_VIDEOCOMPRESSION_GETINFO_S, StreamIndex, 24, 24),
    OFFSET_CASE(KSPROPERTY_VIDEOCOMPRESSION_GETINFO_S, DefaultQuality, 36, 36),
    OFFSET_CASE(KSPROPERTY_VIDEOCOMPRESSION_GETINFO_S, NumberOfQualitySettings, 40, 40),
    OFFSET_CASE(KSPROPERTY_VIDEOCOMPRESSION_GETINFO_S, Capabilities, 44, 44),
    OFFSET_CASE(KSPROPERTY_VIDEOCOMPRESSION_S, StreamIndex, 24, 24),
    OFFSET_CASE(KSPROPERTY_VIDEOCOMPRESSION_S, Value, 28, 28),
    OFFSET_CASE(KSPROPERTY_DROPPEDFRAMES_CURRENT_S, PictureNumber, 24, 24),
    OFFSET_CASE(KSPROPERTY_DROPPEDFRAMES_CURRENT_S, DropCount, 32, 32),
    OFFSET_CASE(KSPROPERTY_DROPPEDFRAMES_CURRENT_S, AverageFrameSize, 40, 40),
    OFFSET_CASE(KSP_PIN, PinId, 24, 24),
    OFFSET_CASE(KSPIN_DESCRIPTOR, DataRanges, 20, 40),
    OFFSET_CASE(KSPIN_DESCRIPTOR, ConstrainedDataRangesCount, 40, 72),
    OFFSET_CASE(KSPIN_DESCRIPTOR_EX, PinDescriptor, 8, 16),
    OFFSET_CASE(KSPIN_DESCRIPTOR_EX, Flags, 56, 104),
    OFFSET_CASE(KSPIN_DESCRIPTOR_EX, IntersectHandler, 72, 128),
    OFFSET_CASE(KSPROCESSPIN, StreamPointer, 4, 8),
    OFFSET_CASE(KSPROCESSPIN, Data, 20, 40),
    OFFSET_CASE(KSPROCESSPIN, BytesAvailable, 24, 48),
    OFFSET_CASE(KSPROCESSPIN, BytesUsed, 28, 52),
    OFFSET_CASE(KSPROCESSPIN, Terminate, 36, 60),
    OFFSET_CASE(KSSTREAM_POINTER, StreamHeader, 8, 16),
};

TEST(KsLayoutTest, MemberOffsetsFollowTheTargetLayout) {
    // EXPECT rather than ASSERT lets the loop go on after a mismatch. One inserted member shifts
    // all that follow it, and the full list of failures shows where the shift begins.
    for (const OffsetCase& c : kOffsets) {
        EXPECT_EQ(c.Actual, kX86 ? c.X86 : c.X64) << c.Member;
    }
}

// Under the usual i386 rules of GCC and Clang a 64-bit integer inside a structure is aligned to
// four bytes only, so on that target the eight has to come from the declarations themselves. The
// offset table depends on it too: in KS_VIDEO_STREAM_CONFIG_CAPS, ShrinkTapsY ends at byte 100 and
// MinFrameInterval starts at 104 in both layouts.
TEST(KsLayoutTest, RequestsAndFormatsKeepTheirDataEightByteAligned) {
    EXPECT_EQ(alignof(KSPROPERTY), 8u);
    EXPECT_EQ(alignof(KSDATARANGE), 8u);
    EXPECT_EQ(alignof(KS_DATARANGE_VIDEO), 8u);
    EXPECT_EQ(alignof(KSSTREAM_HEADER), 8u);
    // The frame information follows the stream header directly, and is itself aligned there.
    EXPECT_EQ(sizeof(KSSTREAM_HEADER) % alignof(KS_FRAME_INFO), 0u);
}

// Data1 to Data3 are printed as numbers and Data4 byte by byte, which is the customary text form
// of a GUID. The result therefore does not show the order in which the first three fields lie in
// memory.
std::string Text(const GUID& g) {
    // The text takes 36 characters, 32 digits and four hyphens, plus the terminator, so 40 is
    // enough.
    char text[40];
    // The capital X matters: the expected strings use upper-case digits and are compared exactly.
    // The zero-padded widths keep leading zeros, as in 05589F80.
    std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    // The conversion to std::string copies the characters before the local array goes away.
    return text;
}

TEST(KsLayoutTest, GuidsCarryTheirRegisteredValues) {
    // The rows hold references, so the constants themselves are read and not copies. The member
    // called Text is visible only inside the structure; the call in the loop below still finds the
    // function.
    struct {
        const char* Name;
        const GUID& Value;
        const char* Text;
    } const cases[] = {
        {"GUID_NULL", GUID_NULL, "00000000-0000-0000-0000-000000000000"},
        {"KSDATAFORMAT_TYPE_VIDEO", KSDATAFORMAT_TYPE_VIDEO,
         "73646976-0000-0010-8000-00AA00389B71"},
        {"KSDATAFORMAT_SUBTYPE_RGB24", KSDATAFORMAT_SUBTYPE_RGB24,
         "E436EB7D-524F-11CE-9F53-0020AF0BA770"},
        {"KSDATAFORMAT_SUBTYPE_I420", KSDATAFORMAT_SUBTYPE_I420,
         "30323449-0000-0010-8000-00AA00389B71"},
        {"KSDATAFORMAT_SPECIFIER_VIDEOINFO", KSDATAFORMAT_SPECIFIER_VIDEOINFO,
         "05589F80-C356-11CE-BF01-00AA0055595A"},
        {"KSDATAFORMAT_TYPE_WILDCARD", KSDATAFORMAT_TYPE_WILDCARD,
         "00000000-0000-0000-0000-000000000000"},
        {"KSDATAFORMAT_SUBTYPE_WILDCARD", KSDATAFORMAT_SUBTYPE_WILDCARD,
         "00000000-0000-0000-0000-000000000000"},
        {"KSDATAFORMAT_SPECIFIER_WILDCARD", KSDATAFORMAT_SPECIFIER_WILDCARD,
         "00000000-0000-0000-0000-000000000000"},
        {"KSCATEGORY_VIDEO", KSCATEGORY_VIDEO, "6994AD05-93EF-11D0-A3CC-00A0C9223196"},
        {"KSCATEGORY_CAPTURE", KSCATEGORY_CAPTURE, "65E8773D-8F56-11D0-A3B9-00A0C9223196"},
        {"KSNAME_Filter", KSNAME_Filter, "9B365890-165F-11D0-A195-0020AFD156E4"},
        {"PINNAME_VIDEO_CAPTURE", PINNAME_VIDEO_CAPTURE, "FB6C4281-0353-11D1-905F-0000C0CC16BA"},
        {"KSINTERFACESETID_Standard", KSINTERFACESETID_Standard,
         "1A8766A0-62CE-11CF-A5D6-28DB04C10000"},
        {"KSMEDIUMSETID_Standard", KSMEDIUMSETID_Standard, "4747B320-62CE-11CF-A5D6-28DB04C10000"},
        {"KSMEMORY_TYPE_KERNEL_NONPAGED", KSMEMORY_TYPE_KERNEL_NONPAGED,
         "D833F8F8-7894-11D1-B069-00A0C9062802"},
        {"PROPSETID_VIDCAP_VIDEOCOMPRESSION", PROPSETID_VIDCAP_VIDEOCOMPRESSION,
         "C6E13343-30AC-11D0-A18C-00A0C9118956"},
        {"PROPSETID_VIDCAP_DROPPEDFRAMES", PROPSETID_VIDCAP_DROPPEDFRAMES,
         "C6E13344-30AC-11D0-A18C-00A0C9118956"},
    };
    for (const auto& c : cases) {
        // The left side is a std::string, so this compares characters. With two plain char
        // pointers EXPECT_EQ would compare addresses.
        EXPECT_EQ(Text(c.Value), c.Text) << c.Name;
    }
    // The I420 subtype carries its FOURCC in Data1, as the bitmap header's biCompression does.
    EXPECT_EQ(KSDATAFORMAT_SUBTYPE_I420.Data1,
              static_cast<ULONG>('I' | '4' << 8 | '2' << 16 | '0' << 24));
}

TEST(KsLayoutTest, FlagsComposeToTheValuesOnTheWire) {
    // Fixes the union of the three flags, the bits 0x10000, 0x40 and 0x10. Exchanging the values
    // of two of them would leave the result as it is.
    EXPECT_EQ(KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING |
                  KSPIN_FLAG_FRAMES_NOT_REQUIRED_FOR_PROCESSING |
                  KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY,
              0x00010050);
    // Bit 31 is set, so the expected value does not fit a signed 32-bit integer and is written as
    // unsigned.
    EXPECT_EQ(KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY | KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY,
              0x80000002u);
    // Three separate bits again: 0x100, 0x10 and 0x1.
    EXPECT_EQ(KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT | KSSTREAM_HEADER_OPTIONSF_TIMEVALID |
                  KSSTREAM_HEADER_OPTIONSF_DURATIONVALID,
              0x111);
    EXPECT_EQ(KSFILTER_DESCRIPTOR_VERSION, 0xFFFFFFFFu);
    EXPECT_EQ(KSFILTER_FLAG_DISPATCH_LEVEL_PROCESSING, 1);
    EXPECT_EQ(FILE_WORD_ALIGNMENT, 1);
    // Get and set are separate bits, 1 and 2, so a request's flags can be tested for either one by
    // masking.
    EXPECT_EQ(KSPROPERTY_TYPE_GET, 1);
    EXPECT_EQ(KSPROPERTY_TYPE_SET, 2);
    EXPECT_EQ(KSMETHOD_TYPE_NONE, 0);
    EXPECT_EQ(KSMETHOD_TYPE_SOURCE, 4);
    EXPECT_EQ(KSPROPERTY_VIDEOCOMPRESSION_QUALITY, 3);
    EXPECT_EQ(KS_CompressionCaps_CanQuality, 1);
    EXPECT_EQ(KSSTATE_STOP, 0);
    EXPECT_EQ(KSSTATE_RUN, 3);
}

// Serves only as an address to put in a descriptor; no test here calls it. The address of a
// function is a constant expression, which lets kItem below be constexpr.
NTSTATUS AnyHandler(PIRP, PKSIDENTIFIER, PVOID) {
    return STATUS_SUCCESS;
}

// Descriptors are constant data written positionally, in the documented member order.
constexpr KS_DATARANGE_VIDEO kRange = {
    {{sizeof(KS_DATARANGE_VIDEO), 0, 57600, 0, KSDATAFORMAT_TYPE_VIDEO, KSDATAFORMAT_SUBTYPE_RGB24,
      KSDATAFORMAT_SPECIFIER_VIDEOINFO}},
    TRUE,
    FALSE,
    0,
    0,
    {KSDATAFORMAT_SPECIFIER_VIDEOINFO,
     0,
     {160, 120},
     {160, 120},
     {160, 120},
     1,
     1,
     1,
     1,
     {160, 120},
     {160, 120},
     1,
     1,
     0,
     0,
     0,
     0,
     333333,
     10000000,
     460800,
     13824000},
    {{0, 0, 0, 0},
     {0, 0, 0, 0},
     13824000,
     0,
     333333,
     {40, 160, 120, 1, 24, KS_BI_RGB, 57600, 0, 0, 0, 0}},
};
// MinProperty is 32 and MinData 24, two different numbers on purpose of the test below: if the
// members changed places, the positional values would land wrongly and the comparison would show
// it. A handler stands on each side of this pair.
constexpr KSPROPERTY_ITEM kItem = {3, {AnyHandler}, 32,      24, {AnyHandler}, nullptr,
                                   0, nullptr,      nullptr, 0};

// Positional initialisers still compile when two members of the same type are exchanged, so the
// values are read back by name. The figures hang together: 160 * 120 * 3 gives the 57600 bytes of
// an image, and 57600 * 8 * 30 gives 13824000 bits a second at thirty frames.
TEST(KsLayoutTest, ConstantDescriptorsInitialiseInMemberOrder) {
    // The bitmap header starts at 256 and is 40 bytes long, hence 296, with no padding at the end.
    EXPECT_EQ(kRange.DataRange.FormatSize, 296u);
    EXPECT_EQ(kRange.DataRange.SampleSize, 57600u);
    EXPECT_TRUE(IsEqualGUID(kRange.DataRange.Specifier, KSDATAFORMAT_SPECIFIER_VIDEOINFO));
    // The height is checked because it differs from the width of 160, so an exchange of cx and cy
    // would show.
    EXPECT_EQ(kRange.ConfigCaps.MaxOutputSize.cy, 120);
    // In units of 100 nanoseconds, a thirtieth of a second. The longest interval in the range,
    // 10000000, is one second, which matches its lowest rate: 57600 * 8 = 460800 bits.
    EXPECT_EQ(kRange.ConfigCaps.MinFrameInterval, 333333);
    EXPECT_EQ(kRange.ConfigCaps.MaxBitsPerSecond, 13824000);
    EXPECT_EQ(kRange.VideoInfoHeader.AvgTimePerFrame, 333333);
    EXPECT_EQ(kRange.VideoInfoHeader.bmiHeader.biSizeImage, 57600u);
    EXPECT_EQ(kItem.MinProperty, 32u);
    EXPECT_EQ(kItem.MinData, 24u);
    EXPECT_EQ(kItem.SetPropertyHandler, &AnyHandler);
}

}  // namespace
