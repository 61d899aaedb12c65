// vcam run under signals, on the real clock where they come: SIGINT or SIGTERM end a run that
// is blocked on a stalled pipe, with complete files, a true summary and an exit status that
// says so; and a stopped and continued run does not catch up on its status lines in a burst.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "tests/tools/vcam_process.h"

namespace {

using namespace std::chrono_literals;
using vcam_test::LiveVcam;
using vcam_test::ProcessResult;
using vcam_test::ReadFile;
using vcam_test::ScratchFolder;

constexpr size_t kRgb24Frame = 160 * 120 * 3;
constexpr size_t kI420Frame = kRgb24Frame / 2;

struct StallCase {
    const char* Name;
    std::vector<std::string> Args;
    size_t InputBytes;  // fed on standard input, which then stays open without more
    std::string Ready;  // seen on standard error (or output) once the run is under way
    bool ReadyInError;
    bool StallOutput;  // standard output is no longer read once ready
    int Signal;
    std::string SummaryStart;  // of the summary, on standard output or error
    double LeastSeconds;       // the run's time the summary must show at least
};

void PrintTo(const StallCase& Case, std::ostream* Out) {
    *Out << Case.Name;
}

class StalledPipeTest : public ::testing::TestWithParam<StallCase> {};

// Both stalls once held the run forever: the signal was taken, but the wait for the next frame
// of raw input (on the virtual clock) or the write to a pipe nobody read never returned.
TEST_P(StalledPipeTest, SignalEndsTheRunWithCompleteFiles) {
    const StallCase& Case = GetParam();
    ScratchFolder Folder(Case.Name);
    LiveVcam Vcam(Case.Args, Folder.Path());
    Vcam.Feed(std::string(Case.InputBytes, '\x40'));
    ASSERT_TRUE(Vcam.WaitFor(Case.Ready, Case.ReadyInError, 30s)) << Case.Ready;
    if (Case.StallOutput) Vcam.StallOutput();
    // Long enough for the run to block where the stall holds it.
    Vcam.Pump(500ms);
    Vcam.Signal(Case.Signal);
    const std::optional<ProcessResult> Run = Vcam.Wait(10s);
    ASSERT_TRUE(Run) << "the run did not end after the signal";
    EXPECT_EQ(Run->ExitStatus, 128 + Case.Signal) << Run->Err;
    const std::string& Summary = Case.StallOutput ? Run->Err : Run->Out;
    const size_t Start = Summary.find(Case.SummaryStart);
    ASSERT_NE(Start, std::string::npos) << Summary;
    // The time the run took, though the pass that blocked began long before its end.
    const size_t After = Summary.find(" after ", Start);
    ASSERT_NE(After, std::string::npos) << Summary;
    EXPECT_GE(std::stod(Summary.substr(After + 7)), Case.LeastSeconds) << Summary;
    // Every capture file holds whole frames only.
    const std::string Y4m = ReadFile(Folder / "out.y4m");
    const size_t Header = Y4m.find('\n') + 1;
    ASSERT_GT(Y4m.size(), Header);
    EXPECT_EQ((Y4m.size() - Header) % (6 + kI420Frame), 0u) << Y4m.size();
    const std::string Png = ReadFile(Folder / "last.png");
    ASSERT_GT(Png.size(), 12u);
    EXPECT_EQ(Png.substr(Png.size() - 8, 4), "IEND");
}

INSTANTIATE_TEST_SUITE_P(
    Stalls, StalledPipeTest,
    ::testing::Values(
        // 40 frames come, then none: the first status line (after 30) says the run is going.
        StallCase{"RawInputStopsComing",
                  {"run", "--virtual-time", "--feed", "raw:-:160x120", "--capture",
                   "i420:160x120=out.y4m", "--capture", "rgb24:160x120=last.png"},
                  40 * kRgb24Frame,
                  "t=1.0s",
                  true,
                  false,
                  SIGINT,
                  "vcam run ended (interrupted by SIGINT) after 1.3 s (virtual time)\n"
                  "  feeder slot 0 raw:-:160x120: pushed 40",
                  1.3},
        // The reader of standard output takes the first frame and no more.
        StallCase{"ReaderStopsReading",
                  {"run", "--virtual-time", "--duration", "60", "--feed", "pattern", "--capture",
                   "i420:320x240=-", "--capture", "i420:160x120=out.y4m", "--capture",
                   "rgb24:160x120=last.png"},
                  0,
                  "FRAME\n",
                  false,
                  true,
                  SIGTERM,
                  "vcam run ended (interrupted by SIGTERM)",
                  0},
        // The same on the real clock, where the summary once said "after 0.0 s".
        StallCase{"ReaderStopsReadingOnTheRealClock",
                  {"run", "--duration", "60", "--capture", "i420:320x240=-", "--capture",
                   "i420:160x120=out.y4m", "--capture", "rgb24:160x120=last.png"},
                  0,
                  "FRAME\n",
                  false,
                  true,
                  SIGINT,
                  "vcam run ended (interrupted by SIGINT)",
                  0.5}),
    [](const ::testing::TestParamInfo<StallCase>& Info) { return std::string(Info.param.Name); });

// Stopped (SIGSTOP, as Ctrl-Z does) and continued, a run once printed every status line it
// had missed at once, each with the same time; now the next line comes a second later.
TEST(RunSignalsTest, StoppedRunSkipsTheStatusLinesItMissed) {
    ScratchFolder Folder("stopped");
    LiveVcam Vcam(
        {"run", "--duration", "4", "--feed", "pattern", "--capture", "rgb24:160x120=out.raw"},
        Folder.Path());
    ASSERT_TRUE(Vcam.WaitFor("t=1.0s", true, 30s));
    Vcam.Signal(SIGSTOP);
    Vcam.Pump(2200ms);
    Vcam.Signal(SIGCONT);
    const std::optional<ProcessResult> Run = Vcam.Wait(30s);
    ASSERT_TRUE(Run);
    EXPECT_EQ(Run->ExitStatus, 0) << Run->Err;
    std::vector<double> Times;
    for (const std::string& Line : Run->ErrLines()) {
        ASSERT_TRUE(Line.starts_with("t=")) << Line;
        Times.push_back(std::stod(Line.substr(2)));
    }
    ASSERT_GE(Times.size(), 2u) << Run->Err;
    // The last line comes at the end of the run, whenever that is; the others a second apart.
    for (size_t I = 1; I + 1 < Times.size(); ++I)
        EXPECT_GE(Times[I] - Times[I - 1], 0.85) << Run->Err;
}

}  // namespace
