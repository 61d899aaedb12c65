// The run's loop: feeder steps at their watched rate, frames to the sinks, limits and endings,
// on the virtual clock (advanced from event to event) or the real one (short sleeps).
#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "clients/capture/video_properties.h"
#include "platform/ks.h"
#include "tools/vcam/run_session.h"
#include "tools/vcam/status_names.h"
#include "tools/vcam/stop_signals.h"
#include "tools/vcam/text_parsing.h"
#include "tools/vcam/tool_errors.h"

namespace vcam {
namespace {

constexpr int64_t kSecond = 10000000;
// While nobody watches a feeder's slot, it looks at its status word this often.
constexpr int64_t kIdlePoll = kSecond / 10;
// Feeders on the virtual clock heartbeat this often (the driver expires a slot after 5 s).
constexpr int64_t kHeartbeatPeriod = kSecond;
// No frame for any consumer for this long ends the run as stalled.
constexpr int64_t kStallLimit = 10 * kSecond;
// On the real clock a feeder whose input has no picture ready looks again this much later.
constexpr int64_t kSourceWait = kSecond / 200;
// On the real clock the loop looks for frames at least this often.
constexpr auto kRealPoll = std::chrono::milliseconds(5);
// On the virtual clock a feeder whose picture has not come yet is waited for in slices this
// long, so that a stop signal is seen while a pipe stalls.
constexpr auto kSourceSlice = std::chrono::milliseconds(50);
// A pass of the real clock's loop that comes this much later than the one before means the
// process was stopped (SIGSTOP, Ctrl-Z) or starved; that time is not a stall of the device.
constexpr int64_t kLoopGap = kSecond;

int64_t Now() {
    LARGE_INTEGER Time;
    KeQuerySystemTime(&Time);
    return Time.QuadPart;
}

clients::Rgb24View ViewOf(const Picture& Frame) {
    clients::Rgb24View View;
    View.Pixels = Frame.Pixels.data();
    View.Width = Frame.Width;
    View.Height = Frame.Height;
    View.Stride = size_t{3} * Frame.Width;
    View.BottomUp = Frame.BottomUp;
    return View;
}

std::string FeederName(const FeederRun& F) {
    return "--feed " + Quote(F.Spec.Text);
}

// One step of the feeder library's pump: the status word says which sizes to push and how soon
// to step again. The source draws at the largest watched size, the others are scaled from it.
// Returns the wait until the next step, in 100-ns units.
int64_t StepFeeder(FeederRun& F) {
    const clients::PumpResult Step =
        F.Feeder->PumpStep([&F](LONG Width, LONG Height) -> std::optional<clients::Rgb24View> {
            const Picture* Frame = nullptr;
            try {
                Frame = F.Source->Next(Width, Height);
            } catch (const RunError& Error) {
                // A broken input ends the run like a finished one, keeping what was written.
                F.InputFailure = Error.what();
            }
            if (!Frame) {
                F.InputEnded = true;
                return std::nullopt;
            }
            return ViewOf(*Frame);
        });
    if (Step.StatusRead) F.LastStatus = Step.Seen.Word;
    if (!NT_SUCCESS(Step.Status)) {
        throw RunError(FeederName(F) +
                       (Step.StatusRead ? ": push failed: " : ": status read failed: ") +
                       StatusName(Step.Status));
    }
    if (!Step.Pushed.empty()) ++F.Pushed;
    return std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, kSecond>>>(
               Step.Wait)
        .count();
}

// Takes the consumer's delivered frames; the first --frames of them go to its sink.
bool CollectFrames(ConsumerRun& C, const RunLimits& Limits) {
    // Frames are written from the pin's own buffer, which then goes round again: no copy.
    const size_t Seen = C.Capture->ForEachFrame([&](const host::client::FrameView& Frame) {
        ++C.Delivered;
        if (!C.Writing() || (Limits.Frames && C.Written >= *Limits.Frames)) return;
        SinkStep(C, [&] { return C.Sink->Write(Frame.Bytes, Frame.DataUsed); });
        if (C.Writing()) ++C.Written;
    });
    return Seen > 0;
}

// On the virtual clock time waits for a feeder's picture; the wait ends early on a stop.
void WaitForSource(FeedSource& Source) {
    while (!Source.WaitReady(kSourceSlice) && !StopRequested()) {
    }
}

}  // namespace

void SinkStep(ConsumerRun& C, const std::function<OutputFile::Written()>& Step) {
    try {
        switch (Step()) {
            case OutputFile::Written::All: break;
            case OutputFile::Written::ReaderGone: C.OutputClosed = true; break;
            case OutputFile::Written::CutShort: C.OutputCut = true; break;
        }
    } catch (const RunError& Error) {
        if (C.OutputFailure.empty())
            C.OutputFailure = "--capture " + Quote(C.Spec.Text) + ": " + Error.what();
    }
}

void Snapshot(const std::vector<FeederRun>& Feeders, const std::vector<ConsumerRun>& Consumers,
              double Elapsed, RunStatus& Status) {
    Status.Elapsed = Elapsed;
    Status.Slots.clear();
    for (const FeederRun& F : Feeders) {
        SlotStatus S;
        S.Slot = F.Feeder ? F.Feeder->Slot() : -1;
        S.Name = F.Spec.Name;
        S.Source = F.Source ? F.Source->Describe() : "";
        S.StatusWord = F.LastStatus;
        S.Pushed = F.Pushed;
        Status.Slots.push_back(S);
    }
    Status.Consumers.clear();
    for (const ConsumerRun& C : Consumers) {
        ConsumerStatus S;
        S.Format = DescribeKindAndSize(C.Format.Kind, C.Format.Width, C.Format.Height) + "@" +
                   std::to_string(C.Format.Interval > 0
                                      ? (kSecond + C.Format.Interval / 2) / C.Format.Interval
                                      : 0);
        S.Channel = C.Spec.Channel;
        S.Path = C.Spec.ToStdout ? "-" : C.Spec.Path;
        S.Delivered = C.Delivered;
        S.Dropped = C.Dropped;
        S.Rate = Elapsed > 0 ? static_cast<double>(C.Delivered) / Elapsed : 0;
        S.Failure = C.OutputFailure;
        S.CutShort = C.OutputCut;
        Status.Consumers.push_back(S);
    }
}

RunEnding DriveRun(std::vector<FeederRun>& Feeders, std::vector<ConsumerRun>& Consumers,
                   const RunLimits& Limits, StatusView* View, RunStatus& Status) {
    const int64_t Start = Now();
    const int64_t End = Limits.Duration ? Start + *Limits.Duration : INT64_MAX;
    // The loop never sleeps past the fastest consumer's interval, so each pin always has its
    // buffers back in time.
    int64_t Poll = kIdlePoll;
    for (const ConsumerRun& C : Consumers) Poll = std::min(Poll, C.Format.Interval);
    for (FeederRun& F : Feeders) F.NextStep = Start;
    int64_t NextHeartbeat = Start + kHeartbeatPeriod;
    int64_t LastFrame = Start;
    int64_t LastPass = Start;
    // Plain lines come once a second of the run's clock, the live table five times a second.
    int64_t NextLine = Start + kSecond;
    auto NextRedraw = std::chrono::steady_clock::now();

    auto Update = [&](int64_t T) {
        // A failed read counts 0.
        for (ConsumerRun& C : Consumers) {
            C.Dropped = static_cast<uint64_t>(
                clients::ReadDroppedFrames(C.Capture->FilterHandle()).DropCount);
        }
        Snapshot(Feeders, Consumers, static_cast<double>(T - Start) / kSecond, Status);
        if (View) View->Update(Status);
    };

    for (;;) {
        const int64_t T = Now();
        if (!Limits.VirtualTime && T - LastPass > kLoopGap) LastFrame += T - LastPass;
        LastPass = T;
        for (FeederRun& F : Feeders) {
            if (F.InputEnded || F.NextStep > T || StopRequested()) continue;
            // On the real clock a step whose picture has not arrived yet waits a little; on
            // the virtual clock time stands still until it is there.
            if (!Limits.VirtualTime && !F.Source->Ready()) {
                F.NextStep = T + kSourceWait;
                continue;
            }
            if (Limits.VirtualTime) {
                WaitForSource(*F.Source);
                if (StopRequested()) continue;
            }
            const int64_t Wait = StepFeeder(F);
            // Steps are due at start + the waits before them; on the real clock a step that is
            // late by more than a wait starts the schedule again from now instead of bursting.
            F.NextStep += Wait;
            if (!Limits.VirtualTime && F.NextStep + Wait < T) F.NextStep = T + Wait;
        }
        for (ConsumerRun& C : Consumers) {
            if (CollectFrames(C, Limits)) LastFrame = T;
        }

        std::optional<RunEnding> Ending;
        const bool AllFrames =
            Limits.Frames && !Consumers.empty() &&
            std::all_of(Consumers.begin(), Consumers.end(),
                        [&](const ConsumerRun& C) { return C.Delivered >= *Limits.Frames; });
        if (StopRequested()) {
            Ending = RunEnding::Interrupted;
        } else if (std::any_of(Consumers.begin(), Consumers.end(),
                               [](const ConsumerRun& C) { return C.OutputClosed; })) {
            Ending = RunEnding::OutputClosed;
        } else if (!Consumers.empty() &&
                   std::all_of(Consumers.begin(), Consumers.end(),
                               [](const ConsumerRun& C) { return !C.OutputFailure.empty(); })) {
            Ending = RunEnding::OutputsFailed;
        } else if (AllFrames) {
            Ending = RunEnding::FramesReached;
        } else if (std::any_of(Feeders.begin(), Feeders.end(),
                               [](const FeederRun& F) { return F.InputEnded; })) {
            Ending = RunEnding::InputEnded;
        } else if (T >= End) {
            Ending = RunEnding::DurationReached;
        } else if (!Consumers.empty() && T - LastFrame > kStallLimit) {
            Ending = RunEnding::Stalled;
        }
        if (Ending) {
            // Now, not the pass's start: a write that a stalled pipe held for seconds belongs
            // to the run's time.
            Update(Now());
            return *Ending;
        }

        if (Limits.VirtualTime && T >= NextHeartbeat) {
            for (FeederRun& F : Feeders) F.Feeder->Heartbeat();
            NextHeartbeat += kHeartbeatPeriod;
        }
        const bool Live = View && View->IsLive();
        if (View && !Live && T >= NextLine) {
            Update(T);
            // One line a second of the run's clock; seconds the process did not run for (it
            // was stopped, say) are skipped rather than printed in a burst.
            NextLine += kSecond;
            if (NextLine <= T) NextLine = T + kSecond;
        } else if (Live && std::chrono::steady_clock::now() >= NextRedraw) {
            Update(T);
            NextRedraw = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        }

        int64_t Target = std::min(End, T + Poll);
        for (const FeederRun& F : Feeders) {
            if (!F.InputEnded) Target = std::min(Target, F.NextStep);
        }
        if (Limits.VirtualTime) {
            Target = std::min(Target, NextHeartbeat);
            host::AdvanceTo(std::max(Target, T));
        } else {
            const auto Sleep = std::chrono::microseconds(std::max<int64_t>(0, Target - T) / 10);
            std::this_thread::sleep_for(std::min<std::chrono::microseconds>(Sleep, kRealPoll));
        }
    }
}

}  // namespace vcam
