// The frame copier's two paths against memcpy, hot and cold, and the machine's copy bandwidth.
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "bench/bench_table.h"
#include "host/kernel/host_kernel.h"
#include "image/frame_copier.h"
#include "platform/fpu.h"

namespace {

// Cold copies rotate through 256 MiB of sources and 256 MiB of destinations, far more than
// any processor cache, so every copy reads from and writes to memory.
constexpr size_t kArenaBytes = size_t(256) << 20;
// Bandwidth: a whole arena copied by each kind of store. glibc's memcpy switches to
// non-temporal stores above a threshold (127 MiB on the machine this was written on), so a
// single memcpy of the arena would measure the other kind; the cached kind copies it in
// chunks far below that threshold, the non-temporal kind with the copier's own path.
constexpr size_t kBandwidthBytes = kArenaBytes;
constexpr size_t kCachedChunk = size_t(4) << 20;

const size_t kSizes[] = {57600, 921600, 6220800};

// Page-aligned (so 16-byte aligned) arenas, every page touched once so none faults in a copy.
struct Arenas {
    Arenas() {
        Source = static_cast<UCHAR*>(Map());
        Destination = static_cast<UCHAR*>(Map());
        memset(Source, 0x3C, kArenaBytes);
        memset(Destination, 0xC3, kArenaBytes);
    }
    static void* Map() {
        void* p = mmap(nullptr, kArenaBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        return p == MAP_FAILED ? nullptr : p;
    }
    UCHAR* Source;
    UCHAR* Destination;
};

Arenas& TheArenas() {
    static Arenas arenas;
    return arenas;
}

enum class Method { Memcpy, NonTemporal, Copier };

const char* MethodName(Method M) {
    switch (M) {
        case Method::Memcpy: return "memcpy";
        case Method::NonTemporal: return "nontemporal";
        case Method::Copier: return "copier";
    }
    return "?";
}

// FrameCopier::Copy as frame intake and delivery call it: inside the floating-point bracket.
void BracketedCopy(const FrameCopier& Copier, void* Destination, const void* Source, ULONG Length) {
    KFLOATING_SAVE save;
    if (NT_SUCCESS(KeSaveFloatingPointState(&save))) {
        Copier.Copy(Destination, Source, Length);
        KeRestoreFloatingPointState(&save);
    } else {
        memcpy(Destination, Source, Length);
    }
}

void RunCopy(benchmark::State& State, size_t Size, Method M, bool Cold) {
    Arenas& arenas = TheArenas();
    if (arenas.Source == nullptr || arenas.Destination == nullptr) {
        State.SkipWithError("cannot map the 512 MiB of arenas");
        return;
    }
    const FrameCopier copier;
    // Each copy starts on its own page; hot copies reuse the first.
    const size_t step = (Size + 4095) / 4096 * 4096;
    const size_t slots = kArenaBytes / step;
    size_t slot = 0;
    for (auto _ : State) {
        UCHAR* destination = arenas.Destination + slot * step;
        const UCHAR* source = arenas.Source + slot * step;
        switch (M) {
            case Method::Memcpy: memcpy(destination, source, Size); break;
            case Method::NonTemporal:
                FrameCopier::CopyNonTemporal(destination, source, static_cast<ULONG>(Size));
                break;
            case Method::Copier:
                BracketedCopy(copier, destination, source, static_cast<ULONG>(Size));
                break;
        }
        benchmark::ClobberMemory();
        if (Cold) slot = (slot + 1) % slots;
    }
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * static_cast<int64_t>(Size));
}

void RunBandwidth(benchmark::State& State, bool NonTemporal) {
    Arenas& arenas = TheArenas();
    if (arenas.Source == nullptr || arenas.Destination == nullptr) {
        State.SkipWithError("cannot map the 512 MiB of arenas");
        return;
    }
    for (auto _ : State) {
        if (NonTemporal) {
            FrameCopier::CopyNonTemporal(arenas.Destination, arenas.Source,
                                         static_cast<ULONG>(kBandwidthBytes));
        } else {
            for (size_t at = 0; at < kBandwidthBytes; at += kCachedChunk)
                memcpy(arenas.Destination + at, arenas.Source + at, kCachedChunk);
        }
        benchmark::ClobberMemory();
    }
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) *
                            static_cast<int64_t>(kBandwidthBytes));
}

std::string BenchName(Method M, size_t Size, bool Cold) {
    return std::string("Copy/") + MethodName(M) + "/" + std::to_string(Size) +
           (Cold ? "/cold" : "/hot");
}

const char* kBandwidthCached = "Copy/bandwidth/cached_256MiB";
const char* kBandwidthNonTemporal = "Copy/bandwidth/nontemporal_256MiB";

void Register() {
    benchmark::RegisterBenchmark(kBandwidthCached, RunBandwidth, false)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(kBandwidthNonTemporal, RunBandwidth, true)
        ->Unit(benchmark::kMillisecond);
    for (size_t size : kSizes) {
        for (bool cold : {false, true}) {
            for (Method m : {Method::Memcpy, Method::NonTemporal, Method::Copier}) {
                benchmark::RegisterBenchmark(BenchName(m, size, cold).c_str(), RunCopy, size, m,
                                             cold)
                    ->Unit(benchmark::kMicrosecond);
            }
        }
    }
}

void PrintTable(const bench::Results& R) {
    auto rateOf = [&](const char* Name) {
        const double seconds = R.MedianSeconds(Name);
        return seconds > 0 ? static_cast<double>(kBandwidthBytes) / seconds : 0.0;
    };
    const double cachedBandwidth = rateOf(kBandwidthCached);
    const double ntBandwidth = rateOf(kBandwidthNonTemporal);
    const FrameCopier copier;
    bench::Table table({"bytes", "cache", "memcpy", "nontemporal", "copier", "nt/memcpy",
                        "copier/memcpy", "memcpy/cached bw", "nt/nt bw", "copier path"});
    for (size_t size : kSizes) {
        for (bool cold : {false, true}) {
            auto rate = [&](Method m) {
                const double seconds = R.MedianSeconds(BenchName(m, size, cold));
                return seconds > 0 ? static_cast<double>(size) / seconds : 0.0;
            };
            const std::string memcpyName = BenchName(Method::Memcpy, size, cold);
            // Ratios of rates are the inverse ratios of times, taken round by round.
            auto against = [&](Method m) {
                return bench::FormatFixed(R.MedianRatio(memcpyName, BenchName(m, size, cold)), 2);
            };
            // The arenas are page-aligned, so the path depends only on the length.
            const bool nonTemporal = copier.UsesNonTemporalPath(
                reinterpret_cast<void*>(uintptr_t(4096)), reinterpret_cast<void*>(uintptr_t(8192)),
                static_cast<ULONG>(size));
            table.Row({std::to_string(size), cold ? "cold" : "hot",
                       bench::FormatRate(rate(Method::Memcpy)),
                       bench::FormatRate(rate(Method::NonTemporal)),
                       bench::FormatRate(rate(Method::Copier)), against(Method::NonTemporal),
                       against(Method::Copier),
                       bench::FormatRatio(rate(Method::Memcpy), cachedBandwidth),
                       bench::FormatRatio(rate(Method::NonTemporal), ntBandwidth),
                       nonTemporal ? "nontemporal" : "memcpy"});
        }
    }
    table.Print(
        "Frame copies, median rate; ratios to memcpy are medians of per-round ratios "
        "(>= 0.90 nt/memcpy cold at 6220800 bytes is the goal); each rate against the "
        "machine's bandwidth of the same kind of store over 256 MiB: cached " +
        bench::FormatRate(cachedBandwidth) + ", non-temporal " + bench::FormatRate(ntBandwidth));
}

}  // namespace

int main(int argc, char** argv) {
    host::ResetHost();
    Register();
    return bench::RunAndPrintTable(argc, argv, PrintTable);
}
