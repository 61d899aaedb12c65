// Two feeders and five consumers on the virtual clock: each feeder pushes only what its status
// word asks for, each consumer receives its own feeder's newest frame at its own rate with exact
// stamps, a channel switch moves a consumer to the other feeder, and a feeder that stops
// heartbeating loses its slot after 5 seconds.
#include <deque>
#include <map>
#include <string>

#include "clients/capture/capture.h"
#include "clients/feeder/feeder.h"
#include "image/rgb24_to_i420.h"
#include "tests/control/feed_fixture.h"

namespace feed_test {
namespace {

using clients::Capture;
using clients::CapturedFrame;
using clients::Feeder;
using clients::IntervalOfRate;
using clients::PumpResult;
using clients::Rgb24View;
using clients::Subtype;

constexpr LONGLONG kSecond = 10000000;
// The feeders step at 30 frames per second, the highest rate watched.
constexpr LONGLONG kStep = IntervalOfRate(30);
constexpr uint8_t kRed = 0x99;

// Frame k of the feeder on slot s is solid: blue tells the slot, green the frame.
uint8_t BlueOf(LONG Slot) {
    return static_cast<uint8_t>(0x20 + 0x40 * Slot);
}

struct Source {
    Source(LONG Slot, uint8_t Frame) : Pixels(40 * 30 * 3) {
        for (size_t i = 0; i < Pixels.size(); i += 3) {
            Pixels[i] = BlueOf(Slot);
            Pixels[i + 1] = Frame;
            Pixels[i + 2] = kRed;
        }
    }
    Rgb24View View() const { return {Pixels.data(), 40, 30, 40 * 3, true}; }
    std::vector<uint8_t> Pixels;
};

struct Consumer {
    std::string Name;
    Subtype Kind;
    LONG Width;
    LONG Height;
    ULONG Rate;
    LONG Channel;
    ULONG FormatIndex;
    Capture Pin{};
    std::vector<CapturedFrame> Frames{};
};

// The frame a feeder pushed at step k is number k; Pushes[slot] lists the steps it pushed at.
using PushLog = std::map<LONG, std::vector<int>>;

// What the consumer must have received for a frame stamped Time: the frame its channel's feeder
// pushed last before the tick at Time (step k runs at k x kStep, before that step's ticks), in
// the consumer's layout.
std::vector<uint8_t> Expected(const Consumer& C, const PushLog& Pushes, LONG Slot, LONGLONG Time) {
    int k = -1;
    for (int step : Pushes.at(Slot)) {
        if (step * kStep < Time) k = step;
    }
    std::vector<uint8_t> rgb24 =
        SolidFrame(C.FormatIndex, BlueOf(Slot), static_cast<uint8_t>(k), kRed);
    if (C.Kind == Subtype::Rgb24) return rgb24;
    std::vector<uint8_t> i420(static_cast<size_t>(C.Width * C.Height * 3 / 2));
    ConvertRgb24ToI420_C(rgb24.data(), i420.data(), C.Width, C.Height);
    return i420;
}

class EndToEndTest : public DriverTest {
protected:
    static Feeder::Options ByHand() {
        Feeder::Options options;
        options.HeartbeatThread = false;
        return options;
    }

    // Steps First.. First + Steps - 1 of 1/30 s each. A feeder pumps when its time has come,
    // pushing frame number k, and waits what the pump says; each must push exactly
    // Watched[its slot] and be paced at Rate[its slot]. Both heartbeat once a second.
    void Run(int First, int Steps, const std::map<LONG, std::vector<ULONG>>& Watched,
             const std::map<LONG, ULONG>& Rate) {
        for (int k = First; k < First + Steps; ++k) {
            for (Feeder* feeder : {&alpha_, &beta_}) {
                const LONG slot = feeder->Slot();
                if (k % 30 == 0) {
                    ASSERT_EQ(feeder->Heartbeat(), STATUS_SUCCESS);
                }
                if (k * kStep < due_[slot]) continue;
                const Source source(slot, static_cast<uint8_t>(k));
                const PumpResult result = feeder->PumpStep(source.View());
                ASSERT_EQ(result.Status, STATUS_SUCCESS);
                ASSERT_EQ(result.Pushed, Watched.at(slot)) << "slot " << slot << " step " << k;
                ASSERT_EQ(result.Wait, std::chrono::nanoseconds(1000000000 / Rate.at(slot)));
                pushes_[slot].push_back(k);
                due_[slot] += result.Wait.count() / 100;  // in 100-ns units, as the device's
            }
            host::AdvanceTime(kStep);
            for (Consumer& c : consumers_) {
                for (CapturedFrame& frame : c.Pin.ReadFrames())
                    c.Frames.push_back(std::move(frame));
            }
        }
    }

    // Every frame of C after its first Skip: stamped n x interval with picture number n, one per
    // tick without a gap, holding the frame feeder Slot pushed last before it.
    void CheckFrames(const Consumer& C, size_t Skip, LONG Slot, size_t Count) const {
        SCOPED_TRACE(C.Name);
        const LONGLONG interval = IntervalOfRate(C.Rate);
        ASSERT_EQ(C.Frames.size(), Skip + Count);
        for (size_t i = Skip; i < C.Frames.size(); ++i) {
            SCOPED_TRACE(i);
            const CapturedFrame& frame = C.Frames[i];
            EXPECT_EQ(frame.PictureNumber, static_cast<LONGLONG>(i + 1));
            EXPECT_EQ(frame.PresentationTime, frame.PictureNumber * interval);
            EXPECT_EQ(frame.Duration, interval);
            EXPECT_EQ(frame.DropCount, 0);
            EXPECT_TRUE(frame.Bytes == Expected(C, pushes_, Slot, frame.PresentationTime));
        }
    }

    Feeder alpha_{ByHand()};
    Feeder beta_{ByHand()};
    std::deque<Consumer> consumers_;               // captures stay where they were opened
    std::map<LONG, int64_t> due_{{0, 0}, {1, 0}};  // when each slot's feeder pumps next
    PushLog pushes_{{0, {}}, {1, {}}};
};

TEST_F(EndToEndTest, TwoFeedersFiveConsumers) {
    ASSERT_EQ(alpha_.Open(), STATUS_SUCCESS);
    ASSERT_EQ(alpha_.ClaimSlot(), STATUS_SUCCESS);
    ASSERT_EQ(beta_.Open(), STATUS_SUCCESS);
    ASSERT_EQ(beta_.ClaimSlot(), STATUS_SUCCESS);
    ASSERT_EQ(alpha_.Slot(), 0);
    ASSERT_EQ(beta_.Slot(), 1);
    ASSERT_EQ(alpha_.SetName("Alpha"), STATUS_SUCCESS);
    ASSERT_EQ(alpha_.PublishName(true), STATUS_SUCCESS);
    ASSERT_EQ(beta_.SetName("Beta"), STATUS_SUCCESS);
    ASSERT_EQ(beta_.PublishName(true), STATUS_SUCCESS);

    consumers_.emplace_back("RGB24 320x240 at 30 on 0", Subtype::Rgb24, 320, 240, 30, 0, 1);
    consumers_.emplace_back("I420 160x120 at 15 on 0", Subtype::I420, 160, 120, 15, 0, 0);
    consumers_.emplace_back("RGB24 640x480 at 10 on 1", Subtype::Rgb24, 640, 480, 10, 1, 5);
    consumers_.emplace_back("I420 320x240 at 30 on 1", Subtype::I420, 320, 240, 30, 1, 1);
    consumers_.emplace_back("RGB24 160x120 at 15 on 1", Subtype::Rgb24, 160, 120, 15, 1, 0);
    for (Consumer& c : consumers_) {
        ASSERT_EQ(c.Pin.Open(c.Kind, c.Width, c.Height, c.Rate, c.Channel), STATUS_SUCCESS)
            << c.Name;
    }

    // A capture program reads the names the feeders published.
    Feeder reader(ByHand());
    ASSERT_EQ(reader.Open(), STATUS_SUCCESS);
    std::string name;
    ASSERT_EQ(reader.ReadSlotName(0, &name), STATUS_SUCCESS);
    EXPECT_EQ(name, "Alpha");
    ASSERT_EQ(reader.ReadSlotName(1, &name), STATUS_SUCCESS);
    EXPECT_EQ(name, "Beta");

    // One second: 30 steps. Consumers at 30, 15 and 10 frames per second tick 30, 15 and 9
    // times (the tenth tick of 10/s falls 10 x 100 ns after the last step).
    Run(0, 30, {{0, {0, 1}}, {1, {0, 1, 5}}}, {{0, 30}, {1, 30}});
    CheckFrames(consumers_[0], 0, 0, 30);
    CheckFrames(consumers_[1], 0, 0, 15);
    CheckFrames(consumers_[2], 0, 1, 9);
    CheckFrames(consumers_[3], 0, 1, 30);
    CheckFrames(consumers_[4], 0, 1, 15);

    // The 320x240 RGB24 consumer moves to channel 1: its frames now come from the feeder on slot
    // 1, and the feeder on slot 0 stops pushing that size and slows to 15 frames per second.
    ASSERT_EQ(consumers_[0].Pin.SwitchChannel(1), STATUS_SUCCESS);
    Run(30, 30, {{0, {0}}, {1, {0, 1, 5}}}, {{0, 15}, {1, 30}});
    CheckFrames(consumers_[0], 30, 1, 30);
    CheckFrames(consumers_[1], 15, 0, 15);
    CheckFrames(consumers_[2], 9, 1, 10);
    CheckFrames(consumers_[3], 30, 1, 30);
    CheckFrames(consumers_[4], 15, 1, 15);

    // The feeder on slot 1 falls silent; the one on slot 0 goes on beating. Slot 1 is expired
    // by the first look at the slots more than 5 s after its last heartbeat (the last step's
    // heartbeat was 29 steps ago, at second 1).
    const LONGLONG sinceLastBeat = 29 * kStep + kStep;  // the step's own advance
    host::AdvanceTime(2 * kSecond);
    ASSERT_EQ(alpha_.Heartbeat(), STATUS_SUCCESS);
    host::AdvanceTime(5 * kSecond - sinceLastBeat - 2 * kSecond);
    ULONG mask = 0;
    ASSERT_EQ(alpha_.ActiveSlots(&mask), STATUS_SUCCESS);
    EXPECT_EQ(mask, 0b11u) << "exactly 5 s after the last heartbeat";
    host::AdvanceTime(1);
    ASSERT_EQ(alpha_.ActiveSlots(&mask), STATUS_SUCCESS);
    EXPECT_EQ(mask, 0b01u);

    // A new feeder takes the freed slot and finds the consumers of channel 1 in its word.
    Feeder gamma(ByHand());
    ASSERT_EQ(gamma.Open(), STATUS_SUCCESS);
    ASSERT_EQ(gamma.ClaimSlot(), STATUS_SUCCESS);
    EXPECT_EQ(gamma.Slot(), 1);
    clients::FeedStatus status;
    ASSERT_EQ(gamma.ReadStatus(&status), STATUS_SUCCESS);
    EXPECT_EQ(status.WatchedFormats(), (std::vector<ULONG>{0, 1, 5}));
    EXPECT_EQ(status.HighestRate, 30u);

    for (Consumer& c : consumers_) EXPECT_EQ(c.Pin.Close(), STATUS_SUCCESS) << c.Name;
    EXPECT_EQ(alpha_.Close(), STATUS_SUCCESS);
    EXPECT_EQ(beta_.Close(), STATUS_SUCCESS);
    EXPECT_EQ(gamma.Close(), STATUS_SUCCESS);
}

}  // namespace
}  // namespace feed_test
