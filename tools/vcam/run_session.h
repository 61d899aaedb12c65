// The parts of a running `vcam run`: its feeders and consumers with their counts, and the loop
// that drives them on the real or the virtual clock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clients/capture/capture.h"
#include "clients/feeder/feeder.h"
#include "tools/vcam/capture_sinks.h"
#include "tools/vcam/feed_sources.h"
#include "tools/vcam/run_options.h"
#include "tools/vcam/status_view.h"

namespace vcam {

struct FeederRun {
    FeedSpec Spec;
    std::unique_ptr<FeedSource> Source;
    std::unique_ptr<clients::Feeder> Feeder;
    int64_t NextStep = 0;  // system time of the next pump step
    uint64_t Pushed = 0;   // pictures pushed (each to every watched size)
    std::optional<uint32_t> LastStatus;
    bool InputEnded = false;
    std::string InputFailure;  // why the input ended inside a frame or could not be read
    LONG HeldSlot = -1;        // the slot claimed, also once an ended input has released it
    // When the first picture was pushed: steady-clock nanoseconds, as frames' CompletedAt.
    std::optional<int64_t> FirstPushAt;
};

struct ConsumerRun {
    CaptureSpec Spec;
    std::unique_ptr<CaptureSink> Sink;
    std::unique_ptr<clients::Capture> Capture;
    NegotiatedFormat Format;
    uint64_t Delivered = 0;     // frames received
    uint64_t Written = 0;       // frames handed to the sink (at most --frames)
    uint64_t Dropped = 0;       // the filter's dropped-frame count
    TickGaps Ticks;             // ticks that delivered nothing
    std::vector<uint8_t> Last;  // with --fill: the last frame, written again for a gap
    bool OutputClosed = false;  // the reader of its pipe went away
    bool OutputCut = false;     // a stop signal ended a write its pipe would not take
    std::string OutputFailure;  // why its output failed; the other outputs go on
    // --wait-feed: frames are written only once a feeder has pushed to the channel; those
    // before (the idle picture) are skipped and do not count towards --frames.
    bool AwaitFeed = false;
    std::optional<int64_t> FeedSince;  // the channel's first push, as FeederRun::FirstPushAt
    uint64_t Skipped = 0;

    // Whether frames still go to the sink.
    bool Writing() const { return !OutputClosed && !OutputCut && OutputFailure.empty(); }
};

// Runs one step of C's sink (Begin, Write or Finish). A RunError fails this output alone, and
// a reader gone or a write cut short ends it; the run and the other outputs go on. The step
// runs outside Guard (when given), C's flags change under it.
void SinkStep(ConsumerRun& C, const std::function<OutputFile::Written()>& Step,
              std::mutex* Guard = nullptr);

struct RunLimits;

// At the end of the run, before C's pin stops: the ticks after its last frame count as empty
// (at most as many as the duration holds, and none once it has its --frames), and with --fill
// its last frame is written again for each.
void FinishTicks(ConsumerRun& C, const RunLimits& Limits);

// The limits and the clock of one run.
struct RunLimits {
    bool VirtualTime = false;
    std::optional<int64_t> Duration;  // 100-ns units
    std::optional<uint64_t> Frames;   // per consumer
};

// How the loop ended.
enum class RunEnding {
    DurationReached,
    FramesReached,
    InputEnded,
    OutputClosed,
    OutputsFailed,
    Stalled,
    Interrupted
};

// Drives feeders and consumers until a limit is reached, an input or output ends, every output
// has failed or a stop signal came (see StopSignals). Feeders step at the rate their status
// words ask for (with a heartbeat each second on the virtual clock, where their own threads
// would not see time pass); consumers' frames go to their sinks. View gets an update now and
// then. Throws RunError when a push fails; a failing sink fails its own output only.
RunEnding DriveRun(std::vector<FeederRun>& Feeders, std::vector<ConsumerRun>& Consumers,
                   const RunLimits& Limits, StatusView* View, RunStatus& Status);

// Fills the counts and status words of Status from the runs.
void Snapshot(const std::vector<FeederRun>& Feeders, const std::vector<ConsumerRun>& Consumers,
              double Elapsed, RunStatus& Status);

}  // namespace vcam
