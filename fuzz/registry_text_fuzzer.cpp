// Fuzz target: .reg text and values of every type under the settings key, then the ranges a new
// filter offers, which must always form a valid list.
//
// Input: up to three rounds of: a code byte (.reg text present, values follow), the text's length
// and bytes, and values (name, type, length and data, or a deletion); each round opens a filter.
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/data_ranges.h"
#include "fuzz/fuzz_support.h"
#include "host/kernel/host_kernel.h"

namespace {

using fuzz::Require;

constexpr char kSettingsKey[] = "\\Registry\\Machine\\SOFTWARE\\Corvalen\\Tavirel";
constexpr const char* kSizeNames[] = {
    // clang-format off
    "160x120",  "320x240",   "384x288",   "400x300", "480x360",  "640x480",   "720x540",
    "1024x768", "1280x960",  "1392x1040", "176x144", "352x288",  "704x576",   "360x288",
    "720x576",  "1280x1024", "640x360",   "852x480", "1280x720", "1920x1080",
    // clang-format on
};
constexpr ULONG kValueTypes[] = {REG_DWORD, REG_SZ,        REG_BINARY,  REG_QWORD,
                                 REG_NONE,  REG_EXPAND_SZ, REG_MULTI_SZ};
// The list offered when no per-size value is present, as static range positions.
constexpr ULONG kDefaultList[] = {1, 0, 5, 7, 10, 11, 14, 15, 17, 20, 21, 22, 23, 24};
constexpr size_t kMostRounds = 3;

// Position of Range in the static list, or kRangeCount when it is none of the 25.
ULONG StaticPosition(const std::vector<uint8_t>& Range) {
    for (ULONG P = 0; P < kRangeCount; ++P) {
        if (Range.size() == sizeof(KS_DATARANGE_VIDEO) &&
            std::memcmp(Range.data(), &CaptureRanges[P], sizeof(KS_DATARANGE_VIDEO)) == 0) {
            return P;
        }
    }
    return kRangeCount;
}

void SetValues(fuzz::InputReader& In) {
    const size_t Count = In.Byte() % 32;
    for (size_t I = 0; I < Count && !In.Empty(); ++I) {
        const uint8_t Which = In.Byte();
        std::string Name;
        if (Which % 22 < 20) {
            Name = kSizeNames[Which % 22];
        } else if (Which % 22 == 20) {
            Name = "PATH";
        } else {
            const std::vector<uint8_t> Bytes = In.Bytes(In.Byte() % 16);
            Name.assign(Bytes.begin(), Bytes.end());
        }
        const uint8_t Kind = In.Byte();
        if (Kind == 0xFF) {
            host::DeleteRegistryValue(kSettingsKey, Name);
            continue;
        }
        const ULONG Type = Kind % 8 < 7 ? kValueTypes[Kind % 8] : In.U32();
        // Four bytes most of the time, since only a 4-byte REG_DWORD enables a size.
        const size_t Length = (Kind & 0x80) ? In.Byte() % 24 : 4;
        std::vector<uint8_t> Data = In.Bytes(Length);
        Data.resize(Length, 0);
        host::SetRegistryValue(kSettingsKey, Name, Type, std::move(Data));
    }
}

bool AnySizeValuePresent() {
    for (const char* Name : kSizeNames) {
        if (host::GetRegistryValue(kSettingsKey, Name)) return true;
    }
    return false;
}

// The newest filter's list: 6..25 of the constant ranges, the preferred RGB24 size first, the
// other RGB24 sizes in format-index order, then the five I420 ranges in their fixed order. The
// first range, handed back unchanged, intersects into a format.
void CheckOfferedList(host::ks::Handle Filter) {
    std::vector<std::vector<uint8_t>> Ranges;
    Require(NT_SUCCESS(host::ks::GetPinDataRanges(Filter, 0, &Ranges)),
            "the ranges cannot be read");
    Require(Ranges.size() >= 6 && Ranges.size() <= kRangeCount,
            "the list does not hold 6..25 ranges");
    std::vector<ULONG> Positions;
    for (const std::vector<uint8_t>& Range : Ranges) {
        Positions.push_back(StaticPosition(Range));
        Require(Positions.back() < kRangeCount, "an offered range is none of the device's ranges");
    }
    const size_t RgbCount = Positions.size() - kI420RangeCount;
    for (ULONG I = 0; I < kI420RangeCount; ++I) {
        Require(Positions[RgbCount + I] == kFirstI420Range + I,
                "the list does not end in the five I420 ranges");
    }
    Require(Positions[0] < kFirstI420Range, "the preferred range is not an RGB24 range");
    for (size_t I = 1; I < RgbCount; ++I) {
        Require(Positions[I] < kFirstI420Range && Positions[I] != Positions[0] &&
                    (I == 1 || Positions[I] > Positions[I - 1]),
                "the other RGB24 ranges are not in format-index order without the preferred one");
    }
    // Without the key the read finds nothing and the previous enables stand; with the key but
    // no per-size value every size takes its default.
    if (host::RegistryKeyExists(kSettingsKey) && !AnySizeValuePresent()) {
        Require(Positions == std::vector<ULONG>(std::begin(kDefaultList), std::end(kDefaultList)),
                "without per-size values the list is not the default list");
    }
    const host::ks::IntersectResult R =
        host::ks::Intersect(Filter, 0, Ranges[0].data(), Ranges[0].size(), 4096);
    Require(R.Status == STATUS_SUCCESS && R.DataSize == sizeof(KS_DATAFORMAT_VIDEOINFOHEADER),
            "the preferred range handed back does not intersect into a format");
}

struct ValueSnapshot {
    std::vector<std::optional<host::RegistryValue>> Values;

    static ValueSnapshot Take() {
        ValueSnapshot S;
        for (const char* Name : kSizeNames)
            S.Values.push_back(host::GetRegistryValue(kSettingsKey, Name));
        S.Values.push_back(host::GetRegistryValue(kSettingsKey, "PATH"));
        return S;
    }
    bool operator==(const ValueSnapshot& Other) const {
        for (size_t I = 0; I < Values.size(); ++I) {
            const auto& A = Values[I];
            const auto& B = Other.Values[I];
            if (A.has_value() != B.has_value() || (A && (A->Type != B->Type || A->Data != B->Data)))
                return false;
        }
        return true;
    }
};

// Every round ends with a new filter and the check of its list; an empty input runs one round.
void Run(fuzz::InputReader& In) {
    for (size_t Round = 0; Round < kMostRounds && (Round == 0 || !In.Empty()); ++Round) {
        const uint8_t Code = In.Byte();
        if (Code & 1) {
            const std::vector<uint8_t> Text = In.Bytes(In.U16());
            const ValueSnapshot Before = ValueSnapshot::Take();
            const host::RegLoadResult Result = host::LoadRegistryText(
                std::string_view(reinterpret_cast<const char*>(Text.data()), Text.size()));
            if (!Result.Ok) {
                Require(Result.Line >= 0 && !Result.Reason.empty(),
                        "a refused text gives no line or reason");
                Require(ValueSnapshot::Take() == Before, "a refused text changed the settings");
            }
        }
        if (Code & 2) SetValues(In);
        CheckOfferedList(fuzz::OpenFilter());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    return fuzz::RunWithLoadedDriver(Data, Size, Run);
}
