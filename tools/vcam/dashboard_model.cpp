// The dashboard's figures: settings, offered ranges, rates over time and the picture check.
#include "tools/vcam/dashboard_model.h"

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "control/feed_interface.h"
#include "device/filter_lifecycle.h"
#include "host/client/filter_handle.h"
#include "host/client/transport.h"
#include "host/kernel/host_kernel.h"
#include "image/format_table.h"
#include "image/idle_picture.h"
#include "tools/vcam/offered_formats.h"
#include "tools/vcam/status_view.h"
#include "tools/vcam/text_parsing.h"
#include "tools/vcam/tool_errors.h"

namespace vcam {
namespace {

// The picture file's layout as the device reads it: a 14-byte file header, a 40-byte info
// header (whatever its own size field says), then the pixels.
constexpr size_t kFileHeaderSize = 14;
constexpr size_t kInfoHeaderSize = 40;
// 14 + 40 = 54, the size of both headers together.
constexpr size_t kPixelOffset = kFileHeaderSize + kInfoHeaderSize;
constexpr size_t kPixelBytes = static_cast<size_t>(kCustomRgb24Description.ImageSize);

// Copies the bytes because fields such as the width at offset 18 need not be aligned for their
// type. There is no bounds check: the caller must know that the whole field lies inside Bytes.
template <typename T>
T FieldAt(const std::string& Bytes, size_t Offset) {
    T Value;
    std::memcpy(&Value, Bytes.data() + Offset, sizeof(Value));
    return Value;
}

// Two decimals, so 29.9701 becomes 29.97. Infinity and NaN have no JSON form and become 0, so the
// page gets a number in every case.
double Rounded(double Value) {
    return std::isfinite(Value) ? std::round(Value * 100) / 100 : 0;
}

}  // namespace

// Narrows the driver's wide key path one character at a time, which preserves plain ASCII only.
// Reading and changing settings both go through it, so they meet at the same key.
std::string SettingsKeyPath() {
    std::string Path;
    for (const WCHAR* C = kSettingsKeyPath; *C; ++C) Path += static_cast<char>(*C);
    return Path;
}

// Gives one entry for each row of the format table, in table order, whether or not the registry
// holds a value for it.
std::vector<SizeSetting> ReadSizeSettings() {
    const std::string Key = SettingsKeyPath();
    std::vector<SizeSetting> Settings;
    for (ULONG Index = 0; Index < kFormatCount; ++Index) {
        const FrameSizeRow& Row = FormatSizeRow(Index);
        SizeSetting S;
        S.Index = static_cast<int>(Index);
        S.Name = FormatFrameSize(Row.Width, Row.Height);
        S.Default = Row.DefaultEnable;
        // The default stands unless a usable registry value replaces it below.
        S.Value = S.Default;
        const std::optional<host::RegistryValue> Value = host::GetRegistryValue(Key, S.Name);
        // A value of another type, or too short for a LONG, is treated as not set. The size must
        // be known before the copy.
        if (Value && Value->Type == REG_DWORD && Value->Data.size() >= sizeof(LONG)) {
            LONG Raw;
            std::memcpy(&Raw, Value->Data.data(), sizeof(Raw));
            S.Value = Raw;
            // Tells a stored value from the default even when the two are equal.
            S.Set = true;
        }
        Settings.push_back(std::move(S));
    }
    return Settings;
}

// The match is exact, on the same text that names the registry value. Index 0 is a valid result,
// so callers must test the optional and not the number.
std::optional<int> SizeIndexByName(const std::string& Name) {
    for (ULONG Index = 0; Index < kFormatCount; ++Index) {
        const FrameSizeRow& Row = FormatSizeRow(Index);
        if (FormatFrameSize(Row.Width, Row.Height) == Name) return static_cast<int>(Index);
    }
    return std::nullopt;
}

// Returns the reason for a refusal, or an empty text when the picture is fine. The size check
// comes first because every field read after it relies on the headers being there. Accepted may be
// null and is untouched on refusal.
std::string CheckIdlePicture(const std::string& Bytes, std::string* Accepted) {
    if (Bytes.size() < kPixelOffset + kPixelBytes)
        return "a picture file has " + std::to_string(kPixelOffset + kPixelBytes) +
               " bytes or more (headers and pixels); this one has " + std::to_string(Bytes.size());
    if (Bytes[0] != 'B' || Bytes[1] != 'M') return "not a BMP file (no \"BM\" at its start)";
    // The info header starts at 14, which puts the width at 18, the height at 22, the bit count at
    // 28 and the compression at 30.
    const int32_t Width = FieldAt<int32_t>(Bytes, kFileHeaderSize + 4);
    const int32_t Height = FieldAt<int32_t>(Bytes, kFileHeaderSize + 8);
    const uint16_t BitCount = FieldAt<uint16_t>(Bytes, kFileHeaderSize + 14);
    const uint32_t Compression = FieldAt<uint32_t>(Bytes, kFileHeaderSize + 16);
    // A positive height: rows bottom-up, as the device keeps them.
    if (Width != kCustomRgb24Description.Width || Height != kCustomRgb24Description.Height)
        return "the picture is " + std::to_string(Width) + "x" + std::to_string(Height) +
               "; the device takes 160x120 bottom-up (a positive height)";
    if (BitCount != 24)
        return "the picture has " + std::to_string(BitCount) + " bits a pixel, not 24";
    if (Compression != 0) return "the picture is compressed; the device takes uncompressed pixels";
    // Bytes after the pixels are dropped, so the stored file has exactly the size the device's
    // layout calls for.
    if (Accepted) Accepted->assign(Bytes, 0, kPixelOffset + kPixelBytes);
    return {};
}

// Stores the count with the rate since the previous sample: 100 and then 115 half a second later
// gives 15 / 0.5 = 30 a second. The first sample has nothing to compare with and gets 0.
void RateHistory::Append(Series& Into, uint64_t Count, std::chrono::steady_clock::time_point At) {
    double Rate = 0;
    if (!Into.empty()) {
        const double Seconds = std::chrono::duration<double>(At - Into.back().At).count();
        // A count that went down is a new pin or feeder in the same place: no rate from it.
        if (Seconds > 0 && Count >= Into.back().Count)
            Rate = static_cast<double>(Count - Into.back().Count) / Seconds;
    }
    // The new sample's own age is zero, so the trimming below removes only older ones.
    Into.push_back({At, Count, Rate});
    while (!Into.empty() && At - Into.front().At > kWindow) Into.pop_front();
}

void RateHistory::Add(const host::server::ServiceStatus& Status,
                      std::chrono::steady_clock::time_point At) {
    // Slots are fixed places, so a slot keeps its history when its feeder changes. Append copes
    // with a count that starts again.
    for (const host::server::SlotEntry& Slot : Status.Slots)
        Append(Slots_[Slot.Slot], Slot.Pushes, At);
    // Rebuilt from the pins in this snapshot: each known pin's history is moved across, and
    // whatever is not moved disappears with the swap.
    std::map<uint64_t, Series> Live;
    for (const host::server::ConsumerEntry& C : Status.Consumers) {
        Series& S = Live[C.Pin];
        auto Old = Consumers_.find(C.Pin);
        if (Old != Consumers_.end()) S = std::move(Old->second);
        Append(S, C.Delivered, At);
    }
    // Pins that closed are forgotten with their history.
    Consumers_.swap(Live);
}

double RateHistory::SlotRate(int Slot) const {
    auto It = Slots_.find(Slot);
    // With fewer than two samples the only rate stored is the placeholder of the first, so 0 is
    // returned for "not known yet" as well.
    return It == Slots_.end() || It->second.size() < 2 ? 0 : It->second.back().Rate;
}

double RateHistory::ConsumerRate(uint64_t Pin) const {
    auto It = Consumers_.find(Pin);
    return It == Consumers_.end() || It->second.size() < 2 ? 0 : It->second.back().Rate;
}

std::vector<double> RateHistory::ConsumerHistory(uint64_t Pin) const {
    std::vector<double> Rates;
    auto It = Consumers_.find(Pin);
    if (It == Consumers_.end()) return Rates;
    // Starts at the second sample, because the first of a new series has no measured rate. Three
    // samples thus give two rates.
    for (size_t I = 1; I < It->second.size(); ++I) Rates.push_back(Rounded(It->second[I].Rate));
    return Rates;
}

// Opens a filter of its own inside this process, so the result reflects the settings a new
// consumer would meet. An empty list means that nothing could be read, not necessarily that
// nothing is offered.
std::vector<OfferedRange> ReadOfferedRanges() {
    host::client::Filter Probe;
    if (!NT_SUCCESS(Probe.Open(host::client::InProcessDevice()))) return {};
    std::vector<OfferedRange> Ranges;
    try {
        for (const OfferedFormat& F : ReadOfferedFormats(Probe)) {
            // Formats that are not recognised are left out, so the positions reported in the JSON
            // count recognised ones only.
            if (!F.Known) continue;
            // The longest interval is the slowest rate, so MaxInterval gives the lower end of the
            // range and MinInterval the upper.
            Ranges.push_back({F.Kind == CaptureKind::Rgb24 ? "RGB24" : "I420", F.Width, F.Height,
                              FastestRate(F.MaxInterval), FastestRate(F.MinInterval), F.ImageSize});
        }
    } catch (const RunError&) {
        // Ranges collected before the failure are discarded too: the page sees a complete list or
        // none.
        return {};
    }
    return Ranges;
}

// Works only on what it is given and reads no device or registry. Rates must not change meanwhile,
// which Refresh ensures by holding its lock.
std::string DashboardJson(const host::server::ServiceStatus& Status, const RateHistory& Rates,
                          const std::vector<OfferedRange>& Offered,
                          const std::vector<SizeSetting>& Settings, bool Control) {
    using nlohmann::json;
    // Created as an array so that an empty list is written as [] and not as null.
    json Slots = json::array();
    for (const host::server::SlotEntry& S : Status.Slots) {
        json Slot{
            {"slot", S.Slot},
            {"claimed", S.Claimed},
            {"name", S.Name},
            {"pid", S.Pid ? json(*S.Pid) : json(nullptr)},
            {"heartbeat_age", S.HeartbeatAge ? json(Rounded(*S.HeartbeatAge)) : json(nullptr)},
            {"pushes", S.Pushes},
            {"pushes_per_second", Rounded(Rates.SlotRate(S.Slot))},
            {"status_word", nullptr}};
        // Without a status word, "status_word" stays null and there is no "status" member at all,
        // so a reader has to check the first before using the second.
        if (S.StatusWord) {
            const uint32_t Word = *S.StatusWord;
            json Watched = json::array();
            for (ULONG Index = 0; Index < kFormatCount; ++Index) {
                // Bit N of the mask stands for row N of the format table, so a mask of 5 names the
                // sizes in rows 0 and 2.
                if (!(FeedStatusFormats(Word) & (1u << Index))) continue;
                Watched.push_back(
                    FormatFrameSize(FormatSizeRow(Index).Width, FormatSizeRow(Index).Height));
            }
            Slot["status_word"] = Word;
            Slot["status"] = {{"watched", std::move(Watched)},
                              {"rate", FeedStatusRate(Word)},
                              {"quality", FeedStatusQuality(Word)},
                              {"attention", FeedStatusAttention(Word)},
                              {"text", DescribeStatusWord(Word)}};
        }
        Slots.push_back(std::move(Slot));
    }
    json Consumers = json::array();
    for (const host::server::ConsumerEntry& C : Status.Consumers) {
        char Kind[16] = {};
        int Width = 0, Height = 0, Asked = 0;
        // Takes apart text shaped like "RGB24 640x480@30". The limit of 15 leaves room for the
        // terminator in Kind, and parts that do not match keep their empty or zero start values.
        std::sscanf(C.Format.c_str(), "%15s %dx%d@%d", Kind, &Width, &Height, &Asked);
        Consumers.push_back({{"pid", C.Pid},
                             {"pin", C.Pin},
                             {"format", Kind},
                             {"width", Width},
                             {"height", Height},
                             {"rate_asked", Asked},
                             {"rate_measured", Rounded(Rates.ConsumerRate(C.Pin))},
                             {"channel", C.Channel},
                             {"delivered", C.Delivered},
                             {"dropped", C.Dropped},
                             {"history", Rates.ConsumerHistory(C.Pin)}});
    }
    json Ranges = json::array();
    // The device's order is kept, and the first entry is the one marked as preferred.
    for (size_t I = 0; I < Offered.size(); ++I) {
        const OfferedRange& R = Offered[I];
        Ranges.push_back({{"position", I},
                          {"format", R.Kind},
                          {"width", R.Width},
                          {"height", R.Height},
                          {"min_rate", R.MinRate},
                          {"max_rate", R.MaxRate},
                          {"image_bytes", R.ImageBytes},
                          {"preferred", I == 0}});
    }
    json Sizes = json::array();
    for (const SizeSetting& S : Settings) {
        Sizes.push_back({{"index", S.Index},
                         {"name", S.Name},
                         {"value", S.Value},
                         {"default", S.Default},
                         {"set", S.Set}});
    }
    json Root{{"server",
               {{"pid", Status.ServerPid},
                {"socket", Status.Socket},
                {"uptime", Rounded(Status.Uptime)},
                {"connections", Status.Connections},
                {"pool_blocks", Status.PoolBlocks},
                {"pool_bytes", Status.PoolBytes},
                {"descriptors", Status.Descriptors}}},
              {"control", Control},
              {"slots", std::move(Slots)},
              {"consumers", std::move(Consumers)},
              {"offered", std::move(Ranges)},
              {"settings", std::move(Sizes)}};
    // Names are the driver's 8-bit text: anything not UTF-8 is replaced rather than refused.
    return Root.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace vcam
