// Streaming on the real clock: 640x480 at 30 frames per second for two seconds.
#include <chrono>
#include <thread>

#include "tests/conformance/device_fixture.h"

namespace conformance {
namespace {

class RealClockStreamTest : public DeviceTest {
protected:
    void SetUp() override {
        host::UseRealClock(2);
        DeviceTest::SetUp();
    }
};

// About 60 frames in two seconds, their timestamps one interval apart per tick and rising. The
// bounds are wide: a loaded machine may run late ticks back to back, or miss buffers.
TEST_F(RealClockStreamTest, ThirtyFramesPerSecondForTwoSeconds) {
    using Clock = std::chrono::steady_clock;
    Filter filter = OpenFilter();
    Pin pin = CreatePin(filter, MakeFormat(true, 640, 480, k30FramesPerSecond));
    ASSERT_EQ(pin.SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(pin.QueueBuffers(921600, 8), STATUS_SUCCESS);
    ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);

    std::vector<Frame> frames;
    const Clock::time_point end = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < end) {
        pin.WaitForFrames(1, std::chrono::milliseconds(50));
        for (Frame& frame : pin.ReadFrames()) {
            frames.push_back(std::move(frame));
            ASSERT_EQ(pin.QueueBuffer(921600), STATUS_SUCCESS);  // keep the queue full
        }
    }
    ASSERT_EQ(pin.SetState(KSSTATE_STOP), STATUS_SUCCESS);
    for (Frame& frame : pin.ReadFrames()) {
        if (!frame.Cancelled) frames.push_back(std::move(frame));
    }

    EXPECT_GE(frames.size(), 40u);
    EXPECT_LE(frames.size(), 66u);
    LONGLONG previous = 0;
    for (const Frame& frame : frames) {
        if (frame.Cancelled) continue;
        EXPECT_EQ(frame.DataUsed(), 921600u);
        EXPECT_GT(frame.PresentationTime(), previous);
        EXPECT_EQ(frame.PresentationTime(), frame.PictureNumber() * k30FramesPerSecond);
        previous = frame.PresentationTime();
    }
    // Ticks go on while no buffer waits; every tick is a frame or a drop.
    const DroppedFrames counts = GetDroppedFrames(filter);
    EXPECT_GE(counts.PictureNumber - counts.DropCount, static_cast<LONGLONG>(frames.size()));
}

}  // namespace
}  // namespace conformance
