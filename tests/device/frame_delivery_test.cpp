// FilterProcess on hand-made process pins: stamping, the delivery rule, drops, pushed frames.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "device/capture_filter.h"
#include "device/capture_pin.h"
#include "device/frame_delivery.h"
#include "exchange/consumer_registration.h"
#include "exchange/exchange_tables.h"
#include "exchange/frame_intake.h"
#include "exchange/idle_pictures.h"
#include "exchange/source_slots.h"
#include "host/kernel/host_kernel.h"
#include "image/idle_picture.h"
#include "image/rgb24_to_i420.h"
#include "platform/pool_tags.h"

namespace {

constexpr LONGLONG kInterval = 333333;
constexpr ULONG kHeaderSize = sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO);

// One filter as the processing sees it: its record, its KSFILTER and a process pin with one
// buffer of Size bytes whose header starts out full of Fill bytes.
class ProcessingPin {
public:
    ProcessingPin(bool IsRgb24, LONG Width, LONG Height) {
        record_ = new (NonPagedPool, kPoolTagCaptureFilter) CaptureFilter;
        filter_.Context = record_;
        record_->Filter = &filter_;
        KS_VIDEOINFOHEADER info;
        std::memset(&info, 0, sizeof(info));
        info.AvgTimePerFrame = kInterval;
        info.bmiHeader.biSize = sizeof(KS_BITMAPINFOHEADER);
        info.bmiHeader.biWidth = Width;
        info.bmiHeader.biHeight = Height;
        info.bmiHeader.biCompression = IsRgb24 ? KS_BI_RGB : 0x30323449;
        AdoptConnectionFormat(record_, &info, sizeof(info));
        EXPECT_EQ(RegisterConsumer(&record_->Member), STATUS_SUCCESS);
        pins_[0] = &pin_;
        index_.Pins = pins_;
        index_.Count = 1;
        pointer_.StreamHeader = reinterpret_cast<PKSSTREAM_HEADER>(header_);
        pin_.StreamPointer = &pointer_;
    }
    ~ProcessingPin() {
        EXPECT_EQ(ReleaseConsumer(&record_->Member), STATUS_SUCCESS);
        delete record_;
    }

    // A fresh buffer of Size bytes and a header of sentinel bytes.
    void Offer(ULONG Size, uint8_t Fill = 0xCD) {
        buffer_.assign(Size, 0xA5);
        std::memset(header_, Fill, sizeof(header_));
        Header()->Size = kHeaderSize;
        Info()->ExtendedHeaderSize = sizeof(KS_FRAME_INFO);
        pin_.Data = buffer_.empty() ? nullptr : buffer_.data();
        pin_.BytesAvailable = Size;
        pin_.BytesUsed = 0xFFFFFFFF;
        pin_.Terminate = FALSE;
    }

    NTSTATUS Process() {
        KIRQL oldIrql;
        KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
        const NTSTATUS status = FilterProcess(&filter_, &index_);
        KeLowerIrql(oldIrql);
        return status;
    }

    CaptureFilter* Record() { return record_; }
    KSPROCESSPIN& Pin() { return pin_; }
    std::vector<uint8_t>& Buffer() { return buffer_; }
    PKSSTREAM_HEADER Header() { return reinterpret_cast<PKSSTREAM_HEADER>(header_); }
    KS_FRAME_INFO* Info() {
        return reinterpret_cast<KS_FRAME_INFO*>(header_ + sizeof(KSSTREAM_HEADER));
    }

private:
    CaptureFilter* record_;
    KSFILTER filter_{};
    KSPROCESSPIN pin_{};
    PKSPROCESSPIN pins_[1]{};
    KSPROCESSPIN_INDEXENTRY index_{};
    KSSTREAM_POINTER pointer_{};
    alignas(8) uint8_t header_[kHeaderSize]{};
    std::vector<uint8_t> buffer_;
};

// A feeder's filter holding slot 0.
class Feeder {
public:
    Feeder() {
        record_ = new (NonPagedPool, kPoolTagCaptureFilter) CaptureFilter;
        EXPECT_EQ(ClaimSlot(&record_->Member, 0), STATUS_SUCCESS);
    }
    ~Feeder() {
        ReleaseSlot(0);
        delete record_;
    }
    void Push(ULONG FormatIndex, const std::vector<uint8_t>& Frame) {
        ASSERT_EQ(Frame.size(), static_cast<size_t>(FormatSizeRow(FormatIndex).ImageSize));
        EXPECT_EQ(PushFrame(&record_->Member, FormatIndex, Frame.data()), STATUS_SUCCESS);
    }

private:
    CaptureFilter* record_;
};

std::vector<uint8_t> Pattern(size_t Size, uint8_t Seed) {
    std::vector<uint8_t> bytes(Size);
    for (size_t i = 0; i < Size; ++i) bytes[i] = static_cast<uint8_t>(Seed + i * 7);
    return bytes;
}

class FilterProcessTest : public ::testing::Test {
protected:
    // The driver-wide exchange outlives a test; start and end each one empty.
    void SetUp() override { ReleaseExchange(); }
    void TearDown() override { ReleaseExchange(); }
};

// A delivery rewrites the frame information whole but for its size, and stamps exactly time,
// duration and flags into the header; Size, TypeSpecificFlags, FrameExtent, DataUsed and Data
// keep what they held.
TEST_F(FilterProcessTest, DeliveryRewritesFrameInfoAndStampsHeader) {
    ProcessingPin pin(true, 160, 120);
    pin.Offer(57600);
    pin.Record()->TickCount = 7;
    pin.Record()->DroppedCount = 3;
    KSSTREAM_HEADER before;
    std::memcpy(&before, pin.Header(), sizeof(before));

    EXPECT_EQ(pin.Process(), STATUS_PENDING);
    EXPECT_EQ(pin.Pin().BytesUsed, 57600u);
    EXPECT_TRUE(pin.Pin().Terminate);
    EXPECT_EQ(pin.Record()->DroppedCount, 3u);

    KS_FRAME_INFO expected;
    std::memset(&expected, 0, sizeof(expected));
    expected.ExtendedHeaderSize = sizeof(KS_FRAME_INFO);
    expected.PictureNumber = 7;
    expected.DropCount = 3;
    EXPECT_EQ(std::memcmp(pin.Info(), &expected, sizeof(expected)), 0);

    const KSSTREAM_HEADER& h = *pin.Header();
    EXPECT_EQ(h.PresentationTime.Time, 7 * kInterval);
    EXPECT_EQ(h.PresentationTime.Numerator, 1u);
    EXPECT_EQ(h.PresentationTime.Denominator, 1u);
    EXPECT_EQ(h.Duration, kInterval);
    EXPECT_EQ(h.OptionsFlags, 0x111u);
    EXPECT_EQ(h.Size, before.Size);
    EXPECT_EQ(h.TypeSpecificFlags, before.TypeSpecificFlags);
    EXPECT_EQ(h.FrameExtent, before.FrameExtent);
    EXPECT_EQ(h.DataUsed, before.DataUsed);
    EXPECT_EQ(h.Data, before.Data);

    // Nothing pushed yet: the idle picture, exactly as painted into a store of that size.
    std::vector<uint8_t> idle(57600);
    PasteRgb24Centred(BuiltInPictureRgb24, kBuiltInRgb24Description, idle.data(), FormatSizeRow(0));
    EXPECT_EQ(pin.Buffer(), idle);
}

// A buffer of any other size, or none, is completed empty and counted; its bytes and header
// are not touched.
TEST_F(FilterProcessTest, WrongSizeIsCompletedEmpty) {
    ProcessingPin pin(true, 160, 120);
    for (ULONG size : {0u, 57599u, 57601u, 230400u}) {
        SCOPED_TRACE(size);
        pin.Offer(size);
        const ULONG dropped = pin.Record()->DroppedCount;
        EXPECT_EQ(pin.Process(), STATUS_PENDING);
        EXPECT_EQ(pin.Pin().BytesUsed, 0u);
        EXPECT_TRUE(pin.Pin().Terminate);
        EXPECT_EQ(pin.Record()->DroppedCount, dropped + 1);
        EXPECT_EQ(pin.Header()->OptionsFlags, 0xCDCDCDCDu);
        for (uint8_t b : pin.Buffer()) ASSERT_EQ(b, 0xA5);
    }
}

// Each pushed frame is delivered once; a processing call that finds nothing new leaves the
// buffer where it is, untouched, and counts a drop.
TEST_F(FilterProcessTest, NothingNewLeavesTheBufferWaiting) {
    ProcessingPin pin(true, 160, 120);
    Feeder feeder;
    const std::vector<uint8_t> first = Pattern(57600, 1);
    const std::vector<uint8_t> second = Pattern(57600, 2);

    feeder.Push(0, first);
    pin.Offer(57600);
    pin.Process();
    EXPECT_TRUE(pin.Pin().Terminate);
    EXPECT_EQ(pin.Buffer(), first);

    pin.Offer(57600);
    pin.Process();
    EXPECT_FALSE(pin.Pin().Terminate);
    EXPECT_EQ(pin.Pin().BytesUsed, 0xFFFFFFFFu);
    EXPECT_EQ(pin.Record()->DroppedCount, 1u);
    EXPECT_EQ(pin.Header()->OptionsFlags, 0xCDCDCDCDu);
    for (uint8_t b : pin.Buffer()) ASSERT_EQ(b, 0xA5);

    feeder.Push(0, second);
    pin.Process();  // the same buffer, still at the leading edge
    EXPECT_TRUE(pin.Pin().Terminate);
    EXPECT_EQ(pin.Buffer(), second);
    EXPECT_EQ(pin.Info()->DropCount, 1);
}

// A feeder faster than the consumer: every call delivers the newest frame until the consumer
// has caught up with the pushes, then nothing more.
TEST_F(FilterProcessTest, SlowConsumerCatchesUpOnePerCall) {
    ProcessingPin pin(true, 160, 120);
    Feeder feeder;
    for (uint8_t seed = 1; seed <= 3; ++seed) feeder.Push(0, Pattern(57600, seed));
    for (int call = 0; call < 3; ++call) {
        pin.Offer(57600);
        pin.Process();
        EXPECT_TRUE(pin.Pin().Terminate) << call;
        EXPECT_EQ(pin.Buffer(), Pattern(57600, 3)) << call;
    }
    pin.Offer(57600);
    pin.Process();
    EXPECT_FALSE(pin.Pin().Terminate);
}

// An I420 consumer receives the I420 form of the RGB24 frame pushed for its size.
TEST_F(FilterProcessTest, I420ConsumerGetsTheConvertedPush) {
    ProcessingPin pin(false, 320, 240);
    Feeder feeder;
    const std::vector<uint8_t> frame = Pattern(230400, 9);
    feeder.Push(1, frame);
    pin.Offer(115200);
    pin.Process();
    ASSERT_TRUE(pin.Pin().Terminate);
    EXPECT_EQ(pin.Pin().BytesUsed, 115200u);
    std::vector<uint8_t> expected(115200);
    ConvertRgb24ToI420(frame.data(), expected.data(), 320, 240);
    EXPECT_EQ(pin.Buffer(), expected);
}

// The stamp goes only into a header that has room for the frame information.
TEST_F(FilterProcessTest, PlainHeaderGetsNoFrameInfo) {
    ProcessingPin pin(true, 160, 120);
    pin.Offer(57600);
    pin.Header()->Size = sizeof(KSSTREAM_HEADER);
    pin.Process();
    EXPECT_EQ(pin.Header()->OptionsFlags, 0x111u);
    EXPECT_EQ(pin.Info()->PictureNumber, static_cast<LONGLONG>(0xCDCDCDCDCDCDCDCDull));
}

}  // namespace
