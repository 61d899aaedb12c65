// What a capture program receives: the idle picture, stamped frames, and dropped-frame counts.
#include <cstring>

#include "tests/conformance/device_fixture.h"

namespace conformance {
namespace {

using FrameDeliveryTest = DeviceTest;

constexpr size_t kFrameInfoOffset = sizeof(KSSTREAM_HEADER);

// True when every byte of Bytes[Begin, End) equals Value.
bool AllEqual(const std::vector<uint8_t>& Bytes, size_t Begin, size_t End, uint8_t Value) {
    for (size_t i = Begin; i < End; ++i) {
        if (Bytes[i] != Value) return false;
    }
    return true;
}

// Every delivered frame: one image, presentation time n x interval, the interval as duration,
// exactly splice point | time valid | duration valid, picture number n, and a frame information
// that is zero but for its size, picture number and drop count.
TEST_F(FrameDeliveryTest, FramesAreStampedFromTheTickCount) {
    Filter filter = OpenFilter();
    Pin pin = CreatePin(filter, MakeFormat(true, 640, 480, k30FramesPerSecond));
    ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(pin.QueueBuffers(921600, 3), STATUS_SUCCESS);
    host::AdvanceTime(3 * k30FramesPerSecond);

    const std::vector<Frame> frames = pin.ReadFrames();
    ASSERT_EQ(frames.size(), 3u);
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        const Frame& frame = frames[i];
        const LONGLONG n = static_cast<LONGLONG>(i + 1);
        EXPECT_FALSE(frame.Cancelled);
        EXPECT_EQ(frame.DataUsed(), 921600u);
        EXPECT_EQ(frame.PresentationTime(), n * k30FramesPerSecond);
        EXPECT_EQ(frame.Header.PresentationTime.Numerator, 1u);
        EXPECT_EQ(frame.Header.PresentationTime.Denominator, 1u);
        EXPECT_EQ(frame.Duration(), k30FramesPerSecond);
        EXPECT_EQ(frame.OptionsFlags(), 0x111u);
        ASSERT_TRUE(frame.HasFrameInfo);
        ASSERT_EQ(frame.HeaderBytes.size(), sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO));
        EXPECT_EQ(frame.PictureNumber(), n);
        EXPECT_EQ(frame.DropCount(), 0);

        KS_FRAME_INFO expected;
        std::memset(&expected, 0, sizeof(expected));
        expected.ExtendedHeaderSize = sizeof(KS_FRAME_INFO);
        expected.PictureNumber = n;
        EXPECT_EQ(
            std::memcmp(frame.HeaderBytes.data() + kFrameInfoOffset, &expected, sizeof(expected)),
            0);
    }
}

// Before any push the store shows the idle picture: the built-in picture centred on black. In
// 640x480 that leaves 212 black rows below it and 248 black pixels to its left.
TEST_F(FrameDeliveryTest, IdlePictureBeforeAnyPush) {
    Filter filter = OpenFilter();
    Pin pin = CreatePin(filter, MakeFormat(true, 640, 480, k30FramesPerSecond));
    ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(pin.QueueBuffers(921600, 2), STATUS_SUCCESS);
    host::AdvanceTime(2 * k30FramesPerSecond);
    const std::vector<Frame> frames = pin.ReadFrames();
    ASSERT_EQ(frames.size(), 2u);

    const std::vector<uint8_t>& image = frames[0].Bytes;
    ASSERT_EQ(image.size(), 921600u);
    constexpr size_t kStride = 640 * 3;
    constexpr size_t kFirst = 212 * kStride + 248 * 3;
    EXPECT_EQ(kFirst, 407784u);
    bool picture = false;
    for (size_t row = 0; row < 480; ++row) {
        const bool inPicture = row >= 212 && row < 212 + 56;
        const size_t begin = row * kStride;
        if (!inPicture) {
            EXPECT_TRUE(AllEqual(image, begin, begin + kStride, 0)) << "row " << row;
            continue;
        }
        EXPECT_TRUE(AllEqual(image, begin, begin + 248 * 3, 0)) << "row " << row;
        EXPECT_TRUE(AllEqual(image, begin + (248 + 144) * 3, begin + kStride, 0)) << "row " << row;
        picture = picture || !AllEqual(image, begin + 248 * 3, begin + (248 + 144) * 3, 0);
    }
    EXPECT_TRUE(picture) << "the idle picture is not all black";
    // While nothing is pushed every tick delivers the same picture.
    EXPECT_EQ(frames[1].Bytes, image);
}

// The I420 idle picture: Y 0 and U, V 128 around the centred picture.
TEST_F(FrameDeliveryTest, I420IdlePictureOnNeutralBackground) {
    Filter filter = OpenFilter();
    Pin pin = CreatePin(filter, MakeFormat(false, 160, 120, k30FramesPerSecond));
    ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(pin.QueueBuffer(28800), STATUS_SUCCESS);
    host::AdvanceTime(k30FramesPerSecond);
    const std::vector<Frame> frames = pin.ReadFrames();
    ASSERT_EQ(frames.size(), 1u);
    const std::vector<uint8_t>& image = frames[0].Bytes;
    ASSERT_EQ(image.size(), 28800u);
    // Luma rows 0..31 lie above the 56-row picture; chroma rows 0..15 of each plane likewise.
    EXPECT_TRUE(AllEqual(image, 0, 32 * 160, 0));
    EXPECT_TRUE(AllEqual(image, 19200, 19200 + 16 * 80, 128));
    EXPECT_TRUE(AllEqual(image, 24000, 24000 + 16 * 80, 128));
    EXPECT_FALSE(AllEqual(image, 32 * 160, 88 * 160, 0));
}

// A buffer of another size is completed empty and counted as dropped; so is a tick that finds
// no buffer. The next frame carries the drops in its DropCount.
TEST_F(FrameDeliveryTest, WrongSizeBuffersAndMissingBuffersAreDropped) {
    Filter filter = OpenFilter();
    Pin pin = CreatePin(filter, MakeFormat(true, 160, 120, k30FramesPerSecond));
    ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    host::AdvanceTime(2 * k30FramesPerSecond);  // ticks 1, 2: no buffer
    ASSERT_EQ(pin.QueueBuffer(57599), STATUS_SUCCESS);
    ASSERT_EQ(pin.QueueBuffer(57601), STATUS_SUCCESS);
    ASSERT_EQ(pin.QueueBuffer(57600), STATUS_SUCCESS);
    host::AdvanceTime(3 * k30FramesPerSecond);  // ticks 3, 4: wrong sizes; 5: delivered

    const std::vector<Frame> frames = pin.ReadFrames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].DataUsed(), 0u);
    EXPECT_EQ(frames[1].DataUsed(), 0u);
    EXPECT_EQ(frames[2].DataUsed(), 57600u);
    EXPECT_EQ(frames[2].PictureNumber(), 5);
    EXPECT_EQ(frames[2].DropCount(), 4);
    const DroppedFrames counts = GetDroppedFrames(filter);
    EXPECT_EQ(counts.DropCount, 4);
    EXPECT_EQ(counts.PictureNumber, 5) << "the ticks, as the last frame's picture number";
    EXPECT_EQ(pin.QueuedBufferCount(), 0u);
}

// An I420 connection is checked against its I420 image size, not the RGB24 one.
TEST_F(FrameDeliveryTest, I420BuffersHoldTheI420Size) {
    Filter filter = OpenFilter();
    Pin pin = CreatePin(filter, MakeFormat(false, 320, 240, k30FramesPerSecond));
    ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(pin.QueueBuffer(230400), STATUS_SUCCESS);
    ASSERT_EQ(pin.QueueBuffer(115200), STATUS_SUCCESS);
    host::AdvanceTime(2 * k30FramesPerSecond);
    const std::vector<Frame> frames = pin.ReadFrames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].DataUsed(), 0u);
    EXPECT_EQ(frames[1].DataUsed(), 115200u);
}

// Two consumers of different rates are each paced by their own clock.
TEST_F(FrameDeliveryTest, EachConsumerHasItsOwnPace) {
    Filter fast = OpenFilter();
    Filter slow = OpenFilter();
    Pin a = CreatePin(fast, MakeFormat(true, 160, 120, k30FramesPerSecond));
    Pin b = CreatePin(slow, MakeFormat(true, 160, 120, k15FramesPerSecond));
    ASSERT_EQ(a.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(b.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(a.QueueBuffers(57600, 10), STATUS_SUCCESS);
    ASSERT_EQ(b.QueueBuffers(57600, 10), STATUS_SUCCESS);
    host::AdvanceTime(10000000 / 2);  // half a second
    const std::vector<Frame> fastFrames = a.ReadFrames();
    const std::vector<Frame> slowFrames = b.ReadFrames();
    EXPECT_EQ(fastFrames.size(), 10u);  // 15 ticks, 10 buffers
    EXPECT_EQ(slowFrames.size(), 7u);   // 7 ticks of 666,666 in 5,000,000
    for (size_t i = 0; i < slowFrames.size(); ++i) {
        EXPECT_EQ(slowFrames[i].PresentationTime(),
                  static_cast<LONGLONG>(i + 1) * k15FramesPerSecond);
    }
}

}  // namespace
}  // namespace conformance
