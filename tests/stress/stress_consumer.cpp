// The stress consumer's loop: sessions of filter, pins, state walks, property requests and
// checked frames.
#include "tests/stress/stress_consumer.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clients/capture/capture.h"
#include "clients/capture/video_properties.h"
#include "control/feed_interface.h"
#include "host/client/filter_handle.h"
#include "host/client/pin_handle.h"
#include "platform/ks.h"
#include "tests/stress/frame_check.h"

namespace stress {
namespace {

using host::client::Filter;
using host::client::Frame;
using host::client::Pin;

// Every size is enabled in the registry, so every filter offers all of them.
constexpr size_t kOfferedRanges = 25;
// Compared for equality in CheckDelivered, so an extra flag fails a frame just as a missing one
// does.
constexpr ULONG kDeliveredOptions = KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT |
                                    KSSTREAM_HEADER_OPTIONSF_TIMEVALID |
                                    KSSTREAM_HEADER_OPTIONSF_DURATIONVALID;
// Stream times and frame intervals count 100 ns units, so 15 frames a second is an interval of
// 666666.
constexpr LONGLONG kOneSecond = 10000000;

// The position in this table is the I420 index that CheckFrame receives, so the order must stay
// that of the driver's I420 sizes.
constexpr FeedFrameSize kI420Sizes[] = {{160, 120}, {176, 144}, {320, 240}, {352, 288}, {640, 480}};

// Status codes are signed and convert to ULONG here, so STATUS_INVALID_PARAMETER prints as
// 0xC000000D. Ten characters and the terminator fit in the buffer.
std::string Hex(ULONG Value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", Value);
    return text;
}

// The quality the property reads back after a set of Value.
LONG QualityReadBack(LONG Value) {
    // Values out of range fall back to 2500, and the rest snap to one of four levels: 2499 gives
    // 0, 2500 and 5000 give 2500, 5001 gives 7500, and 7501 gives 10000.
    if (Value < 0 || Value > 10000) return 2500;
    if (Value < 2500) return 0;
    if (Value <= 5000) return 2500;
    if (Value <= 7500) return 7500;
    return 10000;
}

// What a negotiated pin delivers.
struct Negotiated {
    // The driver's answer byte for byte, handed unchanged to CreatePin.
    std::vector<uint8_t> Format;
    DeliveredFormat Delivered;
    LONGLONG Interval = 0;
    // Bytes in one frame: the size of each queued buffer and the exact length a delivered frame
    // must have.
    ULONG ImageSize = 0;
    std::string Text;  // "I420 320x240 at 15/s"
};

// Negotiates Range at Interval on Owner: a size query, then the format itself.
bool Negotiate(const Filter& Owner, const std::vector<uint8_t>& Range, LONGLONG Interval,
               Negotiated* Result, std::string* Failure) {
    // The range arrives as raw bytes, so it is copied into a struct rather than cast. Range must
    // hold at least sizeof(range) bytes.
    KS_DATARANGE_VIDEO range;
    std::memcpy(&range, Range.data(), sizeof(range));
    const bool isRgb24 = IsEqualGUID(range.DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_RGB24);
    const LONG width = range.VideoInfoHeader.bmiHeader.biWidth;
    const LONG height = range.VideoInfoHeader.bmiHeader.biHeight;

    // Starting from the whole range keeps whatever follows the fixed struct. Only the frame
    // interval differs from what the filter offered.
    std::vector<uint8_t> caller = Range;
    range.VideoInfoHeader.AvgTimePerFrame = Interval;
    std::memcpy(caller.data(), &range, sizeof(range));
    // An output length of 0 asks only for the size. The expected answer is STATUS_BUFFER_OVERFLOW
    // together with the size of a video format, which the second call then passes as its length.
    const host::client::IntersectResult size = Owner.Intersect(0, caller, 0);
    if (size.Status != STATUS_BUFFER_OVERFLOW ||
        size.DataSize != sizeof(KS_DATAFORMAT_VIDEOINFOHEADER)) {
        *Failure =
            "size query answered " + Hex(size.Status) + " and " + std::to_string(size.DataSize);
        return false;
    }
    const host::client::IntersectResult answer = Owner.Intersect(0, caller, size.DataSize);
    if (answer.Status != STATUS_SUCCESS || answer.Data.size() != size.DataSize) {
        *Failure = "intersection answered " + Hex(answer.Status);
        return false;
    }
    KS_DATAFORMAT_VIDEOINFOHEADER format;
    std::memcpy(&format, answer.Data.data(), sizeof(format));

    // Result is filled before the last checks, so a failure from here on can name the format that
    // was being negotiated, and Fail prints it through Format_.Text.
    Result->Format = answer.Data;
    Result->Interval = Interval;
    Result->Delivered.IsRgb24 = isRgb24;
    // kFeedFormatCount stands for "no such size" until the search finds a match; the check below
    // turns it into a failure.
    Result->Delivered.Format = kFeedFormatCount;
    for (ULONG f = 0; f < kFeedFormatCount; ++f) {
        if (kFeedFrameSizes[f].Width == width && kFeedFrameSizes[f].Height == height) {
            Result->Delivered.Format = f;
            break;
        }
    }
    // 5 is one past the last I420 index and means no match. An RGB24 range may keep it, as only
    // I420 formats are checked against it.
    Result->Delivered.I420Index = 5;
    for (ULONG i = 0; i < 5; ++i) {
        if (kI420Sizes[i].Width == width && kI420Sizes[i].Height == height)
            Result->Delivered.I420Index = i;
    }
    // RGB24 takes three bytes a pixel and I420 one and a half: 160x120 is 19200 pixels, so 57600
    // bytes or 28800.
    const ULONG pixels = static_cast<ULONG>(width * height);
    const ULONG expected = isRgb24 ? pixels * 3 : pixels * 3 / 2;
    Result->ImageSize = expected;
    Result->Text = std::string(isRgb24 ? "RGB24 " : "I420 ") + std::to_string(width) + "x" +
                   std::to_string(height) + " at " + std::to_string(kOneSecond / Interval) + "/s";
    if (Result->Delivered.Format >= kFeedFormatCount ||
        (!isRgb24 && Result->Delivered.I420Index >= 5)) {
        *Failure = "offered " + Result->Text + ", a size the feeders do not know";
        return false;
    }
    // The driver must echo the requested interval and size, and both the bitmap header and the
    // data format must carry the computed frame size.
    if (format.VideoInfoHeader.AvgTimePerFrame != Interval ||
        format.VideoInfoHeader.bmiHeader.biWidth != width ||
        format.VideoInfoHeader.bmiHeader.biHeight != height ||
        format.VideoInfoHeader.bmiHeader.biSizeImage != expected ||
        format.DataFormat.SampleSize != expected) {
        *Failure = "intersection of " + Result->Text + " gave interval " +
                   std::to_string(format.VideoInfoHeader.AvgTimePerFrame) + " and image size " +
                   std::to_string(format.VideoInfoHeader.bmiHeader.biSizeImage);
        return false;
    }
    return true;
}

std::vector<uint8_t> LongBytes(LONG Value) {
    std::vector<uint8_t> bytes(sizeof(Value));
    std::memcpy(bytes.data(), &Value, sizeof(Value));
    return bytes;
}

// One consumer's whole life: it drives a filter and its pin through random requests and keeps its
// own copy of the expected state, channel, quality, queued buffers and stamps. Answers and frames
// are compared with that copy, so each request must update it in the right order. The fields have
// no lock, so a loop belongs to one thread.
class ConsumerLoop {
public:
    // Seed fixes the sequence of random draws, but the clock decides how many are used, so equal
    // seeds need not give equal runs. Run and Self are held by reference and must outlive the
    // loop.
    ConsumerLoop(StressRun& Run, unsigned Index, uint32_t Seed, Worker& Self)
        : Run_(Run), Index_(Index), Self_(Self), Random_(Seed) {}

    // Sessions repeat until StopConsuming is set. PinPhase reads the flag too, so a session under
    // way winds down early but still closes its filter.
    void Run() {
        while (!Run_.StopConsuming.load()) Session();
        Self_.Doing("stopped");
    }

private:
    // ---- Sessions: a filter, one or two pins on it, closed in one of three orders ----------

    void Session() {
        Self_.Doing("open filter");
        const NTSTATUS opened = Filter_.Open();
        Run_.Count(Op::FilterOpen);
        if (opened != STATUS_SUCCESS) {
            Fail("filter open answered " + Hex(opened));
            // Without this pause a filter that cannot be opened would make Run spin and report the
            // same failure without a break.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return;
        }
        // A new filter draws from channel 0.
        Channel_ = 0;
        // The first entry gives ChannelsBetween a channel for the time before any switch; that
        // method reads the front entry and needs the list never to be empty. Assigning also drops
        // the previous filter's history.
        ChannelChanges_.assign(1, {Clock::now(), 0});
        QualityValue_ = 2500;
        bool pinOpen = false;
        for (;;) {
            if (!CreatePin()) break;
            pinOpen = true;
            PinPhase();
            // Sometimes a second pin on the same filter, which keeps its channel and quality.
            const bool again = !Run_.StopConsuming.load() && Random_.OneIn(3);
            // Picks how the pin ends: 0 walks it to STOP and then closes it, 1 closes it from its
            // current state, and 2 leaves it open for the filter's close to take along. When
            // another pin is to follow, the old one is closed in all three cases, since Pin_ holds
            // one at a time.
            const uint32_t ending = Random_.Below(3);
            if (ending == 0) Walk(KSSTATE_STOP);
            if (ending < 2 || again) {
                // From STOP, or from whatever state the pin is in (the close steps it down).
                Self_.Doing("close pin");
                Expect(Pin_.Close(), "pin close");
                Run_.Count(Op::PinClose);
                pinOpen = false;
            }
            if (!again) break;
        }
        Self_.Doing("close filter");
        Expect(Filter_.Close(), "filter close");
        Run_.Count(Op::FilterClose);
        if (pinOpen) {
            // Closed with its filter: the pin's handle is gone.
            const NTSTATUS status = Pin_.Close();
            if (status != STATUS_INVALID_HANDLE)
                Fail("pin closed with its filter answered " + Hex(status));
        }
        // A pin closed without a walk to STOP leaves its queue times behind. They must not be
        // paired with the buffers of a later pin.
        Queued_.clear();
        State_ = KSSTATE_STOP;
    }

    // Leaves a fresh pin in STOP with a random offered format and rate. On false the failure has
    // been reported and no pin was created, so Session goes straight to closing the filter.
    bool CreatePin() {
        Self_.Doing("data ranges");
        std::vector<std::vector<uint8_t>> ranges;
        Expect(Filter_.GetDataRanges(0, &ranges), "data ranges");
        Run_.Count(Op::PropertyGet);
        if (ranges.size() != kOfferedRanges) {
            Fail("filter offers " + std::to_string(ranges.size()) + " ranges");
            return false;
        }
        const std::vector<uint8_t>& range = ranges[Random_.Below(kOfferedRanges)];
        KS_DATARANGE_VIDEO view;
        std::memcpy(&view, range.data(), sizeof(view));
        // The shortest interval gives the highest whole rate: 333333 gives 30. The switch then
        // takes that rate, half of it but at least 1, any rate from 1 up to it, or a slow one from
        // 1 to 5.
        const LONG fastest = static_cast<LONG>(kOneSecond / view.ConfigCaps.MinFrameInterval);
        LONG rate = fastest;
        switch (Random_.Below(4)) {
            case 0: break;
            case 1: rate = std::max<LONG>(1, fastest / 2); break;
            case 2:
                rate = 1 + static_cast<LONG>(Random_.Below(static_cast<uint32_t>(fastest)));
                break;
            default: rate = 1 + static_cast<LONG>(Random_.Below(5)); break;
        }
        Self_.Doing("intersect");
        std::string failure;
        const bool negotiated = Negotiate(Filter_, range, kOneSecond / rate, &Format_, &failure);
        Run_.Count(Op::Intersect, 2);
        if (!negotiated) {
            Fail(failure);
            return false;
        }
        Self_.Doing("create pin");
        const NTSTATUS created = Filter_.CreatePin(0, Format_.Format, &Pin_);
        Run_.Count(Op::PinCreate);
        if (created != STATUS_SUCCESS) {
            Fail("pin creation of " + Format_.Text + " answered " + Hex(created));
            return false;
        }
        State_ = KSSTATE_STOP;
        Queued_.clear();
        // Two or three buffers are kept queued, chosen anew for each pin.
        Depth_ = 2 + Random_.Below(2);
        // Counts pins created, not sessions; Fail prints it to tell which pin a message belongs
        // to.
        ++Runs_;
        return true;
    }

    // Works on the open pin for 300 to 2499 ms, or until StopConsuming is set. Quality values run
    // from -100 to 10899, so both ends of the valid range are overstepped now and then.
    void PinPhase() {
        const Clock::time_point end =
            Clock::now() + std::chrono::milliseconds(300 + Random_.Below(2200));
        if (Random_.OneIn(2)) SetQuality(static_cast<LONG>(Random_.Below(11000)) - 100);
        if (Random_.OneIn(2)) SwitchChannel(static_cast<LONG>(Random_.Below(kFeedSlotCount)));
        while (!Run_.StopConsuming.load() && Clock::now() < end) {
            // A pin that is not running is usually started. In the other four cases of ten an
            // action is drawn anyway, so requests also reach pins that are stopped, acquired or
            // paused.
            if (State_ != KSSTATE_RUN && Random_.Below(10) < 6) {
                Walk(KSSTATE_RUN);
                continue;
            }
            // Each range of this number is a weight in percent: 70 for streaming, 6 for a valid
            // channel switch, 1 for an invalid one, 5 for quality, 10 for reads and 8 for leaving
            // RUN. A new action needs its share taken from another.
            const uint32_t action = Random_.Below(100);
            if (action < 70) {
                StreamStep();
            } else if (action < 76) {
                SwitchChannel(static_cast<LONG>(Random_.Below(kFeedSlotCount)));
            } else if (action < 77) {
                SwitchToInvalidChannel();
            } else if (action < 82) {
                SetQuality(static_cast<LONG>(Random_.Below(11000)) - 100);
            } else if (action < 86) {
                ReadDroppedFrames();
            } else if (action < 88) {
                ReadChannel();
            } else if (action < 90) {
                // The extra value asks for the slot just past the last one, whose name must read
                // as empty.
                ReadSlotName(Random_.Below(kFeedSlotCount + 1));
            } else if (action < 92) {
                ReadRanges();
            } else if (action < 95) {
                Walk(KSSTATE_PAUSE);
            } else if (action < 97) {
                Walk(KSSTATE_ACQUIRE);
            } else {
                Walk(KSSTATE_STOP);
            }
        }
    }

    // ---- States and buffers --------------------------------------------------------------

    void Walk(KSSTATE Target) {
        // Nothing is sent when the pin is already there, so the stamps of the running stream are
        // kept.
        if (Target == State_) return;
        // Read before State_ changes below, since it decides whether the stamps start over.
        const bool fromStop = State_ == KSSTATE_STOP;
        std::vector<host::ks::StateStep> steps;
        Self_.Doing("set state");
        const NTSTATUS status = Pin_.SetState(Target, &steps);
        // A walk may pass through states in between, so the steps reported are counted rather than
        // the call.
        Run_.Count(Op::StateStep, steps.size());
        if (status != STATUS_SUCCESS) {
            Fail(std::string("walk from ") + clients::StateName(State_) + " to " +
                 clients::StateName(Target) + " answered " + Hex(status));
            // After a failed walk the pin may have stopped partway. Its own answer replaces
            // Target, so the bookkeeping below follows the state it is really in.
            KSSTATE now = State_;
            Pin_.GetState(&now);
            Target = now;
        }
        if (fromStop && Target != KSSTATE_STOP) {
            // A new run: tick count, stamps and dropped count start again.
            LastPicture_ = -1;
            LastTime_ = -1;
            LastDrop_ = 0;
        }
        State_ = Target;
        if (State_ == KSSTATE_STOP) {
            // The stop gave back every queued buffer: the frames delivered before it, and the
            // rest cancelled.
            ProcessFrames();
            if (!Queued_.empty())
                Fail(std::to_string(Queued_.size()) + " buffers not given back at STOP");
            Queued_.clear();
        } else {
            // State_ must already be updated, because TopUp queues nothing while it says STOP.
            TopUp();
        }
    }

    void TopUp() {
        while (State_ != KSSTATE_STOP && Queued_.size() < Depth_) {
            Self_.Doing("queue buffer");
            // The time is noted before the request, as the driver may fill the buffer before
            // QueueBuffer returns; a later time could shut the right push out of the window. There
            // is one entry for each buffer out, so a refused buffer takes its entry back.
            Queued_.push_back(Clock::now());
            const NTSTATUS status = Pin_.QueueBuffer(Format_.ImageSize);
            Run_.Count(Op::BufferQueue);
            if (status != STATUS_SUCCESS) {
                Queued_.pop_back();
                Fail(std::string("queue in ") + clients::StateName(State_) + " answered " +
                     Hex(status));
                // The queue is still short of Depth_ here, so going on would repeat the refused
                // request at once.
                return;
            }
        }
    }

    void StreamStep() {
        if (State_ == KSSTATE_STOP) return;
        TopUp();
        // Waits about two frame intervals, held between 10 and 100 ms: at 30 frames a second that
        // is 66 ms, and at 1 a second the cap of 100 applies. The cap keeps slow formats from
        // holding up the other actions and the stop flag.
        const LONGLONG waitMs =
            std::min<LONGLONG>(100, std::max<LONGLONG>(10, 2 * Format_.Interval / 10000));
        Self_.Doing("wait for frames");
        Pin_.WaitForFrames(1, std::chrono::milliseconds(waitMs));
        // Runs after a timeout as well; with nothing delivered it finds no frames and changes
        // nothing.
        ProcessFrames();
        TopUp();
    }

    // Pairs each returned buffer with the oldest queue time, which relies on buffers coming back
    // in the order they were queued. Walk calls this at STOP too, to collect the last frames and
    // the cancelled buffers.
    void ProcessFrames() {
        Self_.Doing("read frames");
        std::vector<Frame> frames = Pin_.ReadFrames();
        Run_.Count(Op::FrameRead);
        // Taken after the read, so it is a later bound on the filling of every frame in this
        // batch.
        const Clock::time_point read = Clock::now();
        for (Frame& frame : frames) {
            if (Queued_.empty()) {
                Fail("more buffers given back than queued");
                return;
            }
            const Clock::time_point queued = Queued_.front();
            Queued_.pop_front();
            // A cancelled buffer has used up its queue time above, which keeps the later frames
            // paired with their own, but it holds no picture to check.
            if (frame.Cancelled) {
                Run_.BuffersCancelled.fetch_add(1);
                continue;
            }
            CheckDelivered(frame, queued, read);
        }
    }

    // ---- Checks of a delivered frame -----------------------------------------------------

    void CheckDelivered(const Frame& Delivered, Clock::time_point Queued, Clock::time_point Read) {
        Run_.FramesDelivered.fetch_add(1);
        const LONGLONG picture = Delivered.PictureNumber();
        const LONGLONG time = Delivered.PresentationTime();
        // With the wrong length neither the stamps nor the picture are judged, and the last stamps
        // stay as they were.
        if (Delivered.DataUsed() != Format_.ImageSize ||
            Delivered.Bytes.size() != Format_.ImageSize) {
            Fail("frame of " + std::to_string(Delivered.DataUsed()) + " bytes");
            return;
        }
        if (!Delivered.HasFrameInfo || Delivered.OptionsFlags() != kDeliveredOptions ||
            Delivered.Duration() != Format_.Interval) {
            Fail("frame header: frame info " + std::to_string(Delivered.HasFrameInfo) +
                 ", options " + Hex(Delivered.OptionsFlags()) + ", duration " +
                 std::to_string(Delivered.Duration()));
        }
        // The time must be exactly the picture number times the interval: picture 3 at 333333 is
        // 999999. Picture numbers may skip but must rise, while the drop count may stay the same.
        // Starting from -1 lets a run open with picture 0.
        if (time != picture * Format_.Interval || picture <= LastPicture_ || time <= LastTime_ ||
            Delivered.DropCount() < LastDrop_) {
            Fail("stamps went from picture " + std::to_string(LastPicture_) + " time " +
                 std::to_string(LastTime_) + " drops " + std::to_string(LastDrop_) +
                 " to picture " + std::to_string(picture) + " time " + std::to_string(time) +
                 " drops " + std::to_string(Delivered.DropCount()));
        }
        // Stored even after a failure, so the next frame is compared with this one and a single
        // bad stamp is not reported over and over.
        LastPicture_ = picture;
        LastTime_ = time;
        LastDrop_ = Delivered.DropCount();

        // The buffer was filled after it was queued and before it was read, from a channel the
        // filter had at some moment in between.
        std::vector<PushWindow> windows;
        // One window for each channel the frame may have come from. Pushes are logged under the
        // format index of the RGB24 size, so an I420 pin looks them up by that index and not by
        // its I420 index.
        for (ULONG channel : ChannelsBetween(Queued, Read)) {
            windows.push_back(Run_.Pushes.Window(Format_.Delivered.Format, channel, Queued, Read));
        }
        Self_.Doing("check frame");
        const CheckResult result =
            CheckFrame(Format_.Delivered, windows, Delivered.Bytes.data(), Delivered.Bytes.size());
        // Idle, pushed and mixed frames all pass and are only counted apart; a Failed verdict
        // alone is reported.
        switch (result.Kind) {
            case Verdict::Idle: Run_.FramesIdle.fetch_add(1); break;
            case Verdict::Pushed: Run_.FramesPushed.fetch_add(1); break;
            case Verdict::Mixed: Run_.FramesMixed.fetch_add(1); break;
            case Verdict::Failed:
                Fail("picture " + std::to_string(picture) + ": " + result.Failure);
                break;
        }
    }

    // Returns the channel in force at From and each one switched to before To. With changes to 0
    // at time 0, to 2 at 5 and to 1 at 9, the span 4 to 8 gives 0 and 2, and the span 6 to 8 gives
    // only 2. The set merges a channel visited twice.
    std::set<ULONG> ChannelsBetween(Clock::time_point From, Clock::time_point To) const {
        std::set<ULONG> channels;
        LONG atStart = ChannelChanges_.front().second;
        for (const auto& [when, channel] : ChannelChanges_) {
            if (when <= From) {
                atStart = channel;
            } else if (when < To) {
                channels.insert(static_cast<ULONG>(channel));
            }
        }
        channels.insert(static_cast<ULONG>(atStart));
        return channels;
    }

    // ---- Property requests ---------------------------------------------------------------

    // The channel request itself, counted; returns its status.
    NTSTATUS RequestChannel(LONG Channel) {
        std::vector<uint8_t> data = LongBytes(Channel);
        Self_.Doing("switch channel");
        const NTSTATUS status =
            Filter_.SetProperty(PROPSETID_FEED_CONTROL, KSPROPERTY_FEED_CHANNEL, data).Status;
        Run_.Count(Op::ChannelSwitch);
        return status;
    }

    void SwitchChannel(LONG Channel) {
        // Noted before the request: a frame filled while it runs may come from either channel.
        ChannelChanges_.push_back({Clock::now(), Channel});
        const NTSTATUS status = RequestChannel(Channel);
        if (status != STATUS_SUCCESS) {
            Fail("channel switch to " + std::to_string(Channel) + " answered " + Hex(status));
            // A refused switch must leave no trace in the history, or frames from a channel the
            // filter never had would be accepted.
            ChannelChanges_.pop_back();
            return;
        }
        // Changed only after success, so ReadChannel always compares with the last channel the
        // driver accepted.
        Channel_ = Channel;
    }

    void SwitchToInvalidChannel() {
        static constexpr LONG kInvalid[] = {4, -1, 7, std::numeric_limits<LONG>::min()};
        const LONG channel = kInvalid[Random_.Below(4)];
        // Sent through RequestChannel and not SwitchChannel, so neither the history nor Channel_
        // changes. The read that follows shows that the refused value left the old channel in
        // place.
        const NTSTATUS status = RequestChannel(channel);
        if (status != STATUS_INVALID_PARAMETER) {
            Fail("channel switch to " + std::to_string(channel) + " answered " + Hex(status));
        }
        ReadChannel();
    }

    void ReadChannel() {
        // The filler makes a request that writes nothing show up: the value would read as
        // 0xEEEEEEEE, whereas zeros could pass for channel 0.
        std::vector<uint8_t> data(sizeof(LONG), 0xEE);
        Self_.Doing("get channel");
        Expect(Filter_.GetProperty(PROPSETID_FEED_CONTROL, KSPROPERTY_FEED_CHANNEL, data).Status,
               "channel get");
        Run_.Count(Op::PropertyGet);
        LONG channel = 0;
        std::memcpy(&channel, data.data(), sizeof(channel));
        if (channel != Channel_) {
            Fail("channel reads " + std::to_string(channel) + ", set " + std::to_string(Channel_));
        }
    }

    void SetQuality(LONG Value) {
        Self_.Doing("set quality");
        Expect(clients::SetQuality(Filter_, Value), "quality set");
        Run_.Count(Op::QualitySet);
        // Holds the level the driver should report, not the value sent: a set of 3000 is expected
        // to read 2500.
        QualityValue_ = QualityReadBack(Value);

        // The level is the filter's own: it reads back at once.
        LONG readBack = -12345;
        Self_.Doing("get quality");
        Expect(clients::GetQuality(Filter_, &readBack), "quality get");
        Run_.Count(Op::PropertyGet);
        // The starting value -12345 is none of the levels QualityReadBack returns, so a read that
        // leaves it untouched is reported.
        if (readBack != QualityValue_) {
            Fail("quality set to " + std::to_string(Value) + " reads " + std::to_string(readBack));
        }
    }

    void ReadDroppedFrames() {
        Self_.Doing("dropped frames");
        // Needs an open pin on the filter, as the frame size is compared with that of the pin's
        // format.
        const clients::DroppedFrames counts = clients::ReadDroppedFrames(Filter_);
        Expect(counts.Status, "dropped frames");
        Run_.Count(Op::PropertyGet);
        // Ticks and drops are read apart, so only their sum is bounded by the drops.
        if (counts.AverageFrameSize != Format_.ImageSize ||
            counts.PictureNumber < counts.DropCount) {
            Fail("dropped frames: picture " + std::to_string(counts.PictureNumber) + ", drops " +
                 std::to_string(counts.DropCount) + ", frame size " +
                 std::to_string(counts.AverageFrameSize));
        }
    }

    // Any filter reads the published names; only feeder s publishes for slot s.
    void ReadSlotName(ULONG Slot) {
        // The slot is chosen by a one-byte request, and the name read after it refers to that
        // choice, so the two must stay in this order on the same filter.
        std::vector<uint8_t> select{static_cast<uint8_t>(Slot)};
        Self_.Doing("name select");
        Expect(
            Filter_.SetProperty(PROPSETID_FEED_CONTROL, KSPROPERTY_FEED_NAME_SELECT, select).Status,
            "name select");
        std::vector<uint8_t> data(kFeedNameSize, 0xEE);
        Self_.Doing("read name");
        const host::client::RequestResult result =
            Filter_.GetProperty(PROPSETID_FEED_CONTROL, KSPROPERTY_FEED_NAME, data);
        Run_.Count(Op::NameRead);
        Expect(result.Status, "name get");
        // strnlen stops at the end of the buffer, so a name without a terminator is not read past
        // it.
        const std::string name(reinterpret_cast<const char*>(data.data()),
                               strnlen(reinterpret_cast<const char*>(data.data()), data.size()));
        const std::string prefix = kFeederNamePrefix + std::to_string(Slot) + " ";
        // An unpublished name is a lone terminator, one byte long. It is accepted for any slot, as
        // its feeder may not have published yet.
        const bool empty = result.Information == 1 && name.empty();
        // A published name fills the whole fixed size and starts with its slot's prefix. The space
        // closing the prefix keeps slot 1 from matching a name that begins with 10.
        const bool published = Slot < kFeedSlotCount && result.Information == kFeedNameSize &&
                               name.compare(0, prefix.size(), prefix) == 0;
        if (!empty && !published) {
            Fail("slot " + std::to_string(Slot) + " name \"" + name + "\" with " +
                 std::to_string(result.Information) + " bytes");
        }
    }

    void ReadRanges() {
        std::vector<std::vector<uint8_t>> ranges;
        Self_.Doing("data ranges");
        Expect(Filter_.GetDataRanges(0, &ranges), "data ranges");
        Run_.Count(Op::PropertyGet);
        if (ranges.size() != kOfferedRanges)
            Fail("filter offers " + std::to_string(ranges.size()) + " ranges");
    }

    // ---- Reporting -----------------------------------------------------------------------

    void Expect(NTSTATUS Status, const char* What) {
        if (Status != STATUS_SUCCESS) Fail(std::string(What) + " answered " + Hex(Status));
    }

    // Puts the loop's own view of format, pin, state and channel before the message. Callers that
    // change these fields should report first if the message is to show the values from before.
    void Fail(const std::string& Message) {
        Run_.Fail("consumer " + std::to_string(Index_) + " (" + Format_.Text + ", pin " +
                  std::to_string(Runs_) + ", " + clients::StateName(State_) + ", channel " +
                  std::to_string(Channel_) + "): " + Message);
    }

    StressRun& Run_;
    const unsigned Index_;
    Worker& Self_;
    Random Random_;

    Filter Filter_;
    Pin Pin_;
    Negotiated Format_;
    KSSTATE State_ = KSSTATE_STOP;
    LONG Channel_ = 0;
    LONG QualityValue_ = 2500;
    // (noted before the request, new channel), from the filter's open on; times rise.
    std::vector<std::pair<Clock::time_point, LONG>> ChannelChanges_;
    std::deque<Clock::time_point> Queued_;  // when each buffer still out was queued, oldest first
    // How many buffers TopUp keeps out with the driver.
    size_t Depth_ = 2;
    unsigned Runs_ = 0;
    // Stamps of the last frame of the pin's run (since its step from STOP).
    LONGLONG LastPicture_ = -1;
    LONGLONG LastTime_ = -1;
    LONGLONG LastDrop_ = 0;
};

}  // namespace

// Runs on the calling thread and returns only once StopConsuming is set and the last session has
// closed its filter.
void RunConsumer(StressRun& Run, unsigned Index, uint32_t Seed, Worker& Self) {
    ConsumerLoop(Run, Index, Seed, Self).Run();
}

// Takes a pin of this RGB24 size from STOP to ACQUIRE and back on a filter of its own, then closes
// both. Format indexes kFeedFrameSizes and must be below kFeedFormatCount.
void ReleaseFormat(StressRun& Run, ULONG Format) {
    Filter filter;
    if (filter.Open() != STATUS_SUCCESS) {
        Run.Fail("release of format " + std::to_string(Format) + ": filter open failed");
        return;
    }
    std::vector<std::vector<uint8_t>> ranges;
    filter.GetDataRanges(0, &ranges);
    for (const std::vector<uint8_t>& range : ranges) {
        KS_DATARANGE_VIDEO view;
        std::memcpy(&view, range.data(), sizeof(view));
        if (!IsEqualGUID(view.DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_RGB24) ||
            view.VideoInfoHeader.bmiHeader.biWidth != kFeedFrameSizes[Format].Width ||
            view.VideoInfoHeader.bmiHeader.biHeight != kFeedFrameSizes[Format].Height) {
            continue;
        }
        Negotiated negotiated;
        std::string failure;
        Pin pin;
        // The steps run in order and the first failure skips the rest. Only Negotiate fills the
        // failure text, so a message without it points to the pin's creation, state changes or
        // close.
        if (!Negotiate(filter, range, view.ConfigCaps.MinFrameInterval, &negotiated, &failure) ||
            filter.CreatePin(0, negotiated.Format, &pin) != STATUS_SUCCESS ||
            pin.SetState(KSSTATE_ACQUIRE) != STATUS_SUCCESS ||
            pin.SetState(KSSTATE_STOP) != STATUS_SUCCESS || pin.Close() != STATUS_SUCCESS) {
            Run.Fail("release of format " + std::to_string(Format) + " failed " + failure);
        }
        // One pin of the wanted size is enough, so the remaining ranges are not tried, whether it
        // worked or not.
        break;
    }
    filter.Close();
}

}  // namespace stress
