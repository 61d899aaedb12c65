// The two kinds of failure a vcam command reports: bad input (exit 2) and a failed run (exit 1).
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

inline constexpr int kExitRunFailed = 1;
inline constexpr int kExitBadInput = 2;

}  // namespace vcam
