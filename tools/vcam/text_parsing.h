// Parsing of the small values every vcam command reads: numbers, frame sizes, durations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vcam {

// A decimal number, or hexadecimal with 0x; an optional leading '-' when Signed. Only digits
// (no spaces, no suffix); nullopt when the text is not one, or lies outside [Lowest, Highest].
std::optional<int64_t> ParseInteger(std::string_view Text, int64_t Lowest, int64_t Highest);

struct FrameSize {
    int Width = 0;
    int Height = 0;
};
// "640x480" (or "640X480"), each side 1..8192.
std::optional<FrameSize> ParseFrameSize(std::string_view Text);
std::string FormatFrameSize(int Width, int Height);

inline constexpr int64_t kDay = int64_t{864000000000};  // 100-ns units

// A duration in 100-ns units: "250ms", "2s", "1.5s", or a bare number of 100-ns units.
// At most Longest; nullopt for anything else.
std::optional<int64_t> ParseDuration(std::string_view Text, int64_t Longest = kDay);

// Text as it may reach a terminal: control characters (C0, DEL and C1, which could move the
// cursor or retitle the window) and bytes that are not UTF-8 are shown as '?'; the rest of
// UTF-8 is kept.
std::string Printable(std::string_view Text);

// "'text'" with the text made printable, for messages.
std::string Quote(std::string_view Text);

}  // namespace vcam
