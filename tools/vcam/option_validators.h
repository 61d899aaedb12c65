// CLI11 validators for vcam's numeric options. Each turns the text into the plain decimal form
// the option's variable is converted from, or says what is wrong in words that read on after
// the option's name ("--frames: '0' is not ...").
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>

namespace vcam {

// A duration above 0 and at most a day: seconds ("5", "2.5") or with a unit ("500ms", "3s"),
// to 100-ns units.
CLI::Validator DurationOption();

// A whole number of What ("frames") in [Lowest, Highest], decimal or 0x hexadecimal.
CLI::Validator WholeNumberOption(int64_t Lowest, int64_t Highest, const std::string& What);

}  // namespace vcam
