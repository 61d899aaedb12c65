// `vcam script`: a console that drives a freshly loaded driver on the virtual clock, one command
// per line, one result line per command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>

namespace vcam {

// A script line is at most this long; a longer one is an error line.
inline constexpr size_t kLongestScriptLine = size_t{1} << 20;

// Bounds for a script that must finish quickly whatever it says, as a fuzzer's input must.
// Each zero (or empty) member sets no bound; the defaults bound nothing.
struct ScriptLimits {
    // `advance` moves at most this much virtual time (100-ns units); a longer one is cut short.
    int64_t MostAdvance = 0;
    // `advance` fires at most this many timers; time then stays at the last one fired.
    size_t MostTimersPerAdvance = 0;
    // `pin` intervals outside [LeastInterval, MostInterval] (100-ns units) are refused, so
    // that no wait for one pin's tick fires an unbounded number of another pin's ticks.
    int64_t LeastInterval = 0;
    int64_t MostInterval = 0;
    // Bytes of frame buffers that `buffers` may queue in the whole script.
    uint64_t MostQueuedBytes = 0;
    // When set, `drive` folders and `image:` files are names under this folder; an absolute
    // name or one that climbs out with ".." is refused.
    std::filesystem::path FileRoot;
};

// Runs the commands read from In, printing each result to Out. Returns 2 when any line failed
// to parse (its error line names the line), 1 when the host's verifier reported a finding,
// else 0.
int RunScript(std::istream& In, std::ostream& Out, const ScriptLimits& Limits = {});

// Reads commands from File ("-" or empty: standard input) and prints each result to standard
// output. Returns 2 when any line failed to parse (its error line names the line), 1 when the
// host's verifier reported a finding, else 0. Throws InputError when File cannot be opened or
// is no regular file or pipe (see InputFile), RunError when reading it fails part way.
int RunScriptCommand(const std::string& File);

// The help text listing every command.
std::string ScriptCommandHelp();

}  // namespace vcam
