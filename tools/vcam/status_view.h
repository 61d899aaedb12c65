// The run's status: a live table redrawn in place on a terminal, plain lines elsewhere, and the
// summary at the end as text or JSON.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "control/feed_interface.h"

namespace vcam {

struct SlotStatus {
    int Slot = -1;
    std::string Name;
    std::string Source;
    std::optional<uint32_t> StatusWord;  // the last word read
    uint64_t Pushed = 0;                 // frames pushed (each watched size counts once)
};

struct ConsumerStatus {
    std::string Format;  // "RGB24 640x480@30"
    int Channel = 0;
    std::string Path;
    uint64_t Delivered = 0;
    uint64_t Dropped = 0;
    uint64_t Written = 0;     // frames its output wrote (with --fill, repeats included)
    uint64_t EmptyTicks = 0;  // ticks of its rate that delivered nothing
    bool Filled = false;      // --fill: those ticks were written as the frame before
    double Rate = 0;          // delivered frames per second of the run's clock
    std::string Failure;      // why its output failed, or empty
    bool CutShort = false;    // a stop signal ended a write its pipe would not take
};

struct RunStatus {
    bool VirtualTime = false;
    double Elapsed = 0;              // seconds of the run's clock
    std::optional<double> Duration;  // the --duration limit
    std::optional<uint64_t> Frames;  // the --frames limit
    std::vector<SlotStatus> Slots;
    std::vector<ConsumerStatus> Consumers;
    std::string Ending;  // why the run ended: "duration reached", "input ended", ...
};

// The status word's fields: bits 0..19 the watched sizes (format indexes), 24..28 the highest
// rate, 29..30 the highest quality, 31 attention.
std::string WatchedSizeList(uint32_t Word);  // "320x240,640x480" in format-index order
inline uint32_t StatusWordRate(uint32_t Word) {
    return FeedStatusRate(Word);
}
inline uint32_t StatusWordQuality(uint32_t Word) {
    return FeedStatusQuality(Word);
}
inline bool StatusWordAttention(uint32_t Word) {
    return FeedStatusAttention(Word);
}

// "640x480,320x240 @30fps q3 attention", or "idle" when no size is watched.
std::string DescribeStatusWord(uint32_t Word);

class StatusView {
public:
    // Live: redraw a table in place on Out (a terminal); otherwise one plain line per Update.
    StatusView(std::FILE* Out, bool Live) : out_(Out), live_(Live) {}
    void Update(const RunStatus& Status);
    // Leaves the last table on screen; nothing for plain lines.
    void Close();
    bool IsLive() const { return live_; }

private:
    std::FILE* out_;
    bool live_;
    int linesDrawn_ = 0;
};

// Whether a command shows its live status on standard error: not with --quiet, and, unless
// Forced (--status), not while standard output feeds a pipe and standard error is a terminal:
// the program reading the pipe (ffmpeg, ffplay) draws its own progress on that terminal, and
// the two would garble each other. The summary is printed either way.
bool LiveStatusWanted(bool Quiet, bool Forced);

std::vector<std::string> StatusTable(const RunStatus& Status);
std::string StatusLine(const RunStatus& Status);
std::string SummaryText(const RunStatus& Status);
std::string SummaryJson(const RunStatus& Status);

}  // namespace vcam
