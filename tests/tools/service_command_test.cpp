// vcam serve, feed, capture and list as separate processes: two feeders on two slots, three
// consumers of both kinds on both channels, every frame byte for byte; a feeder and a consumer
// killed mid-stream leave the others streaming and, once the slot expires, nothing behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "image/rgb24_to_i420.h"
#include "tests/tools/vcam_process.h"

extern char** environ;

namespace {

using vcam_test::ReadFile;
using vcam_test::RunVcam;
using vcam_test::ScratchFolder;
using vcam_test::WriteFile;

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr size_t kFrameBytes = size_t{3} * kWidth * kHeight;
constexpr int kInputFrames = 90;  // three seconds at 30 frames a second

// A vcam process in the background, its output in files; killed if still running at the end.
class Background {
public:
    Background(const std::vector<std::string>& Args, const std::filesystem::path& Folder,
               const std::string& Name) {
        std::vector<std::string> Argv{VCAM_BINARY};
        Argv.insert(Argv.end(), Args.begin(), Args.end());
        std::vector<char*> Pointers;
        for (std::string& A : Argv) Pointers.push_back(A.data());
        Pointers.push_back(nullptr);
        posix_spawn_file_actions_t Actions;
        posix_spawn_file_actions_init(&Actions);
        const std::string Out = (Folder / (Name + ".out")).string();
        const std::string Err = (Folder / (Name + ".err")).string();
        posix_spawn_file_actions_addopen(&Actions, 1, Out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&Actions, 2, Err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
        if (::posix_spawn(&Pid_, Argv[0].c_str(), &Actions, nullptr, Pointers.data(), environ) != 0)
            Pid_ = -1;
        posix_spawn_file_actions_destroy(&Actions);
        ErrFile_ = Err;
    }
    ~Background() {
        if (Pid_ > 0) Signal(SIGKILL), Wait();
    }
    void Signal(int Number) const { ::kill(Pid_, Number); }
    // The exit status; 128 + N when killed by signal N.
    int Wait() {
        int Status = 0;
        ::waitpid(Pid_, &Status, 0);
        Pid_ = -1;
        return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
    }
    pid_t Pid() const { return Pid_; }
    std::string Errors() const { return ReadFile(ErrFile_); }

private:
    pid_t Pid_ = -1;
    std::filesystem::path ErrFile_;
};

// Frame K of input Seed, top-down BGR as ffmpeg writes it; every frame differs everywhere.
std::string InputFrame(int Seed, int K) {
    std::string Frame(kFrameBytes, '\0');
    for (size_t I = 0; I < Frame.size(); ++I)
        Frame[I] = static_cast<char>(I * 5 + (I / (3 * kWidth)) * 11 + K * 17 + Seed * 101);
    return Frame;
}

// As the device delivers RGB24: the rows bottom-up.
std::string BottomUp(const std::string& TopDown) {
    std::string Out(TopDown.size(), '\0');
    const size_t Row = 3 * kWidth;
    for (int Y = 0; Y < kHeight; ++Y)
        std::memcpy(&Out[(kHeight - 1 - Y) * Row], &TopDown[Y * Row], Row);
    return Out;
}

std::string AsI420(const std::string& BottomUpRgb) {
    std::string Out(kFrameBytes / 2, '\0');
    ConvertRgb24ToI420_C(reinterpret_cast<const UCHAR*>(BottomUpRgb.data()),
                         reinterpret_cast<UCHAR*>(Out.data()), kWidth, kHeight);
    return Out;
}

// Every frame in Captured (FrameSize bytes each) is one of Expected, in order (a frame may come
// twice, none goes back), after at most a few idle pictures from before the first push.
// Returns how many frames matched.
size_t CheckFrames(const std::string& Captured, size_t FrameSize,
                   const std::vector<std::string>& Expected, const std::string& What) {
    EXPECT_EQ(Captured.size() % FrameSize, 0u) << What;
    size_t Matched = 0, Next = 0;
    for (size_t At = 0; At + FrameSize <= Captured.size(); At += FrameSize) {
        const std::string_view Frame(Captured.data() + At, FrameSize);
        size_t Found = Next;
        while (Found < Expected.size() && Frame != Expected[Found]) ++Found;
        if (Found == Expected.size()) {
            EXPECT_EQ(Matched, 0u)
                << What << ": frame " << At / FrameSize << " is none of the pushed frames";
            continue;
        }
        Next = Found;
        ++Matched;
    }
    return Matched;
}

nlohmann::json List(const std::string& Socket) {
    // Not there yet (the server starting) reads as discarded.
    const vcam_test::ProcessResult R = RunVcam({"list", "--json", "--connect", Socket});
    if (R.ExitStatus != 0) return nlohmann::json::value_t::discarded;
    return nlohmann::json::parse(R.Out, nullptr, false);
}

// Waits until Ready(list) holds (at most Seconds).
template <typename Predicate>
nlohmann::json WaitForList(const std::string& Socket, Predicate Ready, int Seconds = 10) {
    nlohmann::json Status;
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
    do {
        Status = List(Socket);
        if (!Status.is_discarded() && Ready(Status)) return Status;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < Deadline);
    ADD_FAILURE() << "the service's status never became as expected: " << Status.dump();
    return Status;
}

TEST(ServiceCommandTest, SeparateFeedersAndConsumersStreamByteForByte) {
    ScratchFolder Folder("service");
    const std::string Socket = (Folder / "run/device").string();
    std::vector<std::string> Rgb[2], Yuv[2];
    for (int Seed = 0; Seed < 2; ++Seed) {
        std::string Input;
        for (int K = 0; K < kInputFrames; ++K) {
            const std::string Frame = InputFrame(Seed, K);
            Input += Frame;
            Rgb[Seed].push_back(BottomUp(Frame));
            Yuv[Seed].push_back(AsI420(Rgb[Seed].back()));
        }
        WriteFile(Folder / ("in" + std::to_string(Seed) + ".raw"), Input);
    }

    Background Server({"serve", "--socket", Socket, "--quiet"}, Folder.Path(), "serve");
    const nlohmann::json Idle = WaitForList(Socket, [](const nlohmann::json&) { return true; });
    ASSERT_FALSE(Idle.is_discarded()) << Server.Errors();
    const std::string Connect = "--connect=" + Socket;

    Background FeedA({"feed", "raw:" + (Folder / "in0.raw").string() + ":320x240,name=Alpha,slot=0",
                      Connect, "--quiet"},
                     Folder.Path(), "feed0");
    Background FeedB({"feed", "raw:" + (Folder / "in1.raw").string() + ":320x240,name=Beta,slot=1",
                      Connect, "--quiet"},
                     Folder.Path(), "feed1");
    // Doomed ones, killed mid-stream.
    Background FeedC({"feed", "pattern,name=Gamma,slot=2", Connect, "--quiet"}, Folder.Path(),
                     "feed2");
    // A feeder claims its slot and publishes its name in two requests: wait for both.
    const nlohmann::json Claimed = WaitForList(
        Socket,
        [](const nlohmann::json& S) {
            return S["slots"][0]["claimed"] == true && S["slots"][1]["claimed"] == true &&
                   S["slots"][2]["claimed"] == true && S["slots"][0]["name"] == "Alpha" &&
                   S["slots"][1]["name"] == "Beta";
        },
        30);
    ASSERT_EQ(Claimed["slots"][0]["name"], "Alpha");
    ASSERT_EQ(Claimed["slots"][1]["name"], "Beta");

    Background Rgb0({"capture", "rgb24:320x240@30,ch=0=" + (Folder / "rgb0.raw").string(), Connect,
                     "--frames", "40", "--quiet"},
                    Folder.Path(), "rgb0");
    Background Yuv1({"capture", "i420:320x240@30,ch=1=" + (Folder / "yuv1.raw").string(), Connect,
                     "--frames", "40", "--quiet"},
                    Folder.Path(), "yuv1");
    Background Rgb1({"capture", "rgb24:320x240@15,ch=1=" + (Folder / "rgb1.raw").string(), Connect,
                     "--frames", "20", "--quiet"},
                    Folder.Path(), "rgb1");
    Background Doomed(
        {"capture", "rgb24:160x120,ch=2=" + (Folder / "doomed.raw").string(), Connect, "--quiet"},
        Folder.Path(), "doomed");

    const nlohmann::json Streaming = WaitForList(Socket, [](const nlohmann::json& S) {
        return S["consumers"].size() == 4 && S["slots"][0]["pushes"] > 0 &&
               S["slots"][1]["pushes"] > 0;
    });
    ASSERT_EQ(Streaming["consumers"].size(), 4u) << Streaming.dump();
    std::set<int> Pids;
    for (const nlohmann::json& C : Streaming["consumers"]) Pids.insert(C["pid"].get<int>());
    EXPECT_EQ(Pids, (std::set<int>{Rgb0.Pid(), Yuv1.Pid(), Rgb1.Pid(), Doomed.Pid()}));
    EXPECT_EQ(Streaming["slots"][0]["pid"], FeedA.Pid());
    EXPECT_EQ(Streaming["slots"][2]["pid"], FeedC.Pid());

    // A feeder and a consumer die mid-stream; the rest go on.
    FeedC.Signal(SIGKILL);
    Doomed.Signal(SIGKILL);
    EXPECT_EQ(FeedC.Wait(), 128 + SIGKILL);
    EXPECT_EQ(Doomed.Wait(), 128 + SIGKILL);

    EXPECT_EQ(Rgb0.Wait(), 0) << Rgb0.Errors();
    EXPECT_EQ(Yuv1.Wait(), 0) << Yuv1.Errors();
    EXPECT_EQ(Rgb1.Wait(), 0) << Rgb1.Errors();
    EXPECT_GE(CheckFrames(ReadFile(Folder / "rgb0.raw"), kFrameBytes, Rgb[0], "rgb0"), 30u);
    EXPECT_GE(CheckFrames(ReadFile(Folder / "yuv1.raw"), kFrameBytes / 2, Yuv[1], "yuv1"), 30u);
    EXPECT_GE(CheckFrames(ReadFile(Folder / "rgb1.raw"), kFrameBytes, Rgb[1], "rgb1"), 15u);

    FeedA.Signal(SIGTERM);
    FeedB.Signal(SIGTERM);
    EXPECT_EQ(FeedA.Wait(), 0) << FeedA.Errors();
    EXPECT_EQ(FeedB.Wait(), 0) << FeedB.Errors();

    // The killed feeder's slot stays claimed until its heartbeats are 5 s overdue; then nothing
    // of anyone is left in the pools.
    const nlohmann::json Expired = WaitForList(
        Socket,
        [](const nlohmann::json& S) {
            return S["slots"][2]["claimed"] == false && S["consumers"].empty() &&
                   S["connections"] == 1;
        },
        12);
    EXPECT_EQ(Expired["slots"][2]["claimed"], false);
    EXPECT_TRUE(Expired["consumers"].empty());
    EXPECT_EQ(Expired["pool_blocks"], Idle["pool_blocks"]);
    EXPECT_EQ(Expired["pool_bytes"], Idle["pool_bytes"]);
    EXPECT_EQ(Expired["descriptors"], Idle["descriptors"]);

    // The table form names the same.
    const vcam_test::ProcessResult Table = RunVcam({"list", Connect});
    EXPECT_NE(Table.Out.find("vcam serve: " + Socket), std::string::npos) << Table.Out;

    Server.Signal(SIGTERM);
    EXPECT_EQ(Server.Wait(), 0) << Server.Errors();
    EXPECT_NE(Server.Errors().find("unloaded cleanly"), std::string::npos);
}

// vcam feed pushes a video file at its own rate on the real clock (a 1 s clip takes about a
// second, not as long as the capture watches nor as short as decoding takes), ends at the
// clip's end without an error, and gives its slot back.
TEST(ServiceCommandTest, FeedPushesAVideoAtItsOwnRate) {
    if (!vcam_test::HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    ScratchFolder Folder("service_video");
    ASSERT_EQ(vcam_test::RunShell("ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=25 -t 1 "
                                  "-c:v mpeg4 in.mp4",
                                  Folder.Path())
                  .ExitStatus,
              0);
    const std::string Socket = (Folder / "run/device").string();
    Background Server({"serve", "--socket", Socket, "--quiet"}, Folder.Path(), "serve");
    ASSERT_FALSE(WaitForList(Socket, [](const nlohmann::json&) { return true; }).is_discarded())
        << Server.Errors();
    const std::string Connect = "--connect=" + Socket;
    // A capture that outlasts the clip: the feeder pushes only while someone watches.
    Background Capture({"capture", "i420:320x240@25=" + (Folder / "out.y4m").string(), Connect,
                        "--duration", "3", "--quiet"},
                       Folder.Path(), "capture");
    WaitForList(Socket, [](const nlohmann::json& S) { return S["consumers"].size() == 1; });
    const auto Start = std::chrono::steady_clock::now();
    Background Feed({"feed", "video:" + (Folder / "in.mp4").string() + ",name=Clip", Connect},
                    Folder.Path(), "feed");
    EXPECT_EQ(Feed.Wait(), 0) << Feed.Errors();
    const double Seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    EXPECT_GE(Seconds, 0.9);
    EXPECT_LT(Seconds, 20.0);
    const std::string Said = Feed.Errors();
    const size_t At = Said.find("input ended; slot 0, ");
    ASSERT_NE(At, std::string::npos) << Said;
    const int Pushed = std::atoi(Said.c_str() + At + 21);
    EXPECT_GE(Pushed, 20) << Said;
    EXPECT_LE(Pushed, 30) << Said;
    EXPECT_EQ(Capture.Wait(), 0) << Capture.Errors();
    // The feeder that ended showed the idle picture, so the capture went on taking frames for
    // its 3 s (75 ticks) instead of waiting on the clip's last frame after about 1 s.
    std::string Header;
    EXPECT_GE(vcam_test::Y4mFrames(ReadFile(Folder / "out.y4m"), 320 * 240 * 3 / 2, &Header).size(),
              50u)
        << Capture.Errors();
    const nlohmann::json Released = WaitForList(
        Socket, [](const nlohmann::json& S) { return S["slots"][0]["claimed"] == false; });
    EXPECT_EQ(Released["slots"][0]["claimed"], false);
    Server.Signal(SIGTERM);
    EXPECT_EQ(Server.Wait(), 0) << Server.Errors();
}

TEST(ServiceCommandTest, ClientsWithoutAServerSayHowToStartOne) {
    ScratchFolder Folder("no_service");
    const std::string Connect = "--connect=" + (Folder / "nothing").string();
    for (const std::vector<std::string>& Args :
         {std::vector<std::string>{"list", Connect},
          std::vector<std::string>{"feed", "pattern", Connect},
          std::vector<std::string>{"capture", "rgb24:320x240=x.raw", Connect}}) {
        const vcam_test::ProcessResult R = RunVcam(Args, "", Folder.Path());
        EXPECT_EQ(R.ExitStatus, 1) << Args[0];
        EXPECT_NE(R.Err.find("vcam serve"), std::string::npos) << R.Err;
    }
}

// vcam capture shares vcam run's outputs: the exact fractional rate and the colour range in the
// stream, an existing file refused without -y, --fill and the closing counts.
TEST(ServiceCommandTest, CaptureTakesFractionalRatesOverwriteAndFill) {
    ScratchFolder Folder("service_outputs");
    const std::string Socket = (Folder / "run/device").string();
    Background Server({"serve", "--socket", Socket, "--quiet"}, Folder.Path(), "serve");
    ASSERT_FALSE(WaitForList(Socket, [](const nlohmann::json&) { return true; }).is_discarded())
        << Server.Errors();
    const std::string Connect = "--connect=" + Socket;
    Background Feed({"feed", "pattern", Connect, "--quiet"}, Folder.Path(), "feed");

    vcam_test::ProcessResult R =
        RunVcam({"capture", "i420:160x120@29.97=out.y4m", Connect, "--frames", "3", "--quiet"}, "",
                Folder.Path());
    EXPECT_EQ(R.ExitStatus, 0) << R.Err;
    const std::string First = ReadFile(Folder / "out.y4m");
    EXPECT_EQ(First.substr(0, First.find('\n')),
              "YUV4MPEG2 W160 H120 F30000:1001 Ip A1:1 C420jpeg XCOLORRANGE=LIMITED");

    R = RunVcam({"capture", "i420:160x120@29.97=out.y4m", Connect, "--frames", "3"}, "",
                Folder.Path());
    EXPECT_EQ(R.ExitStatus, 2);
    EXPECT_EQ(R.Err,
              "vcam: error: --capture 'i420:160x120@29.97=out.y4m': 'out.y4m' exists; give -y "
              "(--overwrite) to replace it\n");
    EXPECT_TRUE(ReadFile(Folder / "out.y4m") == First);

    R = RunVcam({"capture", "i420:160x120@31=x.y4m", Connect}, "", Folder.Path());
    EXPECT_EQ(R.ExitStatus, 2);
    EXPECT_NE(R.Err.find("I420 160x120 is offered at 1 to 30 fps"), std::string::npos) << R.Err;

    R = RunVcam({"capture", "i420:160x120@7.5=out.y4m", Connect, "--duration", "1", "-y", "--fill"},
                "", Folder.Path());
    EXPECT_EQ(R.ExitStatus, 0) << R.Err;
    unsigned long long Delivered = 0, Written = 0, Empty = 0;
    ASSERT_EQ(std::sscanf(R.Err.c_str(),
                          "vcam capture: %llu frames delivered, %llu written, %llu empty ticks",
                          &Delivered, &Written, &Empty),
              3)
        << R.Err;
    EXPECT_EQ(Written, Delivered + Empty);
    EXPECT_GE(Written, 6u);
    const std::string Stream = ReadFile(Folder / "out.y4m");
    EXPECT_EQ(Stream.substr(0, Stream.find('\n')),
              "YUV4MPEG2 W160 H120 F15:2 Ip A1:1 C420jpeg XCOLORRANGE=LIMITED");
    EXPECT_EQ(Stream.size(), Stream.find('\n') + 1 + Written * (6 + 160 * 120 * 3 / 2));

    Feed.Signal(SIGTERM);
    EXPECT_EQ(Feed.Wait(), 0) << Feed.Errors();
    Server.Signal(SIGTERM);
    EXPECT_EQ(Server.Wait(), 0) << Server.Errors();
}

}  // namespace
