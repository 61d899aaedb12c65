// vcam run's sources end to end: a video file made by ffmpeg, y4m at 30000/1001, raw frames
// with their own rate, the fit of a picture of another shape, JPEG, --feed none and the
// pattern when only captures are given; each through the device on the virtual clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/tools/vcam_process.h"

namespace {

using vcam_test::ProcessResult;
using vcam_test::ReadFile;
using vcam_test::RunShell;
using vcam_test::RunVcam;
using vcam_test::ScratchFolder;
using vcam_test::WriteFile;

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr size_t kI420Size = size_t{kWidth} * kHeight * 3 / 2;
constexpr size_t kRgb24Size = size_t{3} * kWidth * kHeight;

std::vector<std::string> Y4mFrames(const std::string& Stream, std::string* Header) {
    return vcam_test::Y4mFrames(Stream, kI420Size, Header);
}

// The mean difference of the luma planes of two I420 frames.
double LumaDifference(const std::string& A, const std::string& B) {
    uint64_t Sum = 0;
    for (size_t I = 0; I < size_t{kWidth} * kHeight; ++I)
        Sum += static_cast<uint64_t>(
            std::abs(static_cast<uint8_t>(A[I]) - static_cast<uint8_t>(B[I])));
    return static_cast<double>(Sum) / (kWidth * kHeight);
}

// Which of the reference frames Frame is closest to.
size_t ClosestFrame(const std::string& Frame, const std::vector<std::string>& Reference) {
    size_t Best = 0;
    double BestDifference = 1e9;
    for (size_t I = 0; I < Reference.size(); ++I) {
        const double D = LumaDifference(Frame, Reference[I]);
        if (D < BestDifference) {
            BestDifference = D;
            Best = I;
        }
    }
    return Best;
}

// The frames of a raw yuv420p file that ffmpeg wrote.
std::vector<std::string> RawI420Frames(const std::string& Bytes) {
    std::vector<std::string> Frames;
    for (size_t At = 0; At + kI420Size <= Bytes.size(); At += kI420Size)
        Frames.push_back(Bytes.substr(At, kI420Size));
    return Frames;
}

bool HaveFfmpeg() {
    return vcam_test::HaveProgram("ffmpeg");
}

// A 2 s testsrc clip at 25 fps: fed on the virtual clock, captured at 25 fps from its first
// pushed frame, it gives exactly its 50 frames, frame k at k/25 s (each the clip's own frame k
// as ffmpeg decodes it); ,loop starts it again; without loop, its end leaves the idle picture
// and is no error of a run that has a --duration.
TEST(FeedSourcesTest, VideoFileFramesAtTheirTimestamps) {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    ScratchFolder Folder("video");
    ASSERT_EQ(RunShell("ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=25 -t 2 -c:v mpeg4 "
                       "-q:v 2 in.mp4 && ffmpeg -v error -i in.mp4 -f rawvideo -pix_fmt yuv420p "
                       "ref.yuv",
                       Folder.Path())
                  .ExitStatus,
              0);
    const std::vector<std::string> Reference = RawI420Frames(ReadFile(Folder / "ref.yuv"));
    ASSERT_EQ(Reference.size(), 50u);

    struct Case {
        std::vector<std::string> Extra;
        std::string Ending;
        size_t Frames;
        size_t ClipFrames;  // the frames that show the clip, then the idle picture
    };
    const Case Cases[] = {
        {{"--feed", "video:in.mp4"}, "input ended", 50, 50},
        {{"--feed", "video:in.mp4,loop", "--frames", "75"}, "frames reached", 75, 75},
        {{"--feed", "video:in.mp4", "--duration", "3"}, "duration reached", 0, 50},
    };
    for (const Case& C : Cases) {
        std::vector<std::string> Args = {"run",         "--virtual-time", "--quiet",
                                         "--wait-feed", "--capture",      "i420:320x240@25=out.y4m",
                                         "-y"};
        Args.insert(Args.end(), C.Extra.begin(), C.Extra.end());
        const ProcessResult Run = RunVcam(Args, "", Folder.Path());
        ASSERT_EQ(Run.ExitStatus, 0) << C.Extra[1] << "\n" << Run.Err;
        EXPECT_NE(Run.Out.find("vcam run ended (" + C.Ending + ")"), std::string::npos) << Run.Out;
        std::string Header;
        const std::vector<std::string> Frames = Y4mFrames(ReadFile(Folder / "out.y4m"), &Header);
        EXPECT_EQ(Header.rfind("YUV4MPEG2 W320 H240 F25:1 ", 0), 0u) << Header;
        if (C.Frames) {
            EXPECT_EQ(Frames.size(), C.Frames) << C.Extra[1];
        }
        ASSERT_GE(Frames.size(), C.ClipFrames) << C.Extra[1];
        for (size_t K = 0; K < C.ClipFrames; ++K) {
            EXPECT_EQ(ClosestFrame(Frames[K], Reference), K % 50) << C.Extra[1] << " frame " << K;
            EXPECT_LT(LumaDifference(Frames[K], Reference[K % 50]), 4.0) << "frame " << K;
        }
        // After the clip's end its slot is released: the idle picture, far from any clip frame.
        for (size_t K = C.ClipFrames; K < Frames.size(); ++K)
            EXPECT_GT(LumaDifference(Frames[K], Reference[49]), 10.0) << "frame " << K;
    }
}

// On the real clock a video is pushed at its timestamps, as ffmpeg -re plays it: a 1 s clip
// lasts about a second, whatever the machine's speed.
TEST(FeedSourcesTest, VideoOnTheRealClockTakesItsOwnTime) {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    ScratchFolder Folder("video_real");
    ASSERT_EQ(RunShell("ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=25 -t 1 -c:v mpeg4 "
                       "in.mp4",
                       Folder.Path())
                  .ExitStatus,
              0);
    const ProcessResult Run = RunVcam({"run", "--quiet", "--json", "--feed", "video:in.mp4",
                                       "--capture", "i420:320x240@25=out.y4m"},
                                      "", Folder.Path());
    ASSERT_EQ(Run.ExitStatus, 0) << Run.Err;
    EXPECT_EQ(Run.Out.rfind("{\"ending\":\"input ended\"", 0), 0u) << Run.Out;
    const size_t At = Run.Out.find("\"elapsed_s\":");
    ASSERT_NE(At, std::string::npos) << Run.Out;
    const double Elapsed = std::atof(Run.Out.c_str() + At + 12);
    EXPECT_GE(Elapsed, 0.9) << Run.Out;
    EXPECT_LT(Elapsed, 10.0) << Run.Out;
}

// A y4m stream at 30000/1001 on standard input, as ffmpeg's yuv4mpegpipe writes it, is pushed
// at its own rate: captured at 30 fps each of its frames comes once, at 15 every other one.
TEST(FeedSourcesTest, Y4mAtItsOwnRate) {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    ScratchFolder Folder("y4m");
    ASSERT_EQ(RunShell("ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=30000/1001 "
                       "-frames:v 30 -pix_fmt yuv420p -f yuv4mpegpipe clip.y4m",
                       Folder.Path())
                  .ExitStatus,
              0);
    const std::string Clip = ReadFile(Folder / "clip.y4m");
    std::string ClipHeader;
    const std::vector<std::string> Reference = Y4mFrames(Clip, &ClipHeader);
    ASSERT_EQ(Reference.size(), 30u);
    EXPECT_NE(ClipHeader.find(" F30000:1001 "), std::string::npos) << ClipHeader;
    for (const int Rate : {30, 15}) {
        const ProcessResult Run =
            RunVcam({"run", "--virtual-time", "--quiet", "--wait-feed", "--feed", "y4m:-",
                     "--capture", "i420:320x240@" + std::to_string(Rate) + "=out.y4m", "-y"},
                    Clip, Folder.Path());
        ASSERT_EQ(Run.ExitStatus, 0) << Run.Err;
        std::string Header;
        const std::vector<std::string> Frames = Y4mFrames(ReadFile(Folder / "out.y4m"), &Header);
        const size_t Step = 30 / Rate;
        ASSERT_EQ(Frames.size(), 30 / Step) << Rate << " fps";
        for (size_t K = 0; K < Frames.size(); ++K)
            EXPECT_EQ(ClosestFrame(Frames[K], Reference), K * Step) << Rate << " fps, frame " << K;
    }
}

// Raw frames with fps= are pushed at their own rate, not at the capture's: 30 frames at 30 fps
// captured at 15 are every other frame, 10 frames at 10 fps captured at 30 each come three
// times; without fps= each push takes the next frame.
TEST(FeedSourcesTest, RawFramesAtTheirOwnRate) {
    ScratchFolder Folder("raw_fps");
    struct Case {
        std::string Feed;
        int InputFrames;
        int CaptureRate;
        std::vector<int> Expected;  // the input frame of each captured frame
    };
    std::vector<Case> Cases = {
        {"raw:-:320x240,fps=30", 30, 15, {}},
        {"raw:-:320x240,fps=10", 10, 30, {}},
        {"raw:-:320x240", 10, 15, {}},
    };
    for (int K = 0; K < 15; ++K) Cases[0].Expected.push_back(2 * K);
    for (int K = 0; K < 30; ++K) Cases[1].Expected.push_back(K / 3);
    for (int K = 0; K < 10; ++K) Cases[2].Expected.push_back(K);
    for (const Case& C : Cases) {
        std::string Input;
        for (int F = 0; F < C.InputFrames; ++F) Input += std::string(kRgb24Size, char(F * 8 + 1));
        const ProcessResult Run = RunVcam(
            {"run", "--virtual-time", "--quiet", "--wait-feed", "--feed", C.Feed, "--capture",
             "rgb24:320x240@" + std::to_string(C.CaptureRate) + "=out.raw", "-y"},
            Input, Folder.Path());
        ASSERT_EQ(Run.ExitStatus, 0) << C.Feed << "\n" << Run.Err;
        const std::string Out = ReadFile(Folder / "out.raw");
        ASSERT_EQ(Out.size(), C.Expected.size() * kRgb24Size) << C.Feed;
        for (size_t K = 0; K < C.Expected.size(); ++K) {
            EXPECT_EQ(Out.substr(K * kRgb24Size, kRgb24Size),
                      std::string(kRgb24Size, char(C.Expected[K] * 8 + 1)))
                << C.Feed << " @" << C.CaptureRate << ", frame " << K;
        }
    }
}

// A 400x200 BMP, top-down bands: green x < 100, red 100..299, blue from 300.
std::string WideBmp() {
    constexpr int W = 400, H = 200;
    std::string File(54, '\0');
    auto Put = [&](size_t At, uint32_t Value, int Count) {
        for (int I = 0; I < Count; ++I) File[At + I] = static_cast<char>(Value >> (8 * I));
    };
    File[0] = 'B';
    File[1] = 'M';
    Put(2, 54 + 3 * W * H, 4);
    Put(10, 54, 4);
    Put(14, 40, 4);
    Put(18, W, 4);
    Put(22, H, 4);
    Put(26, 1, 2);
    Put(28, 24, 2);
    for (int Row = 0; Row < H; ++Row) {
        for (int X = 0; X < W; ++X) {
            const char* Bgr = X < 100 ? "\x00\xff\x00" : X < 300 ? "\x00\x00\xff" : "\xff\x00\x00";
            File.append(Bgr, 3);
        }
    }
    return File;
}

// A picture of another shape is letterboxed by default (black bars above and below a 2:1
// picture in a 4:3 frame), cropped (its sides cut off) or stretched, from BMP and JPEG alike.
TEST(FeedSourcesTest, FitModesOnAWidePicture) {
    ScratchFolder Folder("fit");
    WriteFile(Folder / "wide.bmp", WideBmp());
    const bool Jpeg =
        HaveFfmpeg() &&
        RunShell("ffmpeg -v error -i wide.bmp -q:v 2 wide.jpg", Folder.Path()).ExitStatus == 0;
    struct Probe {
        int X, Y;
        char Colour;  // k black, g green, r red, b blue
    };
    struct Case {
        std::string Feed;
        std::vector<Probe> Probes;
    };
    const std::vector<Probe> Letterbox = {{5, 5, 'k'},    {5, 234, 'k'},  {5, 120, 'g'},
                                          {66, 120, 'g'}, {160, 45, 'r'}, {315, 120, 'b'}};
    std::vector<Case> Cases = {
        {"image:wide.bmp", Letterbox},
        {"image:wide.bmp,fit=letterbox", Letterbox},
        {"image:wide.bmp,fit=crop", {{5, 5, 'g'}, {5, 234, 'g'}, {66, 120, 'r'}, {315, 5, 'b'}}},
        {"image:wide.bmp,fit=stretch",
         {{5, 5, 'g'}, {66, 120, 'g'}, {90, 120, 'r'}, {315, 5, 'b'}}},
    };
    if (Jpeg) Cases.push_back({"image:wide.jpg", Letterbox});
    for (const Case& C : Cases) {
        const ProcessResult Run =
            RunVcam({"run", "--virtual-time", "--quiet", "--frames", "1", "--feed", C.Feed,
                     "--capture", "rgb24:320x240=out.raw", "-y"},
                    "", Folder.Path());
        ASSERT_EQ(Run.ExitStatus, 0) << C.Feed << "\n" << Run.Err;
        // The device's RGB24 is bottom-up.
        const std::string Out = ReadFile(Folder / "out.raw");
        ASSERT_EQ(Out.size(), kRgb24Size);
        for (const Probe& P : C.Probes) {
            const auto* Bgr = reinterpret_cast<const uint8_t*>(
                &Out[(size_t(kHeight - 1 - P.Y) * kWidth + P.X) * 3]);
            const int Want[3] = {P.Colour == 'b' ? 255 : 0, P.Colour == 'g' ? 255 : 0,
                                 P.Colour == 'r' ? 255 : 0};
            for (int I = 0; I < 3; ++I) {
                EXPECT_NEAR(Bgr[I], Want[I], 12)
                    << C.Feed << " at " << P.X << "," << P.Y << " channel " << I;
            }
        }
    }
    if (!Jpeg) GTEST_SKIP() << "no ffmpeg to make the JPEG";
}

// Captures without --feed watch the pattern (colour bars), as the demo does; --feed none leaves
// only the idle picture, and the summary names no feeder.
TEST(FeedSourcesTest, PatternWithoutFeedAndNoneForTheIdlePicture) {
    ScratchFolder Folder("none");
    const ProcessResult Pattern =
        RunVcam({"run", "--virtual-time", "--frames", "1", "--capture", "rgb24:320x240=p.raw"}, "",
                Folder.Path());
    ASSERT_EQ(Pattern.ExitStatus, 0) << Pattern.Err;
    EXPECT_NE(Pattern.Out.find("feeder slot 0 pattern"), std::string::npos) << Pattern.Out;
    const ProcessResult None = RunVcam({"run", "--virtual-time", "--frames", "1", "--feed", "none",
                                        "--capture", "rgb24:320x240=n.raw"},
                                       "", Folder.Path());
    ASSERT_EQ(None.ExitStatus, 0) << None.Err;
    EXPECT_EQ(None.Out.find("feeder"), std::string::npos) << None.Out;
    // The pattern's blue bar (its seventh) at the right, half-way down; the idle picture has
    // none there.
    const std::string P = ReadFile(Folder / "p.raw"), N = ReadFile(Folder / "n.raw");
    ASSERT_EQ(P.size(), kRgb24Size);
    ASSERT_EQ(N.size(), kRgb24Size);
    const size_t At = (size_t(kHeight / 2) * kWidth + 300) * 3;
    EXPECT_EQ(P.substr(At, 3), std::string("\xbf\x00\x00", 3));
    EXPECT_NE(N.substr(At, 3), P.substr(At, 3));
}

}  // namespace
