// The feeder library: slot claim, heartbeat thread, name, status word and pushes of the watched
// sizes, over the client API's property and method requests.
#include "clients/feeder/feeder.h"

#include <algorithm>
#include <cstring>

namespace clients {
namespace {

// Drives a feed filter from the producer's side: it claims a slot, keeps it alive with a heartbeat
// thread, reads which sizes are watched and pushes pictures in those sizes. RunPump repeats
// PumpStep, which reads the status word, asks its source for one picture, scales and pushes it
// through PushScaled, and returns how long to wait. The heartbeat thread shares Slot_, the filter
// handle and a stop flag guarded by HeartbeatLock_ with the caller's thread. Close therefore joins
// that thread before it releases the slot and closes the filter.
constexpr ULONG kMethodFlags = KSMETHOD_TYPE_SOURCE;  // push and status work on the buffer

std::vector<uint8_t> LongBytes(LONG Value) {
    std::vector<uint8_t> bytes(sizeof(Value));
    std::memcpy(bytes.data(), &Value, sizeof(Value));
    return bytes;
}

// A null Pixels matches nothing, so a cleared StillIn_ entry forces a new scaling. Only the
// address and layout are compared, not the pixels: a caller that marks a view as Still must not
// change the picture behind it.
bool SameView(const Rgb24View& A, const Rgb24View& B) {
    return A.Pixels != nullptr && A.Pixels == B.Pixels && A.Width == B.Width &&
           A.Height == B.Height && A.Stride == B.Stride && A.BottomUp == B.BottomUp;
}

}  // namespace

// ---- Status word
// ---------------------------------------------------------------------------------

FeedStatus FeedStatus::Decode(ULONG Word) {
    FeedStatus status;
    status.Word = Word;
    status.Formats = FeedStatusFormats(Word);
    status.HighestRate = FeedStatusRate(Word);
    status.HighestQuality = FeedStatusQuality(Word);
    status.Attention = FeedStatusAttention(Word);
    return status;
}

// Lists the set bits in ascending order: a Formats value of 33 (bits 0 and 5) gives {0, 5}.
std::vector<ULONG> FeedStatus::WatchedFormats() const {
    std::vector<ULONG> formats;
    for (ULONG n = 0; n < kFeedFormatCount; ++n) {
        if (Watches(n)) formats.push_back(n);
    }
    return formats;
}

bool FeedStatus::Watches(ULONG FormatIndex) const {
    // The range test must come first, as shifting a 32-bit value by 32 or more is undefined.
    return FormatIndex < kFeedFormatCount && (Formats & (1u << FormatIndex)) != 0;
}

// ---- Filter and slot
// -----------------------------------------------------------------------------

Feeder::Feeder() : Feeder(Options{}) {}

Feeder::Feeder(Options Settings) : Settings_(Settings) {}

Feeder::~Feeder() {
    Close();
}

// Closes first, so reopening also gives back a slot claimed earlier and ends its heartbeat; the
// slot has to be claimed again.
NTSTATUS Feeder::Open(ULONG FilterType) {
    Close();
    return Filter_.Open(FilterType);
}

NTSTATUS Feeder::SetLong(ULONG Id, LONG Value) const {
    std::vector<uint8_t> data = LongBytes(Value);
    return Filter_.SetProperty(PROPSETID_FEED_CONTROL, Id, data).Status;
}

// *Value is overwritten even when the request fails, so only the returned status tells whether it
// is an answer.
NTSTATUS Feeder::GetUlong(ULONG Id, ULONG* Value) const {
    std::vector<uint8_t> data(sizeof(ULONG), 0);
    const host::client::RequestResult result =
        Filter_.GetProperty(PROPSETID_FEED_CONTROL, Id, data);
    std::memcpy(Value, data.data(), sizeof(ULONG));
    return result.Status;
}

// An index of kFeedSlotCount or above means no slot is free. The mask is read for its side effect
// alone, its value is not used, and the free slot is then asked for once more before giving up
// with STATUS_NO_MORE_ENTRIES.
NTSTATUS Feeder::ClaimSlot() {
    ULONG free = kFeedSlotCount;
    NTSTATUS status = GetUlong(KSPROPERTY_FEED_FREE_SLOT, &free);
    if (!NT_SUCCESS(status)) return status;
    if (free >= kFeedSlotCount) {
        // All claimed: a slot whose feeder stopped heartbeating is freed by the mask's read.
        ULONG mask = 0;
        status = ActiveSlots(&mask);
        if (!NT_SUCCESS(status)) return status;
        status = GetUlong(KSPROPERTY_FEED_FREE_SLOT, &free);
        if (!NT_SUCCESS(status)) return status;
        if (free >= kFeedSlotCount) return STATUS_NO_MORE_ENTRIES;
    }
    return ClaimSlot(free);
}

NTSTATUS Feeder::ClaimSlot(ULONG Index) {
    const NTSTATUS status = SetLong(KSPROPERTY_FEED_CLAIM_SLOT, static_cast<LONG>(Index));
    if (!NT_SUCCESS(status)) return status;
    // Recorded only after the claim succeeded, so Close never releases a slot this feeder did not
    // get. It is stored before the thread starts, so the first beat already sees it.
    Slot_.store(static_cast<LONG>(Index));
    if (Settings_.HeartbeatThread) StartHeartbeat();
    return STATUS_SUCCESS;
}

NTSTATUS Feeder::ActiveSlots(ULONG* Mask) const {
    return GetUlong(KSPROPERTY_FEED_ACTIVE_SLOTS, Mask);
}

// ---- Heartbeat
// -----------------------------------------------------------------------------------

NTSTATUS Feeder::Heartbeat() const {
    // The value only has to be 0..3; the driver refreshes the filter's own slot.
    const LONG slot = Slot_.load();
    return SetLong(KSPROPERTY_FEED_HEARTBEAT, slot >= 0 ? slot : 0);
}

NTSTATUS Feeder::RequestAttention() const {
    return SetLong(KSPROPERTY_FEED_HEARTBEAT, kFeedAttentionHeartbeat);
}

void Feeder::StartHeartbeat() {
    // A further claim keeps the thread that is already running; assigning over a joinable
    // std::thread would terminate the program.
    if (HeartbeatThread_.joinable()) return;
    {
        std::lock_guard<std::mutex> hold(HeartbeatLock_);
        // StopHeartbeat leaves the flag set, so without this reset a thread started after a Close
        // and a new claim would return at once.
        HeartbeatStop_ = false;
    }
    HeartbeatThread_ = std::thread([this] { HeartbeatLoop(); });
}

void Feeder::HeartbeatLoop() {
    std::unique_lock<std::mutex> hold(HeartbeatLock_);
    // Each beat falls a whole number of periods after the start, however long a request took.
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        // Advancing next by the period, not from the current time, keeps the beats from drifting.
        // With a period of 1 s, a request that takes 0.3 s still leaves the next beat at 2 s, not
        // 2.3 s.
        next += Settings_.HeartbeatPeriod;
        if (HeartbeatWake_.wait_until(hold, next, [this] { return HeartbeatStop_; })) return;
        // The lock is not held during the request, so StopHeartbeat can set the flag meanwhile.
        // The predicate is tested before any waiting, so a stop set during the request is not
        // missed. The beat's status is ignored and the loop goes on after a failure.
        hold.unlock();
        Heartbeat();
        hold.lock();
    }
}

void Feeder::StopHeartbeat() {
    {
        // Set under the lock so that the change can't fall between the loop's test of the flag and
        // its sleep, where the notification would be lost. The join then lasts at most until a
        // request under way has returned.
        std::lock_guard<std::mutex> hold(HeartbeatLock_);
        HeartbeatStop_ = true;
    }
    HeartbeatWake_.notify_all();
    if (HeartbeatThread_.joinable()) HeartbeatThread_.join();
}

// ---- Names
// ---------------------------------------------------------------------------------------

NTSTATUS Feeder::SetName(std::string_view Name) const {
    std::vector<uint8_t> data(kFeedNameSize, 0);
    // Longer names are cut at kFeedNameSize bytes and shorter ones padded with zeros. A name that
    // fills the field has no terminator, which ReadSlotName allows for. The cut counts bytes, so
    // it can split a multibyte character.
    std::memcpy(data.data(), Name.data(), std::min<size_t>(Name.size(), kFeedNameSize));
    return Filter_.SetProperty(PROPSETID_FEED_CONTROL, KSPROPERTY_FEED_NAME, data).Status;
}

NTSTATUS Feeder::PublishName(bool Publish) const {
    std::vector<uint8_t> data{static_cast<uint8_t>(Publish ? 1 : 0)};
    return Filter_.SetProperty(PROPSETID_FEED_CONTROL, KSPROPERTY_FEED_PUBLISH_NAME, data).Status;
}

// Takes two requests: the first selects the slot, the second reads the name of the selected slot.
// Concurrent calls on one handle could therefore mix up their slots. *Name is left empty on
// failure.
NTSTATUS Feeder::ReadSlotName(ULONG Slot, std::string* Name) const {
    Name->clear();
    // Clamped, not truncated, to one byte: slot 256 becomes 255, where a plain cast would turn it
    // into slot 0.
    std::vector<uint8_t> select{static_cast<uint8_t>(std::min<ULONG>(Slot, 0xFF))};
    NTSTATUS status =
        Filter_.SetProperty(PROPSETID_FEED_CONTROL, KSPROPERTY_FEED_NAME_SELECT, select).Status;
    if (!NT_SUCCESS(status)) return status;
    std::vector<uint8_t> data(kFeedNameSize, 0);
    const host::client::RequestResult result =
        Filter_.GetProperty(PROPSETID_FEED_CONTROL, KSPROPERTY_FEED_NAME, data);
    if (!NT_SUCCESS(result.Status)) return result.Status;
    const size_t returned = std::min<size_t>(result.Information, data.size());
    // The name ends at the first zero or, without one, after the bytes returned, which are capped
    // at the buffer's size.
    const auto end = std::find(data.begin(), data.begin() + returned, 0);
    Name->assign(data.begin(), end);
    return STATUS_SUCCESS;
}

// ---- Status, pushes and idle
// ---------------------------------------------------------------------

NTSTATUS Feeder::ReadStatus(FeedStatus* Status) const {
    std::vector<uint8_t> data(sizeof(ULONG), 0);
    const NTSTATUS status =
        Filter_.Method(METHODSETID_FEED_FRAMES, KSMETHOD_FEED_STATUS, kMethodFlags, data).Status;
    ULONG word = 0;
    std::memcpy(&word, data.data(), sizeof(word));
    *Status = FeedStatus::Decode(NT_SUCCESS(status) ? word : 0);
    return status;
}

NTSTATUS Feeder::PushFrame(ULONG FormatIndex, std::vector<uint8_t>& Frame) const {
    // A buffer larger than the format needs is accepted; a shorter one is refused before any
    // request is sent. The format is chosen by the method id, KSMETHOD_FEED_PUSH_FRAME plus the
    // index.
    if (FormatIndex >= kFeedFormatCount || Frame.size() < FeedFrameBytes(FormatIndex)) {
        return STATUS_INVALID_PARAMETER;
    }
    return Filter_
        .Method(METHODSETID_FEED_FRAMES, KSMETHOD_FEED_PUSH_FRAME + FormatIndex, kMethodFlags,
                Frame)
        .Status;
}

// Sizes are scaled and pushed one after another, and the first failure ends the call. Sizes
// earlier in the list have then already been pushed.
NTSTATUS Feeder::PushScaled(const Rgb24View& Source, const std::vector<ULONG>& Formats,
                            const PumpResize& AtSize) {
    Scaler_.NewPicture();
    for (ULONG n : Formats) {
        if (n >= kFeedFormatCount) return STATUS_INVALID_PARAMETER;
        std::shared_ptr<host::client::SharedBlock>& frame = Scaled_[n];
        // One shared block per format, allocated on first use and kept for later calls, which also
        // lets a still picture be pushed again without scaling.
        if (!frame) frame = Filter_.AllocateShared(FeedFrameBytes(n));
        if (!frame) return STATUS_INSUFFICIENT_RESOURCES;
        const LONG width = kFeedFrameSizes[n].Width, height = kFeedFrameSizes[n].Height;
        Rgb24View from = Source;
        if (AtSize) {
            // A size for which AtSize has no view of its own falls back to Source.
            if (const std::optional<Rgb24View> own = AtSize(width, height)) from = *own;
        }
        if (!(from.Still && SameView(StillIn_[n], from))) {
            // Forgotten before scaling starts, so a Scale that fails can't leave the block marked
            // as holding the earlier picture. Only still views are remembered; a moving one is
            // scaled again even at the same address.
            StillIn_[n] = Rgb24View{};
            if (!Scaler_.Scale(from, width, height, frame->Data())) return STATUS_INVALID_PARAMETER;
            if (from.Still) StillIn_[n] = from;
        }
        const NTSTATUS status =
            Filter_
                .MethodShared(METHODSETID_FEED_FRAMES, KSMETHOD_FEED_PUSH_FRAME + n, kMethodFlags,
                              *frame, FeedFrameBytes(n))
                .Status;
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

PumpResult Feeder::PumpStep(const Rgb24View& Source) {
    return PumpStep([&Source](LONG, LONG) { return std::optional<Rgb24View>(Source); });
}

// One round of the pump. The source is asked for a single picture, and only when some size is
// watched. Seen and Wait are valid even if the push fails, and Pushed is filled only when every
// watched size went through.
PumpResult Feeder::PumpStep(const PumpSource& Source, const PumpResize& AtSize) {
    PumpResult result;
    result.Status = ReadStatus(&result.Seen);
    if (!NT_SUCCESS(result.Status)) return result;
    result.StatusRead = true;
    result.Wait = std::chrono::nanoseconds(Settings_.IdlePoll);
    const std::vector<ULONG> watched = result.Seen.WatchedFormats();
    if (watched.empty()) return result;
    LONG width = 0, height = 0;
    for (ULONG n : watched) {
        const FeedFrameSize& size = kFeedFrameSizes[n];
        // Picks the watched size with the largest area, so the other sizes are mostly scaled down
        // from it. Of 640x480 (307,200) and 1920x1080 (2,073,600) the source is asked for the
        // second. On equal areas the first stays.
        if (int64_t{size.Width} * size.Height > int64_t{width} * height) {
            width = size.Width;
            height = size.Height;
        }
    }
    const std::optional<Rgb24View> picture = Source(width, height);
    // Without a picture nothing is pushed, the status stays a success and the wait is the idle
    // poll.
    if (!picture) return result;
    result.Status = PushScaled(*picture, watched, AtSize);
    if (NT_SUCCESS(result.Status)) result.Pushed = watched;
    // With sizes watched the rate field is at least 1; a word without one waits the idle poll.
    if (result.Seen.HighestRate > 0) {
        // Paced by the fastest consumer: a rate of 30 gives 33,333,333 ns.
        result.Wait = std::chrono::nanoseconds(std::chrono::seconds(1)) / result.Seen.HighestRate;
    }
    return result;
}

NTSTATUS Feeder::RunPump(const std::function<Rgb24View(uint64_t Step)>& Next,
                         const std::atomic<bool>& Stop) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kStopCheck = std::chrono::milliseconds(20);
    Clock::time_point due = Clock::now();
    for (uint64_t step = 0; !Stop.load(); ++step) {
        // Next is called on every step, also when nothing is watched, so its step number counts
        // rounds and not pushes. The first failing status ends the pump.
        const PumpResult result = PumpStep(Next(step));
        if (!NT_SUCCESS(result.Status)) return result.Status;
        // Added to the due time, not to the current time, so small delays are made up. With a wait
        // of 40 ms, a step that ends at 50 ms starts the next at once, and that one is still due
        // at 80 ms; a step that ends at 90 ms is past 80 and resets the schedule to 90.
        due += std::chrono::duration_cast<Clock::duration>(result.Wait);
        // A feeder that fell a whole step behind starts afresh instead of pushing a burst.
        if (Clock::now() > due + result.Wait) due = Clock::now();
        while (!Stop.load() && Clock::now() < due) {
            // Sleeps in slices of at most 20 ms, so a long idle wait still notices Stop soon.
            std::this_thread::sleep_for(std::min<Clock::duration>(due - Clock::now(), kStopCheck));
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS Feeder::ShowIdle() const {
    std::vector<uint8_t> none;
    return Filter_
        .Method(METHODSETID_FEED_FRAMES, KSMETHOD_FEED_SHOW_IDLE, KSMETHOD_TYPE_NONE, none)
        .Status;
}

NTSTATUS Feeder::Close() {
    // The thread must be gone first: it uses the filter handle closed below, and a beat after the
    // exchange would go out without the slot.
    StopHeartbeat();
    // The exchange makes a second Close, such as the destructor's, find no slot, so it is released
    // only once.
    const LONG slot = Slot_.exchange(kNoSlot);
    if (slot >= 0 && Filter_.IsOpen()) {
        // A slot already expired answers STATUS_INVALID_PARAMETER; nothing more to give back.
        SetLong(KSPROPERTY_FEED_RELEASE_SLOT, slot);
    }
    const NTSTATUS status = Filter_.Close();
    // The push buffers belong to the device the filter was open on.
    for (std::shared_ptr<host::client::SharedBlock>& frame : Scaled_) frame.reset();
    // Cleared together with the blocks: a remembered view would otherwise match after a reopen and
    // push a new block that was never filled.
    for (Rgb24View& still : StillIn_) still = Rgb24View{};
    return status;
}

}  // namespace clients
