// The values a script line carries: request data (u32:, i32:, u8:, text:, hex:) and registry data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vcam {

// One VALUE token, its quotes already removed by the line's tokenizer:
//   u32:N  four bytes, little-endian, 0..4294967295 (decimal or 0x hex)
//   i32:N  four bytes, -2147483648..2147483647
//   u8:N   one byte, 0..255
//   text:T the characters of T and a NUL, then zeros up to 64 bytes (a name field's size);
//          a longer text is sent whole with its NUL
//   hex:H  the bytes of H, two hex digits each (separators , : _ allowed between bytes)
// Appends the bytes to Out; on failure returns false and says why in Error.
bool AppendValue(std::string_view Token, std::vector<uint8_t>& Out, std::string& Error);

// Hex digits to bytes ("0a1B", "0a,1b"); nullopt for odd digits or other characters.
std::optional<std::vector<uint8_t>> ParseHexBytes(std::string_view Text);
std::string HexBytes(const uint8_t* Data, size_t Size);

struct RegistryData {
    uint32_t Type = 0;  // REG_DWORD, REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_BINARY
    std::vector<uint8_t> Bytes;
};
// dword:N (a 32-bit number; negative numbers are stored as their two's complement),
// sz:TEXT, expand:TEXT (UTF-16 with a terminating zero, not expanded), multi:A;B (each string
// and its zero, then one more zero), binary:HEX.
bool ParseRegistryData(std::string_view Text, RegistryData& Out, std::string& Error);
std::string RegistryTypeName(uint32_t Type);

// UTF-8 to UTF-16LE bytes, without a terminating zero; invalid bytes become U+FFFD.
std::vector<uint8_t> Utf16Bytes(std::string_view Text);

}  // namespace vcam
