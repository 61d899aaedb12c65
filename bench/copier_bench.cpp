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
// Bandwidth: one plain copy of a whole arena.
constexpr size_t kBandwidthBytes = kArenaBytes;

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

void RunBandwidth(benchmark::State& State) {
    Arenas& arenas = TheArenas();
    if (arenas.Source == nullptr || arenas.Destination == nullptr) {
        State.SkipWithError("cannot map the 512 MiB of arenas");
        return;
    }
    for (auto _ : State) {
        memcpy(arenas.Destination, arenas.Source, kBandwidthBytes);
        benchmark::ClobberMemory();
    }
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) *
                            static_cast<int64_t>(kBandwidthBytes));
}

std::string BenchName(Method M, size_t Size, bool Cold) {
    return std::string("Copy/") + MethodName(M) + "/" + std::to_string(Size) +
           (Cold ? "/cold" : "/hot");
}

const char* kBandwidthName = "Copy/memcpy/256MiB";

void Register() {
    benchmark::RegisterBenchmark(kBandwidthName, RunBandwidth)->Unit(benchmark::kMillisecond);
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
    const double bandwidth = static_cast<double>(kBandwidthBytes) / R.MedianSeconds(kBandwidthName);
    const FrameCopier copier;
    bench::Table table({"bytes", "cache", "memcpy", "nontemporal", "copier", "nt/memcpy",
                        "copier/memcpy", "nt/bandwidth", "copier path"});
    for (size_t size : kSizes) {
        for (bool cold : {false, true}) {
            auto rate = [&](Method m) {
                const double seconds = R.MedianSeconds(BenchName(m, size, cold));
                return seconds > 0 ? static_cast<double>(size) / seconds : 0.0;
            };
            const double memcpyRate = rate(Method::Memcpy);
            const double ntRate = rate(Method::NonTemporal);
            const double copierRate = rate(Method::Copier);
            // The arenas are page-aligned, so the path depends only on the length.
            const bool nonTemporal = copier.UsesNonTemporalPath(
                reinterpret_cast<void*>(uintptr_t(4096)), reinterpret_cast<void*>(uintptr_t(8192)),
                static_cast<ULONG>(size));
            table.Row(
                {std::to_string(size), cold ? "cold" : "hot", bench::FormatRate(memcpyRate),
                 bench::FormatRate(ntRate), bench::FormatRate(copierRate),
                 bench::FormatRatio(ntRate, memcpyRate), bench::FormatRatio(copierRate, memcpyRate),
                 bench::FormatRatio(ntRate, bandwidth), nonTemporal ? "nontemporal" : "memcpy"});
        }
    }
    table.Print(
        "Frame copies, median rate (>= 0.90 nt/memcpy cold at 6220800 bytes is the goal); "
        "machine copy bandwidth (memcpy of 256 MiB): " +
        bench::FormatRate(bandwidth));
}

}  // namespace

int main(int argc, char** argv) {
    host::ResetHost();
    Register();
    return bench::RunAndPrintTable(argc, argv, PrintTable);
}
