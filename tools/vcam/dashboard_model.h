// What the dashboard shows and changes, apart from HTTP: the decoded status word, the per-size
// settings, the offered formats, the consumers' rates over the last minute, and the check of an
// uploaded idle picture.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/server/service_status.h"

namespace vcam {

// The settings key of the device, as the host's registry names it.
std::string SettingsKeyPath();

// One per-size setting: the REG_DWORD named "WxH" (0 or less off, 1 offered, 2 preferred).
struct SizeSetting {
    int Index = 0;  // format index
    std::string Name;
    long Value = 0;    // what a new filter uses
    long Default = 0;  // the row's default, used when the value is absent
    bool Set = false;  // a REG_DWORD value is present
};
std::vector<SizeSetting> ReadSizeSettings();
// The format index named "WxH", or nothing.
std::optional<int> SizeIndexByName(const std::string& Name);

// Checks a picture file's bytes as the device checks its custom picture: "BM", a 160x120, 24-bit,
// uncompressed, bottom-up info header, and the 57600 pixel bytes from offset 54. Returns why it
// is refused, or an empty text; Accepted gets the bytes the device reads (headers and pixels).
std::string CheckIdlePicture(const std::string& Bytes, std::string* Accepted);

// Rates measured from successive status snapshots: pushes per second of each slot and
// deliveries per second of each consumer pin, with the last minute of each consumer's rate.
class RateHistory {
public:
    static constexpr std::chrono::seconds kWindow{60};

    void Add(const host::server::ServiceStatus& Status, std::chrono::steady_clock::time_point At);
    // Pushes per second of the slot over the last sample interval; 0 before two samples.
    double SlotRate(int Slot) const;
    // Deliveries per second of the pin over the last interval, and its samples in the window.
    double ConsumerRate(uint64_t Pin) const;
    std::vector<double> ConsumerHistory(uint64_t Pin) const;

private:
    struct Sample {
        std::chrono::steady_clock::time_point At;
        uint64_t Count;
        double Rate;
    };
    using Series = std::deque<Sample>;
    static void Append(Series& Into, uint64_t Count, std::chrono::steady_clock::time_point At);

    std::map<int, Series> Slots_;
    std::map<uint64_t, Series> Consumers_;
};

// The status as the page reads it (JSON): the server, the slots with their decoded status
// words, heartbeat ages and push rates, the consumers with their rates and histories, the
// offered formats of a new filter and the per-size settings.
struct OfferedRange {
    std::string Kind;  // "RGB24" or "I420"
    int Width = 0, Height = 0;
    int MinRate = 0, MaxRate = 0;
    uint32_t ImageBytes = 0;
};
std::string DashboardJson(const host::server::ServiceStatus& Status, const RateHistory& Rates,
                          const std::vector<OfferedRange>& Offered,
                          const std::vector<SizeSetting>& Settings, bool Control);

// The ranges a new filter offers, read from a filter opened in this process for the purpose.
std::vector<OfferedRange> ReadOfferedRanges();

}  // namespace vcam
