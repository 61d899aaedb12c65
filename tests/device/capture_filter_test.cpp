// The per-filter record: its defaults after construction, its pool block, a failed allocation.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "device/capture_filter.h"
#include "host/kernel/host_kernel.h"
#include "platform/pool_tags.h"

namespace {

// The test main resets the host before each test and fails a test that leaves a block behind.
CaptureFilter* NewRecord() {
    return new (NonPagedPool, kPoolTagCaptureFilter) CaptureFilter;
}

bool AllZero(const void* Bytes, size_t Length) {
    const UCHAR* p = static_cast<const UCHAR*>(Bytes);
    for (size_t i = 0; i < Length; ++i) {
        if (p[i] != 0) return false;
    }
    return true;
}

TEST(CaptureFilterTest, FreshRecordHoldsItsDefaults) {
    CaptureFilter* f = NewRecord();
    ASSERT_NE(f, nullptr);

    EXPECT_EQ(f->Member.FormatIndex, 255);
    EXPECT_EQ(f->Member.I420Index, 255);
    EXPECT_EQ(f->Member.Slot, 255);
    EXPECT_EQ(f->Member.Channel, 0);
    EXPECT_EQ(f->Member.QualityLevel, 1);
    EXPECT_EQ(f->Member.IsRgb24, 1u);
    EXPECT_EQ(f->Member.NameSelect, 0);
    EXPECT_EQ(f->TickCount, 0u);
    EXPECT_EQ(f->DroppedCount, 0u);
    EXPECT_EQ(f->Member.DeliveredMarker, 0u);
    EXPECT_EQ(f->StopRequested, 0);
    EXPECT_EQ(f->StartTime, 0);
    EXPECT_EQ(f->Filter, nullptr);
    EXPECT_EQ(f->Member.Registration.Registered, 0);
    EXPECT_TRUE(AllZero(f->Member.NameText, sizeof(f->Member.NameText)));
    EXPECT_TRUE(AllZero(&f->VideoInfo, sizeof(f->VideoInfo)));
    delete f;
}

// Apart from the fields the constructor sets and the copier, the record is zero to its last
// byte, padding included, whatever the pool block held before.
TEST(CaptureFilterTest, EverythingTheConstructorLeavesIsZero) {
    CaptureFilter* f = NewRecord();
    ASSERT_NE(f, nullptr);

    std::vector<UCHAR> bytes(sizeof(CaptureFilter));
    std::memcpy(bytes.data(), static_cast<const void*>(f), bytes.size());
    const UCHAR* base = reinterpret_cast<const UCHAR*>(f);
    auto clear = [&](const void* field, size_t length) {
        std::memset(bytes.data() + (static_cast<const UCHAR*>(field) - base), 0, length);
    };
    clear(&f->Member.IsRgb24, sizeof(f->Member.IsRgb24));
    clear(&f->Member.QualityLevel, sizeof(f->Member.QualityLevel));
    clear(&f->Member.FormatIndex, sizeof(f->Member.FormatIndex));
    clear(&f->Member.I420Index, sizeof(f->Member.I420Index));
    clear(&f->Member.Slot, sizeof(f->Member.Slot));
    clear(&f->Member.Copier, sizeof(f->Member.Copier));
    for (size_t i = 0; i < bytes.size(); ++i) {
        EXPECT_EQ(bytes[i], 0) << "byte " << i;
    }
    delete f;
}

TEST(CaptureFilterTest, LivesInOneTaggedBlockThatDeleteReturns) {
    CaptureFilter* f = NewRecord();
    ASSERT_NE(f, nullptr);

    const std::vector<host::PoolTagUsage> pool = host::OutstandingPool();
    ASSERT_EQ(pool.size(), 1u);
    EXPECT_EQ(host::PoolTagText(pool[0].Tag), "ShCp");
    EXPECT_EQ(pool[0].Blocks, 1u);
    EXPECT_EQ(pool[0].Bytes, sizeof(CaptureFilter));

    delete f;
    EXPECT_EQ(host::OutstandingPoolBlocks(), 0u);
}

TEST(CaptureFilterTest, FailedAllocationYieldsNoRecordAndRunsNoConstructor) {
    host::FailAllocationsWithTag(kPoolTagCaptureFilter);

    // A constructor run on the missing block would write through a null pointer.
    CaptureFilter* f = NewRecord();

    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(host::InjectedPoolFailures(), 1u);
    EXPECT_EQ(host::OutstandingPoolBlocks(), 0u);
}

}  // namespace
