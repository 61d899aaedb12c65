// Number, size and duration parsing shared by the run options and the script console.
#include "tools/vcam/text_parsing.h"

#include <algorithm>
#include <cctype>

namespace vcam {

// Turns short texts into checked numbers, frame sizes and durations, and makes text fit for
// messages. ParseInteger is the base: frame sizes and the whole part of a duration pass through it
// after their own checks on spelling, since by itself it also takes a sign and 0x. Text that does
// not parse gives nullopt rather than an exception. Printable stands apart, checking UTF-8
// sequence by sequence, and Quote builds on it.
std::optional<int64_t> ParseInteger(std::string_view Text, int64_t Lowest, int64_t Highest) {
    bool Negative = false;
    if (!Text.empty() && Text[0] == '-') {
        Negative = true;
        Text.remove_prefix(1);
    }
    unsigned Base = 10;
    if (Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X')) {
        Base = 16;
        Text.remove_prefix(2);
    }
    // UINT64_MAX has 20 decimal digits, so longer text is refused, leading zeros included. A lone
    // "-" is empty by now.
    if (Text.empty() || Text.size() > 20) return std::nullopt;
    uint64_t Magnitude = 0;
    for (char C : Text) {
        unsigned Digit;
        if (C >= '0' && C <= '9') {
            Digit = static_cast<unsigned>(C - '0');
        } else if (Base == 16 && std::isxdigit(static_cast<unsigned char>(C))) {
            Digit = static_cast<unsigned>(std::tolower(static_cast<unsigned char>(C)) - 'a' + 10);
        } else {
            return std::nullopt;
        }
        // Tested before the multiplication, which would wrap silently. In base 10,
        // 1844674407370955161 may still take the digit 5 (giving UINT64_MAX) but not 6.
        if (Magnitude > (UINT64_MAX - Digit) / Base) return std::nullopt;
        Magnitude = Magnitude * Base + Digit;
    }
    // Everything accepted fits in 64 signed bits, with room for INT64_MIN's magnitude.
    if (Magnitude > uint64_t{INT64_MAX} + (Negative ? 1 : 0)) return std::nullopt;
    // Negating while unsigned avoids signed overflow: a magnitude of 2^63 stays 2^63 modulo 2^64
    // and converts to INT64_MIN.
    const int64_t Value =
        Negative ? static_cast<int64_t>(0 - Magnitude) : static_cast<int64_t>(Magnitude);
    if (Value < Lowest || Value > Highest) return std::nullopt;
    return Value;
}

std::optional<FrameSize> ParseFrameSize(std::string_view Text) {
    const size_t Cross = Text.find_first_of("xX");
    if (Cross == std::string_view::npos) return std::nullopt;
    const std::string_view W = Text.substr(0, Cross), H = Text.substr(Cross + 1);
    if (W.empty() || H.empty() || !std::isdigit(static_cast<unsigned char>(W[0])) ||
        !std::isdigit(static_cast<unsigned char>(H[0])) || W.starts_with("0x") ||
        H.starts_with("0x")) {
        return std::nullopt;
    }
    // These bounds also let both sides narrow to int without loss.
    const auto Width = ParseInteger(W, 1, 8192);
    const auto Height = ParseInteger(H, 1, 8192);
    if (!Width || !Height) return std::nullopt;
    return FrameSize{static_cast<int>(*Width), static_cast<int>(*Height)};
}

std::string FormatFrameSize(int Width, int Height) {
    return std::to_string(Width) + "x" + std::to_string(Height);
}

// Integer arithmetic throughout: "1.5s" gives 1 * 10000000 plus 5 * 1000000, which is 15000000.
std::optional<int64_t> ParseDuration(std::string_view Text, int64_t Longest) {
    // Room for the fraction added after the whole part's check.
    Longest = std::min<int64_t>(Longest, INT64_MAX / 2);
    int64_t Unit = 1;  // 100 ns
    // The longer suffix goes first, as "250ms" also ends with "s" and would leave "250m".
    if (Text.ends_with("ms")) {
        Unit = 10000;
        Text.remove_suffix(2);
    } else if (Text.ends_with("s")) {
        Unit = 10000000;
        Text.remove_suffix(1);
    }
    // Whole part and up to seven decimals, enough for 100-ns resolution in seconds.
    const size_t Dot = Text.find('.');
    const std::string_view Whole = Text.substr(0, Dot);
    std::string_view Fraction =
        Dot == std::string_view::npos ? std::string_view{} : Text.substr(Dot + 1);
    if (Whole.empty() || (Dot != std::string_view::npos && (Fraction.empty() || Unit == 1)))
        return std::nullopt;
    // ParseInteger alone would let "-0" and "0x10" through here.
    for (char C : Whole) {
        if (!std::isdigit(static_cast<unsigned char>(C))) return std::nullopt;
    }
    const auto WholeValue = ParseInteger(Whole, 0, Longest);
    // Dividing the limit keeps the product below from overflowing.
    if (!WholeValue || *WholeValue > Longest / Unit) return std::nullopt;
    int64_t Value = *WholeValue * Unit;
    int64_t Scale = Unit;
    for (char C : Fraction) {
        if (!std::isdigit(static_cast<unsigned char>(C))) return std::nullopt;
        // Scale reaches 0 once the unit's digits are used up, so later decimals are checked but
        // add nothing: "0.12345ms" gives 1234.
        Scale /= 10;
        Value += (C - '0') * Scale;
    }
    // The fraction can pass a limit the whole part met: "1.5s" with Longest at 10000000.
    if (Value > Longest) return std::nullopt;
    return Value;
}

namespace {

// The length of the well-formed UTF-8 sequence at the start of Text, or 0 when it is none.
size_t Utf8SequenceLength(std::string_view Text) {
    const auto Lead = static_cast<unsigned char>(Text[0]);
    // Bytes 0x80..0xBF only continue a sequence, 0xC0 and 0xC1 could only start overlong forms,
    // and 0xF5 upwards would exceed U+10FFFF.
    const size_t Length = Lead < 0xC2 ? 0 : Lead < 0xE0 ? 2 : Lead < 0xF0 ? 3 : Lead < 0xF5 ? 4 : 0;
    if (Length == 0 || Text.size() < Length) return 0;
    for (size_t I = 1; I < Length; ++I) {
        if ((static_cast<unsigned char>(Text[I]) & 0xC0) != 0x80) return 0;
    }
    const auto Second = static_cast<unsigned char>(Text[1]);
    // Overlong forms, UTF-16 surrogates and values past U+10FFFF.
    if ((Lead == 0xE0 && Second < 0xA0) || (Lead == 0xED && Second >= 0xA0) ||
        (Lead == 0xF0 && Second < 0x90) || (Lead == 0xF4 && Second >= 0x90)) {
        return 0;
    }
    // U+0080..U+009F, the C1 controls (CSI among them).
    if (Lead == 0xC2 && Second < 0xA0) return 0;
    return Length;
}

}  // namespace

// A malformed sequence costs one byte, and decoding resumes at the next: byte 0xE2 followed by "A"
// becomes "?A".
std::string Printable(std::string_view Text) {
    std::string Result;
    Result.reserve(Text.size());
    while (!Text.empty()) {
        const auto C = static_cast<unsigned char>(Text[0]);
        size_t Length = 1;
        if (C >= 0x80) {
            Length = Utf8SequenceLength(Text);
            if (Length == 0) {
                Result += '?';
                Length = 1;
            } else {
                Result.append(Text.substr(0, Length));
            }
        } else {
            Result += (C < 0x20 || C == 0x7F) ? '?' : static_cast<char>(C);
        }
        Text.remove_prefix(Length);
    }
    return Result;
}

std::string Quote(std::string_view Text) {
    return "'" + Printable(Text) + "'";
}

}  // namespace vcam
