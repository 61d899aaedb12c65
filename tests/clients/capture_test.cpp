// The capture library: negotiation by subtype, size and rate, stamped frames, channels.
#include "clients/capture/capture.h"

#include "tests/control/feed_fixture.h"

namespace feed_test {
namespace {

using clients::Capture;
using clients::IntervalOfRate;
using clients::Subtype;

using CaptureTest = DriverTest;

// The format carries the asked interval and the offered size; frames come at that interval with
// presentation time = picture number x interval.
TEST_F(CaptureTest, NegotiatesTheAskedRateAndStampsFrames) {
    Capture capture;
    ASSERT_EQ(capture.Open(Subtype::I420, 352, 288, 15), STATUS_SUCCESS);
    ASSERT_GE(capture.Format().size(), sizeof(KS_DATAFORMAT_VIDEOINFOHEADER));
    KS_DATAFORMAT_VIDEOINFOHEADER format;
    std::memcpy(&format, capture.Format().data(), sizeof(format));
    EXPECT_EQ(format.VideoInfoHeader.AvgTimePerFrame, 666666);
    EXPECT_EQ(format.VideoInfoHeader.bmiHeader.biWidth, 352);
    EXPECT_EQ(format.VideoInfoHeader.bmiHeader.biHeight, 288);
    EXPECT_TRUE(IsEqualGUID(format.DataFormat.SubFormat, KSDATAFORMAT_SUBTYPE_I420));
    EXPECT_EQ(capture.ImageSize(), 152064u);

    // More ticks than buffers: each one taken back is queued again.
    std::vector<clients::CapturedFrame> frames;
    for (int i = 0; i < 10; ++i) {
        host::AdvanceTime(IntervalOfRate(15));
        for (clients::CapturedFrame& frame : capture.ReadFrames())
            frames.push_back(std::move(frame));
    }
    ASSERT_EQ(frames.size(), 10u);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].PictureNumber, static_cast<LONGLONG>(i + 1));
        EXPECT_EQ(frames[i].PresentationTime, frames[i].PictureNumber * 666666);
        EXPECT_EQ(frames[i].Duration, 666666);
        EXPECT_EQ(frames[i].Bytes.size(), 152064u);
    }
}

// A size the device does not offer in that subtype is not found, and nothing stays open.
TEST_F(CaptureTest, SizeNotOfferedIsNotFound) {
    Capture capture;
    EXPECT_EQ(capture.Open(Subtype::I420, 384, 288, 30), STATUS_NOT_FOUND);
    EXPECT_FALSE(capture.IsOpen());
    EXPECT_EQ(capture.Open(Subtype::Rgb24, 800, 600, 30), STATUS_NOT_FOUND);
}

// The channel given at open, and switches while running.
TEST_F(CaptureTest, Channels) {
    Capture capture;
    ASSERT_EQ(capture.Open(Subtype::Rgb24, 160, 120, 30, 2), STATUS_SUCCESS);
    LONG channel = -1;
    ASSERT_EQ(capture.GetChannel(&channel), STATUS_SUCCESS);
    EXPECT_EQ(channel, 2);
    EXPECT_EQ(capture.SwitchChannel(3), STATUS_SUCCESS);
    EXPECT_EQ(capture.SwitchChannel(4), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(capture.GetChannel(&channel), STATUS_SUCCESS);
    EXPECT_EQ(channel, 3);
    EXPECT_EQ(capture.Stop(), STATUS_SUCCESS);
    EXPECT_EQ(capture.Close(), STATUS_SUCCESS);
}

}  // namespace
}  // namespace feed_test
