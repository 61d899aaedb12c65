// The run's loop: feeder steps at their watched rate, frames to the sinks, limits and endings,
// on the virtual clock (one loop, time advanced from event to event) or the real one (a thread
// for each feeder and each consumer).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "clients/capture/video_properties.h"
#include "platform/ks.h"
#include "tools/vcam/offered_formats.h"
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
// On the real clock a consumer's thread looks at the stop at least this often.
constexpr auto kConsumerWait = std::chrono::milliseconds(20);
// A feeder whose picture has not come yet is waited for in slices this long, so that a stop
// is seen while a pipe stalls.
constexpr auto kSourceSlice = std::chrono::milliseconds(50);
// A pass of the real clock's loop that comes this much later than the one before means the
// process was stopped (SIGSTOP, Ctrl-Z) or starved; that time is not a stall of the device.
constexpr int64_t kLoopGap = kSecond;

int64_t Now() {
    LARGE_INTEGER Time;
    KeQuerySystemTime(&Time);
    return Time.QuadPart;
}

std::string FeederName(const FeederRun& F) {
    return "--feed " + Quote(F.Spec.Text);
}

// Serialises the run's counts between the worker threads of a real-clock run and its status;
// the virtual clock's single loop passes none.
std::unique_lock<std::mutex> HoldIf(std::mutex* Guard) {
    return Guard ? std::unique_lock<std::mutex>(*Guard) : std::unique_lock<std::mutex>();
}

// One step of the feeder library's pump: the status word says which sizes to push and how soon
// to step again. The pattern is drawn at each watched size; other sources are scaled to them.
// Returns the wait until the next step, in 100-ns units. F's counts change under Guard.
int64_t StepFeeder(FeederRun& F, std::mutex* Guard) {
    std::string Failure;
    bool Ended = false;
    const clients::PumpResult Step = F.Feeder->PumpStep(
        [&](LONG Width, LONG Height) -> std::optional<clients::Rgb24View> {
            const Picture* Frame = nullptr;
            try {
                Frame = F.Source->Next(Width, Height);
            } catch (const RunError& Error) {
                // A broken input ends the run like a finished one, keeping what was written.
                Failure = Error.what();
            }
            if (!Frame) {
                Ended = true;
                return std::nullopt;
            }
            return PictureView(*Frame, F.Source->Still());
        },
        [&F](LONG Width, LONG Height) -> std::optional<clients::Rgb24View> {
            const Picture* Sized = F.Source->At(Width, Height);
            if (!Sized) return std::nullopt;
            return PictureView(*Sized, false);
        });
    // An input that has ended gives its slot back: the slot's consumers see the idle picture.
    if (Ended) {
        F.Feeder->ShowIdle();
        F.Feeder->Close();
    }
    {
        std::unique_lock<std::mutex> Hold = HoldIf(Guard);
        if (Step.StatusRead) F.LastStatus = Step.Seen.Word;
        if (!Failure.empty()) F.InputFailure = Failure;
        if (Ended) F.InputEnded = true;
        if (NT_SUCCESS(Step.Status) && !Step.Pushed.empty()) {
            ++F.Pushed;
            if (!F.FirstPushAt)
                F.FirstPushAt = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count();
        }
    }
    if (!NT_SUCCESS(Step.Status)) {
        throw RunError(FeederName(F) +
                       (Step.StatusRead ? ": push failed: " : ": status read failed: ") +
                       StatusName(Step.Status));
    }
    return std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, kSecond>>>(
               Step.Wait)
        .count();
}

// Each consumer waiting for its channel's first push learns when it came. Under the run's lock.
void NoteFirstPush(const FeederRun& F, std::vector<ConsumerRun>& Consumers) {
    if (!F.FirstPushAt) return;
    for (ConsumerRun& C : Consumers) {
        if (C.AwaitFeed && !C.FeedSince && C.Spec.Channel == F.HeldSlot)
            C.FeedSince = F.FirstPushAt;
    }
}

// Takes the consumer's delivered frames; the first --frames of them go to its sink. The sink
// writes outside Guard, C's counts change under it. Returns whether a frame came.
bool CollectFrames(ConsumerRun& C, const RunLimits& Limits, std::mutex* Guard) {
    // Frames are written from the pin's own buffer, which then goes round again: no copy.
    const size_t Seen = C.Capture->ForEachFrame([&](const host::client::FrameView& Frame) {
        uint64_t Gap;
        {
            std::unique_lock<std::mutex> Hold = HoldIf(Guard);
            ++C.Delivered;
            Gap = C.Ticks.Frame(Frame.PictureNumber());
            // A frame the pin finished before the channel's first push shows the idle picture.
            if (C.AwaitFeed &&
                (!C.FeedSince || (Frame.CompletedAt != 0 && Frame.CompletedAt <= *C.FeedSince))) {
                ++C.Skipped;
                return;
            }
        }
        // With --fill the ticks before it that gave nothing get the frame before (before the
        // first frame, this one), then the frame itself.
        const uint8_t* Again = C.Last.empty() ? Frame.Bytes : C.Last.data();
        const size_t AgainSize = C.Last.empty() ? Frame.DataUsed : C.Last.size();
        for (uint64_t Copy = 0, Copies = C.Spec.Fill ? Gap : 0; Copy <= Copies; ++Copy) {
            {
                std::unique_lock<std::mutex> Hold = HoldIf(Guard);
                if (!C.Writing() || (Limits.Frames && C.Written >= *Limits.Frames)) break;
            }
            const bool Repeat = Copy < Copies;
            SinkStep(
                C,
                [&] {
                    return Repeat ? C.Sink->Write(Again, AgainSize)
                                  : C.Sink->Write(Frame.Bytes, Frame.DataUsed);
                },
                Guard);
            std::unique_lock<std::mutex> Hold = HoldIf(Guard);
            if (C.Writing()) ++C.Written;
        }
        if (C.Spec.Fill) C.Last.assign(Frame.Bytes, Frame.Bytes + Frame.DataUsed);
    });
    return Seen > 0;
}

// On the virtual clock time waits for a feeder's picture; the wait ends early on a stop.
void WaitForSource(FeedSource& Source) {
    while (!Source.WaitReady(kSourceSlice) && !StopRequested()) {
    }
}

// The run's ending, if one has come: a stop signal, an output whose reader went, every output
// failed, every consumer's frames, an input that ended, the duration, or no frame for too long.
std::optional<RunEnding> EndingOf(const std::vector<FeederRun>& Feeders,
                                  const std::vector<ConsumerRun>& Consumers,
                                  const RunLimits& Limits, int64_t T, int64_t End,
                                  int64_t LastFrame) {
    const bool AllFrames =
        Limits.Frames && !Consumers.empty() &&
        std::all_of(Consumers.begin(), Consumers.end(), [&](const ConsumerRun& C) {
            return C.Delivered - C.Skipped >= *Limits.Frames;
        });
    if (StopRequested()) return RunEnding::Interrupted;
    if (std::any_of(Consumers.begin(), Consumers.end(),
                    [](const ConsumerRun& C) { return C.OutputClosed; }))
        return RunEnding::OutputClosed;
    if (!Consumers.empty() &&
        std::all_of(Consumers.begin(), Consumers.end(),
                    [](const ConsumerRun& C) { return !C.OutputFailure.empty(); }))
        return RunEnding::OutputsFailed;
    if (AllFrames) return RunEnding::FramesReached;
    // Raw input, or an input that failed, ends the run when it ends. A video or y4m input gives
    // its slot back and the run goes on to its limit; without one, it ends with the last of
    // the inputs that end by themselves.
    bool Finite = false, AllEnded = true;
    for (const FeederRun& F : Feeders) {
        if (F.InputEnded && (F.Spec.Kind == SourceKind::Raw || !F.InputFailure.empty()))
            return RunEnding::InputEnded;
        if (EndsByItself(F.Spec)) {
            Finite = true;
            AllEnded = AllEnded && F.InputEnded;
        }
    }
    if (Finite && AllEnded && !Limits.Duration && !Limits.Frames) return RunEnding::InputEnded;
    if (T >= End) return RunEnding::DurationReached;
    if (!Consumers.empty() && T - LastFrame > kStallLimit) return RunEnding::Stalled;
    return std::nullopt;
}

}  // namespace

void SinkStep(ConsumerRun& C, const std::function<OutputFile::Written()>& Step, std::mutex* Guard) {
    OutputFile::Written Result = OutputFile::Written::All;
    std::string Failure;
    try {
        Result = Step();
    } catch (const RunError& Error) {
        Failure = "--capture " + Quote(C.Spec.Text) + ": " + Error.what();
    }
    std::unique_lock<std::mutex> Hold = HoldIf(Guard);
    switch (Result) {
        case OutputFile::Written::All: break;
        case OutputFile::Written::ReaderGone: C.OutputClosed = true; break;
        case OutputFile::Written::CutShort: C.OutputCut = true; break;
    }
    if (!Failure.empty() && C.OutputFailure.empty()) C.OutputFailure = Failure;
}

void FinishTicks(ConsumerRun& C, const RunLimits& Limits) {
    if (Limits.Frames && (C.Delivered >= *Limits.Frames || C.Written >= *Limits.Frames)) return;
    // The tick count is the picture number the next frame would have carried less one.
    int64_t Ticks = clients::ReadDroppedFrames(C.Capture->FilterHandle()).PictureNumber;
    // Ticks after the run's end (while it stopped) are none of the recording's.
    if (Limits.Duration && C.Format.Interval > 0)
        Ticks = std::min<int64_t>(Ticks, *Limits.Duration / C.Format.Interval);
    const uint64_t Gap = C.Ticks.End(Ticks);
    if (!C.Spec.Fill || C.Last.empty()) return;
    for (uint64_t Copy = 0; Copy < Gap && C.Writing(); ++Copy) {
        if (Limits.Frames && C.Written >= *Limits.Frames) break;
        SinkStep(C, [&] { return C.Sink->Write(C.Last.data(), C.Last.size()); });
        if (C.Writing()) ++C.Written;
    }
}

void Snapshot(const std::vector<FeederRun>& Feeders, const std::vector<ConsumerRun>& Consumers,
              double Elapsed, RunStatus& Status) {
    Status.Elapsed = Elapsed;
    Status.Slots.clear();
    for (const FeederRun& F : Feeders) {
        SlotStatus S;
        S.Slot = F.Feeder && F.Feeder->Slot() >= 0 ? F.Feeder->Slot() : F.HeldSlot;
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
                   RateLabel(C.Format.Interval);
        S.Channel = C.Spec.Channel;
        S.Path = C.Spec.ToStdout ? "-" : C.Spec.Path;
        S.Delivered = C.Delivered;
        S.Dropped = C.Dropped;
        S.Written = C.Written;
        S.EmptyTicks = C.Ticks.Empty;
        S.Filled = C.Spec.Fill;
        S.Rate = Elapsed > 0 ? static_cast<double>(C.Delivered) / Elapsed : 0;
        S.Failure = C.OutputFailure;
        S.CutShort = C.OutputCut;
        Status.Consumers.push_back(S);
    }
}

namespace {

// The real clock: each feeder and each consumer on a thread of its own, so that a slow output
// never holds back a push nor another output; this thread watches the limits and the status.
RunEnding DriveRealTime(std::vector<FeederRun>& Feeders, std::vector<ConsumerRun>& Consumers,
                        const RunLimits& Limits, StatusView* View, RunStatus& Status) {
    const int64_t Start = Now();
    const int64_t End = Limits.Duration ? Start + *Limits.Duration : INT64_MAX;
    std::mutex Lock;  // guards the runs' counts and flags, LastFrame, Stop and Fault
    std::condition_variable Changed;
    int64_t LastFrame = Start;
    bool Stop = false;
    std::exception_ptr Fault;  // the first worker's exception, thrown here at the end
    auto Stopping = [&] {
        std::lock_guard<std::mutex> Hold(Lock);
        return Stop;
    };
    auto Fail = [&](std::exception_ptr Error) {
        std::lock_guard<std::mutex> Hold(Lock);
        if (!Fault) Fault = Error;
        Stop = true;
        Changed.notify_all();
    };

    std::vector<std::thread> Workers;
    // On every way out, the workers are stopped and joined before the runs they use go.
    auto StopWorkers = [&] {
        {
            std::lock_guard<std::mutex> Hold(Lock);
            Stop = true;
            Changed.notify_all();
        }
        for (std::thread& Worker : Workers) {
            if (Worker.joinable()) Worker.join();
        }
    };
    struct Joiner {
        decltype(StopWorkers)& Run;
        ~Joiner() { Run(); }
    } JoinWorkers{StopWorkers};
    for (FeederRun& F : Feeders) {
        Workers.emplace_back([&, Feeder = &F] {
            using Steady = std::chrono::steady_clock;
            FeederRun& F = *Feeder;
            try {
                Steady::time_point Due = Steady::now();
                while (!Stopping()) {
                    // A picture from a pipe that has not arrived yet is waited for in slices,
                    // so that the stop is seen.
                    if (!F.Source->WaitReady(kSourceSlice)) continue;
                    const auto Wait = std::chrono::duration_cast<Steady::duration>(
                        std::chrono::nanoseconds(StepFeeder(F, &Lock) * 100));
                    {
                        std::lock_guard<std::mutex> Hold(Lock);
                        NoteFirstPush(F, Consumers);
                        if (F.InputEnded) {
                            Changed.notify_all();
                            return;
                        }
                    }
                    // Steps are due at start + the waits before them; a step late by more than
                    // a wait starts the schedule again from now instead of bursting.
                    Due += Wait;
                    const Steady::time_point Later = Steady::now();
                    if (Due + Wait < Later) Due = Later + Wait;
                    std::unique_lock<std::mutex> Hold(Lock);
                    Changed.wait_until(Hold, Due, [&] { return Stop; });
                }
            } catch (...) {
                Fail(std::current_exception());
            }
        });
    }
    for (ConsumerRun& C : Consumers) {
        Workers.emplace_back([&, Consumer = &C] {
            ConsumerRun& C = *Consumer;
            // A write blocked on a stalled pipe returns when a stop signal comes.
            const StopNudged Nudged;
            try {
                while (!Stopping()) {
                    C.Capture->WaitForBuffers(1, kConsumerWait);
                    if (CollectFrames(C, Limits, &Lock)) {
                        std::lock_guard<std::mutex> Hold(Lock);
                        LastFrame = Now();
                        Changed.notify_all();
                    }
                }
            } catch (...) {
                Fail(std::current_exception());
            }
        });
    }

    int64_t LastPass = Start;
    int64_t NextLine = Start + kSecond;
    auto NextRedraw = std::chrono::steady_clock::now();
    std::optional<RunEnding> Ending;
    for (;;) {
        const int64_t T = Now();
        const bool Live = View && View->IsLive();
        {
            std::unique_lock<std::mutex> Hold(Lock);
            // A pass this late means the process was stopped (SIGSTOP, Ctrl-Z) or starved;
            // that time is not a stall of the device.
            if (T - LastPass > kLoopGap) LastFrame += T - LastPass;
            LastPass = T;
            if (Stop) break;  // a worker failed
            Ending = EndingOf(Feeders, Consumers, Limits, T, End, LastFrame);
            if (Ending) break;
        }
        if (View && (Live ? std::chrono::steady_clock::now() >= NextRedraw : T >= NextLine)) {
            for (ConsumerRun& C : Consumers) {
                // A failed read counts 0.
                const auto Dropped = static_cast<uint64_t>(
                    clients::ReadDroppedFrames(C.Capture->FilterHandle()).DropCount);
                std::lock_guard<std::mutex> Hold(Lock);
                C.Dropped = Dropped;
            }
            {
                std::lock_guard<std::mutex> Hold(Lock);
                Snapshot(Feeders, Consumers, static_cast<double>(T - Start) / kSecond, Status);
            }
            View->Update(Status);
            NextRedraw = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
            // One line a second of the run's clock; seconds the process did not run for are
            // skipped rather than printed in a burst.
            NextLine += kSecond;
            if (NextLine <= T) NextLine = T + kSecond;
        }
        std::unique_lock<std::mutex> Hold(Lock);
        // Woken by a worker's change; otherwise at the next time limit or status line.
        const int64_t Left = std::min<int64_t>(End - T, kSecond / 10);
        Changed.wait_for(Hold, std::chrono::microseconds(std::max<int64_t>(Left, 0) / 10 + 1));
    }
    StopWorkers();
    if (Fault) std::rethrow_exception(Fault);
    for (ConsumerRun& C : Consumers) {
        C.Dropped =
            static_cast<uint64_t>(clients::ReadDroppedFrames(C.Capture->FilterHandle()).DropCount);
    }
    // Now, not the pass's start: a write that a stalled pipe held for seconds belongs to the
    // run's time.
    Snapshot(Feeders, Consumers, static_cast<double>(Now() - Start) / kSecond, Status);
    if (View) View->Update(Status);
    return *Ending;
}

}  // namespace

RunEnding DriveRun(std::vector<FeederRun>& Feeders, std::vector<ConsumerRun>& Consumers,
                   const RunLimits& Limits, StatusView* View, RunStatus& Status) {
    if (!Limits.VirtualTime) return DriveRealTime(Feeders, Consumers, Limits, View, Status);
    const int64_t Start = Now();
    const int64_t End = Limits.Duration ? Start + *Limits.Duration : INT64_MAX;
    // Time never moves past the fastest consumer's interval without its frames being taken, so
    // each pin always has its buffers back in time.
    int64_t Poll = kIdlePoll;
    for (const ConsumerRun& C : Consumers) Poll = std::min(Poll, C.Format.Interval);
    for (FeederRun& F : Feeders) F.NextStep = Start;
    int64_t NextHeartbeat = Start + kHeartbeatPeriod;
    int64_t LastFrame = Start;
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
        for (FeederRun& F : Feeders) {
            if (F.InputEnded || F.NextStep > T || StopRequested()) continue;
            // Time stands still until the feeder's picture is there.
            WaitForSource(*F.Source);
            if (StopRequested()) continue;
            // Steps are due at start + the waits before them.
            F.NextStep += StepFeeder(F, nullptr);
            NoteFirstPush(F, Consumers);
        }
        for (ConsumerRun& C : Consumers) {
            if (CollectFrames(C, Limits, nullptr)) LastFrame = T;
        }

        if (const std::optional<RunEnding> Ending =
                EndingOf(Feeders, Consumers, Limits, T, End, LastFrame)) {
            // Now, not the pass's start: a write that a stalled pipe held for seconds belongs
            // to the run's time.
            Update(Now());
            return *Ending;
        }

        if (T >= NextHeartbeat) {
            for (FeederRun& F : Feeders) {
                if (!F.InputEnded) F.Feeder->Heartbeat();
            }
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
        Target = std::min(Target, NextHeartbeat);
        host::AdvanceTo(std::max(Target, T));
    }
}

}  // namespace vcam
