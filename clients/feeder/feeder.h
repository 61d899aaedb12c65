// A feeder: claims a source slot, keeps it alive, names it, reads its status word and pushes
// exactly the frame sizes that the slot's consumers watch.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "clients/feeder/frame_scaler.h"
#include "control/feed_interface.h"
#include "host/client/filter_handle.h"

namespace clients {

// The status word of the feeder's slot, decoded.
struct FeedStatus {
    ULONG Word = 0;
    ULONG Formats = 0;         // bit n: some consumer of the slot watches format index n
    ULONG HighestRate = 0;     // frames per second, 0..30; 0 when nobody watches
    ULONG HighestQuality = 0;  // 0..3
    bool Attention = false;    // a heartbeat asked for attention since the last read (any filter)

    static FeedStatus Decode(ULONG Word);
    // The watched format indexes, ascending.
    std::vector<ULONG> WatchedFormats() const;
    bool Watches(ULONG FormatIndex) const;
};

// What one pump step did.
struct PumpResult {
    NTSTATUS Status = STATUS_SUCCESS;
    bool StatusRead = false;    // the status word was read: a failing Status is then the push's
    FeedStatus Seen;            // the status word the step acted on
    std::vector<ULONG> Pushed;  // format indexes pushed, ascending
    // Until the next step: one frame at the highest watched rate, or the idle poll period when
    // nobody watches or the source had no picture.
    std::chrono::nanoseconds Wait{0};
};

// The picture of one pump step, asked for at the largest watched size (the other watched sizes
// are scaled from it); nothing when the source has no picture for this step.
using PumpSource = std::function<std::optional<Rgb24View>(LONG Width, LONG Height)>;
// The same step's picture drawn at another watched size, asked for after the PumpSource, once
// for each watched size; nothing: the step's picture is scaled to that size instead. A source
// that draws (a test pattern) answers here, so that no size is scaled from another.
using PumpResize = std::function<std::optional<Rgb24View>(LONG Width, LONG Height)>;

class Feeder {
public:
    struct Options {
        // The heartbeat thread's period; the driver expires a slot after 5 s without one.
        std::chrono::milliseconds HeartbeatPeriod{1000};
        // Off: no thread; the owner calls Heartbeat() (tests on the virtual clock do).
        bool HeartbeatThread = true;
        // How often the pump looks at the status word again while nobody watches.
        std::chrono::milliseconds IdlePoll{100};
    };

    Feeder();
    explicit Feeder(Options Settings);
    ~Feeder();  // Close()
    Feeder(const Feeder&) = delete;
    Feeder& operator=(const Feeder&) = delete;

    // Opens a filter of the loaded device for this feeder (no pin is created on it).
    NTSTATUS Open(ULONG FilterType = 0);
    // Claims the lowest free slot; when all four are claimed, expires stale ones and looks again.
    // STATUS_NO_MORE_ENTRIES when none is free even then. Starts the heartbeat thread.
    NTSTATUS ClaimSlot();
    // Claims Index, free or not (slots are cooperative: a claimed slot is then shared).
    NTSTATUS ClaimSlot(ULONG Index);
    // The slot held, or kNoSlot.
    static constexpr LONG kNoSlot = -1;
    LONG Slot() const { return Slot_.load(); }

    // One heartbeat carrying the slot number (any value 0..3 refreshes the own slot).
    NTSTATUS Heartbeat() const;
    // A heartbeat value of 4 or more: raises the attention bit, refreshes nothing.
    NTSTATUS RequestAttention() const;
    void StopHeartbeat();

    // Names the slot: the text is sent as 64 bytes; 64 characters or more are cut to 63.
    NTSTATUS SetName(std::string_view Name) const;
    // Publishes (true) or withdraws (false) this filter's name for its slot.
    NTSTATUS PublishName(bool Publish) const;
    // The name published for Slot ("" when none), through the name-select property.
    NTSTATUS ReadSlotName(ULONG Slot, std::string* Name) const;
    // Expires stale slots and answers the mask of claimed ones.
    NTSTATUS ActiveSlots(ULONG* Mask) const;

    // Reads (and so clears the driver's attention flag) and decodes the status word.
    NTSTATUS ReadStatus(FeedStatus* Status) const;

    // Pushes one frame of FormatIndex: FeedFrameBytes(FormatIndex) bytes, bottom-up RGB24.
    NTSTATUS PushFrame(ULONG FormatIndex, std::vector<uint8_t>& Frame) const;
    // Scales Source to every size in Formats (format indexes) and pushes each. A source of a
    // pushed size is copied as it is; a Still one is scaled once per size and that frame pushed
    // again while the view stays the same. AtSize (optional) may draw a size itself.
    NTSTATUS PushScaled(const Rgb24View& Source, const std::vector<ULONG>& Formats,
                        const PumpResize& AtSize = {});
    // One pump step: reads the status word, scales Source to exactly the watched sizes and
    // pushes them; says how long to wait until the next step.
    PumpResult PumpStep(const Rgb24View& Source);
    // The same with a source asked for its picture only when some size is watched, at the
    // largest of them; a step whose source has nothing pushes nothing.
    PumpResult PumpStep(const PumpSource& Source, const PumpResize& AtSize = {});
    // Runs pump steps on the calling thread in real time until Stop is set, each step at
    // start + the sum of the waits before it. Next gives the source of each step (0, 1, ...).
    NTSTATUS RunPump(const std::function<Rgb24View(uint64_t Step)>& Next,
                     const std::atomic<bool>& Stop);

    // Repaints every store of the slot with the idle picture.
    NTSTATUS ShowIdle() const;

    // Stops the heartbeat, releases the slot still held and closes the filter. A slot that was
    // expired and claimed again by another feeder meanwhile would be released too: the slots are
    // a cooperative registry, so the feeder keeps heartbeating while it holds one.
    NTSTATUS Close();

    const host::client::Filter& FilterHandle() const { return Filter_; }

private:
    NTSTATUS SetLong(ULONG Id, LONG Value) const;
    NTSTATUS GetUlong(ULONG Id, ULONG* Value) const;
    void StartHeartbeat();
    void HeartbeatLoop();

    Options Settings_;
    host::client::Filter Filter_;
    std::atomic<LONG> Slot_{kNoSlot};
    // One scaled frame per format index, reused from push to push, in memory the device reads
    // in place (shared with the server when remote); pump thread only.
    std::shared_ptr<host::client::SharedBlock> Scaled_[kFeedFormatCount];
    // The still picture each of Scaled_ holds, when it holds one (Pixels null otherwise); pump
    // thread only.
    Rgb24View StillIn_[kFeedFormatCount];
    FrameScaler Scaler_;  // pump thread only

    std::mutex HeartbeatLock_;  // guards HeartbeatStop_
    std::condition_variable HeartbeatWake_;
    bool HeartbeatStop_ = false;
    std::thread HeartbeatThread_;
};

}  // namespace clients
