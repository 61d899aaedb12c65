// The custom picture's forms are given back at the pin close that leaves no consumer, and at
// unload.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "device/driver_entry.h"
#include "exchange/exchange_tables.h"
#include "exchange/idle_pictures.h"
#include "host/client/filter_handle.h"
#include "host/client/pin_handle.h"
#include "host/kernel/host_kernel.h"
#include "host/ks/ks_host.h"
#include "image/idle_picture.h"
#include "platform/pool_tags.h"

namespace {

using host::client::Filter;
using host::client::Pin;

// Returns the format block as raw bytes, because CreatePin takes a byte vector. Fields not set
// here, such as SampleSize and biCompression, stay zero from the memset.
std::vector<uint8_t> Rgb24Format(LONG Width, LONG Height) {
    KS_DATAFORMAT_VIDEOINFOHEADER f;
    std::memset(&f, 0, sizeof(f));
    f.DataFormat.FormatSize = sizeof(f);
    f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
    f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_RGB24;
    f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
    f.VideoInfoHeader.AvgTimePerFrame = 333333;
    f.VideoInfoHeader.bmiHeader.biSize = sizeof(KS_BITMAPINFOHEADER);
    f.VideoInfoHeader.bmiHeader.biWidth = Width;
    f.VideoInfoHeader.bmiHeader.biHeight = Height;
    f.VideoInfoHeader.bmiHeader.biBitCount = 24;
    // No row padding is added. That is exact for the widths used here: 160 and 640 pixels give
    // rows of 480 and 1920 bytes, both multiples of four, so 160x120 needs 57600 bytes.
    f.VideoInfoHeader.bmiHeader.biSizeImage = static_cast<DWORD>(Width * Height * 3);
    std::vector<uint8_t> bytes(sizeof(f));
    std::memcpy(bytes.data(), &f, sizeof(f));
    return bytes;
}

// Counts from the pool's own accounting rather than from the picture pointers, so a pointer
// cleared without freeing its block would still show up. One block per form makes 2 when both are
// held.
size_t PictureBlocks() {
    size_t blocks = 0;
    for (const host::PoolTagUsage& usage : host::OutstandingPool()) {
        if (usage.Tag == kPoolTagCustomPictureRgb24 || usage.Tag == kPoolTagCustomPictureI420) {
            blocks += usage.Blocks;
        }
    }
    return blocks;
}

// Installs both forms as the picture loader does: allocated and set under the exchange lock.
void InstallCustomPicture() {
    const KIRQL oldIrql = AcquireExchangeLock();
    auto* rgb24 = static_cast<UCHAR*>(ExAllocatePoolWithTag(
        NonPagedPool, kCustomRgb24Description.ImageSize, kPoolTagCustomPictureRgb24));
    auto* i420 = static_cast<UCHAR*>(ExAllocatePoolWithTag(
        NonPagedPool, kCustomI420Description.ImageSize, kPoolTagCustomPictureI420));
    ASSERT_NE(rgb24, nullptr);
    ASSERT_NE(i420, nullptr);
    // Each form is filled before its pointer is set. From then on the driver owns both blocks, and
    // the test never frees them.
    std::memset(rgb24, 0x40, kCustomRgb24Description.ImageSize);
    std::memset(i420, 0x40, kCustomI420Description.ImageSize);
    SetCustomPictureRgb24(rgb24);
    SetCustomPictureI420(i420);
    ReleaseExchangeLock(oldIrql);
}

class CustomPictureTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(host::ks::LoadDriver(DriverEntry), STATUS_SUCCESS); }
    void TearDown() override {
        // UnloadFreesThePicture unloads the driver itself, so a second unload has to be skipped
        // here.
        if (host::ks::IsDriverLoaded()) {
            const host::UnloadReport report = host::ks::UnloadDriver();
            EXPECT_TRUE(report.Clean()) << host::DescribeOutstandingPool();
        }
    }
};

// The picture stays while any consumer is registered; the pin close that finds none left frees
// both forms.
TEST_F(CustomPictureTest, LastPinCloseFreesThePicture) {
    Filter first;
    Filter second;
    ASSERT_EQ(first.Open(), STATUS_SUCCESS);
    ASSERT_EQ(second.Open(), STATUS_SUCCESS);
    // Declared after the filters, so the pins are destroyed before the filters they were created
    // on.
    Pin a;
    Pin b;
    ASSERT_EQ(first.CreatePin(0, Rgb24Format(160, 120), &a), STATUS_SUCCESS);
    ASSERT_EQ(second.CreatePin(0, Rgb24Format(640, 480), &b), STATUS_SUCCESS);
    // Running is what makes each pin count as a consumer; without it the first close would already
    // free the picture.
    ASSERT_EQ(a.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(b.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    InstallCustomPicture();

    EXPECT_EQ(a.Close(), STATUS_SUCCESS);
    // b still runs, so both forms must survive the close of a.
    EXPECT_EQ(PictureBlocks(), 2u);
    EXPECT_NE(CustomPictureRgb24(), nullptr);
    EXPECT_EQ(b.Close(), STATUS_SUCCESS);
    // The block count shows the memory was returned, and the null pointers show that no stale
    // address is left for a later reader.
    EXPECT_EQ(PictureBlocks(), 0u);
    EXPECT_EQ(CustomPictureRgb24(), nullptr);
    EXPECT_EQ(CustomPictureI420(), nullptr);
}

// A pin that never started holds no count: its close alone frees the picture.
TEST_F(CustomPictureTest, CloseOfAnIdlePinFreesThePicture) {
    Filter filter;
    ASSERT_EQ(filter.Open(), STATUS_SUCCESS);
    Pin pin;
    ASSERT_EQ(filter.CreatePin(0, Rgb24Format(160, 120), &pin), STATUS_SUCCESS);
    // No SetState comes before this, so no consumer is registered when the pin closes.
    InstallCustomPicture();
    EXPECT_EQ(pin.Close(), STATUS_SUCCESS);
    EXPECT_EQ(PictureBlocks(), 0u);
}

// The unload routine gives the picture back, with consumers or without.
TEST_F(CustomPictureTest, UnloadFreesThePicture) {
    // No filter or pin is opened, so no pin close can free the forms and only the unload can.
    InstallCustomPicture();
    const host::UnloadReport report = host::ks::UnloadDriver();
    EXPECT_TRUE(report.Clean()) << host::DescribeOutstandingPool();
    // The pointer can still be read after the unload, and a stale value would be carried into the
    // next load.
    EXPECT_EQ(CustomPictureRgb24(), nullptr);
}

}  // namespace
