// Runs a program's benchmarks and prints its table of figures and ratios from the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace bench {

// Every repetition of every benchmark of the run, by the name it was registered with (without
// the suffixes Google Benchmark adds).
class Results {
public:
    void Add(const benchmark::BenchmarkReporter::Run& Run);

    bool Has(const std::string& Name) const;
    // Median over the repetitions of the thread's processor seconds per iteration: the work of
    // a single-threaded benchmark, unaffected by the time other programs take the processor
    // from it. 0 when absent.
    double MedianSeconds(const std::string& Name) const;
    // The same of wall-clock seconds.
    double MedianRealSeconds(const std::string& Name) const;
    // Median and largest value of a user counter over the repetitions; 0 when absent.
    double MedianCounter(const std::string& Name, const std::string& Counter) const;
    double MaxCounter(const std::string& Name, const std::string& Counter) const;
    // Median over rounds of A's processor seconds over B's, repetition k of each taken as one
    // round: with --benchmark_enable_random_interleaving the k-th repetitions of all benchmarks
    // run together, so the machine's load meets both sides of each ratio. 0 when absent.
    double MedianRatio(const std::string& A, const std::string& B) const;

private:
    struct Repetition {
        double CpuSeconds;
        double RealSeconds;
        std::map<std::string, double> Counters;
    };
    std::map<std::string, std::vector<Repetition>> runs_;
};

// A plain text table: a header row, then rows of cells, columns padded to their widest cell.
class Table {
public:
    explicit Table(std::vector<std::string> Header) : rows_{std::move(Header)} {}
    void Row(std::vector<std::string> Cells) { rows_.push_back(std::move(Cells)); }
    // Prints "== Title", then the rows; scripts/bench.sh shows the output from the first "== ".
    void Print(const std::string& Title) const;

private:
    std::vector<std::vector<std::string>> rows_;
};

// "12.3 us", "4.56 ms": Seconds with a unit that keeps 3 significant digits.
std::string FormatSeconds(double Seconds);
// "3.21" for a ratio, "—" style blank ("-") when the divisor is 0.
std::string FormatRatio(double Numerator, double Denominator);
// "12.3 GB/s" (10^9 bytes per second).
std::string FormatRate(double BytesPerSecond);
std::string FormatFixed(double Value, int Decimals);

// The machine's load average over the last minute (/proc/loadavg), 0 when unknown: printed
// beside figures that other work on the machine moves.
double LoadAverage();
// "load 3.10 2.80 2.50 (1, 5, 15 min)".
std::string LoadText();

// Initialises Google Benchmark with the program's arguments, runs every registered benchmark
// with the console reporter (and any --benchmark_out file), then calls PrintTable with what
// the run measured, and prints the machine's load before and after. Returns the program's exit
// status.
int RunAndPrintTable(int argc, char** argv, const std::function<void(const Results&)>& PrintTable);

}  // namespace bench
