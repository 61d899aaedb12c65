// The stress feeder's loop: status word, tagged pushes, and the slot and name requests between.
#include "tests/stress/stress_feeder.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/stress/tagged_frames.h"

namespace stress {
namespace {

// Drives one feeder through its slot for the length of a run, checking each answer against what
// the feeder itself last set. Run opens, claims and names before it publishes, then alternates
// PushWatched, which sends frames, with Between, which makes at most one random side request.
// Name_ and Published_ model what the driver should report, so Rename and the publish toggle
// update them and CheckOwnName compares against them. Failed checks are recorded in the shared run
// and the loop carries on.
class FeederLoop {
public:
    FeederLoop(StressRun& Run, clients::Feeder& Feeder, const FeederSettings& Settings,
               Worker& Self)
        : Run_(Run), Feeder_(Feeder), Settings_(Settings), Self_(Self), Random_(Settings.Seed) {}

    // StopFeeding is read once per turn, so a stop takes effect after the current push, side
    // request and sleep. FramesPerSecond divides one second and must not be zero; 30 gives a
    // period of about 33 ms.
    void Run() {
        Self_.Doing("open and claim");
        Expect(Feeder_.Open(), "open");
        Run_.Count(Op::FilterOpen);
        Claim();
        Rename();
        Self_.Doing("publish name");
        Expect(Feeder_.PublishName(true), "publish name");
        Run_.Count(Op::Publish);
        CheckOwnName();

        const Clock::duration period =
            std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) /
            Settings_.FramesPerSecond;
        Clock::time_point due = Clock::now();
        while (!Run_.StopFeeding.load()) {
            PushWatched();
            Between();
            // Steady: each period starts a whole period after the one before; a feeder that
            // fell a period behind starts afresh rather than pushing a burst.
            due += period;
            // With a 33 ms period and due at 33, a turn ending at 50 keeps due, so the sleep
            // returns at once and the lost time is caught up. One ending at 70 is past 66, so due
            // becomes 70 and the schedule restarts there.
            if (Clock::now() > due + period) due = Clock::now();
            Self_.Doing("waiting for the next period");
            std::this_thread::sleep_until(due);
        }
        Self_.Doing("stopped");
    }

private:
    // Compares with STATUS_SUCCESS exactly, so another success code counts as a failure too. It
    // never throws: the steps after a failed request still run.
    void Expect(NTSTATUS Status, const char* What) {
        if (Status != STATUS_SUCCESS) Fail(std::string(What) + " answered " + Hex(Status));
    }

    void Fail(const std::string& Message) {
        Run_.Fail("feeder " + std::to_string(Settings_.Slot) + ": " + Message);
    }

    // A status passed here converts to unsigned with its bits kept. The text needs 11 characters
    // with its terminator, so 16 are enough.
    static std::string Hex(ULONG Value) {
        char text[16];
        std::snprintf(text, sizeof(text), "0x%08X", Value);
        return text;
    }

    void Claim() {
        Self_.Doing("claim slot");
        Expect(Feeder_.ClaimSlot(Settings_.Slot), "claim");
        Run_.Count(Op::SlotClaim);
        // Just claimed, so not stale: the mask of active slots shows it.
        ULONG mask = 0;
        Self_.Doing("active slots");
        Expect(Feeder_.ActiveSlots(&mask), "active slots");
        Run_.Count(Op::SlotQuery);
        // Bit n stands for slot n, and only the low four bits may be set. For slot 2, 0x5 passes
        // because it contains 0x4, while 0x3 lacks the slot's own bit and 0x14 has a bit out of
        // range.
        if ((mask & (1u << Settings_.Slot)) == 0 || (mask & ~0xFu) != 0) {
            Fail("active slots " + Hex(mask) + " right after the claim");
        }
    }

    // The counter makes every name of this feeder new, so a read that returns an earlier name
    // shows up as a mismatch. It stands before the padding and therefore survives the cut below.
    void Rename() {
        Name_ =
            kFeederNamePrefix + std::to_string(Settings_.Slot) + " #" + std::to_string(Renames_++);
        // Now and then a name longer than the property holds: the driver keeps 63 characters.
        if (Random_.OneIn(4)) Name_ += std::string(80, 'x');
        Self_.Doing("rename");
        Expect(Feeder_.SetName(Name_), "set name");
        Run_.Count(Op::Rename);
        // Name_ must hold what a read will return, not what was sent. The first name of slot 0 has
        // 18 characters, 98 once padded, and is cut to 63.
        if (Name_.size() > kFeedNameSize - 1) Name_.resize(kFeedNameSize - 1);
    }

    // Only this feeder publishes for its slot, so the slot's name is this feeder's, at once.
    void CheckOwnName() {
        std::string name;
        Self_.Doing("read slot name");
        Expect(Feeder_.ReadSlotName(Settings_.Slot, &name), "read slot name");
        Run_.Count(Op::NameRead);
        // A withdrawn name must read back as empty, even when the feeder was renamed while it was
        // withdrawn.
        const std::string expected = Published_ ? Name_ : std::string();
        if (name != expected) Fail("slot name \"" + name + "\", expected \"" + expected + "\"");
    }

    void PushWatched() {
        clients::FeedStatus status;
        Self_.Doing("read status");
        Expect(Feeder_.ReadStatus(&status), "status");
        Run_.Count(Op::StatusRead);
        // Bits 20 to 23 must be clear, the rate may not exceed 30, and a watched format requires a
        // rate above zero. A rate without watched formats is accepted.
        if ((status.Word & 0x00F00000u) != 0 || status.HighestRate > 30 ||
            (status.Formats != 0 && status.HighestRate == 0)) {
            Fail("status word " + Hex(status.Word));
        }
        for (ULONG format : status.WatchedFormats()) Push(format);
        // Now and then a size nobody may watch: dropped without an error when so.
        if (Random_.OneIn(20)) Push(Random_.Below(kFeedFormatCount));
    }

    void Push(ULONG Format) {
        Self_.Doing("push");
        // Begin comes before the push and End after it, so the log's interval encloses the whole
        // request. The sequence from Begin goes into the frame's tag and back to End, tying the
        // bytes to this log entry. End is reached even when the push fails, because Expect only
        // records.
        const uint32_t sequence = Run_.Pushes.Begin(Format, Settings_.Slot);
        // One buffer per format, kept between pushes, so repeated pushes of a size need no new
        // allocation. Format is used as an index and must be below kFeedFormatCount.
        std::vector<uint8_t>& frame = Frames_[Format];
        frame.resize(FeedFrameBytes(Format));
        FillTaggedFrame({Settings_.Slot, Format, sequence}, frame.data(), frame.size());
        Expect(Feeder_.PushFrame(Format, frame), "push");
        Run_.Pushes.End(Format, Settings_.Slot, sequence);
        Run_.Count(Op::Push);
    }

    void Between() {
        // Draws 8 to 15 do nothing, so about half the turns only push. A release happens in about
        // one turn of 48, a draw of 7 followed by one in three.
        switch (Random_.Below(16)) {
            case 0:
                Self_.Doing("show idle");
                Expect(Feeder_.ShowIdle(), "show idle");
                Run_.Count(Op::ShowIdle);
                Run_.IdleResets.fetch_add(1);
                break;
            case 1:
                Rename();
                CheckOwnName();
                break;
            case 2:
                Self_.Doing("publish name");
                // Flipped before the request so that the request and the check after it use the
                // same new state.
                Published_ = !Published_;
                Expect(Feeder_.PublishName(Published_), "publish name");
                Run_.Count(Op::Publish);
                CheckOwnName();
                break;
            case 3:
                Self_.Doing("attention");
                Expect(Feeder_.RequestAttention(), "attention heartbeat");
                Run_.Count(Op::Heartbeat);
                break;
            case 4:
                Self_.Doing("heartbeat");
                Expect(Feeder_.Heartbeat(), "heartbeat");
                Run_.Count(Op::Heartbeat);
                break;
            case 5: {
                ULONG mask = 0;
                Self_.Doing("active slots");
                Expect(Feeder_.ActiveSlots(&mask), "active slots");
                Run_.Count(Op::SlotQuery);
                if ((mask & ~0xFu) != 0) Fail("active slots " + Hex(mask));
                break;
            }
            case 6: {
                // The filler makes an answer that was never written visible: four bytes of 0xEE
                // read as 0xEEEEEEEE, far above the slot count. A value equal to kFeedSlotCount
                // passes the check.
                std::vector<uint8_t> data(sizeof(ULONG), 0xEE);
                Self_.Doing("free slot");
                Expect(Feeder_.FilterHandle()
                           .GetProperty(PROPSETID_FEED_CONTROL, KSPROPERTY_FEED_FREE_SLOT, data)
                           .Status,
                       "free slot");
                Run_.Count(Op::SlotQuery);
                ULONG free = 0;
                std::memcpy(&free, data.data(), sizeof(free));
                if (free > kFeedSlotCount) Fail("free slot " + std::to_string(free));
                break;
            }
            case 7:
                if (Random_.OneIn(3)) ReleaseAndClaim();
                break;
            default: break;
        }
    }

    void ReleaseAndClaim() {
        const LONG slot = static_cast<LONG>(Settings_.Slot);
        std::vector<uint8_t> data(sizeof(slot));
        std::memcpy(data.data(), &slot, sizeof(slot));
        Self_.Doing("release slot");
        const NTSTATUS status =
            Feeder_.FilterHandle()
                .SetProperty(PROPSETID_FEED_CONTROL, KSPROPERTY_FEED_RELEASE_SLOT, data)
                .Status;
        Run_.Count(Op::SlotRelease);
        // A slot whose heartbeats fell more than 5 s behind may have been expired already.
        if (status != STATUS_SUCCESS && status != STATUS_INVALID_PARAMETER) {
            Fail("release answered " + Hex(status));
        }
        // Claims again whether the release succeeded or found the slot already gone, so the
        // following pushes have a slot.
        Claim();
        // The published name outlives the release.
        CheckOwnName();
    }

    StressRun& Run_;
    clients::Feeder& Feeder_;
    // Copied, while the run, feeder and worker are references that must outlive the loop.
    const FeederSettings Settings_;
    Worker& Self_;
    Random Random_;
    std::vector<uint8_t> Frames_[kFeedFormatCount];
    std::string Name_;
    unsigned Renames_ = 0;
    // Starts true to match the PublishName(true) that Run sends before its first name check.
    bool Published_ = true;
};

}  // namespace

void RunFeeder(StressRun& Run, clients::Feeder& Feeder, const FeederSettings& Settings,
               Worker& Self) {
    FeederLoop(Run, Feeder, Settings, Self).Run();
}

}  // namespace stress
