// How many consumers one feeder serves: on the real clock the largest count with no frame lost
// beyond the feeder's own rate, and on the virtual clock the processor time of each extra
// consumer's frame against the copy that frame needs.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_table.h"
#include "clients/capture/capture.h"
#include "clients/capture/video_properties.h"
#include "clients/feeder/feeder.h"
#include "device/driver_entry.h"
#include "exchange/bracketed_copy.h"
#include "host/kernel/host_kernel.h"
#include "host/ks/ks_host.h"
#include "image/format_table.h"

namespace {

using Steady = std::chrono::steady_clock;

constexpr LONGLONG kSecond = 10000000;
constexpr ULONG kFormat640x480 = 5;
constexpr ULONG kFormat1920x1080 = 19;

struct ScaleCase {
    const char* Name;
    ULONG FormatIndex;
    clients::Subtype Kind;
    ULONG Rate;
    std::vector<size_t> Counts;  // consumer counts tried, ascending, until one loses frames
};

const ScaleCase kRealCases[] = {
    {"Scale/rgb24_1920x1080@10",
     kFormat1920x1080,
     clients::Subtype::Rgb24,
     10,
     {8, 16, 24, 32, 48, 64}},
    {"Scale/rgb24_640x480@30",
     kFormat640x480,
     clients::Subtype::Rgb24,
     30,
     {8, 16, 32, 48, 64, 96}},
    {"Scale/i420_640x480@30", kFormat640x480, clients::Subtype::I420, 30, {8, 16, 32, 48, 64, 96}},
};

// Seconds each count is measured for, after a second of warm-up (VCAM_SCALE_SECONDS), and at
// least 100 frames of the case, so that a lost frame weighs 1% at most.
double TrialSecondsAsked() {
    const char* text = std::getenv("VCAM_SCALE_SECONDS");
    const double value = text ? std::atof(text) : 0;
    return value > 0 ? value : 5;
}

double TrialSeconds(ULONG Rate) {
    return std::max(TrialSecondsAsked(), 100.0 / Rate);
}

double ThreadSeconds() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

bool LoadDriver(bool RealClock) {
    host::ResetHost();
    host::ks::SetQueuedBufferFill(false);
    if (RealClock) {
        host::UseRealClockRaised(2);
    } else {
        host::UseVirtualClock();
    }
    // 1920x1080 is not offered unless the registry enables it.
    host::SetRegistryDword("\\Registry\\Machine\\SOFTWARE\\Corvalen\\Tavirel", "1920x1080", 1);
    return host::ks::LoadDriver(DriverEntry) == STATUS_SUCCESS;
}

void UnloadDriver() {
    host::ks::UnloadDriver();
    host::ks::SetQueuedBufferFill(true);
    host::ResetHost();
}

// A frame of the case's size with a different picture per push, as a feeder's source gives it.
std::vector<uint8_t> SourcePicture(ULONG FormatIndex) {
    const FrameSizeRow& size = FormatSizeRow(FormatIndex);
    std::vector<uint8_t> picture(size.ImageSize);
    for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<uint8_t>(i * 13 + i / 997);
    return picture;
}

struct TrialResult {
    size_t Consumers = 0;
    double Ticks = 0;           // the consumers' ticks in the window
    uint64_t Pushes = 0;        // the feeder's pushes in the window
    uint64_t FewestFrames = 0;  // the consumer that received the fewest frames
    int64_t Drops = 0;  // ticks that delivered nothing (no buffer, or nothing new), all consumers
    // No consumer lost a frame beyond the feeder's rate, and the feeder kept its own rate. The
    // feeder steps at the consumers' rate on a clock of its own, so now and then a push falls
    // just after a tick and the next push replaces it before the following one: such phase
    // slips (counted by the device as ticks with nothing new, with buffers lacking) are
    // allowed up to 2% of the frames, a frame or two of each trial.
    bool Opened = false;  // the device took the feeder and every consumer
    bool Kept() const {
        if (!Opened) return false;
        const double fed = std::min<double>(Ticks, static_cast<double>(Pushes));
        return static_cast<double>(FewestFrames) >= fed - Slack(fed) &&
               static_cast<double>(Pushes) >= Ticks - Slack(Ticks);
    }
    static double Slack(double Frames) { return std::max(2.0, Frames * 0.02); }
};

// Count consumers and one feeder for a second of warm-up and then the trial's window. Each
// consumer is a thread of its own that waits for its frames and queues their buffers again,
// as a capture program does; the feeder pushes through the feeder library from its own
// thread at the case's rate, steps due at absolute times.
TrialResult RunTrial(const ScaleCase& Case, size_t Count, double Seconds) {
    const FrameSizeRow& size = FormatSizeRow(Case.FormatIndex);
    clients::Feeder feeder;
    TrialResult result;
    result.Consumers = Count;
    if (feeder.Open() != STATUS_SUCCESS || feeder.ClaimSlot(0) != STATUS_SUCCESS) return result;
    std::vector<std::unique_ptr<clients::Capture>> captures;
    for (size_t i = 0; i < Count; ++i) {
        captures.push_back(std::make_unique<clients::Capture>());
        if (captures.back()->Open(Case.Kind, size.Width, size.Height, Case.Rate, 0) !=
            STATUS_SUCCESS)
            return result;
    }
    result.Opened = true;
    std::atomic<bool> stop{false};
    std::atomic<bool> counting{false};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < Count; ++i) {
        threads.emplace_back([&, i] {
            while (!stop.load()) {
                captures[i]->WaitForBuffers(1, std::chrono::milliseconds(50));
                captures[i]->ForEachFrame([](const host::client::FrameView&) {});
            }
        });
    }
    std::atomic<uint64_t> pushes{0};
    threads.emplace_back([&] {
        std::vector<uint8_t> pictures[2] = {SourcePicture(Case.FormatIndex),
                                            SourcePicture(Case.FormatIndex)};
        pictures[1][0] ^= 0xFF;
        const auto period = std::chrono::nanoseconds(1000000000 / Case.Rate);
        Steady::time_point due = Steady::now();
        for (uint64_t step = 0; !stop.load(); ++step) {
            clients::Rgb24View view{pictures[step & 1].data(), size.Width, size.Height,
                                    size_t{3} * size.Width, true};
            if (feeder.PushScaled(view, {Case.FormatIndex}) == STATUS_SUCCESS && counting.load())
                ++pushes;
            due += period;
            std::this_thread::sleep_until(due);
        }
    });

    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Frames delivered are counted by the device itself: the ticks its clock asked for less
    // those that delivered nothing, read at both ends of the window.
    std::vector<clients::DroppedFrames> before;
    for (auto& c : captures) before.push_back(clients::ReadDroppedFrames(c->FilterHandle()));
    const Steady::time_point start = Steady::now();
    counting.store(true);
    std::this_thread::sleep_for(std::chrono::duration<double>(Seconds));
    counting.store(false);
    const double window = std::chrono::duration<double>(Steady::now() - start).count();
    result.FewestFrames = UINT64_MAX;
    for (size_t i = 0; i < Count; ++i) {
        const clients::DroppedFrames after =
            clients::ReadDroppedFrames(captures[i]->FilterHandle());
        const int64_t drops = after.DropCount - before[i].DropCount;
        const int64_t delivered = after.PictureNumber - before[i].PictureNumber - drops;
        result.Drops += drops;
        result.FewestFrames = std::min<uint64_t>(
            result.FewestFrames, static_cast<uint64_t>(std::max<int64_t>(delivered, 0)));
    }
    stop.store(true);
    for (std::thread& t : threads) t.join();
    result.Ticks = window * Case.Rate;
    result.Pushes = pushes.load();
    for (auto& c : captures) c->Close();
    feeder.Close();
    return result;
}

// The counts of the case in order until one loses frames; the largest count kept, and the
// figures of the count the goal names (16 at 1920x1080, 32 at 640x480) and of the first lost.
void RealScale(benchmark::State& State, ScaleCase Case) {
    if (!LoadDriver(true)) {
        State.SkipWithError("driver load failed");
        return;
    }
    const double seconds = TrialSeconds(Case.Rate);
    const size_t goal = Case.FormatIndex == kFormat1920x1080 ? 16 : 32;
    for (auto _ : State) {
        size_t largestKept = 0;
        TrialResult atGoal;
        TrialResult firstLost;
        for (size_t count : Case.Counts) {
            const TrialResult trial = RunTrial(Case, count, seconds);
            if (count == goal) atGoal = trial;
            if (!trial.Kept()) {
                firstLost = trial;
                break;
            }
            largestKept = count;
        }
        State.counters["largest_kept"] = static_cast<double>(largestKept);
        State.counters["goal_ticks"] = atGoal.Ticks;
        State.counters["goal_pushes"] = static_cast<double>(atGoal.Pushes);
        State.counters["goal_fewest"] = static_cast<double>(atGoal.FewestFrames);
        State.counters["goal_drops"] = static_cast<double>(atGoal.Drops);
        State.counters["lost_at"] = static_cast<double>(firstLost.Consumers);
        State.counters["lost_fewest"] = static_cast<double>(firstLost.FewestFrames);
        State.counters["lost_ticks"] = firstLost.Ticks;
        State.counters["lost_pushes"] = static_cast<double>(firstLost.Pushes);
        State.counters["lost_drops"] = static_cast<double>(firstLost.Drops);
        State.counters["load"] = bench::LoadAverage();
    }
    UnloadDriver();
}

// ---- Virtual clock: processor time per extra consumer frame

constexpr size_t kExtraConsumers = 8;
constexpr int kVirtualSteps = 40;

// Steps frames at 1920x1080@10 on the virtual clock, where every timer and DPC runs on this
// thread, so its processor time is the whole of the work: a push, the tick of each consumer
// (the delivery's copy into the consumer's buffer) and the consumer's re-queue.
double VirtualSeconds(size_t Consumers, bool Fill) {
    if (!LoadDriver(false)) return 0;
    host::ks::SetQueuedBufferFill(Fill);
    const FrameSizeRow& size = FormatSizeRow(kFormat1920x1080);
    clients::Feeder::Options options;
    options.HeartbeatThread = false;
    double seconds = 0;
    {
        clients::Feeder feeder(options);
        std::vector<std::unique_ptr<clients::Capture>> captures;
        bool opened = feeder.Open() == STATUS_SUCCESS && feeder.ClaimSlot(0) == STATUS_SUCCESS;
        for (size_t i = 0; opened && i < Consumers; ++i) {
            captures.push_back(std::make_unique<clients::Capture>());
            opened = captures.back()->Open(clients::Subtype::Rgb24, size.Width, size.Height, 10,
                                           0) == STATUS_SUCCESS;
        }
        std::vector<uint8_t> picture = SourcePicture(kFormat1920x1080);
        const clients::Rgb24View view{picture.data(), size.Width, size.Height,
                                      size_t{3} * size.Width, true};
        auto step = [&] {
            feeder.PushScaled(view, {kFormat1920x1080});
            host::AdvanceTime(kSecond / 10);
            for (auto& c : captures) c->ForEachFrame([](const host::client::FrameView&) {});
        };
        // Warm-up: every buffer of every consumer has gone round once.
        for (int i = 0; opened && i < 8; ++i) step();
        const double start = ThreadSeconds();
        for (int i = 0; opened && i < kVirtualSteps; ++i) {
            step();
            if (i % 20 == 19) feeder.Heartbeat();
        }
        seconds = opened ? ThreadSeconds() - start : 0;
        for (auto& c : captures) c->Close();
        feeder.Close();
    }
    UnloadDriver();
    return seconds;
}

// The copy a delivery makes for one consumer frame: a 1920x1080 RGB24 store into a consumer's
// buffer through the copier inside its bracket, the buffers rotating as (1 + extra) consumers'
// four buffers each do, so they are as cold as in the steps above.
double CopySeconds() {
    const size_t bytes = FormatSizeRow(kFormat1920x1080).ImageSize;
    const size_t buffers = (1 + kExtraConsumers) * 4;
    auto* arena = static_cast<uint8_t*>(std::aligned_alloc(64, (buffers + 1) * bytes));
    if (!arena) return 0;
    std::fill(arena, arena + (buffers + 1) * bytes, 0x5A);
    const FrameCopier copier;
    const uint8_t* store = arena + buffers * bytes;
    for (size_t i = 0; i < buffers; ++i)
        CopyFrameBracketed(copier, arena + i * bytes, store, bytes);
    const double start = ThreadSeconds();
    constexpr int kCopies = 64;
    for (int i = 0; i < kCopies; ++i)
        CopyFrameBracketed(copier, arena + (i % buffers) * bytes, store, static_cast<ULONG>(bytes));
    const double seconds = (ThreadSeconds() - start) / kCopies;
    std::free(arena);
    return seconds;
}

// One round: one consumer, then 1 + 8 consumers, with and without the unwritten-byte fill, and
// the copy; the extra consumers' frames cost the difference.
void VirtualPerFrame(benchmark::State& State) {
    for (auto _ : State) {
        const double one = VirtualSeconds(1, false);
        const double many = VirtualSeconds(1 + kExtraConsumers, false);
        const double manyFilled = VirtualSeconds(1 + kExtraConsumers, true);
        const double copy = CopySeconds();
        const double frames = static_cast<double>(kExtraConsumers) * kVirtualSteps;
        const double perFrame = (many - one) / frames;
        const double perFrameFilled = (manyFilled - one) / frames;
        State.counters["per_frame_us"] = perFrame * 1e6;
        State.counters["per_frame_filled_us"] = perFrameFilled * 1e6;
        State.counters["copy_us"] = copy * 1e6;
        State.counters["ratio"] = copy > 0 ? perFrame / copy : 0;
        State.counters["ratio_filled"] = copy > 0 ? perFrameFilled / copy : 0;
        State.counters["load"] = bench::LoadAverage();
    }
}

const char* kVirtual = "Scale/virtual_cpu_per_consumer_frame_1920x1080";

void Register() {
    for (const ScaleCase& c : kRealCases) {
        benchmark::RegisterBenchmark(c.Name, RealScale, c)
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kSecond);
    }
    benchmark::RegisterBenchmark(kVirtual, VirtualPerFrame)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kSecond);
}

void PrintTable(const bench::Results& R) {
    bench::Table real({"stream", "largest count kept", "at goal: ticks", "pushes", "fewest frames",
                       "drops", "first lost at", "its fewest / pushes / ticks", "its drops",
                       "load (1 min)"});
    for (const ScaleCase& c : kRealCases) {
        if (!R.Has(c.Name)) continue;
        const double lostAt = R.MedianCounter(c.Name, "lost_at");
        real.Row({std::string(c.Name).substr(6),
                  bench::FormatFixed(R.MedianCounter(c.Name, "largest_kept"), 0),
                  bench::FormatFixed(R.MedianCounter(c.Name, "goal_ticks"), 0),
                  bench::FormatFixed(R.MedianCounter(c.Name, "goal_pushes"), 0),
                  bench::FormatFixed(R.MedianCounter(c.Name, "goal_fewest"), 0),
                  bench::FormatFixed(R.MedianCounter(c.Name, "goal_drops"), 0),
                  lostAt > 0 ? bench::FormatFixed(lostAt, 0) : "none tried",
                  lostAt > 0
                      ? bench::FormatFixed(R.MedianCounter(c.Name, "lost_fewest"), 0) + " / " +
                            bench::FormatFixed(R.MedianCounter(c.Name, "lost_pushes"), 0) + " / " +
                            bench::FormatFixed(R.MedianCounter(c.Name, "lost_ticks"), 0)
                      : "-",
                  lostAt > 0 ? bench::FormatFixed(R.MedianCounter(c.Name, "lost_drops"), 0) : "-",
                  bench::FormatFixed(R.MedianCounter(c.Name, "load"), 2)});
    }
    real.Print("Consumers served on the real clock (at least " +
               bench::FormatFixed(TrialSecondsAsked(), 0) +
               " s and 100 frames a count, after 1 s of warm-up; frames as the device counts "
               "them; kept: every consumer's frames within 2% (at least 2 frames) of the "
               "feeder's pushes, the pushes as close to the ticks; drops: ticks that delivered "
               "nothing, nothing new or no buffer; medians over repetitions)");
    if (R.Has(kVirtual)) {
        bench::Table cpu({"stream", "per extra consumer frame", "with the fill", "its copy",
                          "ratio", "ratio with the fill", "load (1 min)"});
        auto us = [&](const char* Counter) {
            return bench::FormatSeconds(R.MedianCounter(kVirtual, Counter) * 1e-6);
        };
        cpu.Row({"rgb24 1920x1080@10", us("per_frame_us"), us("per_frame_filled_us"), us("copy_us"),
                 bench::FormatFixed(R.MedianCounter(kVirtual, "ratio"), 2),
                 bench::FormatFixed(R.MedianCounter(kVirtual, "ratio_filled"), 2),
                 bench::FormatFixed(R.MedianCounter(kVirtual, "load"), 2)});
        cpu.Print(
            "Processor time per extra consumer frame on the virtual clock (1 and 9 consumers, "
            "40 frames; medians of per-round figures), against the delivery's copy of the "
            "frame into a buffer as cold");
    }
}

}  // namespace

int main(int argc, char** argv) {
    Register();
    return bench::RunAndPrintTable(argc, argv, PrintTable);
}
