// The frame clock on the real clock: late ticks catch up, stops never hang, creations serialise.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "clients/capture/video_properties.h"
#include "device/driver_entry.h"
#include "exchange/exchange_tables.h"
#include "host/client/filter_handle.h"
#include "host/client/pin_handle.h"
#include "host/kernel/host_kernel.h"
#include "host/ks/ks_host.h"

namespace {

using host::client::Filter;
using host::client::Pin;

std::vector<uint8_t> Rgb24Format(LONG Width, LONG Height, LONGLONG Interval) {
    KS_DATAFORMAT_VIDEOINFOHEADER f;
    std::memset(&f, 0, sizeof(f));
    f.DataFormat.FormatSize = sizeof(f);
    f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
    f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_RGB24;
    f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
    f.VideoInfoHeader.AvgTimePerFrame = Interval;
    f.VideoInfoHeader.bmiHeader.biSize = sizeof(KS_BITMAPINFOHEADER);
    f.VideoInfoHeader.bmiHeader.biWidth = Width;
    f.VideoInfoHeader.bmiHeader.biHeight = Height;
    f.VideoInfoHeader.bmiHeader.biBitCount = 24;
    f.VideoInfoHeader.bmiHeader.biSizeImage = static_cast<DWORD>(Width * Height * 3);
    std::vector<uint8_t> bytes(sizeof(f));
    std::memcpy(bytes.data(), &f, sizeof(f));
    return bytes;
}

// Ticks so far: the dropped-frames property's picture number (frames captured plus dropped).
LONGLONG Ticks(const Filter& F) {
    const clients::DroppedFrames counts = clients::ReadDroppedFrames(F);
    EXPECT_EQ(counts.Status, STATUS_SUCCESS);
    return counts.PictureNumber;
}

LONGLONG SystemTime() {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return now.QuadPart;
}

class FrameClockStressTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::UseRealClock(2);
        ASSERT_EQ(host::ks::LoadDriver(DriverEntry), STATUS_SUCCESS);
    }
    void TearDown() override {
        const host::UnloadReport report = host::ks::UnloadDriver();
        EXPECT_TRUE(report.Clean()) << host::DescribeOutstandingPool();
    }
};

// While the exchange lock is held elsewhere the processing cannot deliver, so the tick that is
// running is late and the ones due meanwhile cannot start. Once the lock is free the missed ticks
// follow at once: the count is back on StartTime + n x interval, not shifted by the stall.
TEST_F(FrameClockStressTest, LateTicksCatchUp) {
    constexpr LONGLONG kInterval = 333333;  // 30 frames a second, the fastest 160x120 offers
    Filter filter;
    ASSERT_EQ(filter.Open(), STATUS_SUCCESS);
    Pin pin;
    ASSERT_EQ(filter.CreatePin(0, Rgb24Format(160, 120, kInterval), &pin), STATUS_SUCCESS);
    ASSERT_EQ(pin.SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
    const LONGLONG start = SystemTime();
    ASSERT_EQ(pin.SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(pin.QueueBuffers(57600, 150), STATUS_SUCCESS);
    ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);

    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        const KIRQL oldIrql = AcquireExchangeLock();
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        ReleaseExchangeLock(oldIrql);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const LONGLONG ticks = Ticks(filter);
    const LONGLONG due = (SystemTime() - start) / kInterval;  // ticks due by now, at most
    // A schedule taken from the late tick would be some 4 ticks short.
    EXPECT_LE(ticks, due + 1);
    EXPECT_GE(ticks, due - 2) << "due " << due;
    ASSERT_EQ(pin.SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

// Stops and restarts in quick succession, each stop waiting for a tick on a processor thread:
// every one returns, and the count goes on across them. At the fastest rate a size offers.
TEST_F(FrameClockStressTest, QuickRestartsNeverHang) {
    constexpr LONGLONG kInterval = 333333;  // 30 frames a second
    Filter filter;
    ASSERT_EQ(filter.Open(), STATUS_SUCCESS);
    Pin pin;
    ASSERT_EQ(filter.CreatePin(0, Rgb24Format(160, 120, kInterval), &pin), STATUS_SUCCESS);
    ASSERT_EQ(pin.SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
    constexpr int kCycles = 40;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
        if (cycle % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(pin.SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
    }
    EXPECT_GE(Ticks(filter), kCycles);
    EXPECT_EQ(host::PendingTimerCount(), 0u);
}

// Filter creations on several threads at once, each reading the registry and rebuilding the
// list under the creation mutex; afterwards a new filter offers the list of the settings.
TEST_F(FrameClockStressTest, ConcurrentFilterCreations) {
    host::SetRegistryDword("\\Registry\\Machine\\SOFTWARE\\Corvalen\\Tavirel", "1280x720", 2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 25; ++i) {
                Filter filter;
                EXPECT_EQ(filter.Open(), STATUS_SUCCESS);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    Filter filter;
    ASSERT_EQ(filter.Open(), STATUS_SUCCESS);
    std::vector<std::vector<uint8_t>> ranges;
    ASSERT_EQ(filter.GetDataRanges(0, &ranges), STATUS_SUCCESS);
    EXPECT_EQ(ranges.size(), 15u);
}

}  // namespace
