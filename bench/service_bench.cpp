// The device as a service against in-process: frames per second and delivery latency of one
// consumer, the service's server a process of its own, the two contestants run round by round.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_table.h"
#include "clients/capture/capture.h"
#include "clients/feeder/feeder.h"
#include "device/driver_entry.h"
#include "host/client/remote_transport.h"
#include "host/kernel/host_kernel.h"
#include "host/ks/ks_host.h"
#include "host/server/device_server.h"

namespace {

using Clock = std::chrono::steady_clock;

struct StreamCase {
    const char* Name;
    // Must name the format whose size is Width by Height: the consumer opens by size, while the
    // feeder pushes by this index.
    ULONG FormatIndex;
    LONG Width, Height;
    ULONG Rate;
    // Rate times Length gives the frames a percentile rests on: about 75 at 640x480 (30 a second
    // for 2.5 s) and 40 at 1920x1080 (10 a second for 4 s).
    std::chrono::milliseconds Length;  // of each contestant's stream in a round
};

const StreamCase kCases[] = {
    {"Service/640x480@30", 5, 640, 480, 30, std::chrono::milliseconds(2500)},
    {"Service/1920x1080@10", 19, 1920, 1080, 10, std::chrono::milliseconds(4000)},
};

std::string SocketPath() {
    static const std::string Path = [] {
        char Template[] = "/tmp/vcam-bench-XXXXXX";
        return std::string(::mkdtemp(Template)) + "/device";
    }();
    return Path;
}

pid_t ServerPid = -1;

// Both hosts offer 1920x1080, which the registry must enable.
void LoadDriverOfferingFullHd() {
    // Runs once in each process, the forked server and the benchmark itself, so each contestant
    // has a host and driver of its own with the same settings. The settings come before
    // LoadDriver, so the driver starts with them in place.
    host::ResetHost();
    host::SetRegistryDword("\\Registry\\Machine\\SOFTWARE\\Corvalen\\Tavirel", "1920x1080", 1);
    host::UseRealClock(2);
    // Off for the streams, so that their figures hold no fill; BM_Fill measures that cost by
    // itself.
    host::ks::SetQueuedBufferFill(false);
    if (!NT_SUCCESS(host::ks::LoadDriver(DriverEntry))) {
        std::fprintf(stderr, "service_bench: the driver did not load\n");
        std::exit(1);
    }
}

// The server goes with this process on every way out.
void StopServer() {
    // Covers a failed fork, a server already stopped and the child's own copy, where the value is
    // 0. Passing 0 or -1 to kill would signal a whole process group or every process it may reach.
    if (ServerPid <= 0) return;
    ::kill(ServerPid, SIGTERM);
    int Status = 0;
    ::waitpid(ServerPid, &Status, 0);
    // main stops the server itself and the exit handler calls this again; the reset makes the
    // second call do nothing.
    ServerPid = -1;
}

// The server: forked before this process starts any thread, so the child starts clean.
void StartServer() {
    // Taken before the fork so that both processes hold the same path. The directory name is
    // random, so a first call made separately on each side would give two different sockets.
    const std::string Path = SocketPath();
    ServerPid = ::fork();
    if (ServerPid != 0) {
        // Registered in the parent alone, after the fork. It covers the std::exit calls on failed
        // starts as well as the return from main.
        std::atexit(StopServer);
        return;
    }
    // SIGTERM is blocked before the driver and server start, so threads they create inherit the
    // mask and the signal stays pending until sigwait takes it. Unblocked, it would end the
    // process by default without the shutdown below.
    sigset_t Stop;
    sigemptyset(&Stop);
    sigaddset(&Stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &Stop, nullptr);
    LoadDriverOfferingFullHd();
    {
        host::server::ServerOptions Options;
        Options.SocketPath = Path;
        host::server::DeviceServer Server(Options);
        Server.Start();
        int Signal = 0;
        sigwait(&Stop, &Signal);
    }
    // The inner scope has ended by now, so the server is destroyed before the driver it serves is
    // unloaded. The child then leaves by _exit, which runs no exit handlers or static destructors
    // copied from the parent.
    host::ks::UnloadDriver();
    ::_exit(0);
}

host::client::Device ServiceDevice() {
    // Connected once and shared by all later rounds. The server may still be loading its driver at
    // the first call, so the connection is tried up to 500 times, 10 ms apart, about 5 s of
    // waiting in all.
    static const host::client::Device Device = [] {
        for (int Try = 0; Try < 500; ++Try) {
            std::string Why;
            if (auto D = host::client::ConnectDevice(SocketPath(), &Why)) return D;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::fprintf(stderr, "service_bench: the server did not answer\n");
        std::exit(1);
    }();
    return Device;
}

// Takes a copy, since sorting must not reorder the caller's samples. No samples give 0.
double Percentile(std::vector<double> Values, double Fraction) {
    if (Values.empty()) return 0;
    std::sort(Values.begin(), Values.end());
    // The index is cut down to a whole number and held to the last element. With 40 samples, 0.5
    // picks index 20 and 0.99 picks index 39 (from 39.6), so at these stream lengths the p99 is in
    // effect the slowest delivery.
    return Values[std::min(Values.size() - 1, static_cast<size_t>(Fraction * Values.size()))];
}

struct StreamFigures {
    double Fps = 0;
    double DeliveryP50 = 0, DeliveryP99 = 0;  // seconds from the pin's completion to the reader
    double PushP50 = 0;                       // seconds from a push's return to its frame read
};

// One stream on Device: a feeder on slot 0 pushing 1% slower than the consumer ticks (so pushes
// fall at every phase of the tick) and an RGB24 consumer reading frames in place.
StreamFigures RunStream(const host::client::Device& Device, const StreamCase& Case) {
    // Comes before the consumer and feeder are made: neither is handed a device, so this default
    // is what sends the stream in-process or through the service.
    host::client::SetDefaultDevice(Device);
    StreamFigures Figures;
    clients::Capture Capture;
    clients::Feeder Feeder;
    if (!NT_SUCCESS(Capture.Open(clients::Subtype::Rgb24, Case.Width, Case.Height, Case.Rate)) ||
        !NT_SUCCESS(Feeder.Open()) || !NT_SUCCESS(Feeder.ClaimSlot(0))) {
        std::fprintf(stderr, "service_bench: %s did not start\n", Case.Name);
        std::exit(1);
    }
    std::vector<uint8_t> Picture(size_t{3} * Case.Width * Case.Height, 0x40);
    clients::Rgb24View Source{Picture.data(), Case.Width, Case.Height, size_t{3} * Case.Width,
                              true};
    std::mutex Lock;  // guards PushedAt
    std::map<uint32_t, Clock::time_point> PushedAt;
    std::atomic<bool> Stop{false};
    std::thread Pusher([&] {
        // 1.01 s divided by the rate: 101 ms between pushes against a 100 ms tick at 10 frames a
        // second.
        const auto Period = std::chrono::nanoseconds(1010000000LL / Case.Rate);
        auto Due = Clock::now();
        for (uint32_t Sequence = 1; !Stop.load(); ++Sequence) {
            // The first four bytes of the picture carry the push's number, which the reader takes
            // from the frame to find when it was pushed. Numbers start at 1.
            std::memcpy(Picture.data(), &Sequence, sizeof(Sequence));
            Feeder.PushScaled(Source, {Case.FormatIndex});
            {
                std::lock_guard<std::mutex> Guard(Lock);
                PushedAt[Sequence] = Clock::now();
            }
            // Steps from the previous due time, not from now, so the time a push takes does not
            // add to the period.
            Due += Period;
            std::this_thread::sleep_until(Due);
        }
    });
    std::vector<double> Delivery, Push;
    std::map<uint32_t, bool> Seen;
    size_t Frames = 0;
    const auto Start = Clock::now();
    while (Clock::now() - Start < Case.Length) {
        Capture.WaitForBuffers(1, std::chrono::milliseconds(200));
        Capture.ForEachFrame([&](const host::client::FrameView& Frame) {
            // Read before the lock and the lookups, so their cost stays out of both latencies.
            const auto Now = Clock::now();
            ++Frames;
            const int64_t NowNs =
                std::chrono::duration_cast<std::chrono::nanoseconds>(Now.time_since_epoch())
                    .count();
            // A zero completion time is left out of the samples. The subtraction holds only if
            // CompletedAt counts nanoseconds on the same steady clock, also when the server
            // process stamped it.
            if (Frame.CompletedAt) Delivery.push_back((NowNs - Frame.CompletedAt) * 1e-9);
            uint32_t Sequence = 0;
            std::memcpy(&Sequence, Frame.Bytes, sizeof(Sequence));
            std::lock_guard<std::mutex> Guard(Lock);
            auto It = PushedAt.find(Sequence);
            // A frame can repeat a push when no newer one has arrived, and only its first sighting
            // counts as latency. A number not yet recorded by the pusher is skipped without being
            // marked as seen.
            if (It != PushedAt.end() && !Seen[Sequence]) {
                Seen[Sequence] = true;
                Push.push_back(std::chrono::duration<double>(Now - It->second).count());
            }
        });
    }
    // Measured, not taken from Case.Length, because the last wait can run up to 200 ms past the
    // end.
    const double Elapsed = std::chrono::duration<double>(Clock::now() - Start).count();
    Stop.store(true);
    // Joined before the feeder closes, so no push is under way then, and before the locals the
    // thread uses by reference go away.
    Pusher.join();
    Feeder.Close();
    Capture.Close();
    host::client::SetDefaultDevice(nullptr);
    Figures.Fps = Frames / Elapsed;
    Figures.DeliveryP50 = Percentile(Delivery, 0.5);
    Figures.DeliveryP99 = Percentile(Delivery, 0.99);
    Figures.PushP50 = Percentile(Push, 0.5);
    return Figures;
}

double LoadAverage() {
    std::ifstream In("/proc/loadavg");
    // Stays 0 if the file cannot be read; the first field is the one-minute average.
    double Load = 0;
    In >> Load;
    return Load;
}

// One round: in-process, then through the service, back to back, so that load hits both.
void BM_Round(benchmark::State& State, const StreamCase& Case) {
    for (auto _ : State) {
        const StreamFigures Local = RunStream(host::client::InProcessDevice(), Case);
        // ServiceDevice is evaluated before the stream starts, so waiting for the server does not
        // enter the stream's figures.
        const StreamFigures Remote = RunStream(ServiceDevice(), Case);
        State.counters["local_fps"] = Local.Fps;
        State.counters["service_fps"] = Remote.Fps;
        State.counters["local_delivery_p50"] = Local.DeliveryP50;
        State.counters["service_delivery_p50"] = Remote.DeliveryP50;
        State.counters["local_delivery_p99"] = Local.DeliveryP99;
        State.counters["service_delivery_p99"] = Remote.DeliveryP99;
        // Subtracted within the round, so the table shows the median of differences, not the
        // difference of medians. Local 1, 2, 9 and service 2, 5, 9.5 give 1 here, where the
        // medians differ by 3.
        State.counters["added_p50"] = Remote.DeliveryP50 - Local.DeliveryP50;
        State.counters["local_push_p50"] = Local.PushP50;
        State.counters["service_push_p50"] = Remote.PushP50;
        State.counters["load"] = LoadAverage();
    }
}

// What the unwritten-byte fill costs a frame when it is on (vcam serve --fill-buffers, and every
// test): QueueBufferAt fills the whole buffer before the driver sees it. Four buffers in turn, as
// a consumer's ring holds them.
void BM_Fill(benchmark::State& State, size_t Bytes) {
    std::vector<std::vector<uint8_t>> Ring(4, std::vector<uint8_t>(Bytes));
    size_t Next = 0;
    for (auto _ : State) {
        std::memset(Ring[Next].data(), 0xA5, Bytes);
        // Nothing reads the filled bytes, so without this the compiler could drop the memset.
        benchmark::DoNotOptimize(Ring[Next].data());
        Next = (Next + 1) % Ring.size();
    }
}

void PrintTable(const bench::Results& R) {
    bench::Table Figures({"stream", "fps in-process", "fps service", "delivery p50 in-process",
                          "delivery p50 service", "added p50 (median of rounds)",
                          "delivery p99 in-process", "delivery p99 service",
                          "push to frame p50 in-process", "push to frame p50 service", "load"});
    // Cases left out by a benchmark filter have no results and get no row. Adding 8 to the name
    // skips "Service/".
    for (const StreamCase& Case : kCases) {
        if (!R.Has(Case.Name)) continue;
        auto M = [&](const char* Counter) { return R.MedianCounter(Case.Name, Counter); };
        Figures.Row(
            {Case.Name + 8, bench::FormatFixed(M("local_fps"), 2),
             bench::FormatFixed(M("service_fps"), 2), bench::FormatSeconds(M("local_delivery_p50")),
             bench::FormatSeconds(M("service_delivery_p50")), bench::FormatSeconds(M("added_p50")),
             bench::FormatSeconds(M("local_delivery_p99")),
             bench::FormatSeconds(M("service_delivery_p99")),
             bench::FormatSeconds(M("local_push_p50")), bench::FormatSeconds(M("service_push_p50")),
             bench::FormatFixed(M("load"), 2)});
    }
    Figures.Print(
        "One RGB24 consumer, in-process and through the service (frames read in place in both; "
        "delivery: from the pin giving the buffer back to the reader holding it)");

    bench::Table Fill({"buffer", "fill per frame (processor time)"});
    // These names must match the ones main builds from the byte counts, or the row is silently
    // missing. Adding 5 skips "Fill/".
    for (const char* Name : {"Fill/921600", "Fill/6220800"}) {
        if (R.Has(Name)) Fill.Row({Name + 5, bench::FormatSeconds(R.MedianSeconds(Name))});
    }
    Fill.Print("The unwritten-byte fill of a queued buffer, when it is on");
}

}  // namespace

int main(int argc, char** argv) {
    StartServer();
    LoadDriverOfferingFullHd();
    for (const StreamCase& Case : kCases) {
        benchmark::RegisterBenchmark(Case.Name, BM_Round, Case)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    // Bytes of one RGB24 frame in each stream case: 640 x 480 x 3 and 1920 x 1080 x 3.
    for (size_t Bytes : {size_t{921600}, size_t{6220800}}) {
        benchmark::RegisterBenchmark(("Fill/" + std::to_string(Bytes)).c_str(), BM_Fill, Bytes)
            ->Unit(benchmark::kMicrosecond);
    }
    const int Status = bench::RunAndPrintTable(argc, argv, PrintTable);
    host::ks::UnloadDriver();
    host::UseVirtualClock();
    // Stopped before the directory holding its socket is removed. The error code keeps a failed
    // removal from throwing, so the benchmark's own status is still returned.
    StopServer();
    std::error_code Ignored;
    std::filesystem::remove_all(std::filesystem::path(SocketPath()).parent_path(), Ignored);
    return Status;
}
