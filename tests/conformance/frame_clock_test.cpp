// The frame clock on the virtual clock: exact tick times, no drift, PAUSE ticks, restarts.
#include "tests/conformance/device_fixture.h"

namespace conformance {
namespace {

using FrameClockTest = DeviceTest;

// Tick n falls at StartTime + n x interval, for every n: 100,000 ticks with no buffer queued
// (each processing call finds none and counts a drop) and not one 100-ns unit of drift.
TEST_F(FrameClockTest, TicksFallOnTheScheduleWithoutDrift) {
    constexpr int kTicks = 100000;
    Filter filter = OpenFilter();
    Pin pin = CreatePin(filter, MakeFormat(true, 160, 120, k30FramesPerSecond));
    const LONGLONG start = Now();
    ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);

    int offSchedule = 0;
    for (LONGLONG n = 1; n <= kTicks; ++n) {
        const std::optional<int64_t> due = host::NextTimerDue();
        if (!due || *due != start + n * k30FramesPerSecond) {
            ++offSchedule;
            ADD_FAILURE() << "tick " << n << " due at " << (due ? *due - start : -1)
                          << " after the start";
            if (offSchedule > 5) break;
        }
        ASSERT_TRUE(host::FireNextTimer());
    }
    EXPECT_EQ(Now(), start + kTicks * k30FramesPerSecond);
    const DroppedFrames counts = GetDroppedFrames(filter);
    EXPECT_EQ(counts.PictureNumber, kTicks);
    EXPECT_EQ(counts.DropCount, kTicks);
}

// Intervals that do not divide a second still give exact times: 666,666 x n from the start.
TEST_F(FrameClockTest, SlowIntervalIsExactToo) {
    Filter filter = OpenFilter();
    Pin pin = CreatePin(filter, MakeFormat(true, 1280, 720, k15FramesPerSecond));
    const LONGLONG start = Now();
    ASSERT_EQ(pin.SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    host::AdvanceTime(1000 * k15FramesPerSecond + k15FramesPerSecond / 2);
    EXPECT_EQ(host::NextTimerDue(), start + 1001 * k15FramesPerSecond);
    EXPECT_EQ(GetDroppedFrames(filter).PictureNumber, 1000);
}

// The longest interval a range offers is one second: a pin of a longer one is refused, so no
// stop waits longer than that for its tick. Any positive interval used to be taken, up to ones
// whose first tick lay beyond the clock's range.
TEST_F(FrameClockTest, IntervalLongerThanTheRangeNeverReachesTheClock) {
    Filter filter = OpenFilter();
    for (LONGLONG interval : {LONGLONG{10000001}, LONGLONG{36000000000}, LONGLONG{MAXLONGLONG}}) {
        SCOPED_TRACE(interval);
        Pin refused = CreatePin(filter, MakeFormat(true, 160, 120, interval), STATUS_NO_MATCH);
        EXPECT_FALSE(refused.IsOpen());
    }
    Pin pin = CreatePin(filter, MakeFormat(true, 160, 120, 10000000));
    const LONGLONG start = Now();
    ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(host::NextTimerDue(), start + 10000000);
    ASSERT_EQ(pin.SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_LE(Now(), start + 10000000) << "the stop waited for the one-second tick at the most";
}

// Ticks are paced on the interrupt time: setting the system time back (which used to hold the
// ticks, and a stop, for as long) or forward (which used to fire every tick it passed over at
// once) changes nothing in the stream.
TEST_F(FrameClockTest, SystemTimeJumpsDoNotMoveTheTicks) {
    for (const LONGLONG jump : {LONGLONG{-36000000000}, LONGLONG{36000000000}}) {
        SCOPED_TRACE(jump);
        Filter filter = OpenFilter();
        Pin pin = CreatePin(filter, MakeFormat(true, 160, 120, k30FramesPerSecond));
        ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
        ASSERT_EQ(pin.QueueBuffers(57600, 20), STATUS_SUCCESS);
        host::AdvanceTime(10 * k30FramesPerSecond);
        ASSERT_EQ(GetDroppedFrames(filter).PictureNumber, 10);

        host::JumpSystemTime(jump);
        EXPECT_EQ(GetDroppedFrames(filter).PictureNumber, 10) << "no burst";
        host::AdvanceTime(10 * k30FramesPerSecond);
        const std::vector<Frame> frames = pin.ReadFrames();
        ASSERT_EQ(frames.size(), 20u);
        for (size_t k = 0; k < frames.size(); ++k) {
            EXPECT_EQ(frames[k].PictureNumber(), static_cast<LONGLONG>(k + 1));
            EXPECT_EQ(frames[k].PresentationTime(),
                      static_cast<LONGLONG>(k + 1) * k30FramesPerSecond);
        }
        const LONGLONG before = Now();
        ASSERT_EQ(pin.SetState(KSSTATE_STOP), STATUS_SUCCESS);
        EXPECT_LE(Now() - before, k30FramesPerSecond) << "the stop waited for the next tick only";
    }
}

// A stall of the clock (a sleep of the machine, a processor held) of at most a few intervals is
// caught up tick by tick; after a longer one the clock resumes at the next tick from now instead
// of firing every missed tick at DISPATCH_LEVEL (it used to: 300 ticks at once after 10 s). The
// ticks passed over count as ticks and dropped frames, so the next frame's picture number,
// presentation time and drop count show the gap.
struct StallCase {
    const char* Name;
    LONGLONG Stall;        // intervals
    size_t FramesAtOnce;   // delivered as the stall ends
    LONGLONG NextPicture;  // of the frame one interval later
    LONGLONG SkippedAsDrops;
};

class FrameClockStallTest : public DeviceTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(FrameClockStallTest, LongStallResumesFromNow) {
    const StallCase& c = GetParam();
    Filter filter = OpenFilter();
    Pin pin = CreatePin(filter, MakeFormat(true, 160, 120, k30FramesPerSecond));
    ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(pin.QueueBuffers(57600, 20), STATUS_SUCCESS);
    host::AdvanceTime(10 * k30FramesPerSecond);
    ASSERT_EQ(pin.ReadFrames().size(), 10u);

    host::StallClock(c.Stall * k30FramesPerSecond);
    EXPECT_EQ(pin.ReadFrames().size(), c.FramesAtOnce);
    host::AdvanceTime(k30FramesPerSecond);
    const std::vector<Frame> next = pin.ReadFrames();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].PictureNumber(), c.NextPicture);
    EXPECT_EQ(next[0].PresentationTime(), c.NextPicture * k30FramesPerSecond);
    EXPECT_EQ(next[0].DropCount(), c.SkippedAsDrops);
    const DroppedFrames counts = GetDroppedFrames(pin);
    EXPECT_EQ(counts.PictureNumber, c.NextPicture);
    EXPECT_EQ(counts.DropCount, c.SkippedAsDrops);
}

INSTANTIATE_TEST_SUITE_P(
    Stalls, FrameClockStallTest,
    ::testing::Values(StallCase{"ShortStallIsCaughtUp", 3, 3, 14, 0},
                      StallCase{"StallOfTheCatchUpLimit", 5, 5, 16, 0},
                      // The late tick 11 runs, ticks 12..310 are passed over, 311 comes next.
                      StallCase{"TenSecondStallIsSkipped", 300, 1, 311, 299}),
    [](const ::testing::TestParamInfo<StallCase>& info) { return info.param.Name; });

// Ticks in PAUSE are counted but process nothing: the first frame of RUN carries them in its
// picture number and presentation time.
TEST_F(FrameClockTest, PauseTicksCountButDeliverNothing) {
    Filter filter = OpenFilter();
    Pin pin = CreatePin(filter, MakeFormat(true, 160, 120, k30FramesPerSecond));
    ASSERT_EQ(pin.SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(pin.QueueBuffers(57600, 2), STATUS_SUCCESS);
    host::AdvanceTime(5 * k30FramesPerSecond);
    EXPECT_TRUE(pin.ReadFrames().empty());
    const DroppedFrames counts = GetDroppedFrames(filter);
    EXPECT_EQ(counts.PictureNumber, 5);
    EXPECT_EQ(counts.DropCount, 0);

    ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    host::AdvanceTime(k30FramesPerSecond);
    const std::vector<Frame> frames = pin.ReadFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].PictureNumber(), 6);
    EXPECT_EQ(frames[0].PresentationTime(), 6 * k30FramesPerSecond);
}

// A restart without STOP keeps the count and schedules from it: the first tick comes one
// interval after the restart with the next number, the ticks stay one interval apart, and the
// presentation times keep rising by one interval per tick.
TEST_F(FrameClockTest, RestartWithoutStopContinuesTheCount) {
    Filter filter = OpenFilter();
    Pin pin = CreatePin(filter, MakeFormat(true, 160, 120, k30FramesPerSecond));
    ASSERT_EQ(pin.SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    host::AdvanceTime(3 * k30FramesPerSecond);
    ASSERT_EQ(pin.SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);  // tick 4 honours the stop
    EXPECT_EQ(GetDroppedFrames(filter).PictureNumber, 4);

    host::AdvanceTime(k30FramesPerSecond / 3);  // time passes while the pin waits in ACQUIRE
    const LONGLONG restart = Now();
    ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(host::NextTimerDue(), restart + k30FramesPerSecond);
    ASSERT_EQ(pin.QueueBuffers(57600, 3), STATUS_SUCCESS);
    host::AdvanceTime(3 * k30FramesPerSecond);
    const std::vector<Frame> frames = pin.ReadFrames();
    ASSERT_EQ(frames.size(), 3u);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].PictureNumber(), static_cast<LONGLONG>(5 + i));
        EXPECT_EQ(frames[i].PresentationTime(), static_cast<LONGLONG>(5 + i) * k30FramesPerSecond);
    }
    EXPECT_EQ(host::NextTimerDue(), restart + 4 * k30FramesPerSecond);
}

// Each stop is honoured by exactly one tick and leaves no signal behind: a second stop also
// waits for its own tick.
TEST_F(FrameClockTest, EveryStopWaitsForItsOwnTick) {
    Filter filter = OpenFilter();
    Pin pin = CreatePin(filter, MakeFormat(true, 160, 120, k30FramesPerSecond));
    for (int cycle = 1; cycle <= 3; ++cycle) {
        SCOPED_TRACE(cycle);
        const LONGLONG start = Now();
        ASSERT_EQ(pin.SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        ASSERT_EQ(pin.SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
        EXPECT_EQ(Now(), start + k30FramesPerSecond);
        EXPECT_EQ(GetDroppedFrames(filter).PictureNumber, cycle);
        EXPECT_EQ(host::PendingTimerCount(), 0u);
    }
}

}  // namespace
}  // namespace conformance
