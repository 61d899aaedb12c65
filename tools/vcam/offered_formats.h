// The formats a filter's pin offers, read through the client API, and how they are named.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/client/filter_handle.h"
#include "tools/vcam/run_options.h"

namespace vcam {

struct OfferedFormat {
    bool Known = false;  // an RGB24 or I420 video range
    CaptureKind Kind = CaptureKind::Rgb24;
    int Width = 0;
    int Height = 0;
    int64_t MinInterval = 0;  // 100-ns units: the fastest rate
    int64_t MaxInterval = 0;
    uint32_t ImageSize = 0;
    std::vector<uint8_t> Range;  // the range's bytes as the pin offers it
};

// The ranges pin 0 of Owner offers, in order. Throws RunError with the status name.
std::vector<OfferedFormat> ReadOfferedFormats(const host::client::Filter& Owner);

// "RGB24 320x240  1-30 fps  image 230400 bytes  interval 333333..10000000"
std::string DescribeOffered(const OfferedFormat& Format);
// The highest whole rate an interval allows: 10^7 / interval, rounded down.
int FastestRate(int64_t MinInterval);
// "30" for the interval of a whole rate as the device writes it, else the rate to two decimals
// without trailing zeros ("29.97", "7.5").
std::string RateLabel(int64_t Interval);
// The interval of a whole rate as the device writes it: 10^7 / rate, rounded down.
int64_t IntervalOfRate(int Rate);
// Throws InputError "Owner: RGB24 320x240 is offered at 1 to 30 fps" unless Rate's interval
// lies in the range Format offers.
void CheckOfferedRate(const OfferedFormat& Format, const FrameRate& Rate, const std::string& Owner);
// "RGB24 320x240, 160x120, ...; I420 320x240, ..." for messages.
std::string ListOffered(const std::vector<OfferedFormat>& Formats);

}  // namespace vcam
