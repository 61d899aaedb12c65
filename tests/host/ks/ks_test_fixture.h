// A fixture that loads the fake driver and unloads it after each test, with small helpers.
#pragma once

#include <gtest/gtest.h>

#include "host/ks/ks_host.h"
#include "tests/host/ks/fake_driver.h"

// Starts each test from a reset fake driver and, when a driver is still loaded afterwards, unloads
// it and expects a clean report, so pool left behind fails the test that left it. SetUp loads
// nothing: a test calls Load first, then OpenFilter, then CreatePin with the filter's handle. The
// remaining helpers read what the fake driver recorded, under its lock, or count pool blocks still
// outstanding.
class KsHostTest : public ::testing::Test {
protected:
    void SetUp() override { fake_driver::Reset(); }

    void TearDown() override {
        // A test may unload the driver itself, as the stale bag test does, so there may be nothing
        // left to unload here.
        if (host::ks::IsDriverLoaded()) {
            host::UnloadReport Report = host::ks::UnloadDriver();
            EXPECT_TRUE(Report.Clean()) << host::DescribeOutstandingPool();
        }
    }

    static void Load() {
        // ASSERT_EQ returns from Load alone, so the calling test goes on after a failed load.
        ASSERT_EQ(host::ks::LoadDriver(fake_driver::DriverEntry), STATUS_SUCCESS);
    }

    static host::ks::Handle OpenFilter() {
        host::ks::Handle Filter = host::ks::kNoHandle;
        EXPECT_EQ(host::ks::OpenFilter(0, &Filter), STATUS_SUCCESS);
        return Filter;
    }

    // A connection format fitting range A (or B).
    static std::vector<uint8_t> FormatA() {
        return fake_driver::MakeRange(fake_driver::kMajor, fake_driver::kSubA,
                                      fake_driver::kSpecifier, fake_driver::kRangeSize,
                                      fake_driver::kSampleSizeA);
    }
    static std::vector<uint8_t> FormatB() {
        return fake_driver::MakeRange(fake_driver::kMajor, fake_driver::kSubB,
                                      fake_driver::kSpecifier, fake_driver::kRangeSize,
                                      fake_driver::kSampleSizeB);
    }

    static host::ks::Handle CreatePin(host::ks::Handle Filter,
                                      const std::vector<uint8_t>& Format = FormatA()) {
        host::ks::Handle Pin = host::ks::kNoHandle;
        EXPECT_EQ(host::ks::CreatePin(Filter, 0, Format.data(), Format.size(), &Pin),
                  STATUS_SUCCESS);
        return Pin;
    }

    static PKSFILTER LastFilter() {
        // The lock covers reading the pointer, not later use of the object. After a second
        // OpenFilter this gives the second filter.
        std::lock_guard<std::mutex> Guard(fake_driver::Recorded().Lock);
        return fake_driver::Recorded().LastFilter;
    }
    static PKSPIN LastPin() {
        std::lock_guard<std::mutex> Guard(fake_driver::Recorded().Lock);
        return fake_driver::Recorded().LastPin;
    }
    static std::vector<fake_driver::ProcessView> Processes() {
        std::lock_guard<std::mutex> Guard(fake_driver::Recorded().Lock);
        return fake_driver::Recorded().Processes;
    }
    static std::vector<fake_driver::HandlerView> Handlers() {
        std::lock_guard<std::mutex> Guard(fake_driver::Recorded().Lock);
        return fake_driver::Recorded().Handlers;
    }
    static size_t OutstandingWithTag(ULONG Tag) {
        for (const host::PoolTagUsage& Usage : host::OutstandingPool()) {
            if (Usage.Tag == Tag) return Usage.Blocks;
        }
        // A tag with no entry has no outstanding blocks, so freeing tests can compare with zero.
        return 0;
    }
};
