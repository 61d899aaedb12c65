// The feeder library against the loaded driver: slot claim and expiry, heartbeats, names, the
// decoded status word and the pump that pushes exactly the watched sizes.
#include "clients/feeder/feeder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "clients/capture/capture.h"
#include "tests/control/feed_fixture.h"

namespace feed_test {
namespace {

using clients::Capture;
using clients::Feeder;
using clients::FeedStatus;
using clients::IntervalOfRate;
using clients::PumpResult;
using clients::Rgb24View;
using clients::Subtype;

using FeederTest = DriverTest;

constexpr LONGLONG kSecond = 10000000;

Feeder::Options ByHand() {
    Feeder::Options options;
    options.HeartbeatThread = false;
    return options;
}

// A solid source picture of 64x48, top-down.
struct SolidSource {
    explicit SolidSource(uint8_t Blue, uint8_t Green = 0, uint8_t Red = 0) : Pixels(64 * 48 * 3) {
        for (size_t i = 0; i < Pixels.size(); i += 3) {
            Pixels[i] = Blue;
            Pixels[i + 1] = Green;
            Pixels[i + 2] = Red;
        }
    }
    Rgb24View View() const { return Rgb24View{Pixels.data(), 64, 48, 64 * 3, false}; }
    std::vector<uint8_t> Pixels;
};

TEST(FeedStatusTest, DecodesTheWord) {
    const FeedStatus status = FeedStatus::Decode(0xFE000022u);
    EXPECT_EQ(status.Formats, 0x22u);
    EXPECT_EQ(status.HighestRate, 30u);
    EXPECT_EQ(status.HighestQuality, 3u);
    EXPECT_TRUE(status.Attention);
    EXPECT_EQ(status.WatchedFormats(), (std::vector<ULONG>{1, 5}));
    EXPECT_TRUE(status.Watches(5));
    EXPECT_FALSE(status.Watches(20));
    EXPECT_TRUE(FeedStatus::Decode(0).WatchedFormats().empty());
}

// Claims take the lowest free slot; with all four held the stale ones are expired first, and
// with none stale there is no slot. Close gives the slot back.
TEST_F(FeederTest, ClaimTakesTheLowestFreeSlotAndExpiresStaleOnes) {
    std::vector<std::unique_ptr<Feeder>> feeders;
    for (LONG slot = 0; slot < 4; ++slot) {
        feeders.push_back(std::make_unique<Feeder>(ByHand()));
        ASSERT_EQ(feeders.back()->Open(), STATUS_SUCCESS);
        ASSERT_EQ(feeders.back()->ClaimSlot(), STATUS_SUCCESS);
        EXPECT_EQ(feeders.back()->Slot(), slot);
    }
    Feeder late(ByHand());
    ASSERT_EQ(late.Open(), STATUS_SUCCESS);
    EXPECT_EQ(late.ClaimSlot(), STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(late.Slot(), Feeder::kNoSlot);

    // Slots 0, 1 and 3 keep beating; slot 2 falls silent.
    host::AdvanceTime(3 * kSecond);
    for (int i : {0, 1, 3}) ASSERT_EQ(feeders[i]->Heartbeat(), STATUS_SUCCESS);
    host::AdvanceTime(3 * kSecond);
    ASSERT_EQ(late.ClaimSlot(), STATUS_SUCCESS);
    EXPECT_EQ(late.Slot(), 2);

    ASSERT_EQ(feeders[1]->Close(), STATUS_SUCCESS);
    ULONG mask = 0;
    ASSERT_EQ(late.ActiveSlots(&mask), STATUS_SUCCESS);
    EXPECT_EQ(mask, 0b1101u);
}

// The heartbeat thread keeps the slot past the 5 s expiry; once it stops, the slot expires.
TEST_F(FeederTest, HeartbeatThreadKeepsTheSlot) {
    Feeder::Options options;
    options.HeartbeatPeriod = std::chrono::milliseconds(5);
    Feeder feeder(options);
    ASSERT_EQ(feeder.Open(), STATUS_SUCCESS);
    ASSERT_EQ(feeder.ClaimSlot(), STATUS_SUCCESS);
    Feeder watcher(ByHand());
    ASSERT_EQ(watcher.Open(), STATUS_SUCCESS);

    ULONG mask = 0;
    for (int step = 0; step < 4; ++step) {
        host::AdvanceTime(3 * kSecond);
        // Real time for the thread to beat at least once at this virtual time.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(watcher.ActiveSlots(&mask), STATUS_SUCCESS);
        EXPECT_EQ(mask, 1u) << "after " << 3 * (step + 1) << " s";
    }
    feeder.StopHeartbeat();
    host::AdvanceTime(5 * kSecond + 1);
    ASSERT_EQ(watcher.ActiveSlots(&mask), STATUS_SUCCESS);
    EXPECT_EQ(mask, 0u);
}

// A published name reads back through any filter; a long one is cut to 63 characters.
TEST_F(FeederTest, NamesArePublishedAndReadBack) {
    Feeder alpha(ByHand());
    ASSERT_EQ(alpha.Open(), STATUS_SUCCESS);
    ASSERT_EQ(alpha.ClaimSlot(), STATUS_SUCCESS);
    ASSERT_EQ(alpha.SetName("Alpha camera"), STATUS_SUCCESS);
    ASSERT_EQ(alpha.PublishName(true), STATUS_SUCCESS);
    Feeder reader(ByHand());
    ASSERT_EQ(reader.Open(), STATUS_SUCCESS);
    std::string name;
    ASSERT_EQ(reader.ReadSlotName(0, &name), STATUS_SUCCESS);
    EXPECT_EQ(name, "Alpha camera");
    ASSERT_EQ(alpha.SetName(std::string(70, 'x')), STATUS_SUCCESS);
    ASSERT_EQ(reader.ReadSlotName(0, &name), STATUS_SUCCESS);
    EXPECT_EQ(name, std::string(63, 'x'));
    ASSERT_EQ(reader.ReadSlotName(1, &name), STATUS_SUCCESS);
    EXPECT_EQ(name, "");
    ASSERT_EQ(alpha.PublishName(false), STATUS_SUCCESS);
    ASSERT_EQ(reader.ReadSlotName(0, &name), STATUS_SUCCESS);
    EXPECT_EQ(name, "");
}

// A pump step pushes exactly the watched sizes, scaled from the source, and waits one frame of
// the highest rate; with nobody watching it pushes nothing and waits the idle poll.
TEST_F(FeederTest, PumpPushesExactlyTheWatchedSizes) {
    Feeder::Options options = ByHand();
    options.IdlePoll = std::chrono::milliseconds(250);
    Feeder feeder(options);
    ASSERT_EQ(feeder.Open(), STATUS_SUCCESS);
    ASSERT_EQ(feeder.ClaimSlot(), STATUS_SUCCESS);
    const SolidSource source(0x42, 0x43, 0x44);

    PumpResult idle = feeder.PumpStep(source.View());
    EXPECT_EQ(idle.Status, STATUS_SUCCESS);
    EXPECT_TRUE(idle.Pushed.empty());
    EXPECT_EQ(idle.Wait, std::chrono::milliseconds(250));

    Capture small;
    ASSERT_EQ(small.Open(Subtype::Rgb24, 160, 120, 15), STATUS_SUCCESS);
    Capture large;
    ASSERT_EQ(large.Open(Subtype::I420, 640, 480, 30), STATUS_SUCCESS);
    Capture elsewhere;  // another channel: not this feeder's business
    ASSERT_EQ(elsewhere.Open(Subtype::Rgb24, 320, 240, 30, 2), STATUS_SUCCESS);

    const PumpResult step = feeder.PumpStep(source.View());
    EXPECT_EQ(step.Status, STATUS_SUCCESS);
    EXPECT_EQ(step.Pushed, (std::vector<ULONG>{0, 5}));
    EXPECT_EQ(step.Seen.HighestRate, 30u);
    EXPECT_EQ(step.Wait, std::chrono::nanoseconds(33333333));

    host::AdvanceTime(IntervalOfRate(15));
    const std::vector<clients::CapturedFrame> frames = small.ReadFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].Bytes, SolidFrame(0, 0x42, 0x43, 0x44));
    EXPECT_EQ(large.ReadFrames().size(), 1u);      // one push: one frame, then a drop
    EXPECT_EQ(elsewhere.ReadFrames().size(), 2u);  // the idle picture at every tick

    ASSERT_EQ(large.Close(), STATUS_SUCCESS);
    EXPECT_EQ(feeder.PumpStep(source.View()).Pushed, (std::vector<ULONG>{0}));
    EXPECT_EQ(feeder.PumpStep(source.View()).Wait, std::chrono::nanoseconds(66666666));
}

// A source behind the pump is asked for its picture only while some size is watched, at the
// largest watched size; a step whose source has nothing pushes nothing and waits the idle poll.
TEST_F(FeederTest, PumpAsksItsSourceAtTheLargestWatchedSize) {
    Feeder::Options options = ByHand();
    options.IdlePoll = std::chrono::milliseconds(250);
    Feeder feeder(options);
    ASSERT_EQ(feeder.Open(), STATUS_SUCCESS);
    ASSERT_EQ(feeder.ClaimSlot(), STATUS_SUCCESS);
    const SolidSource source(0x42);
    std::vector<std::pair<LONG, LONG>> asked;
    bool hasPicture = true;
    const clients::PumpSource pumpSource = [&](LONG Width, LONG Height) {
        asked.emplace_back(Width, Height);
        return hasPicture ? std::optional<Rgb24View>(source.View()) : std::nullopt;
    };

    EXPECT_TRUE(feeder.PumpStep(pumpSource).StatusRead);
    EXPECT_TRUE(asked.empty()) << "nobody watches: the source is not asked";

    Capture small;
    ASSERT_EQ(small.Open(Subtype::Rgb24, 160, 120, 15), STATUS_SUCCESS);
    Capture large;
    ASSERT_EQ(large.Open(Subtype::I420, 640, 480, 30), STATUS_SUCCESS);
    const PumpResult step = feeder.PumpStep(pumpSource);
    EXPECT_EQ(step.Pushed, (std::vector<ULONG>{0, 5}));
    EXPECT_EQ(asked, (std::vector<std::pair<LONG, LONG>>{{640, 480}}));

    hasPicture = false;
    const PumpResult empty = feeder.PumpStep(pumpSource);
    EXPECT_EQ(empty.Status, STATUS_SUCCESS);
    EXPECT_TRUE(empty.Pushed.empty());
    EXPECT_EQ(empty.Wait, std::chrono::milliseconds(250));
    EXPECT_EQ(asked.size(), 2u);
}

// A source that draws each size itself is asked for every watched size and its pictures go out
// as drawn; a still picture is scaled once per size and that frame pushed again (here shown by
// pixels changed against the promise, which a still push does not read again).
TEST_F(FeederTest, PumpTakesDrawnSizesAndScalesAStillPictureOnce) {
    Feeder feeder(ByHand());
    ASSERT_EQ(feeder.Open(), STATUS_SUCCESS);
    ASSERT_EQ(feeder.ClaimSlot(), STATUS_SUCCESS);
    Capture small;
    ASSERT_EQ(small.Open(Subtype::Rgb24, 160, 120, 30), STATUS_SUCCESS);
    Capture large;
    ASSERT_EQ(large.Open(Subtype::Rgb24, 640, 480, 30), STATUS_SUCCESS);
    auto frameOf = [](Capture& C) {
        host::AdvanceTime(IntervalOfRate(30));
        std::vector<clients::CapturedFrame> frames = C.ReadFrames();
        return frames.empty() ? std::vector<uint8_t>{} : frames.back().Bytes;
    };

    const SolidSource big(0x10);
    std::vector<uint8_t> drawn(160 * 120 * 3, 0x20);
    std::vector<std::pair<LONG, LONG>> asked;
    const PumpResult step =
        feeder.PumpStep([&](LONG, LONG) { return std::optional<Rgb24View>(big.View()); },
                        [&](LONG Width, LONG Height) -> std::optional<Rgb24View> {
                            asked.emplace_back(Width, Height);
                            if (Width != 160) return std::nullopt;  // the large size is scaled
                            return Rgb24View{drawn.data(), 160, 120, 160 * 3, false};
                        });
    EXPECT_EQ(step.Pushed, (std::vector<ULONG>{0, 5}));
    EXPECT_EQ(asked, (std::vector<std::pair<LONG, LONG>>{{160, 120}, {640, 480}}));
    const std::vector<uint8_t> smallFrame = frameOf(small);
    EXPECT_EQ(smallFrame, SolidFrame(0, 0x20, 0x20, 0x20));
    EXPECT_EQ(frameOf(large), SolidFrame(5, 0x10, 0, 0));

    SolidSource still(0x30);
    Rgb24View stillView = still.View();
    stillView.Still = true;
    ASSERT_EQ(feeder.PumpStep(stillView).Status, STATUS_SUCCESS);
    EXPECT_EQ(frameOf(small), SolidFrame(0, 0x30, 0, 0));
    std::fill(still.Pixels.begin(), still.Pixels.end(), 0x40);
    ASSERT_EQ(feeder.PumpStep(stillView).Status, STATUS_SUCCESS);
    EXPECT_EQ(frameOf(small), SolidFrame(0, 0x30, 0, 0)) << "a still picture is scaled once";
    stillView.Still = false;
    ASSERT_EQ(feeder.PumpStep(stillView).Status, STATUS_SUCCESS);
    EXPECT_EQ(frameOf(large), SolidFrame(5, 0x40, 0x40, 0x40));
}

// Attention asked by one feeder is seen by the next status read of any, once.
TEST_F(FeederTest, AttentionIsSeenOnce) {
    Feeder asking(ByHand());
    ASSERT_EQ(asking.Open(), STATUS_SUCCESS);
    Feeder reading(ByHand());
    ASSERT_EQ(reading.Open(), STATUS_SUCCESS);
    ASSERT_EQ(asking.RequestAttention(), STATUS_SUCCESS);
    FeedStatus status;
    ASSERT_EQ(reading.ReadStatus(&status), STATUS_SUCCESS);
    EXPECT_TRUE(status.Attention);
    ASSERT_EQ(reading.ReadStatus(&status), STATUS_SUCCESS);
    EXPECT_FALSE(status.Attention);
}

// Idle reset through the feeder: its consumers see the idle picture again.
TEST_F(FeederTest, ShowIdleReturnsTheSlotToTheIdlePicture) {
    Capture consumer;
    ASSERT_EQ(consumer.Open(Subtype::Rgb24, 160, 120, 30), STATUS_SUCCESS);
    host::AdvanceTime(IntervalOfRate(30));
    const std::vector<clients::CapturedFrame> idle = consumer.ReadFrames();
    ASSERT_EQ(idle.size(), 1u);
    Feeder feeder(ByHand());
    ASSERT_EQ(feeder.Open(), STATUS_SUCCESS);
    ASSERT_EQ(feeder.ClaimSlot(), STATUS_SUCCESS);
    ASSERT_EQ(feeder.PumpStep(SolidSource(9).View()).Pushed, (std::vector<ULONG>{0}));
    host::AdvanceTime(IntervalOfRate(30));
    ASSERT_EQ(consumer.ReadFrames().at(0).Bytes, SolidFrame(0, 9, 0, 0));
    ASSERT_EQ(feeder.ShowIdle(), STATUS_SUCCESS);
    host::AdvanceTime(IntervalOfRate(30));
    const std::vector<clients::CapturedFrame> after = consumer.ReadFrames();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].Bytes, idle[0].Bytes);
}

class FeederRealClockTest : public DriverTest {
protected:
    void SetUp() override {
        host::UseRealClock(2);
        DriverTest::SetUp();
    }
};

// The pump paced on the real clock: a 30 frames/s consumer receives the feeder's frames for the
// half second it runs. Wide bounds: a loaded machine may be late.
TEST_F(FeederRealClockTest, PumpRunsAtTheWatchedRate) {
    Capture::Request request;
    request.Kind = Subtype::Rgb24;
    request.Width = 320;
    request.Height = 240;
    request.Buffers = 8;
    Capture consumer;
    ASSERT_EQ(consumer.Open(request), STATUS_SUCCESS);
    Feeder feeder;
    ASSERT_EQ(feeder.Open(), STATUS_SUCCESS);
    ASSERT_EQ(feeder.ClaimSlot(), STATUS_SUCCESS);

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> steps{0};
    const SolidSource source(0x77, 0x66, 0x55);
    NTSTATUS pumpStatus = STATUS_UNSUCCESSFUL;
    std::thread pump([&] {
        pumpStatus = feeder.RunPump(
            [&](uint64_t Step) {
                steps = Step + 1;
                return source.View();
            },
            stop);
    });
    std::vector<clients::CapturedFrame> frames;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < end) {
        consumer.WaitForBuffers(1, std::chrono::milliseconds(20));
        for (clients::CapturedFrame& frame : consumer.ReadFrames())
            frames.push_back(std::move(frame));
    }
    stop = true;
    pump.join();
    EXPECT_EQ(pumpStatus, STATUS_SUCCESS);
    EXPECT_GE(steps.load(), 5u);
    EXPECT_LE(steps.load(), 40u);
    size_t fed = 0;
    for (const clients::CapturedFrame& frame : frames) {
        if (frame.Bytes == SolidFrame(1, 0x77, 0x66, 0x55)) ++fed;
    }
    EXPECT_GE(fed, 3u);
}

}  // namespace
}  // namespace feed_test
