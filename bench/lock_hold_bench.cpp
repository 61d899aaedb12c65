// The exchange lock's holds per kind: a delivery, a push's conversion and an idle repaint.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>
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
    State.counters["cpu_p50_us"] = Percentile(processor, 0.5) * 1e6;
    State.counters["cpu_p99_us"] = Percentile(processor, 0.99) * 1e6;
    State.counters["cpu_max_us"] = Percentile(processor, 1.0) * 1e6;
    State.counters["wall_p50_us"] = Percentile(wall, 0.5) * 1e6;
    State.counters["wall_max_us"] = Percentile(wall, 1.0) * 1e6;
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

// A push's second hold at 640x480: the conversion of the RGB24 store into the linked I420
// store and the counter update, made here on the real stores under the real lock.
void ConversionHold(benchmark::State& State) {
    Scene scene;
    const ULONG i420 = I420IndexOf(kFormat640x480);
    TimeHolds(State, [&] {
        const KIRQL oldIrql = AcquireExchangeLock();
        ConvertRgb24ToI420(Exchange.Rgb24Store[kFormat640x480][0], Exchange.I420Store[i420][0], 640,
                           480);
        ++Exchange.PushedFrames[kFormat640x480][0];
        ReleaseExchangeLock(oldIrql);
    });
}

// An idle reset of the slot (ShowIdle): every store of the slot repainted, 1920x1080 RGB24,
// 640x480 RGB24 and I420, in one hold.
void PaintingHold(benchmark::State& State) {
    Scene scene;
    TimeHolds(State, [&] { ShowIdle(scene.Feeder); });
}

const char* kDeliveryLarge = "Hold/delivery/rgb24_1920x1080";
const char* kDeliveryI420 = "Hold/delivery/i420_640x480";
const char* kConversion = "Hold/conversion/640x480";
const char* kPainting = "Hold/painting/slot";

void Register() {
    auto common = [](benchmark::internal::Benchmark* b) {
        b->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(400);
    };
    common(benchmark::RegisterBenchmark(kDeliveryLarge, DeliveryHold, true));
    common(benchmark::RegisterBenchmark(kDeliveryI420, DeliveryHold, false));
    common(benchmark::RegisterBenchmark(kConversion, ConversionHold));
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
        {kConversion, "conversion", "640x480 RGB24 to I420 after a push (chosen path)"},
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
