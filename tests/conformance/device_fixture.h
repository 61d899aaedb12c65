// Loads the capture driver into the class-driver host for one test; helpers a capture program has.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "clients/capture/video_properties.h"
#include "host/client/filter_handle.h"
#include "host/client/pin_handle.h"
#include "host/kernel/host_kernel.h"
#include "host/ks/ks_host.h"
#include "platform/ks.h"

namespace conformance {

using host::client::Filter;
using host::client::Frame;
using host::client::Pin;

constexpr LONGLONG k30FramesPerSecond = 333333;
constexpr LONGLONG k15FramesPerSecond = 666666;

// "I420" as a FOURCC.
constexpr DWORD kFourccI420 = 0x30323449;

// A connection format as a capture program builds it: KS_DATAFORMAT_VIDEOINFOHEADER with a
// 40-byte bitmap header, image size from the stride rule and |height|.
std::vector<uint8_t> MakeFormat(bool IsRgb24, LONG Width, LONG Height, LONGLONG Interval);
// The same format with AvgTimePerFrame Interval, taken from one of the pin's ranges.
std::vector<uint8_t> FormatFromRange(const std::vector<uint8_t>& Range, LONGLONG Interval);

// Views of a range or format's bytes.
KS_DATARANGE_VIDEO AsRange(const std::vector<uint8_t>& Bytes);
KS_DATAFORMAT_VIDEOINFOHEADER AsFormat(const std::vector<uint8_t>& Bytes);
// "RGB24 320x240" or "I420 160x120".
std::string Describe(const KS_DATARANGE_VIDEO& Range);

// .reg text that sets the given per-size values under the settings key (REGEDIT5 form).
// Each entry is a complete value line such as "\"640x480\"=dword:00000002".
std::string SettingsRegText(const std::vector<std::string>& ValueLines);

// The dropped-frames property of a filter.
using DroppedFrames = clients::DroppedFrames;

class DeviceTest : public ::testing::Test {
protected:
    // The driver is loaded on the virtual clock with an empty registry.
    void SetUp() override;
    // Unloads the driver (closing what is still open) and requires nothing to be left behind.
    void TearDown() override;

    // Applies .reg text to the host's registry; the next filter creation reads it.
    void LoadSettings(std::string_view Text);

    // Opens a filter; fails the test when it cannot.
    Filter OpenFilter();
    // Creates a pin with the format, expecting Expected.
    Pin CreatePin(const Filter& Owner, const std::vector<uint8_t>& Format,
                  NTSTATUS Expected = STATUS_SUCCESS);
    // The ranges pin 0 offers, each as its KS_DATARANGE_VIDEO, in order.
    std::vector<std::vector<uint8_t>> Ranges(const Filter& Owner);

    // From the filter or its pin: both answer it.
    DroppedFrames GetDroppedFrames(const host::client::KsObject& Owner,
                                   bool IrpNamesNoFilter = false);
    // Quality get and set; the status is returned, the value through Value.
    NTSTATUS GetQuality(const Filter& Owner, LONG* Value, bool IrpNamesNoFilter = false);
    NTSTATUS SetQuality(const Filter& Owner, LONG Value, bool IrpNamesNoFilter = false);

    // Current virtual system time.
    static LONGLONG Now();
};

}  // namespace conformance
