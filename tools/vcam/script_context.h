// What the script console's command files share: results, errors and the named filters.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "host/client/filter_handle.h"
#include "host/client/pin_handle.h"

namespace vcam::script {

// One command's output: the result line (a status name first, then key=value fields) and any
// detail lines, printed indented under it.
struct Result {
    std::string Line;
    std::vector<std::string> Details;
};

// A line the console cannot carry out as written: printed as an error line naming the line.
class LineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A filter opened by `open NAME`, and its one pin.
struct NamedFilter {
    host::client::Filter Filter;
    host::client::Pin Pin;
    ULONG ImageSize = 0;         // the pin's connection image size, the default buffer size
    uint64_t PatternFrames = 0;  // pattern pictures pushed, numbered in the picture
};

// The words after the filter name.
using Args = std::vector<std::string>;

// Request commands (script_requests.cpp).
Result GetCommand(NamedFilter& Target, const Args& A);
Result SetCommand(NamedFilter& Target, const Args& A);
Result MethodCommand(NamedFilter& Target, const Args& A);
// The names get, set and method take for ids, for the help.
std::string ScriptNamesHelp();

// Streaming commands (script_streaming.cpp).
Result RangesCommand(NamedFilter& Target, const Args& A);
Result PinCommand(NamedFilter& Target, const Args& A);
Result StateCommand(NamedFilter& Target, const Args& A);
Result BuffersCommand(NamedFilter& Target, const Args& A);
Result FramesCommand(NamedFilter& Target, const Args& A);

// "STATUS_SUCCESS" followed by " key=value" pairs.
std::string StatusLine(NTSTATUS Status);
// Requires between Least and Most words; LineError with Usage otherwise.
void RequireArgs(const Args& A, size_t Least, size_t Most, const char* Usage);

}  // namespace vcam::script
