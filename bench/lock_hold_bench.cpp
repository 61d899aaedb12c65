// The exchange lock's holds per kind: a delivery, a push's conversion and an idle repaint.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_table.h"
#include "exchange/consumer_registration.h"
#include "exchange/exchange_member.h"
#include "exchange/exchange_tables.h"
#include "exchange/frame_delivery_rule.h"
#include "exchange/frame_intake.h"
#include "exchange/idle_pictures.h"
#include "exchange/source_slots.h"
#include "host/kernel/host_kernel.h"
#include "image/format_table.h"
#include "image/rgb24_to_i420.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr LONGLONG k30Fps = 333333;
constexpr ULONG kFormat1920x1080 = 19;
constexpr ULONG kFormat640x480 = 5;

// The I420 index linked to a format.
ULONG I420IndexOf(ULONG FormatIndex) {
    return static_cast<ULONG>(FormatLink(FormatIndex).I420Index);
}

// Consumers and a feeder on slot 0, as the exchange sees them once their pins have reached
// ACQUIRE: an RGB24 1920x1080, an RGB24 640x480 and an I420 640x480 consumer.
class Scene {
public:
    Scene() {
        ReleaseExchange();
        PrepareBuiltInPicture();
        Feeder = &filters_.emplace_back();
        ClaimSlot(Feeder, 0);
        Large = &Consumer(kFormat1920x1080, true);
        Vga = &Consumer(kFormat640x480, true);
        VgaI420 = &Consumer(kFormat640x480, false);
    }
    ~Scene() {
        for (ExchangeMember& filter : filters_) ReleaseConsumer(&filter);
        ReleaseSlot(0);
        ReleaseExchange();
    }

    ExchangeMember* Feeder;
    ExchangeMember* Large;
    ExchangeMember* Vga;
    ExchangeMember* VgaI420;

private:
    ExchangeMember& Consumer(ULONG FormatIndex, bool IsRgb24) {
        ExchangeMember& filter = filters_.emplace_back();
        filter.FormatIndex = static_cast<UCHAR>(FormatIndex);
        filter.IsRgb24 = IsRgb24 ? 1 : 0;
        if (!IsRgb24) filter.I420Index = static_cast<UCHAR>(I420IndexOf(FormatIndex));
        filter.FrameInterval = k30Fps;
        RegisterConsumer(&filter);
        return filter;
    }

    std::deque<ExchangeMember> filters_;
};

double ThreadSeconds() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double Percentile(std::vector<double> Values, double Fraction) {
    if (Values.empty()) return 0;
    std::sort(Values.begin(), Values.end());
    return Values[std::min(Values.size() - 1, static_cast<size_t>(Fraction * Values.size()))];
}

// The holds' processor and wall times, as percentiles in microseconds.
void ReportHoldTimes(benchmark::State& State, const std::vector<double>& processor,
                     const std::vector<double>& wall) {
    State.counters["cpu_p50_us"] = Percentile(processor, 0.5) * 1e6;
    State.counters["cpu_p99_us"] = Percentile(processor, 0.99) * 1e6;
    State.counters["cpu_max_us"] = Percentile(processor, 1.0) * 1e6;
    State.counters["wall_p50_us"] = Percentile(wall, 0.5) * 1e6;
    State.counters["wall_max_us"] = Percentile(wall, 1.0) * 1e6;
}

// Times each call of Hold, which runs entirely under the exchange lock, by the wall clock and
// by the thread's processor time. A hold at DISPATCH_LEVEL is never preempted on the real
// platform; here the host's thread can be, so the processor time is the hold's own length and
// the wall clock adds what the machine's other load took from it.
template <typename Operation>
void TimeHolds(benchmark::State& State, Operation Hold) {
    std::vector<double> wall;
    std::vector<double> processor;
    for (auto _ : State) {
        const double cpuStart = ThreadSeconds();
        const Clock::time_point start = Clock::now();
        Hold();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        processor.push_back(ThreadSeconds() - cpuStart);
        wall.push_back(seconds);
        State.SetIterationTime(seconds);
    }
    ReportHoldTimes(State, processor, wall);
}

// A delivery: look-up, delivery rule, the whole frame copied through the consumer's copier
// into its buffer, and the marker update, all in one hold (DeliverDueFrame). The stores show
// the idle picture, so every call delivers.
void DeliveryHold(benchmark::State& State, bool Large) {
    Scene scene;
    ExchangeMember* consumer = Large ? scene.Large : scene.VgaI420;
    const ULONG size =
        static_cast<ULONG>(Large ? FormatSizeRow(kFormat1920x1080).ImageSize
                                 : I420SizeRow(I420IndexOf(kFormat640x480)).ImageSize);
    std::vector<UCHAR> buffer(size + 64);
    // The pin's buffers are 16-byte aligned, as the class driver's are.
    UCHAR* aligned = buffer.data() + (16 - reinterpret_cast<uintptr_t>(buffer.data()) % 16) % 16;
    TimeHolds(State, [&] { DeliverDueFrame(consumer, aligned); });
}

// Pushed frames rotate through this many distinct sources, 118 MB in all at 640x480, so each
// push reads its source from memory, as a feeder's freshly drawn frame mostly is.
constexpr size_t kSources = 128;

struct PushSources {
    explicit PushSources(size_t Bytes) : Stride((Bytes + 63) / 64 * 64) {
        Arena = static_cast<UCHAR*>(std::aligned_alloc(64, Stride * kSources));
        for (size_t i = 0; Arena && i < Stride * kSources; ++i)
            Arena[i] = static_cast<UCHAR>(i * 7 + i / 4099);
    }
    ~PushSources() { std::free(Arena); }
    const UCHAR* Next() { return Arena + (next_++ % kSources) * Stride; }
    size_t Stride;
    UCHAR* Arena;

private:
    size_t next_ = 0;
};

// A push's second hold at 640x480, after the push's own copy into the store as frame intake
// makes it (through the cache, as for a store converted next, or non-temporally, the copier's
// path for frames this large): the conversion into the linked I420 store and the counter
// update, on the real stores under the real lock. Only the hold is timed.
void ConversionHold(benchmark::State& State, bool Cached) {
    Scene scene;
    const ULONG i420 = I420IndexOf(kFormat640x480);
    const ULONG bytes = FormatSizeRow(kFormat640x480).ImageSize;
    PushSources sources(bytes);
    UCHAR* const store = Exchange.Rgb24Store[kFormat640x480][0];
    std::vector<double> wall;
    std::vector<double> processor;
    for (auto _ : State) {
        State.PauseTiming();
        CopyPushedFrame(scene.Feeder->Copier, store, sources.Next(), bytes, Cached ? 1 : 0);
        State.ResumeTiming();
        const double cpuStart = ThreadSeconds();
        const Clock::time_point start = Clock::now();
        const KIRQL oldIrql = AcquireExchangeLock();
        ConvertRgb24ToI420(store, Exchange.I420Store[i420][0], 640, 480);
        ++Exchange.PushedFrames[kFormat640x480][0];
        ReleaseExchangeLock(oldIrql);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        processor.push_back(ThreadSeconds() - cpuStart);
        wall.push_back(seconds);
        State.SetIterationTime(seconds);
    }
    ReportHoldTimes(State, processor, wall);
}

// A whole 640x480 push, copy and conversion, each from a source as cold as above: the device's
// PushFrame against the same work done with memcpy (through the cache) and with the copier's
// non-temporal path, the conversion in each case into an I420 store.
enum class PushKind { Device, Memcpy, NonTemporal };

void WholePush(benchmark::State& State, PushKind Kind) {
    Scene scene;
    const ULONG bytes = FormatSizeRow(kFormat640x480).ImageSize;
    PushSources sources(bytes);
    const ULONG i420 = I420IndexOf(kFormat640x480);
    std::vector<UCHAR> ownStore(bytes + 64), ownI420(I420SizeRow(i420).ImageSize + 64);
    UCHAR* store = ownStore.data() + (64 - reinterpret_cast<uintptr_t>(ownStore.data()) % 64) % 64;
    const FrameCopier copier;
    for (auto _ : State) {
        const UCHAR* source = sources.Next();
        switch (Kind) {
            case PushKind::Device: PushFrame(scene.Feeder, kFormat640x480, source); break;
            case PushKind::Memcpy:
                memcpy(store, source, bytes);
                ConvertRgb24ToI420(store, ownI420.data(), 640, 480);
                break;
            case PushKind::NonTemporal:
                CopyPushedFrame(copier, store, source, bytes, 0);
                ConvertRgb24ToI420(store, ownI420.data(), 640, 480);
                break;
        }
        benchmark::ClobberMemory();
    }
}

// An idle reset of the slot (ShowIdle): every store of the slot repainted, 1920x1080 RGB24,
// 640x480 RGB24 and I420, in one hold.
void PaintingHold(benchmark::State& State) {
    Scene scene;
    TimeHolds(State, [&] { ShowIdle(scene.Feeder); });
}

const char* kDeliveryLarge = "Hold/delivery/rgb24_1920x1080";
const char* kDeliveryI420 = "Hold/delivery/i420_640x480";
const char* kConversionCached = "Hold/conversion/640x480_after_cached_push";
const char* kConversionNonTemporal = "Hold/conversion/640x480_after_nontemporal_push";
const char* kPushDevice = "Push/640x480/device";
const char* kPushMemcpy = "Push/640x480/memcpy_and_conversion";
const char* kPushNonTemporal = "Push/640x480/nontemporal_and_conversion";
const char* kPainting = "Hold/painting/slot";

void Register() {
    auto common = [](benchmark::internal::Benchmark* b) {
        b->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(400);
    };
    common(benchmark::RegisterBenchmark(kDeliveryLarge, DeliveryHold, true));
    common(benchmark::RegisterBenchmark(kDeliveryI420, DeliveryHold, false));
    common(benchmark::RegisterBenchmark(kConversionCached, ConversionHold, true));
    common(benchmark::RegisterBenchmark(kConversionNonTemporal, ConversionHold, false));
    for (auto [Name, Kind] :
         {std::pair{kPushDevice, PushKind::Device}, std::pair{kPushMemcpy, PushKind::Memcpy},
          std::pair{kPushNonTemporal, PushKind::NonTemporal}}) {
        benchmark::RegisterBenchmark(Name, WholePush, Kind)
            ->Unit(benchmark::kMicrosecond)
            ->Iterations(2000);
    }
    common(benchmark::RegisterBenchmark(kPainting, PaintingHold));
}

void PrintTable(const bench::Results& R) {
    bench::Table table(
        {"kind", "what runs under the lock", "p50", "p99", "longest", "wall p50", "wall longest"});
    struct Row {
        const char* Name;
        const char* Kind;
        const char* What;
    };
    const Row rows[] = {
        {kDeliveryLarge, "delivery", "copy of a 1920x1080 RGB24 frame (6,220,800 bytes)"},
        {kDeliveryI420, "delivery", "copy of a 640x480 I420 frame (460,800 bytes)"},
        {kConversionCached, "conversion",
         "640x480 RGB24 to I420 after the push's copy through the cache (the device's choice)"},
        {kConversionNonTemporal, "conversion",
         "640x480 RGB24 to I420 after a non-temporal copy of the push (the former path)"},
        {kPainting, "painting", "idle reset: 1920x1080 + 640x480 RGB24 + 640x480 I420"},
    };
    for (const Row& row : rows) {
        auto us = [](double Value) { return bench::FormatSeconds(Value * 1e-6); };
        table.Row({row.Kind, row.What, us(R.MedianCounter(row.Name, "cpu_p50_us")),
                   us(R.MedianCounter(row.Name, "cpu_p99_us")),
                   us(R.MaxCounter(row.Name, "cpu_max_us")),
                   us(R.MedianCounter(row.Name, "wall_p50_us")),
                   us(R.MaxCounter(row.Name, "wall_max_us"))});
    }
    table.Print(
        "Exchange lock holds on the real clock, 400 holds a repetition: processor time of "
        "the holding thread (p50, p99: median over repetitions; longest: over all), and "
        "wall-clock time, which adds preemption by the machine's other load");

    bench::Table push({"640x480 push from a cold source", "time (median)",
                       "against memcpy + conversion (median of rounds)"});
    for (const char* name : {kPushDevice, kPushMemcpy, kPushNonTemporal}) {
        push.Row({std::string(name).substr(13), bench::FormatSeconds(R.MedianSeconds(name)),
                  bench::FormatFixed(R.MedianRatio(name, kPushMemcpy), 2)});
    }
    push.Print(
        "A whole 640x480 push (copy into the store and conversion to I420), processor time, "
        "2,000 pushes a repetition rotating through 118 MB of sources");
}

}  // namespace

int main(int argc, char** argv) {
    host::ResetHost();
    host::UseRealClock(2);
    Register();
    const int status = bench::RunAndPrintTable(argc, argv, PrintTable);
    host::ResetHost();
    return status;
}
