// Allocation failures at load, filter creation, pin creation and registration; unload cleanup.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "device/driver_entry.h"
#include "host/client/filter_handle.h"
#include "host/client/pin_handle.h"
#include "host/kernel/host_kernel.h"
#include "host/ks/ks_host.h"

namespace {

using host::client::Filter;
using host::client::Pin;

constexpr LONGLONG kInterval = 333333;

std::vector<uint8_t> Format(bool IsRgb24, LONG Width, LONG Height) {
    KS_DATAFORMAT_VIDEOINFOHEADER f;
    std::memset(&f, 0, sizeof(f));
    const WORD bits = IsRgb24 ? 24 : 12;
    f.DataFormat.FormatSize = sizeof(f);
    f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
    f.DataFormat.SubFormat = IsRgb24 ? KSDATAFORMAT_SUBTYPE_RGB24 : KSDATAFORMAT_SUBTYPE_I420;
    f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
    f.VideoInfoHeader.AvgTimePerFrame = kInterval;
    f.VideoInfoHeader.bmiHeader.biSize = sizeof(KS_BITMAPINFOHEADER);
    f.VideoInfoHeader.bmiHeader.biWidth = Width;
    f.VideoInfoHeader.bmiHeader.biHeight = Height;
    f.VideoInfoHeader.bmiHeader.biBitCount = bits;
    f.VideoInfoHeader.bmiHeader.biCompression = IsRgb24 ? KS_BI_RGB : 0x30323449;
    f.VideoInfoHeader.bmiHeader.biSizeImage =
        static_cast<DWORD>(((Width * bits + 31) / 32) * 4 * Height);
    f.DataFormat.SampleSize = f.VideoInfoHeader.bmiHeader.biSizeImage;
    std::vector<uint8_t> bytes(sizeof(f));
    std::memcpy(bytes.data(), &f, sizeof(f));
    return bytes;
}

size_t Blocks(ULONG Tag) {
    for (const host::PoolTagUsage& usage : host::OutstandingPool()) {
        if (usage.Tag == Tag) return usage.Blocks;
    }
    return 0;
}

size_t RangeCount(const Filter& F) {
    std::vector<std::vector<uint8_t>> ranges;
    EXPECT_EQ(F.GetDataRanges(0, &ranges), STATUS_SUCCESS);
    return ranges.size();
}

// Only 160x120, preferred: a published list of 6, against the 14 of the defaults and the 25 of
// the constant list.
void LoadSixRangeSettings() {
    host::CreateRegistryKey("\\Registry\\Machine\\SOFTWARE\\Corvalen\\Tavirel");
    for (const char* name : {"320x240", "640x480", "1024x768", "176x144", "352x288", "720x576",
                             "1280x1024", "852x480"}) {
        host::SetRegistryDword("\\Registry\\Machine\\SOFTWARE\\Corvalen\\Tavirel", name, 0);
    }
    host::SetRegistryDword("\\Registry\\Machine\\SOFTWARE\\Corvalen\\Tavirel", "160x120", 2);
}

class DeviceFaultsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(host::ks::LoadDriver(DriverEntry), STATUS_SUCCESS); }
    void TearDown() override {
        host::ClearPoolFaults();
        if (host::ks::IsDriverLoaded()) {
            const host::UnloadReport report = host::ks::UnloadDriver();
            EXPECT_TRUE(report.Clean()) << host::DescribeOutstandingPool();
        }
    }
};

TEST_F(DeviceFaultsTest, NoRecordNoFilter) {
    host::FailAllocationsWithTag(PoolTag("ShCp"));
    Filter filter;
    EXPECT_EQ(filter.Open(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(filter.IsOpen());
}

// Without its query table the registry cannot be read: the defaults are offered.
TEST_F(DeviceFaultsTest, NoQueryTableGivesTheDefaults) {
    LoadSixRangeSettings();
    host::FailAllocationsWithTag(PoolTag("Qger"));
    Filter withoutTable;
    ASSERT_EQ(withoutTable.Open(), STATUS_SUCCESS);
    host::ClearPoolFaults();
    EXPECT_EQ(RangeCount(withoutTable), 14u);

    Filter withTable;
    ASSERT_EQ(withTable.Open(), STATUS_SUCCESS);
    EXPECT_EQ(RangeCount(withTable), 6u);
}

// Whichever allocation of a filter creation fails, the result is a clean refusal or a working
// filter that offers its published list, the defaults (no registry read) or, without its
// descriptor copies, the constant list; nothing is left behind. Each outcome occurs.
TEST_F(DeviceFaultsTest, EveryAllocationFailureOfAFilterCreation) {
    LoadSixRangeSettings();
    std::set<std::string> outcomes;
    for (unsigned n = 1; n <= 40 && outcomes.count("untouched") == 0; ++n) {
        SCOPED_TRACE(n);
        const size_t failuresBefore = host::InjectedPoolFailures();
        host::FailNthAllocation(n);
        Filter filter;
        const NTSTATUS status = filter.Open();
        const bool failed = host::InjectedPoolFailures() > failuresBefore;
        host::ClearPoolFaults();
        if (!NT_SUCCESS(status)) {
            EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
            outcomes.insert("refused");
            continue;
        }
        const size_t count = RangeCount(filter);
        EXPECT_TRUE(count == 6 || count == 14 || count == 25) << count;
        outcomes.insert(failed ? std::to_string(count) : "untouched");
        ASSERT_EQ(filter.Close(), STATUS_SUCCESS);
        EXPECT_EQ(Blocks(PoolTag("ShCp")) + Blocks(PoolTag("ShCa")), 0u);
    }
    for (const char* outcome : {"refused", "14", "25", "untouched"}) {
        EXPECT_EQ(outcomes.count(outcome), 1u) << outcome;
    }
}

// A pin whose descriptor or framing copy cannot be made is not created, but the filter has taken
// its format (as it reports it); a later creation with memory works.
TEST_F(DeviceFaultsTest, PinWithoutItsCopiesIsRefused) {
    Filter filter;
    ASSERT_EQ(filter.Open(), STATUS_SUCCESS);
    host::FailAllocationsWithTag(PoolTag("ShCa"));
    Pin pin;
    EXPECT_EQ(filter.CreatePin(0, Format(false, 640, 480), &pin), STATUS_INSUFFICIENT_RESOURCES);
    host::ClearPoolFaults();
    EXPECT_FALSE(pin.IsOpen());

    // The second copy (the framing) alone failing: the same refusal, the first copy given back.
    for (unsigned n = 1; n <= 6; ++n) {
        SCOPED_TRACE(n);
        host::FailNthAllocation(n);
        Pin attempt;
        const NTSTATUS status = filter.CreatePin(0, Format(true, 320, 240), &attempt);
        host::ClearPoolFaults();
        EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_INSUFFICIENT_RESOURCES) << status;
        attempt.Close();
        EXPECT_EQ(Blocks(PoolTag("ShCa")), 2u);  // the filter's own two copies only
    }
    ASSERT_EQ(filter.CreatePin(0, Format(true, 320, 240), &pin), STATUS_SUCCESS);
}

// Driver entry returns exactly what registering the device returned, and leaves nothing behind.
TEST_F(DeviceFaultsTest, EntryReturnsTheRegistrationStatus) {
    host::ks::UnloadDriver();
    host::FailAllocationsWithTag(host::ks::kDeviceObjectTag);
    const NTSTATUS status = host::ks::LoadDriver(DriverEntry);
    host::ClearPoolFaults();
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(host::ks::IsDriverLoaded());
    EXPECT_EQ(host::OutstandingPoolBlocks(), 0u);
}

// A registration that got its RGB24 store but not its I420 store fails and keeps the RGB24
// store; no release frees it, as the pin never left STOP. The unload routine gives it back.
TEST_F(DeviceFaultsTest, UnloadFreesTheStoreOfAFailedRegistration) {
    {
        Filter filter;
        ASSERT_EQ(filter.Open(), STATUS_SUCCESS);
        Pin pin;
        ASSERT_EQ(filter.CreatePin(0, Format(false, 320, 240), &pin), STATUS_SUCCESS);
        host::FailAllocationsWithTag(PoolTag("VUYI"));
        EXPECT_EQ(pin.SetState(KSSTATE_ACQUIRE), STATUS_INSUFFICIENT_RESOURCES);
        host::ClearPoolFaults();
    }
    EXPECT_EQ(Blocks(PoolTag("BGRA")), 1u);
    const host::UnloadReport report = host::ks::UnloadDriver();
    EXPECT_TRUE(report.Clean()) << host::DescribeOutstandingPool();
}

// Unloading with consumers still running steps them down and frees everything.
TEST_F(DeviceFaultsTest, UnloadWithRunningConsumers) {
    Filter a;
    Filter b;
    ASSERT_EQ(a.Open(), STATUS_SUCCESS);
    ASSERT_EQ(b.Open(), STATUS_SUCCESS);
    Pin pa;
    Pin pb;
    ASSERT_EQ(a.CreatePin(0, Format(true, 640, 480), &pa), STATUS_SUCCESS);
    ASSERT_EQ(b.CreatePin(0, Format(false, 640, 480), &pb), STATUS_SUCCESS);
    ASSERT_EQ(pa.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(pb.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    host::AdvanceTime(10 * kInterval);
    const host::UnloadReport report = host::ks::UnloadDriver();
    EXPECT_TRUE(report.Clean()) << host::DescribeOutstandingPool();
}

}  // namespace
