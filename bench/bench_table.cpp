// The benchmark programs' shared main: a reporter that keeps every repetition, and the tables.
#include "bench/bench_table.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace bench {

namespace {

// Runs a program's benchmarks once and turns their measurements into printed text.
// RunAndPrintTable drives it: the library passes finished runs to KeepingReporter, which adds the
// error-free repetitions to a Results, and the caller's callback then reads medians and ratios
// from that object. Results keeps repetitions in arrival order under the registered name, and
// MedianRatio depends on that order. Zero stands for "not measured" throughout: the look-ups
// return it for absent names, and the formatters for times, ratios and rates print it as "-".
double Median(std::vector<double> Values) {
    if (Values.empty()) return 0;
    std::sort(Values.begin(), Values.end());
    const size_t n = Values.size();
    return n % 2 == 1 ? Values[n / 2] : (Values[n / 2 - 1] + Values[n / 2]) / 2;
}

// Keeps the single repetitions for the table and shows the console their medians only (or
// the runs themselves when there are no repetitions).
class KeepingReporter : public benchmark::ConsoleReporter {
public:
    explicit KeepingReporter(Results* Kept) : kept_(Kept) {}

    void ReportRuns(const std::vector<Run>& Runs) override {
        std::vector<Run> medians;
        for (const Run& run : Runs) {
            // Aggregates such as the mean arrive through this same call, so without the type test
            // they would be counted as further repetitions.
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) kept_->Add(run);
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                medians.push_back(run);
            }
        }
        // A batch without a median aggregate goes to the console whole, so nothing is swallowed
        // when there is only one repetition.
        ConsoleReporter::ReportRuns(medians.empty() ? Runs : medians);
    }

private:
    // Borrowed, not owned: the Results must outlive the reporter, so RunAndPrintTable declares it
    // first.
    Results* kept_;
};

}  // namespace

void Results::Add(const benchmark::BenchmarkReporter::Run& Run) {
    Repetition repetition;
    const double iterations = Run.iterations > 0 ? static_cast<double>(Run.iterations) : 0;
    // The library accumulates time over all iterations of a repetition, so 0.5 s over 1000
    // iterations is kept as 0.0005 s. A run without iterations gets 0 instead of a division by
    // zero.
    repetition.CpuSeconds = iterations > 0 ? Run.cpu_accumulated_time / iterations : 0;
    repetition.RealSeconds = iterations > 0 ? Run.real_accumulated_time / iterations : 0;
    for (const auto& [name, counter] : Run.counters) {
        repetition.Counters[name] = counter.value;
    }
    // The function name leaves out suffixes such as the repeat count, so all repetitions of a
    // benchmark share one entry and callers find it by the name they registered.
    runs_[Run.run_name.function_name].push_back(std::move(repetition));
}

bool Results::Has(const std::string& Name) const {
    return runs_.count(Name) != 0;
}

double Results::MedianSeconds(const std::string& Name) const {
    const auto found = runs_.find(Name);
    if (found == runs_.end()) return 0;
    std::vector<double> values;
    for (const Repetition& r : found->second) values.push_back(r.CpuSeconds);
    return Median(values);
}

double Results::MedianRealSeconds(const std::string& Name) const {
    const auto found = runs_.find(Name);
    if (found == runs_.end()) return 0;
    std::vector<double> values;
    for (const Repetition& r : found->second) values.push_back(r.RealSeconds);
    return Median(values);
}

double Results::MedianCounter(const std::string& Name, const std::string& Counter) const {
    const auto found = runs_.find(Name);
    if (found == runs_.end()) return 0;
    std::vector<double> values;
    for (const Repetition& r : found->second) {
        const auto value = r.Counters.find(Counter);
        // A repetition that lacks the counter is left out rather than counted as 0, which would
        // pull the median down.
        if (value != r.Counters.end()) values.push_back(value->second);
    }
    return Median(values);
}

double Results::MaxCounter(const std::string& Name, const std::string& Counter) const {
    const auto found = runs_.find(Name);
    if (found == runs_.end()) return 0;
    // Starting from 0 makes the result 0 for an absent counter and keeps it from going below 0.
    double largest = 0;
    for (const Repetition& r : found->second) {
        const auto value = r.Counters.find(Counter);
        if (value != r.Counters.end()) largest = std::max(largest, value->second);
    }
    return largest;
}

void Table::Print(const std::string& Title) const {
    std::vector<size_t> widths;
    for (const auto& row : rows_) {
        // Rows may differ in length; the widths grow to the longest row and keep what earlier rows
        // set. This pass must finish before printing, since the padding subtracts each cell's size
        // from its column's width.
        widths.resize(std::max(widths.size(), row.size()), 0);
        for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
    }
    std::printf("\n== %s\n", Title.c_str());
    for (size_t r = 0; r < rows_.size(); ++r) {
        std::string line;
        for (size_t c = 0; c < rows_[r].size(); ++c) {
            const std::string& cell = rows_[r][c];
            // The first column is a label (left); figures are right-aligned.
            if (c == 0) {
                line += cell + std::string(widths[c] - cell.size(), ' ');
            } else {
                line += "  " + std::string(widths[c] - cell.size(), ' ') + cell;
            }
        }
        std::printf("%s\n", line.c_str());
        if (r == 0) {
            size_t total = 0;
            for (size_t w : widths) total += w + 2;
            // Each column added a gap of two, but the first has none before it, hence the 2 taken
            // off: widths 4 and 6 give a 12-character rule.
            std::printf("%s\n", std::string(total - 2, '-').c_str());
        }
    }
    std::fflush(stdout);
}

std::string FormatFixed(double Value, int Decimals) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.*f", Decimals, Value);
    return text;
}

std::string FormatSeconds(double Seconds) {
    if (Seconds <= 0) return "-";
    const char* unit = "s";
    double value = Seconds;
    if (Seconds < 1e-6) {
        value = Seconds * 1e9;
        unit = "ns";
    } else if (Seconds < 1e-3) {
        value = Seconds * 1e6;
        unit = "us";
    } else if (Seconds < 1) {
        value = Seconds * 1e3;
        unit = "ms";
    }
    // Decimals shrink as the value grows: 0.0000123 s becomes 12.3 in microseconds, falls between
    // 10 and 100, and prints as "12.3 us".
    const int decimals = value < 10 ? 2 : (value < 100 ? 1 : 0);
    return FormatFixed(value, decimals) + " " + unit;
}

std::string FormatRatio(double Numerator, double Denominator) {
    if (Numerator <= 0 || Denominator <= 0) return "-";
    return FormatFixed(Numerator / Denominator, 2);
}

std::string FormatRate(double BytesPerSecond) {
    if (BytesPerSecond <= 0) return "-";
    return FormatFixed(BytesPerSecond / 1e9, 1) + " GB/s";
}

double LoadAverage() {
    double one = 0;
    if (FILE* file = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(file, "%lf", &one) != 1) one = 0;
        std::fclose(file);
    }
    return one;
}

std::string LoadText() {
    double values[3] = {};
    if (FILE* file = std::fopen("/proc/loadavg", "r")) {
        // A partial read clears all three values, so the text does not mix real figures with
        // missing ones.
        if (std::fscanf(file, "%lf %lf %lf", &values[0], &values[1], &values[2]) != 3)
            values[0] = values[1] = values[2] = 0;
        std::fclose(file);
    }
    return "load " + FormatFixed(values[0], 2) + " " + FormatFixed(values[1], 2) + " " +
           FormatFixed(values[2], 2) + " (1, 5, 15 min)";
}

double Results::MedianRatio(const std::string& A, const std::string& B) const {
    const auto a = runs_.find(A);
    const auto b = runs_.find(B);
    if (a == runs_.end() || b == runs_.end()) return 0;
    std::vector<double> ratios;
    // Pairs repetitions by index and ignores the longer side's tail. Times 2, 4, 9 against 1, 4, 3
    // give ratios 2, 1, 3 and a median of 2, whereas dividing the two medians would give 1.33.
    for (size_t k = 0; k < std::min(a->second.size(), b->second.size()); ++k) {
        if (b->second[k].CpuSeconds > 0)
            ratios.push_back(a->second[k].CpuSeconds / b->second[k].CpuSeconds);
    }
    return Median(ratios);
}

int RunAndPrintTable(int argc, char** argv, const std::function<void(const Results&)>& PrintTable) {
    // Initialize removes the flags it recognises from argv, so whatever is left is unknown and
    // ends the program with status 1 before anything is measured.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Read before the first benchmark starts, because afterwards the load average includes the
    // benchmarks' own work.
    const std::string before = LoadText();
    Results results;
    KeepingReporter reporter(&results);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    PrintTable(results);
    std::printf("\nmachine %s before the run, %s after\n", before.c_str(), LoadText().c_str());
    return 0;
}

}  // namespace bench
