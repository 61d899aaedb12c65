// RGB24 to I420: the scalar reference, the vector paths and the chosen path against libyuv.
#include <libyuv.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_table.h"
#include "host/kernel/host_kernel.h"
#include "image/format_table.h"
#include "image/rgb24_to_i420.h"

namespace {

// Times each RGB24 to I420 converter on the same pictures and prints two tables, one of times and
// one of ratios. Register creates one benchmark for each size and each converter the processor can
// run, and RunConversion is the timed body they share. PrintTable later looks the results up by
// name, so both sides build names with BenchName and walk the same kSizes and kContestants arrays.
// A converter that was not registered simply shows as "-" in its columns.
struct Size {
    LONG Width;
    LONG Height;
    std::string Name() const { return std::to_string(Width) + "x" + std::to_string(Height); }
};

// Widths and heights are all even, which the half-size chroma planes in Libyuv rely on. Each entry
// adds both a set of benchmarks and a row in each table.
const Size kSizes[] = {{160, 120}, {176, 144}, {320, 240}, {352, 288}, {640, 480}, {1920, 1080}};

// A random picture and its I420 destination, the same for every contestant of a size.
struct Picture {
    explicit Picture(Size S)
        : Rgb24(static_cast<size_t>(Rgb24ImageSize(S.Width, S.Height))),
          I420(static_cast<size_t>(I420ImageSize(S.Width, S.Height))) {
        // Seeding from the size alone makes the picture repeatable: 160x120 is seeded with 1240 in
        // every run and for every converter.
        std::mt19937 random(S.Width * 7 + S.Height);
        for (UCHAR& b : Rgb24) b = static_cast<UCHAR>(random());
    }
    std::vector<UCHAR> Rgb24;
    std::vector<UCHAR> I420;
};

using Converter = void (*)(const UCHAR*, UCHAR*, LONG, LONG);

void Chosen(const UCHAR* Source, UCHAR* Destination, LONG Width, LONG Height) {
    ConvertRgb24ToI420(Source, Destination, Width, Height);
}

void Libyuv(const UCHAR* Source, UCHAR* Destination, LONG Width, LONG Height) {
    // The same layouts: BGR byte order, rows bottom-up (a negative height), planes Y, U, V.
    UCHAR* y = Destination;
    UCHAR* u = y + Width * Height;
    // Each chroma plane holds a quarter as many bytes as the Y plane. At 640x480, Y takes 307200
    // bytes, U starts at 307200 and V at 384000.
    UCHAR* v = u + Width * Height / 4;
    libyuv::RGB24ToI420(Source, Rgb24Stride(Width), y, Width, u, Width / 2, v, Width / 2, Width,
                        -Height);
}

void RunConversion(benchmark::State& State, Size S, Converter Convert) {
    Picture picture(S);
    for (auto _ : State) {
        Convert(picture.Rgb24.data(), picture.I420.data(), S.Width, S.Height);
        // Together with ClobberMemory this makes the compiler treat the output as read, so it
        // cannot drop the conversion's stores as unused.
        benchmark::DoNotOptimize(picture.I420.data());
        benchmark::ClobberMemory();
    }
    // Items are pixels, so the reported rate can be compared across sizes.
    State.SetItemsProcessed(State.iterations() * S.Width * S.Height);
}

struct Contestant {
    const char* Name;
    Converter Convert;
    Rgb24ToI420Path Needs;  // the processor must run this path
};

// The order must match the columns of the times table in PrintTable, which fills its rows by
// walking this array. The names must also match the strings given to its ratio lambda. "chosen"
// and "libyuv" ask only for the scalar path, so they are registered on every processor.
const Contestant kContestants[] = {
    {"scalar", ConvertRgb24ToI420_C, Rgb24ToI420PathScalar},
    {"ssse3", ConvertRgb24ToI420_Ssse3, Rgb24ToI420PathSsse3},
    {"avx2", ConvertRgb24ToI420_Avx2, Rgb24ToI420PathAvx2},
    {"avx512", ConvertRgb24ToI420_Avx512, Rgb24ToI420PathAvx512},
    {"chosen", Chosen, Rgb24ToI420PathScalar},
    {"libyuv", Libyuv, Rgb24ToI420PathScalar},
};

std::string BenchName(const char* Contestant, Size S) {
    return std::string("Convert/") + Contestant + "/" + S.Name();
}

void Register() {
    const Rgb24ToI420Path best = Rgb24ToI420PathFromCpuid();
    for (const Size& s : kSizes) {
        for (const Contestant& c : kContestants) {
            // Relies on the path enumerators rising from scalar to avx512 and on a processor that
            // runs one path also running those below it. Calling a path the processor lacks would
            // stop the program with an illegal instruction.
            if (c.Needs > best) continue;
            benchmark::RegisterBenchmark(BenchName(c.Name, s).c_str(), RunConversion, s, c.Convert)
                ->Unit(benchmark::kMicrosecond);
        }
    }
}

const char* PathName(Rgb24ToI420Path Path) {
    switch (Path) {
        case Rgb24ToI420PathAvx512: return "avx512";
        case Rgb24ToI420PathAvx2: return "avx2";
        case Rgb24ToI420PathSsse3: return "ssse3";
        default: return "scalar";
    }
}

void PrintTable(const bench::Results& R) {
    bench::Table times({"size", "scalar", "ssse3", "avx2", "avx512", "chosen", "libyuv"});
    bench::Table ratios({"size", "scalar/libyuv", "ssse3/libyuv", "avx2/libyuv", "avx512/libyuv",
                         "chosen/libyuv", "scalar/chosen"});
    for (const Size& s : kSizes) {
        // The device converts frames up to 640x480; the larger size times the routine alone.
        const std::string name =
            s.Width > 640 ? s.Name() + " (the routine's own; no device size)" : s.Name();
        std::vector<std::string> row = {name};
        for (const Contestant& c : kContestants) {
            row.push_back(bench::FormatSeconds(R.MedianSeconds(BenchName(c.Name, s))));
        }
        times.Row(row);
        // Ratios are medians of the per-round ratios, so that load meets both sides alike.
        const std::string yuv = BenchName("libyuv", s);
        auto ratio = [&](const char* Contestant) {
            // The converter is the numerator, so 0.80 means it took 80% of libyuv's time. A result
            // of 0 means no usable pair of repetitions and becomes "-".
            const double value = R.MedianRatio(BenchName(Contestant, s), yuv);
            return value > 0 ? bench::FormatFixed(value, 2) : std::string("-");
        };
        // The last column is measured against the chosen path instead of libyuv, so there a value
        // above 1 means the chosen path beats the scalar one.
        ratios.Row(
            {name, ratio("scalar"), ratio("ssse3"), ratio("avx2"), ratio("avx512"), ratio("chosen"),
             bench::FormatFixed(R.MedianRatio(BenchName("scalar", s), BenchName("chosen", s)), 2)});
    }
    times.Print("RGB24 to I420, median processor time per frame");
    ratios.Print(std::string("RGB24 to I420, ratio of times (<= 1.00: as fast as libyuv or "
                             "faster); chosen path: ") +
                 PathName(Rgb24ToI420PathFromCpuid()) + ", in its save bracket");
}

}  // namespace

int main(int argc, char** argv) {
    host::ResetHost();
    // Registration has to come first, since RunAndPrintTable runs only what is registered by then.
    Register();
    return bench::RunAndPrintTable(argc, argv, PrintTable);
}
