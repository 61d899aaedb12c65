// The run command: checks what it is asked against the device, sets up feeders and consumers,
// drives them, and reports and exits as the run ended.
#include "tools/vcam/run_command.h"
#include "tools/vcam/device_settings.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "host/client/filter_handle.h"
#include "platform/ks.h"
#include "tools/vcam/device_session.h"
#include "tools/vcam/file_ledger.h"
#include "tools/vcam/offered_formats.h"
#include "tools/vcam/output_files.h"
#include "tools/vcam/run_session.h"
#include "tools/vcam/status_names.h"
#include "tools/vcam/stop_signals.h"
#include "tools/vcam/text_parsing.h"
#include "tools/vcam/tool_errors.h"

namespace vcam {
namespace {

constexpr int64_t kSecond = 10000000;
constexpr int64_t kDemoDuration = 5 * kSecond;
constexpr char kDemoFolder[] = "vcam-out";

std::string Named(const CaptureSpec& Spec) {
    return "--capture " + Quote(Spec.Text);
}
std::string Named(const FeedSpec& Spec) {
    return "--feed " + Quote(Spec.Text);
}

void CheckCombination(const RunOptions& O) {
    if (O.Feeds.size() > 4) throw InputError("at most 4 feeders: the device has 4 source slots");
    bool SlotTaken[4] = {};
    bool StdinTaken = false;
    for (const FeedSpec& F : O.Feeds) {
        if (F.Slot) {
            if (SlotTaken[*F.Slot])
                throw InputError(Named(F) + ": slot " + std::to_string(*F.Slot) +
                                 " is given to two feeders");
            SlotTaken[*F.Slot] = true;
        }
        if (F.Kind == SourceKind::Raw && F.Path == "-") {
            if (StdinTaken)
                throw InputError(Named(F) + ": only one feeder can read standard input");
            StdinTaken = true;
        }
    }
    bool StdoutTaken = false;
    for (const CaptureSpec& C : O.Captures) {
        if (!C.ToStdout) continue;
        if (StdoutTaken)
            throw InputError(Named(C) + ": only one capture can write to standard output");
        StdoutTaken = true;
    }
    if (O.Frames && O.Captures.empty())
        throw InputError("--frames counts captured frames: give a --capture");
    if (O.WaitFeed) {
        // The slots the feeders will hold: those asked for, the others the lowest free ones
        // in order (the run's own device has every slot free).
        bool Held[4] = {};
        for (const FeedSpec& F : O.Feeds) {
            if (F.Slot) Held[*F.Slot] = true;
        }
        for (const FeedSpec& F : O.Feeds) {
            if (F.Slot) continue;
            for (bool& Slot : Held) {
                if (!Slot) {
                    Slot = true;
                    break;
                }
            }
        }
        for (const CaptureSpec& C : O.Captures) {
            if (!Held[C.Channel])
                throw InputError("--wait-feed: " + Named(C) + " watches channel " +
                                 std::to_string(C.Channel) +
                                 ", which no --feed pushes to; it would never start writing");
        }
    }
}

// Each capture's size and rate must be one the device offers; the message lists what it does.
void CheckOffered(const std::vector<CaptureSpec>& Captures) {
    host::client::Filter Probe;
    const NTSTATUS Status = Probe.Open();
    if (!NT_SUCCESS(Status)) throw RunError("cannot open a filter: " + StatusName(Status));
    const std::vector<OfferedFormat> Offered = ReadOfferedFormats(Probe);
    for (const CaptureSpec& C : Captures) {
        const OfferedFormat* Match = nullptr;
        for (const OfferedFormat& F : Offered) {
            if (F.Known && F.Kind == C.Kind && F.Width == C.Width && F.Height == C.Height)
                Match = &F;
        }
        if (!Match) {
            throw InputError(Named(C) + ": the device does not offer " +
                             DescribeKindAndSize(C.Kind, C.Width, C.Height) + "; it offers " +
                             ListOffered(Offered) + OfferHint(C, "vcam run"));
        }
        if (C.Fps) CheckOfferedRate(*Match, *C.Fps, Named(C));
    }
}

int64_t RunClock() {
    LARGE_INTEGER Time;
    KeQuerySystemTime(&Time);
    return Time.QuadPart;
}

void OpenFeeder(FeederRun& F, bool VirtualTime) {
    clients::Feeder::Options Settings;
    // On the virtual clock the loop heartbeats at virtual seconds; a thread would see none pass.
    Settings.HeartbeatThread = !VirtualTime;
    F.Feeder = std::make_unique<clients::Feeder>(Settings);
    NTSTATUS Status = F.Feeder->Open();
    if (NT_SUCCESS(Status))
        Status = F.Spec.Slot ? F.Feeder->ClaimSlot(static_cast<ULONG>(*F.Spec.Slot))
                             : F.Feeder->ClaimSlot();
    if (!NT_SUCCESS(Status))
        throw RunError(Named(F.Spec) + ": cannot claim a slot: " + StatusName(Status));
    if (!F.Spec.Name.empty()) {
        Status = F.Feeder->SetName(F.Spec.Name);
        if (NT_SUCCESS(Status)) Status = F.Feeder->PublishName(true);
        if (!NT_SUCCESS(Status))
            throw RunError(Named(F.Spec) + ": cannot publish the name: " + StatusName(Status));
    }
}

void OpenConsumer(ConsumerRun& C) {
    clients::Capture::Request Request;
    Request.Kind =
        C.Spec.Kind == CaptureKind::Rgb24 ? clients::Subtype::Rgb24 : clients::Subtype::I420;
    Request.Width = C.Spec.Width;
    Request.Height = C.Spec.Height;
    Request.Channel = C.Spec.Channel;
    if (C.Spec.Fps) Request.Interval = C.Spec.Fps->Interval();
    C.Capture = std::make_unique<clients::Capture>();
    if (!C.Spec.Fps) {
        // The fastest rate the size offers.
        host::client::Filter Probe;
        if (NT_SUCCESS(Probe.Open())) {
            for (const OfferedFormat& F : ReadOfferedFormats(Probe)) {
                if (F.Known && F.Kind == C.Spec.Kind && F.Width == C.Spec.Width &&
                    F.Height == C.Spec.Height) {
                    Request.Interval = F.MinInterval;
                }
            }
        }
    }
    const NTSTATUS Status = C.Capture->Open(Request);
    if (!NT_SUCCESS(Status))
        throw RunError(Named(C.Spec) + ": the consumer did not start: " + StatusName(Status));
    KS_DATAFORMAT_VIDEOINFOHEADER Format;
    std::memset(&Format, 0, sizeof(Format));
    std::memcpy(&Format, C.Capture->Format().data(),
                std::min(C.Capture->Format().size(), sizeof(Format)));
    C.Format.Kind = C.Spec.Kind;
    C.Format.Width = Format.VideoInfoHeader.bmiHeader.biWidth;
    C.Format.Height = Format.VideoInfoHeader.bmiHeader.biHeight;
    C.Format.Interval = Format.VideoInfoHeader.AvgTimePerFrame;
    C.Format.Rate = C.Spec.Fps;
    SinkStep(C, [&] { return C.Sink->Begin(C.Format); });
}

std::string EndingText(RunEnding Ending) {
    switch (Ending) {
        case RunEnding::DurationReached: return "duration reached";
        case RunEnding::FramesReached: return "frames reached";
        case RunEnding::InputEnded: return "input ended";
        case RunEnding::OutputClosed: return "standard output closed";
        case RunEnding::OutputsFailed: return "every output failed";
        case RunEnding::Stalled: return "stalled";
        case RunEnding::Interrupted:
            return StopSignal() == SIGTERM ? "interrupted by SIGTERM" : "interrupted by SIGINT";
    }
    return "";
}

// Writes the summary where it goes: to standard error when a capture has standard output.
// Returns why it could not be written, or empty (a reader gone is no failure).
std::string WriteSummary(const std::string& Summary, bool ToStderr) {
    std::fflush(stdout);
    std::fflush(stderr);
    OutputFile Out = ToStderr ? OutputFile::StandardError() : OutputFile::StandardOutput();
    try {
        Out.Write(Summary.data(), Summary.size());
    } catch (const RunError& Error) {
        return std::string("the summary: ") + Error.what();
    }
    return "";
}

}  // namespace

int RunRunCommand(RunOptions O) {
    // --feed none: no feeder at all, the consumers see the idle picture.
    const bool NoFeed = std::any_of(O.Feeds.begin(), O.Feeds.end(),
                                    [](const FeedSpec& F) { return F.Kind == SourceKind::None; });
    if (NoFeed && O.Feeds.size() > 1)
        throw InputError("--feed none: cannot go with another --feed");
    if (NoFeed) {
        O.Feeds.clear();
    } else if (O.Feeds.empty() && O.Captures.empty()) {
        AddDemo(O, kDemoFolder);
    } else if (O.Feeds.empty()) {
        // Captures alone watch the pattern, as in the demo.
        O.Feeds.push_back(ParseFeedSpec("pattern"));
    }
    CheckCombination(O);
    bool WaitsForInput = false;
    for (const FeedSpec& F : O.Feeds)
        WaitsForInput = WaitsForInput || (EndsByItself(F) && !O.Captures.empty());
    RunLimits Limits;
    Limits.VirtualTime = O.VirtualTime;
    Limits.Frames = O.Frames;
    Limits.Duration = O.Duration;
    // Without a limit the run lasts 5 s, or until the inputs that end by themselves (raw, y4m,
    // video without ,loop) have ended when one is watched.
    if (!Limits.Duration && !Limits.Frames && !WaitsForInput) Limits.Duration = kDemoDuration;

    // From here a stop signal ends the run in order, with complete files and a summary.
    StopSignals CatchStops;
    // Every file the run reads is noted, so that no capture overwrites one, nor another capture,
    // nor standard output or error where those are files.
    FileLedger Ledger;
    Ledger.NoteStandardStreams();
    // The inputs are opened before the device loads, so that a bad file is reported first.
    std::vector<FeederRun> Feeders(O.Feeds.size());
    for (size_t I = 0; I < O.Feeds.size(); ++I) {
        Feeders[I].Spec = O.Feeds[I];
        Feeders[I].Source = MakeFeedSource(
            O.Feeds[I], O.Feeds[I].Name.empty() ? "vcam" : O.Feeds[I].Name, Ledger, RunClock);
    }
    if (!O.RegistryFile.empty())
        Ledger.NoteInput(IdentityOfPath(O.RegistryFile), "--registry " + Quote(O.RegistryFile));
    SessionSetup Setup;
    Setup.VirtualTime = O.VirtualTime;
    Setup.RegistryFile = O.RegistryFile;
    Setup.Drives = O.Drives;
    Setup.FillBuffers = O.FillBuffers;
    DeviceSession Session(Setup);
    // On every way out, the feeders (and their heartbeat threads) go before the driver does.
    struct FeederCloser {
        std::vector<FeederRun>& Feeders;
        ~FeederCloser() {
            for (FeederRun& F : Feeders) F.Feeder.reset();
        }
    } CloseFeeders{Feeders};
    CheckOffered(O.Captures);
    // Output files and folders are made only once everything asked for is known to be good,
    // and removed again should a later check refuse the run.
    CreatedFiles Made;
    std::vector<ConsumerRun> Consumers(O.Captures.size());
    bool SummaryToStderr = false;
    for (size_t I = 0; I < O.Captures.size(); ++I) {
        Consumers[I].Spec = O.Captures[I];
        Consumers[I].Spec.Overwrite = O.Overwrite;
        Consumers[I].Spec.Fill = O.Fill;
        Consumers[I].AwaitFeed = O.WaitFeed;
        Consumers[I].Sink = MakeCaptureSink(Consumers[I].Spec, Ledger, &Made);
        SummaryToStderr = SummaryToStderr || O.Captures[I].ToStdout;
    }
    Made.Keep();
    // Consumers first, so that the feeders' first status words already name their sizes.
    for (ConsumerRun& C : Consumers) OpenConsumer(C);
    for (FeederRun& F : Feeders) {
        OpenFeeder(F, O.VirtualTime);
        F.HeldSlot = F.Feeder->Slot();
    }

    RunStatus Status;
    Status.VirtualTime = O.VirtualTime;
    if (Limits.Duration) Status.Duration = static_cast<double>(*Limits.Duration) / kSecond;
    Status.Frames = Limits.Frames;
    std::unique_ptr<StatusView> View;
    if (LiveStatusWanted(O.Quiet, O.Status))
        View = std::make_unique<StatusView>(stderr, ::isatty(STDERR_FILENO) == 1);
    const RunEnding Ending = DriveRun(Feeders, Consumers, Limits, View.get(), Status);
    if (View) View->Close();

    // Orderly end: consumers stop (their queued buffers come back cancelled), every output
    // finishes on its own (pictures held back are written), feeders release their slots, the
    // driver unloads.
    for (ConsumerRun& C : Consumers) FinishTicks(C, Limits);
    for (ConsumerRun& C : Consumers) C.Capture->Stop();
    for (ConsumerRun& C : Consumers) {
        SinkStep(C, [&] {
            C.Sink->Finish();
            return OutputFile::Written::All;
        });
        C.Written = C.Sink->FramesWritten();
    }
    // The summary's counts, with what became of each output, while the slots are still held.
    Snapshot(Feeders, Consumers, Status.Elapsed, Status);
    for (FeederRun& F : Feeders) F.Feeder->Close();
    Status.Ending = EndingText(Ending);
    Session.Unload();

    std::vector<std::string> Failures;
    const std::string Summary = O.Json ? SummaryJson(Status) : SummaryText(Status);
    if (std::string Failure = WriteSummary(Summary, SummaryToStderr); !Failure.empty())
        Failures.push_back(Failure);
    for (const FeederRun& F : Feeders) {
        if (!F.InputFailure.empty()) Failures.push_back(F.InputFailure);
    }
    if (Ending == RunEnding::InputEnded && (O.Duration || O.Frames)) {
        for (const FeederRun& F : Feeders) {
            if (F.InputEnded && F.InputFailure.empty() && F.Spec.Kind == SourceKind::Raw) {
                Failures.push_back(
                    Named(F.Spec) + ": the input ended after " + std::to_string(F.Source->Count()) +
                    " frames, before the run's " + (O.Frames ? "frame count" : "duration"));
            }
        }
    }
    for (const ConsumerRun& C : Consumers) {
        if (!C.OutputFailure.empty()) Failures.push_back(C.OutputFailure);
    }
    if (Ending == RunEnding::Stalled)
        Failures.push_back("no consumer received a frame for 10 s; the run was stopped");
    if (Session.Findings())
        Failures.push_back("the host's verifier reported " + std::to_string(Session.Findings()) +
                           " finding(s)");
    for (const std::string& Failure : Failures) ReportError(Failure);
    if (!Failures.empty()) return kExitRunFailed;
    // An interrupted run says so, as a shell does for a process a signal ended.
    if (Ending == RunEnding::Interrupted) return kExitSignalBase + StopSignal();
    return 0;
}

}  // namespace vcam
