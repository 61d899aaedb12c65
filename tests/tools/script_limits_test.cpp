// The script console's limits, run in this process: files stay under the root folder, time
// moves at most the bound a line, and pin intervals and queued buffer bytes stay within theirs.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/vcam_process.h"
#include "tools/vcam/script_console.h"

namespace {

// Runs one script through the console under tight limits and checks that each line is carried out,
// cut down or refused as they demand. The limits are set before the run and hold for all of it,
// while the filters and buffers of earlier lines carry over to later ones. Indented detail lines
// are dropped from the output, which leaves one line for each command.
std::vector<std::string> Lines(const std::string& Text) {
    std::vector<std::string> Out;
    std::istringstream In(Text);
    for (std::string Line; std::getline(In, Line);) {
        if (!Line.starts_with("  ")) Out.push_back(Line);
    }
    return Out;
}

TEST(ScriptLimitsTest, KeepsFilesUnderTheRootAndBoundsTimeIntervalsAndBuffers) {
    vcam_test::ScratchFolder Folder("script_limits");
    vcam::ScriptLimits Limits;
    Limits.MostAdvance = 10000000;  // 1 s
    Limits.LeastInterval = 10000;
    Limits.MostInterval = 100000000;
    // Reached exactly by the script's first two buffers (460800 bytes), so the third is the one
    // refused.
    Limits.MostQueuedBytes = 2 * 230400;  // two RGB24 320x240 frames
    Limits.FileRoot = Folder.Path();

    // Asking for 10s is no error: the clock moves by MostAdvance and reports 10000000. An interval
    // of 1 is below LeastInterval, while 40ms is 400000 units and fits.
    std::istringstream Script(
        "drive P ../outside\n"
        "drive P /etc\n"
        "drive P inside\n"
        "advance 10s\n"
        "open c\n"
        "pin c rgb24 320x240 1\n"
        "pin c rgb24 320x240 40ms\n"
        "state c PAUSE\n"
        "buffers c 2\n"
        "buffers c 1\n"
        "open f\n"
        "method f 0 image:../picture.bmp\n");
    std::ostringstream Out;
    // 2 because some lines failed, though the lines after them still ran.
    EXPECT_EQ(vcam::RunScript(Script, Out, Limits), 2);

    const std::vector<std::string> Got = Lines(Out.str());
    ASSERT_EQ(Got.size(), 12u) << Out.str();
    // Line counts from 0, one less than the number in the message; the plain open at index 10 has
    // no entry.
    const struct {
        size_t Line;
        const char* Holds;
    } kExpected[] = {
        {0, "error: line 1: path '../outside' leaves this script's folder"},
        {1, "error: line 2: path '/etc' leaves this script's folder"},
        {2, "STATUS_SUCCESS drive=P: missing=1"},
        {3, "STATUS_SUCCESS time=10000000"},
        {4, "STATUS_SUCCESS"},
        {5, "error: line 6: interval '1' lies outside this script's bounds"},
        {6, "STATUS_SUCCESS"},
        {7, "STATUS_SUCCESS"},
        {8, "STATUS_SUCCESS"},
        {9, "error: line 10: buffers beyond the 460800 bytes this script may queue"},
        {11, "error: line 12: path '../picture.bmp' leaves this script's folder"},
    };
    for (const auto& Expected : kExpected) {
        // rfind from position 0 tests for a prefix, so details after the expected text may vary.
        EXPECT_EQ(Got[Expected.Line].rfind(Expected.Holds, 0), 0u)
            << "line " << Expected.Line + 1 << ": " << Got[Expected.Line]
            << "\n  expected: " << Expected.Holds;
    }
}

}  // namespace
