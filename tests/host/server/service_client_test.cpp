// The client API through the device service: the same answers as in-process, the pushed frames
// byte for byte with their time stamps, buffers reused, and nothing left by killed clients.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "clients/capture/capture.h"
#include "clients/feeder/feeder.h"
#include "control/feed_interface.h"
#include "device/driver_entry.h"
#include "host/client/filter_handle.h"
#include "image/rgb24_to_i420.h"
#include "platform/ks.h"
#include "tests/host/server/service_fixture.h"

namespace {

using host::client::Filter;
using host::client::Pin;
using service_test::ServerProcess;
using service_test::SocketFolder;

constexpr ULONG k320x240 = 1;  // the feed format index of 320x240
constexpr LONGLONG kInterval30 = 333333;

std::vector<uint8_t> Request(const GUID& Set, ULONG Id, ULONG Flags, size_t Size = 0) {
    std::vector<uint8_t> Bytes = host::client::KsObject::MakeRequest(Set, Id, Flags);
    if (Size) Bytes.resize(Size);
    return Bytes;
}

// A frame no two rows of which are alike, so that a shifted or flipped copy shows.
std::vector<uint8_t> TestFrame(ULONG FormatIndex, uint8_t Seed) {
    std::vector<uint8_t> Frame(FeedFrameBytes(FormatIndex));
    for (size_t I = 0; I < Frame.size(); ++I)
        Frame[I] = static_cast<uint8_t>(I * 7 + (I / 960) * 13 + Seed);
    return Frame;
}

// The driver loaded in the test's own process, unloaded on every way out.
struct LocalDriver {
    LocalDriver() { Loaded = host::ks::LoadDriver(DriverEntry) == STATUS_SUCCESS; }
    ~LocalDriver() {
        if (Loaded) host::ks::UnloadDriver();
    }
    bool Loaded;
};

class ServiceClientTest : public ::testing::Test {
protected:
    void TearDown() override { host::client::SetDefaultDevice(nullptr); }
    SocketFolder Folder;
};

// Each request gets the same status, information and data back in-process and remote.
TEST_F(ServiceClientTest, RemoteAnswersAsInProcess) {
    ServerProcess Server(Folder.Socket());
    ASSERT_TRUE(Server.Running());
    LocalDriver Driver;
    ASSERT_TRUE(Driver.Loaded);
    {
        const host::client::Device Remote = service_test::Connect(Folder.Socket());
        ASSERT_TRUE(Remote);
        Filter Local, Far;
        ASSERT_EQ(Local.Open(host::client::InProcessDevice()), STATUS_SUCCESS);
        ASSERT_EQ(Far.Open(Remote), STATUS_SUCCESS);

        std::vector<std::vector<uint8_t>> LocalRanges, FarRanges;
        ASSERT_EQ(Local.GetDataRanges(0, &LocalRanges), STATUS_SUCCESS);
        ASSERT_EQ(Far.GetDataRanges(0, &FarRanges), STATUS_SUCCESS);
        ASSERT_EQ(LocalRanges, FarRanges);
        ASSERT_FALSE(LocalRanges.empty());
        std::vector<std::vector<uint8_t>> None;
        EXPECT_EQ(Far.GetDataRanges(9, &None), Local.GetDataRanges(9, &None));

        for (ULONG BufferSize : {0u, 8u, 4096u}) {
            const auto L = Local.Intersect(0, LocalRanges[0], BufferSize);
            const auto F = Far.Intersect(0, LocalRanges[0], BufferSize);
            EXPECT_EQ(L.Status, F.Status) << BufferSize;
            EXPECT_EQ(L.DataSize, F.DataSize) << BufferSize;
            EXPECT_EQ(L.Data, F.Data) << BufferSize;
        }

        struct Case {
            const char* What;
            std::vector<uint8_t> Bytes;
            size_t DataSize;
        };
        const GUID Unknown{0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
        const Case Cases[] = {
            {"channel get",
             Request(PROPSETID_FEED_CONTROL, KSPROPERTY_FEED_CHANNEL, KSPROPERTY_TYPE_GET), 4},
            {"size query",
             Request(PROPSETID_FEED_CONTROL, KSPROPERTY_FEED_CHANNEL, KSPROPERTY_TYPE_GET), 0},
            {"short data",
             Request(PROPSETID_FEED_CONTROL, KSPROPERTY_FEED_CHANNEL, KSPROPERTY_TYPE_GET), 2},
            {"bad channel",
             Request(PROPSETID_FEED_CONTROL, KSPROPERTY_FEED_CHANNEL, KSPROPERTY_TYPE_SET), 4},
            {"short request", Request(PROPSETID_FEED_CONTROL, 0, KSPROPERTY_TYPE_GET, 8), 4},
            {"unknown set", Request(Unknown, 0, KSPROPERTY_TYPE_GET), 4},
            {"name get", Request(PROPSETID_FEED_CONTROL, KSPROPERTY_FEED_NAME, KSPROPERTY_TYPE_GET),
             64},
            // Beyond what rides inline: through shared memory, copied both ways.
            {"large name get",
             Request(PROPSETID_FEED_CONTROL, KSPROPERTY_FEED_NAME, KSPROPERTY_TYPE_GET), 40000},
        };
        for (const Case& C : Cases) {
            std::vector<uint8_t> LocalData(C.DataSize, 0x5C), FarData(C.DataSize, 0x5C);
            if (C.DataSize >= 4) LocalData[0] = FarData[0] = 9;  // channel 9 does not exist
            const auto L = Local.RawProperty(C.Bytes, LocalData);
            const auto F = Far.RawProperty(C.Bytes, FarData);
            EXPECT_EQ(L.Status, F.Status) << C.What;
            EXPECT_EQ(L.Information, F.Information) << C.What;
            EXPECT_EQ(LocalData, FarData) << C.What;
        }

        std::vector<uint8_t> Wanted = LocalRanges[0];
        KS_DATARANGE_VIDEO Range;
        std::memcpy(&Range, Wanted.data(), sizeof(Range));
        Range.VideoInfoHeader.AvgTimePerFrame = kInterval30;
        std::memcpy(Wanted.data(), &Range, sizeof(Range));
        const auto Format = Local.Intersect(0, Wanted, 4096);
        ASSERT_EQ(Format.Status, STATUS_SUCCESS);
        Pin LocalPin, FarPin;
        ASSERT_EQ(Local.CreatePin(0, Format.Data, &LocalPin), STATUS_SUCCESS);
        ASSERT_EQ(Far.CreatePin(0, Format.Data, &FarPin), STATUS_SUCCESS);
        std::vector<host::ks::StateStep> LocalSteps, FarSteps;
        EXPECT_EQ(LocalPin.SetState(KSSTATE_PAUSE, &LocalSteps),
                  FarPin.SetState(KSSTATE_PAUSE, &FarSteps));
        ASSERT_EQ(LocalSteps.size(), FarSteps.size());
        for (size_t I = 0; I < LocalSteps.size(); ++I) {
            EXPECT_EQ(LocalSteps[I].From, FarSteps[I].From);
            EXPECT_EQ(LocalSteps[I].Status, FarSteps[I].Status);
        }
        host::client::AllocatorFraming LocalFraming, FarFraming;
        EXPECT_EQ(LocalPin.GetAllocatorFraming(&LocalFraming),
                  FarPin.GetAllocatorFraming(&FarFraming));
        EXPECT_EQ(LocalFraming.CountItems, FarFraming.CountItems);
        std::vector<uint8_t> LocalFormat, FarFormat;
        EXPECT_EQ(LocalPin.GetConnectionFormat(&LocalFormat),
                  FarPin.GetConnectionFormat(&FarFormat));
        EXPECT_EQ(LocalFormat, FarFormat);
        // A second pin on the same filter is refused alike.
        Pin Second;
        EXPECT_EQ(Local.CreatePin(0, Format.Data, &Second), Far.CreatePin(0, Format.Data, &Second));
    }
    EXPECT_EQ(Server.Stop(), 0);
}

// Consumers of both kinds get the pushed frame byte for byte (I420 as the device converts it),
// stamped as in-process: whole intervals apart, each lasting one interval; and read in place,
// their buffers go round again.
TEST_F(ServiceClientTest, PushedFramesArriveByteForByte) {
    ServerProcess Server(Folder.Socket());
    ASSERT_TRUE(Server.Running());
    host::client::SetDefaultDevice(service_test::Connect(Folder.Socket()));

    clients::Capture Rgb, Yuv;
    ASSERT_EQ(Rgb.Open(clients::Subtype::Rgb24, 320, 240, 30), STATUS_SUCCESS);
    ASSERT_EQ(Yuv.Open(clients::Subtype::I420, 320, 240, 30), STATUS_SUCCESS);
    clients::Feeder Feeder;
    ASSERT_EQ(Feeder.Open(), STATUS_SUCCESS);
    ASSERT_EQ(Feeder.ClaimSlot(0), STATUS_SUCCESS);
    std::vector<uint8_t> Pushed = TestFrame(k320x240, 3);
    std::vector<uint8_t> Converted(320 * 240 * 3 / 2);
    ConvertRgb24ToI420_C(Pushed.data(), Converted.data(), 320, 240);

    struct Seen {
        std::vector<uint8_t> Bytes;
        LONGLONG Time, Duration, Picture;
        ULONG Flags;
    };
    std::vector<Seen> RgbFrames, YuvFrames;
    std::set<const uint8_t*> RgbBuffers;
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((RgbFrames.size() < 12 || YuvFrames.size() < 12) &&
           std::chrono::steady_clock::now() < Deadline) {
        std::vector<uint8_t> Copy = Pushed;
        ASSERT_EQ(Feeder.PushFrame(k320x240, Copy), STATUS_SUCCESS);
        Rgb.WaitForBuffers(1, std::chrono::milliseconds(50));
        Rgb.ForEachFrame([&](const host::client::FrameView& F) {
            RgbBuffers.insert(F.Bytes);
            RgbFrames.push_back({{F.Bytes, F.Bytes + F.DataUsed},
                                 F.PresentationTime(),
                                 F.Duration(),
                                 F.PictureNumber(),
                                 F.OptionsFlags()});
        });
        for (clients::CapturedFrame& F : Yuv.ReadFrames()) {
            YuvFrames.push_back({std::move(F.Bytes), F.PresentationTime, F.Duration,
                                 F.PictureNumber, F.OptionsFlags});
        }
    }
    ASSERT_GE(RgbFrames.size(), 12u);
    ASSERT_GE(YuvFrames.size(), 12u);
    // The first frames may still be the idle picture; every later one is the push.
    for (size_t I = 4; I < RgbFrames.size(); ++I) EXPECT_TRUE(RgbFrames[I].Bytes == Pushed) << I;
    for (size_t I = 4; I < YuvFrames.size(); ++I) EXPECT_TRUE(YuvFrames[I].Bytes == Converted) << I;
    for (const std::vector<Seen>* Frames : {&RgbFrames, &YuvFrames}) {
        for (size_t I = 1; I < Frames->size(); ++I) {
            const Seen& A = (*Frames)[I - 1];
            const Seen& B = (*Frames)[I];
            EXPECT_EQ(B.Duration, kInterval30);
            EXPECT_GT(B.Picture, A.Picture);
            EXPECT_EQ((B.Time - A.Time) % kInterval30, 0) << B.Time - A.Time;
            EXPECT_EQ(B.Flags & 0x110u, 0x110u);  // time and duration valid
        }
    }
    // Four buffers queued, and only those four ever seen.
    EXPECT_LE(RgbBuffers.size(), 4u);
    Feeder.Close();
    Rgb.Close();
    Yuv.Close();
    host::client::SetDefaultDevice(nullptr);
    EXPECT_EQ(Server.Stop(), 0);
}

// In-process the pin's buffers are a ring too: no new buffer per frame.
TEST_F(ServiceClientTest, InProcessPinsReuseTheirBuffers) {
    LocalDriver Driver;
    ASSERT_TRUE(Driver.Loaded);
    {
        clients::Capture Capture;
        ASSERT_EQ(Capture.Open(clients::Subtype::Rgb24, 160, 120, 30), STATUS_SUCCESS);
        std::set<const uint8_t*> Buffers;
        size_t Frames = 0;
        for (int Tick = 0; Tick < 40; ++Tick) {
            host::AdvanceTime(kInterval30);
            Frames += Capture.ForEachFrame(
                [&](const host::client::FrameView& F) { Buffers.insert(F.Bytes); });
        }
        EXPECT_GE(Frames, 30u);
        // The four buffers queued go round; no other is ever made.
        EXPECT_EQ(Buffers.size(), 4u);
    }
}

// A client killed with its filters, a running pin and queued buffers leaves nothing behind once
// the server has closed its handles; a thousand times over.
TEST_F(ServiceClientTest, KilledClientsLeaveNothingBehind) {
    ServerProcess Server(Folder.Socket());
    ASSERT_TRUE(Server.Running());
    const std::string Socket = Folder.Socket();
    auto Cycle = [&Socket] {
        int Ready[2];
        ASSERT_EQ(::pipe(Ready), 0);
        const pid_t Child = ::fork();
        ASSERT_GE(Child, 0);
        if (Child == 0) {
            ::close(Ready[0]);
            std::string Why;
            auto Device = host::client::RemoteTransport::Connect(Socket, &Why);
            if (!Device) ::_exit(1);
            host::client::SetDefaultDevice(Device);
            auto* Capture = new clients::Capture;  // never destroyed: the process is killed
            if (!NT_SUCCESS(Capture->Open(clients::Subtype::I420, 160, 120, 30))) ::_exit(2);
            auto* Feeder = new clients::Feeder(clients::Feeder::Options{
                std::chrono::milliseconds(1000), false, std::chrono::milliseconds(100)});
            if (!NT_SUCCESS(Feeder->Open())) ::_exit(3);
            const char One = 1;
            [[maybe_unused]] ssize_t Written = ::write(Ready[1], &One, 1);
            for (;;) ::pause();
        }
        ::close(Ready[1]);
        char Byte = 0;
        const bool Started = ::read(Ready[0], &Byte, 1) == 1;
        ::close(Ready[0]);
        ::kill(Child, SIGKILL);
        int Status;
        ::waitpid(Child, &Status, 0);
        ASSERT_TRUE(Started) << "the client exited with " << WEXITSTATUS(Status);
    };
    auto Settled = [&] {
        // The server closes a dead client's handles on the client's own thread, soon after.
        host::server::ServiceStatus Status;
        for (int Try = 0; Try < 200; ++Try) {
            Status = service_test::ReadStatus(Socket);
            if (Status.Connections == 0 && Status.Consumers.empty()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return Status;
    };
    Cycle();
    const host::server::ServiceStatus Before = Settled();
    const int Cycles = 1000;
    for (int I = 0; I < Cycles && !HasFatalFailure(); ++I) Cycle();
    const host::server::ServiceStatus After = Settled();
    EXPECT_EQ(After.Connections, 0u);
    EXPECT_TRUE(After.Consumers.empty());
    EXPECT_EQ(After.PoolBlocks, Before.PoolBlocks);
    EXPECT_EQ(After.PoolBytes, Before.PoolBytes);
    EXPECT_EQ(After.Descriptors, Before.Descriptors);
    EXPECT_EQ(Server.Stop(), 0);
}

}  // namespace
