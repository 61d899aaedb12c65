// The capture driver loaded for one test, with the feeder's requests as raw client calls.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "control/feed_interface.h"
#include "device/driver_entry.h"
#include "host/client/filter_handle.h"
#include "host/kernel/host_kernel.h"
#include "host/ks/ks_host.h"

namespace feed_test {

using host::client::Filter;
using host::client::RequestOptions;
using host::client::RequestResult;

// Loads the driver on the virtual clock; at the end unloads it and requires nothing left behind.
class DriverTest : public ::testing::Test {
protected:
    // A fatal failure here skips the test body, but googletest still runs TearDown.
    void SetUp() override { ASSERT_EQ(host::ks::LoadDriver(DriverEntry), STATUS_SUCCESS); }
    void TearDown() override {
        // Filters local to the test body are already closed by now; one held as a fixture member
        // would still be open at the unload.
        const host::UnloadReport report = host::ks::UnloadDriver();
        EXPECT_TRUE(report.Clean()) << host::DescribeOutstandingPool();
    }

    static Filter OpenFilter() {
        Filter filter;
        // EXPECT, because ASSERT cannot be used in a function that returns a value; after a failed
        // open the test goes on with the returned filter.
        EXPECT_EQ(filter.Open(), STATUS_SUCCESS);
        return filter;
    }
};

inline std::vector<uint8_t> Bytes32(ULONG Value) {
    std::vector<uint8_t> bytes(sizeof(Value));
    std::memcpy(bytes.data(), &Value, sizeof(Value));
    return bytes;
}

// Offset + 4 must not exceed Bytes.size(); nothing here checks it.
inline ULONG As32(const std::vector<uint8_t>& Bytes, size_t Offset = 0) {
    ULONG value = 0;
    std::memcpy(&value, Bytes.data() + Offset, sizeof(value));
    return value;
}

// The size of Data is the buffer length the driver sees, so an empty vector makes a size query.
inline RequestResult GetFeed(const Filter& Owner, ULONG Id, std::vector<uint8_t>& Data,
                             const RequestOptions& Options = {}) {
    return Owner.GetProperty(PROPSETID_FEED_CONTROL, Id, Data, Options);
}

// Data is taken by value so that a test can pass a braced list such as {1} for the one-byte
// properties.
inline RequestResult SetFeed(const Filter& Owner, ULONG Id, std::vector<uint8_t> Data,
                             const RequestOptions& Options = {}) {
    return Owner.SetProperty(PROPSETID_FEED_CONTROL, Id, Data, Options);
}

inline RequestResult SetFeed32(const Filter& Owner, ULONG Id, ULONG Value) {
    return SetFeed(Owner, Id, Bytes32(Value));
}

// A get of a 32-bit property; the status must be STATUS_SUCCESS with Information 4.
inline ULONG GetFeed32(const Filter& Owner, ULONG Id) {
    // The fill makes an unwritten answer read as 0xEEEEEEEE instead of a plausible 0.
    std::vector<uint8_t> data(4, 0xEE);
    const RequestResult result = GetFeed(Owner, Id, data);
    EXPECT_EQ(result.Status, STATUS_SUCCESS);
    EXPECT_EQ(result.Information, 4u);
    return As32(data);
}

inline RequestResult FeedMethod(const Filter& Owner, ULONG Id, std::vector<uint8_t>& Data,
                                const RequestOptions& Options = {}) {
    // The flags follow the method items' declarations: showing idle carries no data, while pushes
    // and the status both use SOURCE, even though the status word comes back in Data.
    const ULONG flags = Id == KSMETHOD_FEED_SHOW_IDLE ? KSMETHOD_TYPE_NONE : KSMETHOD_TYPE_SOURCE;
    return Owner.Method(METHODSETID_FEED_FRAMES, Id, flags, Data, Options);
}

inline ULONG ReadStatusWord(const Filter& Owner) {
    std::vector<uint8_t> data(4, 0);
    EXPECT_EQ(FeedMethod(Owner, KSMETHOD_FEED_STATUS, data).Status, STATUS_SUCCESS);
    return As32(data);
}

// A solid RGB24 frame of format index n.
inline std::vector<uint8_t> SolidFrame(ULONG FormatIndex, uint8_t Blue, uint8_t Green,
                                       uint8_t Red) {
    std::vector<uint8_t> frame(FeedFrameBytes(FormatIndex));
    // Each step writes three bytes, so the frame length must be a multiple of 3, as in 640 * 480 *
    // 3 = 921600.
    for (size_t i = 0; i < frame.size(); i += 3) {
        frame[i] = Blue;
        frame[i + 1] = Green;
        frame[i + 2] = Red;
    }
    return frame;
}

}  // namespace feed_test
