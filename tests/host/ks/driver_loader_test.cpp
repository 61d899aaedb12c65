// Loading and unloading: the entry's status, the registered device, and teardown at unload.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/host/ks/ks_test_fixture.h"
#include "tests/support/verifier_expect.h"

using ::testing::ElementsAre;
using DriverLoaderTest = KsHostTest;

// The entry runs inside Load(), so the registry path it recorded can be compared while the driver
// is still loaded. With the default knobs the entry registers its device and sets its unload
// routine last, which is why exactly one DriverUnload follows the DriverEntry.
TEST_F(DriverLoaderTest, EntryGetsRegistryPathAndUnloadCallsDriverUnload) {
    Load();
    EXPECT_TRUE(host::ks::IsDriverLoaded());
    PUNICODE_STRING Path = fake_driver::Recorded().RegistryPath;
    ASSERT_NE(Path, nullptr);
    // UNICODE_STRING counts Length in bytes, so half of it is the number of char16_t units. The
    // length is passed explicitly because the buffer need not be null-terminated.
    EXPECT_EQ(std::u16string(Path->Buffer, Path->Length / 2),
              std::u16string(host::ks::kDriverRegistryPath));

    host::UnloadReport Report = host::ks::UnloadDriver();
    EXPECT_TRUE(Report.Clean());
    EXPECT_FALSE(host::ks::IsDriverLoaded());
    EXPECT_THAT(fake_driver::Calls(), ElementsAre("DriverEntry", "DriverUnload"));
}

// Each case ends with no driver loaded, but the reason decides whether DriverUnload runs. An entry
// that returns a failure is not unloaded, even though it may already have set its routine. An
// entry that succeeds without registering a device is unloaded, and the load then reports
// STATUS_INVALID_DEVICE_STATE.
TEST_F(DriverLoaderTest, EntryStatusDecidesTheLoad) {
    struct Case {
        const char* Name;
        bool Register;
        NTSTATUS EntryStatus;
        ULONG FailTag;  // allocations with this tag fail (0: none)
        NTSTATUS Expected;
        std::vector<std::string> Calls;
    };
    const Case Cases[] = {
        {"failing entry, not unloaded",
         true,
         STATUS_UNSUCCESSFUL,
         0,
         STATUS_UNSUCCESSFUL,
         {"DriverEntry"}},
        {"KsInitializeDriver without memory",
         true,
         STATUS_SUCCESS,
         host::ks::kDeviceObjectTag,
         STATUS_INSUFFICIENT_RESOURCES,
         {"DriverEntry"}},
        {"no device registered",
         false,
         STATUS_SUCCESS,
         0,
         STATUS_INVALID_DEVICE_STATE,
         {"DriverEntry", "DriverUnload"}},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        // Clears the calls and knobs of the previous case; the settings below must come after it,
        // or they would be lost.
        fake_driver::Reset();
        fake_driver::Settings().RegisterDevice = C.Register;
        fake_driver::Settings().EntryStatus = C.EntryStatus;
        // Only the second case sets a tag. The device object's allocation then fails inside
        // KsInitializeDriver, and the entry returns that status before it reaches its own
        // EntryStatus of success.
        if (C.FailTag) host::FailAllocationsWithTag(C.FailTag);
        EXPECT_EQ(host::ks::LoadDriver(fake_driver::DriverEntry), C.Expected);
        // The fault has to end here, or it would carry over into the next case.
        host::ClearPoolFaults();
        EXPECT_FALSE(host::ks::IsDriverLoaded());
        EXPECT_EQ(fake_driver::Calls(), C.Calls);
        host::ks::Handle Filter = host::ks::kNoHandle;
        EXPECT_EQ(host::ks::OpenFilter(0, &Filter), STATUS_INVALID_DEVICE_STATE);
        // A refused load must leave nothing in pool, including the device object that the first
        // case registered before its entry failed.
        EXPECT_EQ(host::OutstandingPoolBlocks(), 0u);
    }
}

// The host used to keep an unload routine set before KsInitializeDriver; the class driver puts
// its own in place, so such a driver's routine never runs and what it frees stays in pool.
TEST_F(DriverLoaderTest, KsInitializeDriverInstallsTheDefaultUnloadFirst) {
    // Both rounds expect the same UnloadAfterInitialize, because the entry reads it right after
    // KsInitializeDriver. They differ in what comes later: in the first round the entry then
    // overwrites the default with its own routine, in the second it leaves the default in place.
    for (bool Before : {false, true}) {
        SCOPED_TRACE(Before ? "set before KsInitializeDriver" : "set after KsInitializeDriver");
        fake_driver::Reset();
        fake_driver::Settings().UnloadBeforeInitialize = Before;
        Load();
        EXPECT_EQ(fake_driver::Recorded().UnloadAfterInitialize, &KsNullDriverUnload);
        // Needed in each round, since a load is refused while a driver is still loaded.
        host::ks::UnloadDriver();
        if (Before) {
            EXPECT_THAT(fake_driver::Calls(), ElementsAre("DriverEntry"));
        } else {
            EXPECT_THAT(fake_driver::Calls(), ElementsAre("DriverEntry", "DriverUnload"));
        }
    }
}

TEST_F(DriverLoaderTest, SecondLoadIsRefused) {
    Load();
    EXPECT_EQ(host::ks::LoadDriver(fake_driver::DriverEntry), STATUS_INVALID_DEVICE_STATE);
}

TEST_F(DriverLoaderTest, KsInitializeDriverOutsideTheEntryIsAFinding) {
    // This driver object was never handed to an entry by LoadDriver, which is what makes the call
    // invalid.
    DRIVER_OBJECT Stray{};
    KSDEVICE_DESCRIPTOR Descriptor{};
    // Has to be in scope before the call, so that the finding it names is expected. The call must
    // still return a failure status as well as raise the finding.
    test_support::ExpectVerifierFailure Expect("KS_INVALID_CALL");
    EXPECT_EQ(KsInitializeDriver(&Stray, nullptr, &Descriptor), STATUS_INVALID_DEVICE_STATE);
}

TEST_F(DriverLoaderTest, DeviceDispatchRunsInPlatformOrder) {
    // Set before Load(), because the entry chooses between the two device descriptors while it
    // runs.
    fake_driver::Settings().UseDeviceDispatch = true;
    Load();
    host::ks::UnloadDriver();
    EXPECT_THAT(fake_driver::Calls(), ElementsAre("DriverEntry", "DeviceAdd", "DeviceStart",
                                                  "DeviceStop", "DeviceRemove", "DriverUnload"));

    // A device that fails to start is removed and the driver unloaded again.
    fake_driver::Reset();
    // Reset() has put every knob back to its default, so the dispatch must be asked for again.
    fake_driver::Settings().UseDeviceDispatch = true;
    fake_driver::Settings().DeviceStartStatus = STATUS_INSUFFICIENT_RESOURCES;
    EXPECT_EQ(host::ks::LoadDriver(fake_driver::DriverEntry), STATUS_INSUFFICIENT_RESOURCES);
    // There is no DeviceStop here, since the device never started. DriverUnload still runs because
    // the entry itself had succeeded.
    EXPECT_THAT(fake_driver::Calls(), ElementsAre("DriverEntry", "DeviceAdd", "DeviceStart",
                                                  "DeviceRemove", "DriverUnload"));
    EXPECT_FALSE(host::ks::IsDriverLoaded());
}

// The order the platform tears down in: a running pin steps down one state at a time and is
// closed, then its filter, and only then is the driver unloaded.
TEST_F(DriverLoaderTest, UnloadStepsARunningPinDownBeforeClosing) {
    Load();
    host::ks::Handle Filter = OpenFilter();
    host::ks::Handle Pin = CreatePin(Filter);
    ASSERT_EQ(host::ks::SetPinState(Pin, KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(host::ks::QueueBuffer(Pin, 64), STATUS_SUCCESS);
    // A second filter without a pin, which accounts for the second FilterClose in the expected
    // calls.
    host::ks::Handle Idle = OpenFilter();
    // Drops the calls made while opening and starting, so that the list below holds the teardown
    // alone. Only the fake driver's records and knobs are cleared; the host's handles stay open.
    fake_driver::Reset();

    host::UnloadReport Report = host::ks::UnloadDriver();
    EXPECT_TRUE(Report.Clean());
    // The numbers are KSSTATE values: run 3, pause 2, acquire 1, stop 0. The pin is therefore
    // already stopped when PinClose records its state.
    EXPECT_THAT(fake_driver::Calls(),
                ElementsAre("Step 3->2", "Step 2->1", "Step 1->0", "PinClose in 0", "FilterClose",
                            "FilterClose", "DriverUnload"));
    KSSTATE State;
    // The unload has closed the handles itself, so each later use must be refused instead of
    // reaching a destroyed object.
    EXPECT_EQ(host::ks::GetPinState(Pin, &State), STATUS_INVALID_HANDLE);
    EXPECT_EQ(host::ks::CloseHandle(Filter), STATUS_INVALID_HANDLE);
    EXPECT_EQ(host::ks::CloseHandle(Idle), STATUS_INVALID_HANDLE);
}

TEST_F(DriverLoaderTest, UnloadReportsPoolTheDriverLeft) {
    // FilterClose reads this knob and then skips freeing the context it allocated at create.
    fake_driver::Settings().LeakFilterContext = true;
    Load();
    OpenFilter();
    // Taken before the unload, because the filter object that holds the pointer is gone
    // afterwards.
    PVOID Leaked = LastFilter()->Context;
    host::UnloadReport Report;
    {
        // The inner scope limits the expected finding to the unload; Report is declared outside it
        // so that it can be examined later.
        test_support::ExpectVerifierFailure Expect("POOL_LEAK: tag=FkCx");
        Report = host::ks::UnloadDriver();
    }
    ASSERT_EQ(Report.Pool.size(), 1u);
    EXPECT_EQ(Report.Pool[0].Tag, fake_driver::kContextTag);
    EXPECT_EQ(Report.Pool[0].Blocks, 1u);
    // The test now owns the leaked block and frees it, so that it does not stay in pool after the
    // test.
    ExFreePool(Leaked);
}

TEST_F(DriverLoaderTest, FilterOpenRefusals) {
    Load();
    host::ks::Handle Filter = host::ks::kNoHandle;
    // The device descriptor lists one filter, so index 0 is the only valid one.
    EXPECT_EQ(host::ks::OpenFilter(1, &Filter), STATUS_INVALID_PARAMETER);

    // Fails the host's own filter object, in contrast to the case below, where the driver's Create
    // refuses.
    host::FailAllocationsWithTag(host::ks::kFilterObjectTag);
    EXPECT_EQ(host::ks::OpenFilter(0, &Filter), STATUS_INSUFFICIENT_RESOURCES);
    host::ClearPoolFaults();

    // A failing Create destroys the filter; its copies go with its bag.
    fake_driver::Settings().FilterCreateStatus = STATUS_ACCESS_DENIED;
    EXPECT_EQ(host::ks::OpenFilter(0, &Filter), STATUS_ACCESS_DENIED);
    EXPECT_EQ(Filter, host::ks::kNoHandle);
    // FilterCreate had already edited both descriptors and allocated its context when it failed,
    // so this count shows that the copies, the context and the filter object were all released.
    EXPECT_EQ(host::OutstandingPoolBlocks(), 1u);  // the device object alone
}
