// Push to delivery on the real clock: a feeder and a consumer through the client libraries.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_table.h"
#include "clients/capture/capture.h"
#include "clients/feeder/feeder.h"
#include "device/driver_entry.h"
#include "host/kernel/host_kernel.h"
#include "host/ks/ks_host.h"
#include "image/format_table.h"

namespace {

using Clock = std::chrono::steady_clock;

struct StreamCase {
    const char* Name;
    ULONG FormatIndex;
    ULONG Rate;  // frames per second, the consumers' and (1% slower) the feeder's
    std::chrono::seconds Length;
    size_t Consumers;  // each on its own timer: together at least 1,000 frames a repetition
};

const StreamCase kCases[] = {
    {"Stream/640x480@30", 5, 30, std::chrono::seconds(20), 2},
    {"Stream/1920x1080@10", 19, 10, std::chrono::seconds(30), 4},
};

double Percentile(std::vector<double> Values, double Fraction) {
    if (Values.empty()) return 0;
    std::sort(Values.begin(), Values.end());
    return Values[std::min(Values.size() - 1, static_cast<size_t>(Fraction * Values.size()))];
}

double Milliseconds(Clock::duration Duration) {
    return std::chrono::duration<double, std::milli>(Duration).count();
}

// The push sequence number travels in the frame's first 4 bytes, which the store and the
// delivery copy unchanged.
void StampSequence(std::vector<uint8_t>& Frame, uint32_t Sequence) {
    std::memcpy(Frame.data(), &Sequence, sizeof(Sequence));
}

uint32_t ReadSequence(const uint8_t* Bytes, size_t Size) {
    uint32_t sequence = 0;
    if (Size >= sizeof(sequence)) std::memcpy(&sequence, Bytes, sizeof(sequence));
    return sequence;
}

// One stream: the driver loaded on the real clock (its timer threads raised where allowed), a
// feeder holding slot 0 and pushing the case's size 1% slower than the consumers tick (so
// pushes fall at every phase of the tick), and the case's RGB24 consumers of that size on
// channel 0, each on a thread of its own reading its frames in place.
//   latency: from PushFrame's return to a consumer's reading of the completed frame;
//   lateness: each frame's completion by the pin against its consumer's tick schedule start +
//   PictureNumber x interval, the start taken from that consumer's least late frame (which
//   counts as 0); the reader's lateness is the same taken when the consumer's thread held it.
void RunStream(benchmark::State& State, StreamCase Case) {
    host::ResetHost();
    host::ks::SetQueuedBufferFill(false);
    host::UseRealClockRaised(2);
    // 1920x1080 is not offered unless the registry enables it.
    host::SetRegistryDword("\\Registry\\Machine\\SOFTWARE\\Corvalen\\Tavirel", "1920x1080", 1);
    if (host::ks::LoadDriver(DriverEntry) != STATUS_SUCCESS) {
        State.SkipWithError("driver load failed");
        return;
    }
    const FrameSizeRow& size = FormatSizeRow(Case.FormatIndex);
    std::vector<double> latencies;
    std::vector<double> lateness;
    std::vector<double> readerLateness;
    size_t pushes = 0;
    size_t frames = 0;
    for (auto _ : State) {
        clients::Feeder feeder;
        std::vector<std::unique_ptr<clients::Capture>> captures;
        bool opened = feeder.Open() == STATUS_SUCCESS && feeder.ClaimSlot(0) == STATUS_SUCCESS;
        for (size_t i = 0; opened && i < Case.Consumers; ++i) {
            captures.push_back(std::make_unique<clients::Capture>());
            opened = captures.back()->Open(clients::Subtype::Rgb24, size.Width, size.Height,
                                           Case.Rate, 0) == STATUS_SUCCESS;
        }
        if (!opened) {
            State.SkipWithError("feeder or consumer could not be opened");
            break;
        }
        std::mutex lock;  // guards pushedAt, latencies, lateness and frames
        std::map<uint32_t, Clock::time_point> pushedAt;
        std::atomic<bool> stop{false};

        std::vector<std::thread> consumers;
        for (size_t i = 0; i < Case.Consumers; ++i) {
            consumers.emplace_back([&, i] {
                clients::Capture& capture = *captures[i];
                // Against this consumer's ticks, not yet offset: when the pin gave each frame
                // back (the device's own lateness) and when the reader held it (adding the
                // reader thread's wake-up).
                std::vector<double> completions;
                std::vector<double> arrivals;
                const double intervalMs = 1000.0 / Case.Rate;
                Clock::time_point firstArrival{};
                int64_t firstCompletion = 0;
                LONGLONG firstPicture = -1;
                std::map<uint32_t, bool> seen;
                while (!stop.load()) {
                    capture.WaitForBuffers(1, std::chrono::milliseconds(50));
                    capture.ForEachFrame([&](const host::client::FrameView& frame) {
                        const Clock::time_point now = Clock::now();
                        if (firstPicture < 0) {
                            firstPicture = frame.PictureNumber();
                            firstArrival = now;
                            firstCompletion = frame.CompletedAt;
                        }
                        const double due =
                            static_cast<double>(frame.PictureNumber() - firstPicture) * intervalMs;
                        arrivals.push_back(Milliseconds(now - firstArrival) - due);
                        completions.push_back(
                            static_cast<double>(frame.CompletedAt - firstCompletion) / 1e6 - due);
                        const uint32_t sequence = ReadSequence(frame.Bytes, frame.DataUsed);
                        std::lock_guard<std::mutex> hold(lock);
                        ++frames;
                        const auto pushed = pushedAt.find(sequence);
                        if (pushed != pushedAt.end() && !seen[sequence]) {
                            seen[sequence] = true;
                            latencies.push_back(Milliseconds(now - pushed->second));
                        }
                    });
                }
                // Lateness counts from this consumer's least late frame.
                auto offset = [](const std::vector<double>& Values, std::vector<double>& To) {
                    const double earliest =
                        Values.empty() ? 0 : *std::min_element(Values.begin(), Values.end());
                    for (double value : Values) To.push_back(value - earliest);
                };
                std::lock_guard<std::mutex> hold(lock);
                offset(completions, lateness);
                offset(arrivals, readerLateness);
            });
        }

        std::vector<uint8_t> frame(static_cast<size_t>(size.ImageSize), 0x80);
        const auto period = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(1.0 / (Case.Rate * 0.99)));
        const Clock::time_point start = Clock::now();
        for (uint32_t sequence = 1; Clock::now() - start < Case.Length; ++sequence) {
            std::this_thread::sleep_until(start + period * (sequence - 1));
            StampSequence(frame, sequence);
            feeder.PushFrame(Case.FormatIndex, frame);
            {
                std::lock_guard<std::mutex> hold(lock);
                pushedAt[sequence] = Clock::now();
            }
            ++pushes;
        }
        stop.store(true);
        for (std::thread& consumer : consumers) consumer.join();
        for (auto& capture : captures) capture->Close();
        feeder.Close();
        State.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    const std::string priority = host::RealClockPriority();
    host::ks::UnloadDriver();
    host::ks::SetQueuedBufferFill(true);
    host::ResetHost();

    State.counters["latency_p50_ms"] = Percentile(latencies, 0.5);
    State.counters["latency_p99_ms"] = Percentile(latencies, 0.99);
    State.counters["lateness_p50_ms"] = Percentile(lateness, 0.5);
    State.counters["lateness_p99_ms"] = Percentile(lateness, 0.99);
    State.counters["reader_p50_ms"] = Percentile(readerLateness, 0.5);
    State.counters["reader_p99_ms"] = Percentile(readerLateness, 0.99);
    State.counters["pushes"] = static_cast<double>(pushes);
    State.counters["frames"] = static_cast<double>(frames);
    State.counters["measured"] = static_cast<double>(latencies.size());
    State.counters["fifo"] = priority == "fifo" ? 1 : 0;
    State.counters["load"] = bench::LoadAverage();
}

void Register() {
    for (const StreamCase& c : kCases) {
        // Repetitions as asked on the command line.
        benchmark::RegisterBenchmark(c.Name, RunStream, c)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kSecond);
    }
}

void PrintTable(const bench::Results& R) {
    bench::Table table({"stream", "consumers", "pushes", "frames", "latency p50", "latency p99",
                        "tick lateness p50", "tick lateness p99", "reader's p50", "reader's p99",
                        "timer threads", "load (1 min)"});
    for (const StreamCase& c : kCases) {
        auto ms = [&](const char* Counter) {
            return bench::FormatFixed(R.MedianCounter(c.Name, Counter), 2) + " ms";
        };
        table.Row({std::string(c.Name).substr(7), std::to_string(c.Consumers),
                   bench::FormatFixed(R.MedianCounter(c.Name, "pushes"), 0),
                   bench::FormatFixed(R.MedianCounter(c.Name, "frames"), 0), ms("latency_p50_ms"),
                   ms("latency_p99_ms"), ms("lateness_p50_ms"), ms("lateness_p99_ms"),
                   ms("reader_p50_ms"), ms("reader_p99_ms"),
                   R.MedianCounter(c.Name, "fifo") > 0 ? "SCHED_FIFO" : "not raised",
                   bench::FormatFixed(R.MedianCounter(c.Name, "load"), 2)});
    }
    table.Print(
        "Push to delivery on the real clock (RGB24; the feeder pushes 1% slower than the "
        "consumers tick, so a push waits on average half an interval for the next tick; "
        "per repetition over every consumer's frames, then the median over repetitions)");
}

}  // namespace

int main(int argc, char** argv) {
    Register();
    return bench::RunAndPrintTable(argc, argv, PrintTable);
}
