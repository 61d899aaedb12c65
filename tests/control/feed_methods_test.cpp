// The feed method set through the client API: pushes, the status word and the idle reset.
#include "clients/capture/capture.h"
#include "image/rgb24_to_i420.h"
#include "tests/control/feed_fixture.h"

namespace feed_test {
namespace {

using FeedMethodsTest = DriverTest;
using clients::Capture;
using clients::CapturedFrame;
using clients::IntervalOfRate;
using clients::Subtype;

constexpr LONGLONG k30 = IntervalOfRate(30);
constexpr ULONG k640x480 = 5;
constexpr ULONG k160x120 = 0;

Filter FeederOnSlot(ULONG Slot) {
    Filter feeder;
    EXPECT_EQ(feeder.Open(), STATUS_SUCCESS);
    EXPECT_EQ(SetFeed32(feeder, KSPROPERTY_FEED_CLAIM_SLOT, Slot).Status, STATUS_SUCCESS);
    return feeder;
}

// Advances one frame interval of the consumer and returns what it delivered.
std::vector<CapturedFrame> Tick(Capture& Consumer, LONGLONG Interval = k30) {
    host::AdvanceTime(Interval);
    return Consumer.ReadFrames();
}

// Method 5 from the slot's filter reaches the 640x480 consumer of that channel, with no
// Information; a buffer one byte short is refused before the handler, so nothing new arrives.
TEST_F(FeedMethodsTest, PushReachesTheConsumerOfTheSlot) {
    Capture consumer;
    ASSERT_EQ(consumer.Open(Subtype::Rgb24, 640, 480, 30), STATUS_SUCCESS);
    Filter feeder = FeederOnSlot(0);

    std::vector<uint8_t> frame = SolidFrame(k640x480, 1, 2, 3);
    const std::vector<uint8_t> pushed = frame;
    frame.resize(frame.size() + 16, 0x55);  // a longer buffer is accepted; the rest is not read
    const RequestResult result = FeedMethod(feeder, KSMETHOD_FEED_PUSH_FRAME + k640x480, frame);
    EXPECT_EQ(result.Status, STATUS_SUCCESS);
    EXPECT_EQ(result.Information, 0u);
    std::vector<CapturedFrame> frames = Tick(consumer);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].Bytes, pushed);

    std::vector<uint8_t> shorter = SolidFrame(k640x480, 9, 9, 9);
    shorter.pop_back();
    EXPECT_EQ(FeedMethod(feeder, KSMETHOD_FEED_PUSH_FRAME + k640x480, shorter).Status,
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(Tick(consumer).empty());
}

// A push of the 160x120 size reaches an I420 consumer of that size as the conversion of the
// pushed frame; a push of a size nobody watches succeeds and changes nothing.
TEST_F(FeedMethodsTest, PushIsConvertedForI420AndDroppedWhenUnwatched) {
    Capture i420;
    ASSERT_EQ(i420.Open(Subtype::I420, 160, 120, 30, 1), STATUS_SUCCESS);
    const std::vector<CapturedFrame> idle = Tick(i420);
    ASSERT_EQ(idle.size(), 1u);
    Filter feeder = FeederOnSlot(1);

    std::vector<uint8_t> unwatched = SolidFrame(7, 200, 100, 50);  // 1024x768
    EXPECT_EQ(FeedMethod(feeder, KSMETHOD_FEED_PUSH_FRAME + 7, unwatched).Status, STATUS_SUCCESS);
    std::vector<CapturedFrame> frames = Tick(i420);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].Bytes, idle[0].Bytes);

    // A gradient, so that the conversion's per-pixel work shows.
    std::vector<uint8_t> frame(FeedFrameBytes(k160x120));
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7 + i / 480);
    std::vector<uint8_t> expected(28800);
    ConvertRgb24ToI420_C(frame.data(), expected.data(), 160, 120);
    ASSERT_EQ(FeedMethod(feeder, KSMETHOD_FEED_PUSH_FRAME + k160x120, frame).Status,
              STATUS_SUCCESS);
    frames = Tick(i420);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].Bytes, expected);
}

// Channel 1 with 640x480 RGB24 at 30/s (quality level 1) and 320x240 I420 at 15/s (quality 3):
// format bits 5 and 1, rate 30, quality 3. The word fills the first 4 bytes; Information is
// the whole buffer, whose other bytes stay the caller's.
TEST_F(FeedMethodsTest, StatusWordOfTheSlot) {
    Capture rgb;
    ASSERT_EQ(rgb.Open(Subtype::Rgb24, 640, 480, 30, 1), STATUS_SUCCESS);
    Capture i420;
    Capture::Request request;
    request.Kind = Subtype::I420;
    request.Width = 320;
    request.Height = 240;
    request.Interval = IntervalOfRate(15);
    request.Channel = 1;
    request.Quality = 10000;
    ASSERT_EQ(i420.Open(request), STATUS_SUCCESS);
    Filter feeder = FeederOnSlot(1);

    for (size_t size : {size_t{4}, size_t{8}}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> data(size, 0xEE);
        const RequestResult result = FeedMethod(feeder, KSMETHOD_FEED_STATUS, data);
        EXPECT_EQ(result.Status, STATUS_SUCCESS);
        EXPECT_EQ(result.Information, size);
        const ULONG word = As32(data);
        EXPECT_EQ(word >> 24, 126u);
        EXPECT_EQ(word & 0x00FFFFFFu, 34u);
        EXPECT_EQ(FeedStatusRate(word), 30u);
        EXPECT_EQ(FeedStatusQuality(word), 3u);
        if (size == 8) {
            EXPECT_EQ(As32(data, 4), 0xEEEEEEEEu);
        }
    }
    // Another slot's word sees none of them.
    Filter other = FeederOnSlot(0);
    EXPECT_EQ(ReadStatusWord(other), 0u);
}

// A heartbeat of 9 raises the attention bit; the next read of any filter reports it, the one
// after does not.
TEST_F(FeedMethodsTest, AttentionIsReadAndCleared) {
    Filter feeder = FeederOnSlot(0);
    Filter other = OpenFilter();  // holds no slot
    EXPECT_EQ(SetFeed32(feeder, KSPROPERTY_FEED_HEARTBEAT, 9).Status, STATUS_SUCCESS);
    EXPECT_EQ(SetFeed32(feeder, KSPROPERTY_FEED_HEARTBEAT, 4).Status, STATUS_SUCCESS);
    EXPECT_EQ(ReadStatusWord(other), kFeedStatusAttention);
    EXPECT_EQ(ReadStatusWord(feeder), 0u);
    EXPECT_EQ(ReadStatusWord(other), 0u);
}

// Method 21 without data: every store of the slot shows the idle picture again until the next
// push of its size.
TEST_F(FeedMethodsTest, ShowIdleResetsTheSlot) {
    Capture large;
    ASSERT_EQ(large.Open(Subtype::Rgb24, 640, 480, 30), STATUS_SUCCESS);
    Capture small;
    ASSERT_EQ(small.Open(Subtype::I420, 160, 120, 30), STATUS_SUCCESS);
    const std::vector<CapturedFrame> idleLarge = Tick(large);
    const std::vector<CapturedFrame> idleSmall = small.ReadFrames();
    ASSERT_EQ(idleLarge.size(), 1u);
    ASSERT_EQ(idleSmall.size(), 1u);

    Filter feeder = FeederOnSlot(0);
    std::vector<uint8_t> frame640 = SolidFrame(k640x480, 10, 20, 30);
    std::vector<uint8_t> frame160 = SolidFrame(k160x120, 40, 50, 60);
    ASSERT_EQ(FeedMethod(feeder, KSMETHOD_FEED_PUSH_FRAME + k640x480, frame640).Status,
              STATUS_SUCCESS);
    ASSERT_EQ(FeedMethod(feeder, KSMETHOD_FEED_PUSH_FRAME + k160x120, frame160).Status,
              STATUS_SUCCESS);
    ASSERT_EQ(Tick(large).size(), 1u);
    ASSERT_EQ(small.ReadFrames().size(), 1u);

    std::vector<uint8_t> none;
    const RequestResult reset = FeedMethod(feeder, KSMETHOD_FEED_SHOW_IDLE, none);
    EXPECT_EQ(reset.Status, STATUS_SUCCESS);
    EXPECT_EQ(reset.Information, 0u);
    for (int tick = 0; tick < 2; ++tick) {
        std::vector<CapturedFrame> frames = Tick(large);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].Bytes, idleLarge[0].Bytes);
        frames = small.ReadFrames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].Bytes, idleSmall[0].Bytes);
    }

    // One push of 640x480 feeds only that size; 160x120 stays idle.
    ASSERT_EQ(FeedMethod(feeder, KSMETHOD_FEED_PUSH_FRAME + k640x480, frame640).Status,
              STATUS_SUCCESS);
    std::vector<CapturedFrame> frames = Tick(large);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].Bytes, SolidFrame(k640x480, 10, 20, 30));
    frames = small.ReadFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].Bytes, idleSmall[0].Bytes);
}

// From a filter without a slot, pushes and idle resets succeed and change nothing, and the
// status word has none of bits 0..30 although channel 0 has a consumer.
TEST_F(FeedMethodsTest, FilterWithoutSlotChangesNothing) {
    Capture consumer;
    ASSERT_EQ(consumer.Open(Subtype::Rgb24, 160, 120, 30), STATUS_SUCCESS);
    const std::vector<CapturedFrame> idle = Tick(consumer);
    ASSERT_EQ(idle.size(), 1u);
    Filter nobody = OpenFilter();

    std::vector<uint8_t> frame = SolidFrame(k160x120, 1, 1, 1);
    EXPECT_EQ(FeedMethod(nobody, KSMETHOD_FEED_PUSH_FRAME + k160x120, frame).Status,
              STATUS_SUCCESS);
    std::vector<uint8_t> none;
    EXPECT_EQ(FeedMethod(nobody, KSMETHOD_FEED_SHOW_IDLE, none).Status, STATUS_SUCCESS);
    EXPECT_EQ(ReadStatusWord(nobody), 0u);
    const std::vector<CapturedFrame> frames = Tick(consumer);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].Bytes, idle[0].Bytes);
}

// Ids above 21, data below MinData and requests whose filter cannot be found.
TEST_F(FeedMethodsTest, RefusedMethodRequests) {
    Filter feeder = FeederOnSlot(0);
    struct Case {
        const char* What;
        ULONG Id;
        size_t DataSize;
        bool NamesNoFilter;
        NTSTATUS Expected;
    } const cases[] = {
        {"method 22", 22, 4, false, STATUS_NOT_FOUND},
        {"status with 3 bytes", KSMETHOD_FEED_STATUS, 3, false, STATUS_BUFFER_TOO_SMALL},
        {"status without data", KSMETHOD_FEED_STATUS, 0, false, STATUS_BUFFER_TOO_SMALL},
        {"push 0 with no data", KSMETHOD_FEED_PUSH_FRAME, 0, false, STATUS_BUFFER_TOO_SMALL},
        {"push 2 one byte short", 2, 331775, false, STATUS_BUFFER_TOO_SMALL},
        {"push, no filter", KSMETHOD_FEED_PUSH_FRAME, 57600, true, STATUS_INVALID_PARAMETER},
        {"status, no filter", KSMETHOD_FEED_STATUS, 4, true, STATUS_INVALID_PARAMETER},
        {"idle, no filter", KSMETHOD_FEED_SHOW_IDLE, 0, true, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        std::vector<uint8_t> data(c.DataSize, 0xEE);
        const RequestResult result =
            FeedMethod(feeder, c.Id, data, RequestOptions{c.NamesNoFilter});
        EXPECT_EQ(result.Status, c.Expected);
        EXPECT_EQ(result.Information, 0u);
        EXPECT_EQ(data, std::vector<uint8_t>(c.DataSize, 0xEE));
    }
}

}  // namespace
}  // namespace feed_test
