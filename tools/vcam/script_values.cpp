// Parsing of the script console's request values and registry data.
#include "tools/vcam/script_values.h"

#include <cctype>

#include "platform/registry.h"
#include "tools/vcam/text_parsing.h"

namespace vcam {
namespace {

// Converts the console's typed text into the bytes a request or a registry value holds, and bytes
// back into text for display. AppendValue and ParseRegistryData both split at the first colon,
// choose a conversion by the word before it and share the hex and little-endian helpers.
// AppendValue adds to a buffer that may already hold earlier values and leaves it untouched on
// failure, whereas ParseRegistryData clears its output first. Both report bad input by returning
// false with a message in Error.
constexpr size_t kNameFieldSize = 64;

// Shifting makes the order independent of the host: 0x12345678 in 4 bytes becomes 78 56 34 12.
// Bits above the requested width are dropped, which is how negative numbers get their 32-bit form.
// Bytes must not exceed 8.
void AppendLe(std::vector<uint8_t>& Out, uint64_t Value, int Bytes) {
    for (int I = 0; I < Bytes; ++I) Out.push_back(static_cast<uint8_t>(Value >> (8 * I)));
}

void AppendUnit(std::vector<uint8_t>& Out, uint32_t Unit) {
    AppendLe(Out, Unit, 2);
}

}  // namespace

std::optional<std::vector<uint8_t>> ParseHexBytes(std::string_view Text) {
    std::vector<uint8_t> Bytes;
    // Holds the first digit of a pair, or -1 between bytes.
    int High = -1;
    for (char C : Text) {
        // Separators are skipped only between whole bytes: "0a,1b" parses, but "0,a1" fails
        // because a digit is pending.
        if ((C == ',' || C == ':' || C == '_') && High < 0) continue;
        // The cast matters because the ctype functions are undefined for negative char values.
        if (!std::isxdigit(static_cast<unsigned char>(C))) return std::nullopt;
        const int Digit = std::isdigit(static_cast<unsigned char>(C))
                              ? C - '0'
                              : std::tolower(static_cast<unsigned char>(C)) - 'a' + 10;
        if (High < 0) {
            High = Digit;
        } else {
            Bytes.push_back(static_cast<uint8_t>(High << 4 | Digit));
            High = -1;
        }
    }
    // A digit left without its partner, as in "0a1", rejects the whole text. Empty text is valid
    // and gives no bytes.
    if (High >= 0) return std::nullopt;
    return Bytes;
}

std::string HexBytes(const uint8_t* Data, size_t Size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string Text;
    Text.reserve(Size * 2);
    for (size_t I = 0; I < Size; ++I) {
        Text += kDigits[Data[I] >> 4];
        Text += kDigits[Data[I] & 15];
    }
    return Text;
}

bool AppendValue(std::string_view Token, std::vector<uint8_t>& Out, std::string& Error) {
    // Only the first colon separates, so text:a:b carries "a:b" and hex bodies may use colons
    // themselves.
    const size_t Colon = Token.find(':');
    const std::string_view Kind = Token.substr(0, Colon);
    const std::string_view Body =
        Colon == std::string_view::npos ? std::string_view{} : Token.substr(Colon + 1);
    if (Colon == std::string_view::npos) {
        Error = "value " + Quote(Token) + " has no type (expected u32:, i32:, u8:, text: or hex:)";
        return false;
    }
    if (Kind == "u32" || Kind == "i32" || Kind == "u8") {
        const bool Signed = Kind == "i32";
        const int64_t Lowest = Signed ? INT32_MIN : 0;
        const int64_t Highest = Kind == "u8" ? 255 : Signed ? INT32_MAX : UINT32_MAX;
        const auto Value = ParseInteger(Body, Lowest, Highest);
        if (!Value) {
            Error = "value " + Quote(Token) + " is not a number in " + std::to_string(Lowest) +
                    ".." + std::to_string(Highest);
            return false;
        }
        // A negative i32 widens to 64 bits with its sign, so -1 is written as ff ff ff ff.
        AppendLe(Out, static_cast<uint64_t>(*Value), Kind == "u8" ? 1 : 4);
        return true;
    }
    if (Kind == "text") {
        // Padding is measured from this value's start, not the buffer's. A 3-character text plus
        // NUL is filled from 4 to 64 bytes, 63 characters fit exactly, and 64 become 65 bytes with
        // no padding.
        const size_t Start = Out.size();
        Out.insert(Out.end(), Body.begin(), Body.end());
        Out.push_back(0);
        if (Out.size() - Start < kNameFieldSize) Out.resize(Start + kNameFieldSize, 0);
        return true;
    }
    if (Kind == "hex") {
        const auto Bytes = ParseHexBytes(Body);
        if (!Bytes) {
            Error = "value " + Quote(Token) + " is not hex bytes (two digits per byte)";
            return false;
        }
        Out.insert(Out.end(), Bytes->begin(), Bytes->end());
        return true;
    }
    Error =
        "value " + Quote(Token) + " has an unknown type (expected u32:, i32:, u8:, text: or hex:)";
    return false;
}

std::vector<uint8_t> Utf16Bytes(std::string_view Text) {
    std::vector<uint8_t> Out;
    for (size_t I = 0; I < Text.size();) {
        const auto Lead = static_cast<unsigned char>(Text[I]);
        // Defaults for a sequence that fails to decode: one replacement character and a step of
        // one byte, so decoding resumes at the very next byte.
        uint32_t Point = 0xFFFD;
        size_t Length = 1;
        if (Lead < 0x80) {
            Point = Lead;
        } else {
            const size_t Needed = Lead >= 0xF0 ? 4 : Lead >= 0xE0 ? 3 : Lead >= 0xC0 ? 2 : 0;
            // The length check comes before the loop reads any following byte, so a sequence cut
            // off by the end of the text is not read past it.
            bool Valid = Needed && I + Needed <= Text.size();
            uint32_t Value = Needed == 4 ? Lead & 0x07u : Needed == 3 ? Lead & 0x0Fu : Lead & 0x1Fu;
            for (size_t K = 1; Valid && K < Needed; ++K) {
                const auto Next = static_cast<unsigned char>(Text[I + K]);
                Valid = (Next & 0xC0) == 0x80;
                Value = Value << 6 | (Next & 0x3Fu);
            }
            // Surrogate values and those above U+10FFFF are not characters, so they keep the
            // replacement.
            if (Valid && Value <= 0x10FFFF && !(Value >= 0xD800 && Value <= 0xDFFF)) {
                Point = Value;
                Length = Needed;
            }
        }
        if (Point >= 0x10000) {
            // Points beyond 16 bits need a surrogate pair: U+1F600 leaves 0xF600, whose upper bits
            // give D83D and lower ten bits DE00.
            AppendUnit(Out, 0xD800 + ((Point - 0x10000) >> 10));
            AppendUnit(Out, 0xDC00 + ((Point - 0x10000) & 0x3FF));
        } else {
            AppendUnit(Out, Point);
        }
        I += Length;
    }
    return Out;
}

bool ParseRegistryData(std::string_view Text, RegistryData& Out, std::string& Error) {
    const size_t Colon = Text.find(':');
    const std::string_view Kind = Text.substr(0, Colon);
    const std::string_view Body =
        Colon == std::string_view::npos ? std::string_view{} : Text.substr(Colon + 1);
    Out = RegistryData{};
    if (Colon != std::string_view::npos && Kind == "dword") {
        // The range spans signed and unsigned forms, so -1 and 4294967295 are both accepted and
        // store the same four bytes.
        const auto Value = ParseInteger(Body, INT32_MIN, UINT32_MAX);
        if (!Value) {
            Error = "dword " + Quote(Body) + " is not a 32-bit number";
            return false;
        }
        Out.Type = REG_DWORD;
        AppendLe(Out.Bytes, static_cast<uint64_t>(*Value), 4);
        return true;
    }
    if (Colon != std::string_view::npos && (Kind == "sz" || Kind == "expand")) {
        Out.Type = Kind == "sz" ? REG_SZ : REG_EXPAND_SZ;
        Out.Bytes = Utf16Bytes(Body);
        // The terminator is part of the stored data, so an empty sz: still yields two bytes.
        AppendUnit(Out.Bytes, 0);
        return true;
    }
    if (Colon != std::string_view::npos && Kind == "multi") {
        Out.Type = REG_MULTI_SZ;
        size_t Start = 0;
        while (Start <= Body.size() && !Body.empty()) {
            // With no further semicolon, find returns npos and the minimum turns it into the end
            // of the body; Start then moves past the end and the loop stops.
            const size_t End = std::min(Body.find(';', Start), Body.size());
            const std::vector<uint8_t> Part = Utf16Bytes(Body.substr(Start, End - Start));
            Out.Bytes.insert(Out.Bytes.end(), Part.begin(), Part.end());
            AppendUnit(Out.Bytes, 0);
            Start = End + 1;
        }
        // Closes the list: multi:A;B becomes 41 00 00 00 42 00 00 00 00 00, and an empty body is
        // just this one zero unit.
        AppendUnit(Out.Bytes, 0);
        return true;
    }
    if (Colon != std::string_view::npos && Kind == "binary") {
        const auto Bytes = ParseHexBytes(Body);
        if (!Bytes) {
            Error = "binary " + Quote(Body) + " is not hex bytes";
            return false;
        }
        // Set only after the digits parse, so a failure leaves the cleared output.
        Out.Type = REG_BINARY;
        Out.Bytes = *Bytes;
        return true;
    }
    Error = "registry data " + Quote(Text) +
            " has no known type (expected dword:, sz:, expand:, multi: or binary:)";
    return false;
}

std::string RegistryTypeName(uint32_t Type) {
    switch (Type) {
        case REG_SZ: return "REG_SZ";
        case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
        case REG_BINARY: return "REG_BINARY";
        case REG_DWORD: return "REG_DWORD";
        case REG_MULTI_SZ: return "REG_MULTI_SZ";
        // Other types keep their number, so type 11 prints as REG_11.
        default: return "REG_" + std::to_string(Type);
    }
}

}  // namespace vcam
