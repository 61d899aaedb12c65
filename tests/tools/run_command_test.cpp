// vcam run end to end: a BMP through the device and back (RGB24 exact, also through a PNG, I420
// as the device converts), raw frames from standard input, an input that ends early, the demo's
// files in ffmpeg, and a short run on the real clock.
#include <gtest/gtest.h>

#include <cstdint>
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
constexpr size_t kRgb24Size = size_t{3} * kWidth * kHeight;
constexpr size_t kI420Size = kRgb24Size / 2;

void PutLe(std::string& Bytes, size_t At, uint32_t Value, int Count) {
    for (int I = 0; I < Count; ++I) Bytes[At + I] = static_cast<char>(Value >> (8 * I));
}

// Bottom-up BGR rows where every pixel differs from its neighbours in all three channels.
std::string TestPixels() {
    std::string Pixels(kRgb24Size, '\0');
    for (int Row = 0; Row < kHeight; ++Row) {
        for (int X = 0; X < kWidth; ++X) {
            char* P = &Pixels[(size_t(Row) * kWidth + X) * 3];
            P[0] = static_cast<char>(X * 7 + Row * 3);
            P[1] = static_cast<char>(X * Row + 11);
            P[2] = static_cast<char>(X + Row * 5);
        }
    }
    return Pixels;
}

std::string BmpFile(const std::string& BottomUpPixels) {
    std::string File(54, '\0');
    File[0] = 'B';
    File[1] = 'M';
    PutLe(File, 2, static_cast<uint32_t>(54 + BottomUpPixels.size()), 4);
    PutLe(File, 10, 54, 4);
    PutLe(File, 14, 40, 4);
    PutLe(File, 18, kWidth, 4);
    PutLe(File, 22, kHeight, 4);
    PutLe(File, 26, 1, 2);
    PutLe(File, 28, 24, 2);
    PutLe(File, 34, static_cast<uint32_t>(BottomUpPixels.size()), 4);
    return File + BottomUpPixels;
}

// The device's conversion, written from its definition: integer BT.601 studio range per pixel,
// chroma the rounded mean of each 2x2 block's per-pixel values, rows turned top-down.
std::string ExpectedI420(const std::string& BottomUp) {
    std::string Out(kI420Size, '\0');
    auto Pixel = [&](int X, int PictureRow, int& R, int& G, int& B) {
        const auto* P = reinterpret_cast<const uint8_t*>(
            &BottomUp[(size_t(kHeight - 1 - PictureRow) * kWidth + X) * 3]);
        B = P[0];
        G = P[1];
        R = P[2];
    };
    uint8_t* Y = reinterpret_cast<uint8_t*>(Out.data());
    uint8_t* U = Y + kWidth * kHeight;
    uint8_t* V = U + (kWidth / 2) * (kHeight / 2);
    for (int J = 0; J < kHeight / 2; ++J) {
        for (int K = 0; K < kWidth / 2; ++K) {
            int SumU = 0, SumV = 0;
            for (int D = 0; D < 4; ++D) {
                const int X = 2 * K + D % 2, Row = 2 * J + D / 2;
                int R, G, B;
                Pixel(X, Row, R, G, B);
                Y[Row * kWidth + X] = static_cast<uint8_t>(((66 * R + 129 * G + 25 * B) >> 8) + 16);
                SumU += ((-38 * R - 74 * G + 112 * B) >> 8) + 128;
                SumV += ((112 * R - 94 * G - 18 * B) >> 8) + 128;
            }
            U[J * (kWidth / 2) + K] = static_cast<uint8_t>((SumU + 2) / 4);
            V[J * (kWidth / 2) + K] = static_cast<uint8_t>((SumV + 2) / 4);
        }
    }
    return Out;
}

std::vector<std::string> Y4mFrames(const std::string& Stream, std::string* Header) {
    return vcam_test::Y4mFrames(Stream, kI420Size, Header);
}

TEST(RunCommandTest, BmpComesBackExactInRgb24AndAsTheDeviceConvertsItInI420) {
    ScratchFolder Folder("bmp_round_trip");
    const std::string Pixels = TestPixels();
    WriteFile(Folder / "in.bmp", BmpFile(Pixels));
    const ProcessResult Run =
        RunVcam({"run", "--virtual-time", "--quiet", "--frames", "3", "--feed",
                 "image:in.bmp,name=round trip", "--capture", "rgb24:320x240=out.bmp", "--capture",
                 "rgb24:320x240@15=out.raw", "--capture", "i420:320x240=out.y4m", "--capture",
                 "rgb24:320x240=out.png"},
                "", Folder.Path());
    ASSERT_EQ(Run.ExitStatus, 0) << Run.Err;

    const std::string Bmp = ReadFile(Folder / "out.bmp");
    ASSERT_EQ(Bmp.size(), 54 + kRgb24Size);
    EXPECT_EQ(Bmp.substr(0, 54), BmpFile(Pixels).substr(0, 54));
    EXPECT_TRUE(Bmp.substr(54) == Pixels) << "RGB24 pixels differ from the fed picture";

    const std::string Raw = ReadFile(Folder / "out.raw");
    ASSERT_EQ(Raw.size(), 3 * kRgb24Size);
    for (int Frame = 0; Frame < 3; ++Frame) {
        EXPECT_TRUE(Raw.substr(Frame * kRgb24Size, kRgb24Size) == Pixels) << "raw frame " << Frame;
    }

    // The PNG written holds the same pixels: fed back in, it comes out as the same BMP.
    const ProcessResult Again =
        RunVcam({"run", "--virtual-time", "--quiet", "--frames", "1", "--feed", "image:out.png",
                 "--capture", "rgb24:320x240=again.bmp"},
                "", Folder.Path());
    ASSERT_EQ(Again.ExitStatus, 0) << Again.Err;
    EXPECT_TRUE(ReadFile(Folder / "again.bmp") == Bmp) << "PNG pixels differ";

    std::string Header;
    const std::vector<std::string> Frames = Y4mFrames(ReadFile(Folder / "out.y4m"), &Header);
    EXPECT_EQ(Header, "YUV4MPEG2 W320 H240 F30:1 Ip A1:1 C420jpeg XCOLORRANGE=LIMITED");
    ASSERT_EQ(Frames.size(), 3u);
    const std::string Expected = ExpectedI420(Pixels);
    for (size_t I = 0; I < Frames.size(); ++I) {
        EXPECT_TRUE(Frames[I] == Expected) << "I420 frame " << I << " differs from the conversion";
    }
}

// Raw bgr24 frames, top-down as ffmpeg writes them, come in on standard input; without a limit
// the run lasts until the input ends, and each frame becomes one numbered BMP.
TEST(RunCommandTest, RawFramesFromStandardInputRunUntilTheInputEnds) {
    ScratchFolder Folder("raw_stdin");
    std::string Input;
    for (int Frame = 0; Frame < 3; ++Frame) {
        std::string TopDown(kRgb24Size, '\0');
        for (size_t I = 0; I < TopDown.size(); ++I) {
            TopDown[I] = static_cast<char>(Frame * 50 + (I / (3 * kWidth)) + I % 3);
        }
        Input += TopDown;
    }
    const ProcessResult Run = RunVcam({"run", "--virtual-time", "--quiet", "--feed",
                                       "raw:-:320x240", "--capture", "rgb24:320x240=frame-%d.bmp"},
                                      Input, Folder.Path());
    ASSERT_EQ(Run.ExitStatus, 0) << Run.Err;
    EXPECT_NE(Run.Out.find("vcam run ended (input ended)"), std::string::npos) << Run.Out;
    for (int Frame = 0; Frame < 3; ++Frame) {
        const std::string Bmp = ReadFile(Folder / ("frame-" + std::to_string(Frame) + ".bmp"));
        ASSERT_EQ(Bmp.size(), 54 + kRgb24Size) << "frame " << Frame;
        // BMP rows are bottom-up: the file's first row is the input's last.
        const size_t Row = size_t{3} * kWidth;
        EXPECT_EQ(Bmp.substr(54, Row), Input.substr(Frame * kRgb24Size + (kHeight - 1) * Row, Row));
        EXPECT_EQ(Bmp.substr(54 + (kHeight - 1) * Row, Row), Input.substr(Frame * kRgb24Size, Row));
    }
    EXPECT_FALSE(std::filesystem::exists(Folder / "frame-3.bmp"));
}

// An input that ends before the run's limit finishes the run cleanly, keeps every frame written
// and fails with one line; so does one that ends inside a frame.
TEST(RunCommandTest, InputEndingEarlyKeepsWhatWasWritten) {
    struct Case {
        size_t InputBytes;
        std::string Error;
    };
    const Case Cases[] = {
        {2 * kRgb24Size,
         "vcam: error: --feed 'raw:-:320x240': the input ended after 2 frames, before the "
         "run's frame count\n"},
        {2 * kRgb24Size + kRgb24Size / 2,
         "vcam: error: raw input standard input ended inside frame 3 (115200 of 230400 bytes)\n"},
    };
    for (const Case& C : Cases) {
        ScratchFolder Folder("raw_early");
        const ProcessResult Run =
            RunVcam({"run", "--virtual-time", "--quiet", "--frames", "5", "--feed", "raw:-:320x240",
                     "--capture", "i420:320x240=out.y4m"},
                    std::string(C.InputBytes, '\x40'), Folder.Path());
        EXPECT_EQ(Run.ExitStatus, 1);
        EXPECT_EQ(Run.Err, C.Error);
        std::string Header;
        EXPECT_EQ(Y4mFrames(ReadFile(Folder / "out.y4m"), &Header).size(), 2u) << C.Error;
    }
}

// The demo (no --feed, no --capture) writes its files into ./vcam-out/, and ffmpeg plays them.
TEST(RunCommandTest, DemoFilesPlayInFfmpeg) {
    ScratchFolder Folder("demo");
    const ProcessResult Run = RunVcam({"run", "--virtual-time", "--quiet"}, "", Folder.Path());
    ASSERT_EQ(Run.ExitStatus, 0) << Run.Err;
    std::string Header;
    const std::vector<std::string> Frames =
        Y4mFrames(ReadFile(Folder / "vcam-out/i420-320x240.y4m"), &Header);
    EXPECT_EQ(Header, "YUV4MPEG2 W320 H240 F15:1 Ip A1:1 C420jpeg XCOLORRANGE=LIMITED");
    EXPECT_EQ(Frames.size(), 75u);
    EXPECT_TRUE(std::filesystem::exists(Folder / "vcam-out/rgb24-640x480-0149.png"));
    EXPECT_FALSE(std::filesystem::exists(Folder / "vcam-out/rgb24-640x480-0150.png"));

    if (!vcam_test::HaveProgram("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
    const ProcessResult Y4m = RunShell(
        "ffprobe -v error -count_frames -show_entries "
        "stream=codec_name,width,height,nb_read_frames "
        "-of csv=p=0 vcam-out/i420-320x240.y4m",
        Folder.Path());
    EXPECT_EQ(Y4m.ExitStatus, 0) << Y4m.Err;
    EXPECT_EQ(Y4m.Out, "rawvideo,320,240,75\n");
    const ProcessResult Png = RunShell(
        "ffprobe -v error -count_frames -show_entries "
        "stream=codec_name,width,height,nb_read_frames "
        "-of csv=p=0 -framerate 30 -i vcam-out/rgb24-640x480-%04d.png",
        Folder.Path());
    EXPECT_EQ(Png.ExitStatus, 0) << Png.Err;
    EXPECT_EQ(Png.Out, "png,640,480,150\n");
    // Run again (scripts/run.sh twice), the demo replaces its own files: no frame of the
    // earlier run is left among the new ones.
    const ProcessResult Again =
        RunVcam({"run", "--virtual-time", "--quiet", "--frames", "3"}, "", Folder.Path());
    ASSERT_EQ(Again.ExitStatus, 0) << Again.Err;
    EXPECT_TRUE(std::filesystem::exists(Folder / "vcam-out/rgb24-640x480-0002.png"));
    EXPECT_FALSE(std::filesystem::exists(Folder / "vcam-out/rgb24-640x480-0003.png"));
    EXPECT_EQ(Y4mFrames(ReadFile(Folder / "vcam-out/i420-320x240.y4m"), &Header).size(), 3u);
}

// Names hold whatever the user gave; the summary shows them printable and quoted, so that an
// escape sequence in a file or feeder name does not reach the terminal (it once did, raw).
TEST(RunCommandTest, NamesInTheSummaryArePrintable) {
    ScratchFolder Folder("printable_names");
    const ProcessResult Run = RunVcam(
        {"run", "--virtual-time", "--quiet", "--frames", "1", "--feed",
         "pattern,name=cam\x1b]0;owned\x07", "--capture", "rgb24:160x120=\x1b[2Jnew\nline.raw"},
        "", Folder.Path());
    ASSERT_EQ(Run.ExitStatus, 0) << Run.Err;
    const std::vector<std::string> Lines = Run.OutLines();
    ASSERT_EQ(Lines.size(), 3u) << Run.Out;
    EXPECT_TRUE(Lines[1].starts_with("  feeder slot 0 pattern 'cam?]0;owned?': pushed "))
        << Lines[1];
    EXPECT_TRUE(Lines[2].ends_with(" fps -> '?[2Jnew?line.raw'")) << Lines[2];
    EXPECT_TRUE(std::filesystem::exists(Folder / "\x1b[2Jnew\nline.raw"));
}

// A second on the real clock: frames arrive on both consumers and the summary says so.
TEST(RunCommandTest, RealClockRunDeliversToEveryConsumer) {
    ScratchFolder Folder("real_clock");
    const ProcessResult Run =
        RunVcam({"run", "--duration", "1", "--json", "--feed", "pattern", "--capture",
                 "rgb24:160x120=last.png", "--capture", "i420:320x240@15=out.y4m"},
                "", Folder.Path());
    ASSERT_EQ(Run.ExitStatus, 0) << Run.Err;
    EXPECT_EQ(Run.Out.rfind("{\"ending\":\"duration reached\",\"virtual_time\":false,", 0), 0u)
        << Run.Out;
    EXPECT_EQ(Run.Out.find("\"delivered\":0,"), std::string::npos) << Run.Out;
    EXPECT_TRUE(std::filesystem::exists(Folder / "last.png"));
    std::string Header;
    EXPECT_FALSE(Y4mFrames(ReadFile(Folder / "out.y4m"), &Header).empty());
}

}  // namespace

namespace {

// Off a terminal the live status is one plain line per second of the run's clock, on standard
// error; on the virtual clock its counts are exact.
TEST(RunStatusTest, PlainLinesEachSecondWhenNotOnATerminal) {
    ScratchFolder Folder("plain_lines");
    const ProcessResult Run = RunVcam({"run", "--virtual-time", "--duration", "2", "--feed",
                                       "pattern,name=cam", "--capture", "rgb24:160x120=x.raw"},
                                      "", Folder.Path());
    ASSERT_EQ(Run.ExitStatus, 0) << Run.Err;
    const std::vector<std::string> Lines = Run.ErrLines();
    ASSERT_EQ(Lines.size(), 2u) << Run.Err;
    EXPECT_EQ(Lines[0],
              "t=1.0s | slot 0 pushed=31 status=160x120 @30fps q1 | #1 RGB24 160x120@30 "
              "delivered=30 dropped=0 rate=30.0");
    EXPECT_EQ(Lines[1],
              "t=2.0s | slot 0 pushed=61 status=160x120 @30fps q1 | #1 RGB24 160x120@30 "
              "delivered=60 dropped=0 rate=30.0");
    EXPECT_EQ(Run.OutLines().at(0),
              "vcam run ended (duration reached) after 2.0 s of 2.0 s (virtual time)");
}

}  // namespace
