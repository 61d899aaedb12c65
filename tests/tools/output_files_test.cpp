// Where vcam run writes: never into standard error's descriptor, never over an input or a second
// time into one file, and every output finishing on its own when another fails; the rate and
// colour range its YUV4MPEG2 streams carry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/tools/vcam_process.h"

namespace {

using vcam_test::ProcessResult;
using vcam_test::ReadFile;
using vcam_test::RunVcam;
using vcam_test::ScratchFolder;
using vcam_test::WriteFile;

constexpr size_t kI420Frame = 160 * 120 * 3 / 2;

// The frames of a 160x120 YUV4MPEG2 stream, or -1 when it holds anything but its header and
// whole frames.
int Y4mFrameCount(const std::string& Stream) {
    const size_t HeaderEnd = Stream.find('\n');
    if (Stream.rfind("YUV4MPEG2 W160 H120 ", 0) != 0 || HeaderEnd == std::string::npos) return -1;
    int Frames = 0;
    for (size_t At = HeaderEnd + 1; At < Stream.size(); At += 6 + kI420Frame, ++Frames) {
        if (Stream.compare(At, 6, "FRAME\n") != 0 || Stream.size() - At < 6 + kI420Frame) return -1;
    }
    return Frames;
}

// With standard error closed (2>&-), the first capture file used to be opened as descriptor 2,
// and the status lines went into the video.
TEST(OutputFilesTest, ClosedStandardErrorIsNoCaptureFile) {
    ScratchFolder Folder("closed_stderr");
    const ProcessResult Run = vcam_test::RunVcamWithoutStandardError(
        {"run", "--virtual-time", "--duration", "2", "--feed", "pattern", "--capture",
         "i420:160x120=out.y4m"},
        Folder.Path());
    EXPECT_EQ(Run.ExitStatus, 0);
    EXPECT_EQ(Y4mFrameCount(ReadFile(Folder / "out.y4m")), 60);
}

// A capture onto an input, or two captures onto one file, are refused before anything is
// written, whatever names reach the file: they once emptied a 23 MB input and interleaved two
// streams under one header.
TEST(OutputFilesTest, CaptureOntoAnInputOrAnotherCaptureIsRefused) {
    struct Case {
        std::vector<std::string> Args;
        std::string Error;
    };
    const std::string Feed = "raw:in.raw:160x120";
    const std::vector<Case> Cases = {
        {{"--feed", Feed, "--capture", "rgb24:160x120=./in.raw"},
         "--capture 'rgb24:160x120=./in.raw': './in.raw' is the same file as the input of --feed "
         "'raw:in.raw:160x120'"},
        {{"--feed", Feed, "--capture", "rgb24:160x120=hard.raw"},
         "--capture 'rgb24:160x120=hard.raw': 'hard.raw' is the same file as the input of --feed "
         "'raw:in.raw:160x120'"},
        {{"--feed", "image:pic.bmp", "--capture", "rgb24:160x120=alias.bmp"},
         "--capture 'rgb24:160x120=alias.bmp': 'alias.bmp' is the same file as the input of "
         "--feed 'image:pic.bmp'"},
        {{"--feed", Feed, "--capture", "i420:160x120=new.y4m", "--capture",
          "i420:160x120=sub/../new.y4m"},
         "--capture 'i420:160x120=sub/../new.y4m': 'sub/../new.y4m' is the same file as "
         "--capture 'i420:160x120=new.y4m'"},
        {{"--feed", Feed, "--capture", "rgb24:160x120=last.png", "--capture",
          "i420:160x120=./last.png"},
         "--capture 'i420:160x120=./last.png': './last.png' is the same file as --capture "
         "'rgb24:160x120=last.png'"},
        {{"--feed", Feed, "--capture", "rgb24:160x120=f-%d.bmp", "--capture",
          "rgb24:160x120=sub/../f-%d.bmp"},
         "--capture 'rgb24:160x120=sub/../f-%d.bmp': 'sub/../f-0.bmp' is the same file as "
         "--capture 'rgb24:160x120=f-%d.bmp'"},
    };
    const std::string Input(2 * 160 * 120 * 3, '\x5a');
    std::string Picture(54, '\0');
    Picture[0] = 'B';
    Picture[1] = 'M';
    Picture[10] = 54;
    Picture[14] = 40;
    Picture[18] = Picture[22] = 2;  // 2x2
    Picture[26] = 1;
    Picture[28] = 24;
    Picture += std::string(16, '\x33');
    for (const Case& C : Cases) {
        ScratchFolder Folder("same_file");
        WriteFile(Folder / "in.raw", Input);
        WriteFile(Folder / "pic.bmp", Picture);
        std::filesystem::create_directory(Folder / "sub");
        std::filesystem::create_hard_link(Folder / "in.raw", Folder / "hard.raw");
        std::filesystem::create_symlink("pic.bmp", Folder / "alias.bmp");
        std::vector<std::string> Args{"run", "--virtual-time", "--frames", "2"};
        Args.insert(Args.end(), C.Args.begin(), C.Args.end());
        const ProcessResult Run = RunVcam(Args, "", Folder.Path());
        EXPECT_EQ(Run.ExitStatus, 2) << C.Error;
        EXPECT_EQ(Run.Err, "vcam: error: " + C.Error + "\n");
        // The inputs are as they were, and nothing else was made.
        EXPECT_TRUE(ReadFile(Folder / "in.raw") == Input) << C.Error;
        EXPECT_TRUE(ReadFile(Folder / "pic.bmp") == Picture) << C.Error;
        size_t Entries = 0;
        for ([[maybe_unused]] const auto& Entry :
             std::filesystem::directory_iterator(Folder.Path()))
            ++Entries;
        EXPECT_EQ(Entries, 5u) << C.Error;
    }
}

// When one output fails (here a file size limit stands in for a full disk), it is reported
// and the others finish: the last-frame pictures used to be lost, with the summary.
TEST(OutputFilesTest, AFailingOutputLeavesTheOthersComplete) {
    ScratchFolder Folder("failing_output");
    // 1000 blocks of 512 bytes: the raw stream (57,600 bytes a frame) passes it, no picture does.
    const ProcessResult Run = vcam_test::RunShell(
        "ulimit -f 1000; exec \"$VCAM\" run --virtual-time --quiet --frames 30 --feed pattern "
        "--capture rgb24:160x120=big.raw --capture rgb24:160x120=last.bmp "
        "--capture i420:160x120=last.png --capture rgb24:160x120=f-%d.bmp",
        Folder.Path());
    EXPECT_EQ(Run.ExitStatus, 1);
    EXPECT_EQ(Run.Err,
              "vcam: error: --capture 'rgb24:160x120=big.raw': cannot write 'big.raw' (File too "
              "large)\n");
    const std::vector<std::string> Lines = Run.OutLines();
    ASSERT_EQ(Lines.size(), 6u) << Run.Out;
    EXPECT_EQ(Lines[0],
              "vcam run ended (frames reached) after 1.0 s, until 30 frames each "
              "(virtual time)");
    EXPECT_TRUE(Lines[2].ends_with("-> 'big.raw' (failed)")) << Lines[2];
    EXPECT_TRUE(Lines[3].ends_with("-> 'last.bmp'")) << Lines[3];
    EXPECT_EQ(ReadFile(Folder / "last.bmp").size(), 54u + 160 * 120 * 3);
    const std::string Png = ReadFile(Folder / "last.png");
    ASSERT_GT(Png.size(), 20u);
    EXPECT_EQ(Png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(Png.substr(Png.size() - 8, 4), "IEND");
    EXPECT_EQ(ReadFile(Folder / "f-29.bmp").size(), 54u + 160 * 120 * 3);
}

// Whole, decimal and fractional rates: the interval asked for is checked by the device as any
// other, and the stream carries the exact rate (29.97 is the video rate 30000/1001) and the
// limited colour range of the device's conversion, as ffprobe reads them.
TEST(OutputFilesTest, FractionalRatesReachTheStreamExactly) {
    struct Case {
        std::string Rate;
        std::string Y4m;     // the header's rate, or empty when refused
        std::string Probed;  // ffprobe's r_frame_rate, or the error
    };
    const std::vector<Case> Cases = {
        {"30", "F30:1", "30/1"},
        {"15", "F15:1", "15/1"},
        {"29.97", "F30000:1001", "30000/1001"},
        {"30000/1001", "F30000:1001", "30000/1001"},
        {"23.976", "F24000:1001", "24000/1001"},
        {"7.5", "F15:2", "15/2"},
        {"60/4", "F15:1", "15/1"},
        {"30.5", "", "I420 160x120 is offered at 1 to 30 fps"},
        {"0.5", "", "I420 160x120 is offered at 1 to 30 fps"},
        {"0", "", "bad frame rate '0'"},
        {"1/0", "", "bad frame rate '1/0'"},
        {"1e3", "", "bad frame rate '1e3'"},
        {"7.", "", "bad frame rate '7.'"},
    };
    const bool Probe = vcam_test::HaveProgram("ffprobe");
    for (const Case& C : Cases) {
        ScratchFolder Folder("rates");
        const std::string Capture = "i420:160x120@" + C.Rate + "=out.y4m";
        const ProcessResult Run =
            RunVcam({"run", "--virtual-time", "--quiet", "--frames", "2", "--capture", Capture}, "",
                    Folder.Path());
        if (C.Y4m.empty()) {
            EXPECT_EQ(Run.ExitStatus, 2) << C.Rate;
            EXPECT_EQ(Run.Err.rfind("vcam: error: --capture '" + Capture + "': " + C.Probed, 0), 0u)
                << Run.Err;
            EXPECT_FALSE(std::filesystem::exists(Folder / "out.y4m")) << C.Rate;
            continue;
        }
        ASSERT_EQ(Run.ExitStatus, 0) << C.Rate << ": " << Run.Err;
        const std::string Stream = ReadFile(Folder / "out.y4m");
        EXPECT_EQ(Stream.substr(0, Stream.find('\n')),
                  "YUV4MPEG2 W160 H120 " + C.Y4m + " Ip A1:1 C420jpeg XCOLORRANGE=LIMITED");
        if (!Probe) continue;
        const ProcessResult Probed = vcam_test::RunShell(
            "ffprobe -v error -show_entries stream=r_frame_rate,color_range -of csv=p=0 out.y4m",
            Folder.Path());
        EXPECT_EQ(Probed.Out, "tv," + C.Probed + "\n") << C.Rate << ": " << Probed.Err;
    }
}

// An existing output is replaced only with -y (ffmpeg's habit); refused, nothing is written and
// the message names the file. With -y a numbered name's earlier frames go, exactly those its
// pattern could have written and only regular files, so that no stale frame is left among the
// new ones; anything else in the folder stays, and a link in the way is never followed.
TEST(OutputFilesTest, ExistingOutputsAreReplacedOnlyWithOverwrite) {
    struct Case {
        std::string Capture;
        bool Overwrite;
        std::string Error;               // empty: the run succeeds
        std::vector<std::string> After;  // the folder's entries after the run, sorted
    };
    // Before each run: an earlier run's frames f-0..f-2, look-alikes the pattern never writes,
    // a stream and a picture, and a link to a file outside the folder.
    const std::vector<std::string> Before = {"f-0.bmp", "f-00.bmp", "f-1.bmp", "f-1.bmp~",
                                             "f-2.bmp", "f-x.bmp",  "g-1.bmp", "last.png",
                                             "out.y4m", "sub"};
    const std::vector<Case> Cases = {
        {"i420:160x120=out.y4m", false,
         "--capture 'i420:160x120=out.y4m': 'out.y4m' exists; give -y (--overwrite) to replace it",
         Before},
        {"rgb24:160x120=last.png", false,
         "--capture 'rgb24:160x120=last.png': 'last.png' exists; give -y (--overwrite) to replace "
         "it",
         Before},
        {"rgb24:160x120=f-%d.bmp", false,
         "--capture 'rgb24:160x120=f-%d.bmp': 'f-0.bmp' exists (3 frames of an earlier run); give "
         "-y (--overwrite) to replace them",
         Before},
        {"rgb24:160x120=sub/l-%d.bmp", true,
         "--capture 'rgb24:160x120=sub/l-%d.bmp': 'sub/l-1.bmp' is in the way and is not a "
         "regular file (-y replaces only regular files); move it away",
         Before},
        {"rgb24:160x120=g-%d.bmp", true,
         "--capture 'rgb24:160x120=g-%d.bmp': 'g-1.bmp' is the same file as the input of --feed "
         "'raw:g-1.bmp:160x120'",
         Before},
        {"i420:160x120=out.y4m", true, "", Before},
        {"rgb24:160x120=f-%d.bmp",
         true,
         "",
         {"f-0.bmp", "f-00.bmp", "f-1.bmp", "f-1.bmp~", "f-x.bmp", "g-1.bmp", "last.png", "out.y4m",
          "sub"}},
    };
    for (const Case& C : Cases) {
        ScratchFolder Folder("overwrite");
        for (const std::string& Name : Before) WriteFile(Folder / Name, "earlier");
        std::filesystem::remove(Folder / "sub");
        std::filesystem::create_directory(Folder / "sub");
        WriteFile(Folder / "outside.bmp", "outside");
        std::filesystem::create_symlink("../../outside.bmp", Folder / "sub" / "l-1.bmp");
        std::vector<std::string> Args = {"run", "--virtual-time", "--quiet", "--frames",
                                         "2",   "--capture",      C.Capture};
        if (C.Overwrite) Args.push_back("-y");
        // An input named as a frame of g-%d.bmp: never removed.
        if (C.Capture.find("g-%d") != std::string::npos) {
            WriteFile(Folder / "g-1.bmp", std::string(2 * 160 * 120 * 3, 'e'));
            Args.insert(Args.end(), {"--feed", "raw:g-1.bmp:160x120"});
        }
        const ProcessResult Run = RunVcam(Args, "", Folder.Path());
        std::filesystem::remove(Folder / "outside.bmp");
        std::vector<std::string> After;
        for (const auto& Entry : std::filesystem::directory_iterator(Folder.Path()))
            After.push_back(Entry.path().filename().string());
        std::sort(After.begin(), After.end());
        EXPECT_EQ(After, C.After) << C.Capture;
        if (!C.Error.empty()) {
            EXPECT_EQ(Run.ExitStatus, 2) << C.Capture;
            EXPECT_EQ(Run.Err, "vcam: error: " + C.Error + "\n");
            for (const std::string& Name : Before) {
                if (Name != "sub" && Name != "g-1.bmp") {
                    EXPECT_TRUE(ReadFile(Folder / Name) == "earlier") << Name;
                }
            }
            continue;
        }
        ASSERT_EQ(Run.ExitStatus, 0) << C.Capture << ": " << Run.Err;
        // What was written is this run's; the look-alikes are as they were.
        if (C.Capture.ends_with("out.y4m")) {
            EXPECT_EQ(Y4mFrameCount(ReadFile(Folder / "out.y4m")), 2);
        }
        if (C.Capture.ends_with("%d.bmp")) {
            EXPECT_EQ(ReadFile(Folder / "f-1.bmp").size(), 54u + 160 * 120 * 3);
            EXPECT_EQ(ReadFile(Folder / "f-00.bmp"), "earlier");
            EXPECT_EQ(ReadFile(Folder / "f-1.bmp~"), "earlier");
        }
    }
}

// A pattern pushed at 29 fps leaves some ticks of a 29.97 fps consumer with nothing new: the
// summary counts them per output beside what each wrote, and with --fill each is written as the
// frame before, so that every output holds one frame per tick of the run: 119 in 4 s
// (4 s / 333667 in 100-ns units), in a stream, raw frames and numbered pictures alike.
TEST(OutputFilesTest, FillWritesAFrameForEveryTick) {
    constexpr uint64_t kTicks = 40000000 / 333667;
    const std::vector<std::string> Outputs = {
        "i420:160x120@29.97=a.y4m", "rgb24:160x120@29.97=a.raw", "rgb24:160x120@29.97=f-%d.bmp",
        "rgb24:160x120@29.97=last.png"};
    ScratchFolder Folder("fill");
    for (const bool Fill : {false, true}) {
        std::vector<std::string> Args = {"run", "--virtual-time", "--quiet", "--duration", "4",
                                         "-y",  "--feed",         "pattern"};
        for (const std::string& Output : Outputs) {
            Args.push_back("--capture");
            Args.push_back(Output);
        }
        if (Fill) Args.push_back("--fill");
        const ProcessResult Run = RunVcam(Args, "", Folder.Path());
        ASSERT_EQ(Run.ExitStatus, 0) << Run.Err;
        const std::vector<std::string> Lines = Run.OutLines();
        ASSERT_EQ(Lines.size(), 2 + Outputs.size()) << Run.Out;
        for (size_t I = 0; I < Outputs.size(); ++I) {
            const std::string& Line = Lines[2 + I];
            unsigned long long Delivered = 0, Dropped = 0, Written = 0, Empty = 0;
            ASSERT_EQ(std::sscanf(Line.c_str() + Line.find(": ") + 2,
                                  "%llu delivered, %llu dropped, %llu written, %llu empty ticks",
                                  &Delivered, &Dropped, &Written, &Empty),
                      4)
                << Line;
            EXPECT_GT(Empty, 0u) << Line;
            EXPECT_EQ(Delivered + Empty, kTicks) << Line;
            const uint64_t Expected = I == 3 ? 1 : Fill ? kTicks : Delivered;
            EXPECT_EQ(Written, Expected) << Line;
            EXPECT_EQ(Line.find("empty ticks (filled),") != std::string::npos, Fill) << Line;
        }
        if (!Fill) continue;
        EXPECT_EQ(Y4mFrameCount(ReadFile(Folder / "a.y4m")), static_cast<int>(kTicks));
        EXPECT_EQ(ReadFile(Folder / "a.raw").size(), kTicks * 160 * 120 * 3);
        EXPECT_TRUE(std::filesystem::exists(Folder / ("f-" + std::to_string(kTicks - 1) + ".bmp")));
        EXPECT_FALSE(std::filesystem::exists(Folder / ("f-" + std::to_string(kTicks) + ".bmp")));
    }
}

}  // namespace
