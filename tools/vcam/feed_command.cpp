// `vcam feed`: one feeder in its own process, pushing to the served device what its slot's
// consumers watch.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "clients/feeder/feeder.h"
#include "tools/vcam/feed_sources.h"
#include "tools/vcam/run_options.h"
#include "tools/vcam/service_commands.h"
#include "tools/vcam/status_names.h"
#include "tools/vcam/status_view.h"
#include "tools/vcam/stop_signals.h"
#include "tools/vcam/text_parsing.h"
#include "tools/vcam/tool_errors.h"

namespace vcam {
namespace {

using Clock = std::chrono::steady_clock;

// While nobody watches, the status word is read again this often; a source whose picture has
// not arrived yet is asked again this much later.
constexpr auto kIdlePoll = std::chrono::milliseconds(100);
constexpr auto kSourceWait = std::chrono::milliseconds(5);
constexpr auto kStopCheck = std::chrono::milliseconds(20);

}  // namespace

int RunFeedCommand(const std::string& SpecText, const ClientOptions& Options) {
    const FeedSpec Spec = ParseFeedSpec(SpecText);
    if (Spec.Kind == SourceKind::None)
        throw InputError("vcam feed " + Quote(SpecText) + ": none feeds nothing; give a source");
    StopSignals Signals;
    FileLedger Ledger;
    // Sources with a rate of their own are paced by the real clock, as the pushes are.
    const FeedClock SteadyClock = [] {
        return std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10000000>>>(
                   Clock::now().time_since_epoch())
            .count();
    };
    const std::unique_ptr<FeedSource> Source =
        MakeFeedSource(Spec, Spec.Name.empty() ? "vcam" : Spec.Name, Ledger, SteadyClock);
    const std::string Named = "vcam feed " + Spec.Text;
    host::client::Device Device = ConnectService(Options.Connect);

    clients::Feeder Feeder;
    NTSTATUS Status = Feeder.Open();
    if (NT_SUCCESS(Status))
        Status = Spec.Slot ? Feeder.ClaimSlot(static_cast<ULONG>(*Spec.Slot)) : Feeder.ClaimSlot();
    if (!NT_SUCCESS(Status)) throw RunError(Named + ": cannot claim a slot: " + StatusName(Status));
    if (!Spec.Name.empty()) {
        Status = Feeder.SetName(Spec.Name);
        if (NT_SUCCESS(Status)) Status = Feeder.PublishName(true);
        if (!NT_SUCCESS(Status))
            throw RunError(Named + ": cannot publish the name: " + StatusName(Status));
    }
    if (!Options.Quiet)
        std::fprintf(stderr, "vcam feed: %s on slot %ld\n", Source->Describe().c_str(),
                     static_cast<long>(Feeder.Slot()));

    const Clock::time_point Start = Clock::now();
    const Clock::time_point End = Options.Duration
                                      ? Start + std::chrono::microseconds(*Options.Duration / 10)
                                      : Clock::time_point::max();
    Clock::time_point Next = Start;
    uint64_t Pushed = 0;
    uint32_t LastWord = 0;
    bool InputEnded = false;
    const bool Progress = !Options.Quiet && ::isatty(STDERR_FILENO) == 1;
    Clock::time_point NextProgress = Start;
    while (!StopRequested() && Clock::now() < End) {
        const Clock::time_point Now = Clock::now();
        if (Now < Next) {
            std::this_thread::sleep_for(std::min<Clock::duration>(Next - Now, kStopCheck));
            continue;
        }
        clients::FeedStatus Seen;
        Status = Feeder.ReadStatus(&Seen);
        if (!NT_SUCCESS(Status))
            throw RunError(Named + ": status read failed: " + StatusName(Status));
        LastWord = Seen.Word;
        const std::vector<ULONG> Watched = Seen.WatchedFormats();
        Clock::duration Wait = kIdlePoll;
        if (!Watched.empty()) {
            if (!Source->Ready()) {
                Next = Now + kSourceWait;
                continue;
            }
            // The source begins its picture at the largest watched size; the pattern draws the
            // others at their own size, other sources are scaled to them.
            int Width = 0, Height = 0;
            for (ULONG Index : Watched) {
                const FeedFrameSize& Size = kFeedFrameSizes[Index];
                if (int64_t{Size.Width} * Size.Height > int64_t{Width} * Height) {
                    Width = Size.Width;
                    Height = Size.Height;
                }
            }
            const Picture* Frame = Source->Next(Width, Height);
            if (!Frame) {
                InputEnded = true;
                break;
            }
            Status =
                Feeder.PushScaled(PictureView(*Frame, Source->Still()), Watched,
                                  [&Source](LONG W, LONG H) -> std::optional<clients::Rgb24View> {
                                      const Picture* Sized = Source->At(W, H);
                                      if (!Sized) return std::nullopt;
                                      return PictureView(*Sized, false);
                                  });
            if (!NT_SUCCESS(Status)) throw RunError(Named + ": push failed: " + StatusName(Status));
            ++Pushed;
            if (Seen.HighestRate > 0)
                Wait = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) /
                       Seen.HighestRate;
        }
        // Steps fall at start + the waits before them; a feeder a whole step late starts afresh.
        Next += Wait;
        if (Clock::now() > Next + Wait) Next = Clock::now() + Wait;
        if (Progress && Now >= NextProgress) {
            std::fprintf(stderr, "\r\x1b[2Kvcam feed: slot %ld, %llu pushed, %s",
                         static_cast<long>(Feeder.Slot()), static_cast<unsigned long long>(Pushed),
                         DescribeStatusWord(LastWord).c_str());
            std::fflush(stderr);
            NextProgress = Now + std::chrono::seconds(1);
        }
    }
    const LONG Slot = Feeder.Slot();
    // The device delivers a frame only for a new push or the idle picture: without the idle
    // picture the slot's consumers would wait on the last frame for good. A device already gone
    // has nothing to show.
    if (Slot >= 0) Feeder.ShowIdle();
    Feeder.Close();
    if (Progress) std::fprintf(stderr, "\n");
    if (!Options.Quiet)
        std::fprintf(stderr, "vcam feed: %s; slot %ld, %llu pictures pushed\n",
                     InputEnded ? "input ended" : "stopped", static_cast<long>(Slot),
                     static_cast<unsigned long long>(Pushed));
    return 0;
}

}  // namespace vcam
