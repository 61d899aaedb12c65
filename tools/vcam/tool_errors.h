// The kinds of failure a vcam command reports, their exit statuses, and how they are printed.
#pragma once

#include <stdexcept>
#include <string>

namespace vcam {

// Anything wrong with what the user gave: options, sizes, files. One line, exit status 2.
class InputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A failure while the device runs: a refused request, an output that cannot be written.
// One line, exit status 1.
class RunError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// SIGINT or SIGTERM came while the command was still setting up (opening a pipe that nobody
// writes, say). Exit status 128 + the signal's number, as a shell reports a process it ended.
class Interrupted : public std::runtime_error {
public:
    Interrupted(int Signal, const std::string& What) : std::runtime_error(What), signal_(Signal) {}
    int Signal() const { return signal_; }

private:
    int signal_;
};

inline constexpr int kExitRunFailed = 1;
inline constexpr int kExitBadInput = 2;
inline constexpr int kExitSignalBase = 128;

// Prints "vcam: error: MESSAGE" on standard error, the message made printable (a file name
// can hold anything).
void ReportError(const std::string& Message);

}  // namespace vcam
