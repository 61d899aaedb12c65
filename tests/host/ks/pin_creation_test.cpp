// Pin creation: format checks, instance limits, what the new pin carries, and failure cleanup.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "tests/host/ks/ks_test_fixture.h"

using ::testing::ElementsAre;

// Checks what CreatePin refuses, what a new pin carries and what is left after a failure or a
// close. SetUp loads the driver and opens one filter, so the call list already holds two entries
// when a test begins, and the filter's two descriptor copies count in the pool totals. Tests then
// create pins on that filter, which takes one at a time, and read the driver's record or the
// outstanding blocks by tag.
class PinCreationTest : public KsHostTest {
protected:
    void SetUp() override {
        KsHostTest::SetUp();
        Load();
        Filter = OpenFilter();
    }

    host::ks::Handle Filter = host::ks::kNoHandle;
};

TEST_F(PinCreationTest, NewPinCarriesFilterContextDescriptorAndAFormatCopy) {
    std::vector<uint8_t> Format = FormatB();
    host::ks::Handle Pin = CreatePin(Filter, Format);
    PKSFILTER Object = LastFilter();

    // LastFilter is called before this because it takes the same lock. One thread can't lock a
    // std::mutex twice, so the last pin is read straight from the record below and not through
    // LastPin.
    std::lock_guard<std::mutex> Guard(fake_driver::Recorded().Lock);
    ASSERT_EQ(fake_driver::Recorded().PinCreates.size(), 1u);
    const fake_driver::PinCreateView& Seen = fake_driver::Recorded().PinCreates[0];
    EXPECT_EQ(Seen.Context, Object->Context);
    EXPECT_EQ(Seen.Descriptor, Object->Descriptor->PinDescriptors);  // the filter's copy
    EXPECT_EQ(Seen.StreamHeaderSize, 0u);
    EXPECT_EQ(Seen.DeviceState, KSSTATE_STOP);
    EXPECT_EQ(Seen.Id, 0u);
    EXPECT_EQ(Seen.Format, Format);
    PKSPIN Created = fake_driver::Recorded().LastPin;
    EXPECT_NE(static_cast<void*>(Created->ConnectionFormat), static_cast<void*>(Format.data()));
    EXPECT_EQ(KsPinGetParentFilter(Created), Object);
    EXPECT_NE(Pin, host::ks::kNoHandle);
}

TEST_F(PinCreationTest, FormatsAreCheckedBeforeTheDriverIsCalled) {
    struct Case {
        const char* Name;
        std::vector<uint8_t> Format;
        ULONG PinId;
        NTSTATUS Expected;
    };
    std::vector<uint8_t> Short = FormatA();
    Short.resize(sizeof(KSDATAFORMAT) - 1);
    std::vector<uint8_t> Longer = FormatA();
    Longer.push_back(0);  // FormatSize says 80, 81 bytes given
    // Malformed requests give STATUS_INVALID_PARAMETER, while well-formed formats that fit no
    // range give STATUS_NO_MATCH. GUID_NULL is a wildcard in a data range, but a format must name
    // its major type.
    const Case Cases[] = {
        {"shorter than KSDATAFORMAT", Short, 0, STATUS_INVALID_PARAMETER},
        {"FormatSize not the bytes given", Longer, 0, STATUS_INVALID_PARAMETER},
        {"unknown pin type", FormatA(), 1, STATUS_INVALID_PARAMETER},
        {"other subformat",
         fake_driver::MakeRange(fake_driver::kMajor, fake_driver::kOther, fake_driver::kSpecifier),
         0, STATUS_NO_MATCH},
        {"wildcard major in a format",
         fake_driver::MakeRange(GUID_NULL, fake_driver::kSubA, fake_driver::kSpecifier), 0,
         STATUS_NO_MATCH},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        host::ks::Handle Pin = host::ks::kNoHandle;
        EXPECT_EQ(host::ks::CreatePin(Filter, C.PinId, C.Format.data(), C.Format.size(), &Pin),
                  C.Expected);
        EXPECT_EQ(Pin, host::ks::kNoHandle);
    }
    // Both calls come from SetUp; no refused format reached the driver's pin creation.
    EXPECT_THAT(fake_driver::Calls(), ElementsAre("DriverEntry", "FilterCreate"));
}

TEST_F(PinCreationTest, InstancesPossibleLimitsPinsPerFilter) {
    host::ks::Handle First = CreatePin(Filter);
    std::vector<uint8_t> Format = FormatA();
    host::ks::Handle Second = host::ks::kNoHandle;
    // First holds the filter's one instance, so the second request fails although its format is
    // good.
    EXPECT_EQ(host::ks::CreatePin(Filter, 0, Format.data(), Format.size(), &Second),
              STATUS_INVALID_DEVICE_REQUEST);

    // Another filter has its own allowance; a closed pin gives its place back.
    host::ks::Handle Other = OpenFilter();
    CreatePin(Other);
    EXPECT_EQ(host::ks::CloseHandle(First), STATUS_SUCCESS);
    // Closing First gave its instance back to Filter, while the pin on Other stays open and
    // doesn't count here.
    EXPECT_EQ(host::ks::CreatePin(Filter, 0, Format.data(), Format.size(), &Second),
              STATUS_SUCCESS);
}

TEST_F(PinCreationTest, FailedCreationDestroysThePinAndFreesItsBag) {
    fake_driver::Settings().PinCreateStatus = STATUS_ACCESS_DENIED;
    std::vector<uint8_t> Format = FormatA();
    host::ks::Handle Pin = host::ks::kNoHandle;
    EXPECT_EQ(host::ks::CreatePin(Filter, 0, Format.data(), Format.size(), &Pin),
              STATUS_ACCESS_DENIED);
    EXPECT_EQ(Pin, host::ks::kNoHandle);
    EXPECT_EQ(OutstandingWithTag(fake_driver::kCopyTag), 2u);  // the filter's two copies alone
    EXPECT_EQ(OutstandingWithTag(host::ks::kPinObjectTag), 0u);
    EXPECT_EQ(OutstandingWithTag(host::ks::kConnectionFormatTag), 0u);

    // The failed pin took no instance with it.
    fake_driver::Settings().PinCreateStatus = STATUS_SUCCESS;
    EXPECT_EQ(host::ks::CreatePin(Filter, 0, Format.data(), Format.size(), &Pin), STATUS_SUCCESS);
}

TEST_F(PinCreationTest, PinEditFailureFailsTheCreation) {
    // The fake driver fails its creation with the status of its KsEdit, as the device does.
    std::vector<uint8_t> Format = FormatA();
    host::ks::Handle Pin = host::ks::kNoHandle;
    // The filter was opened before any fault is set, so its copies under kCopyTag stand, and each
    // round breaks an allocation of the pin alone.
    for (ULONG Tag :
         {fake_driver::kCopyTag, host::ks::kPinObjectTag, host::ks::kConnectionFormatTag}) {
        SCOPED_TRACE(host::PoolTagText(Tag));
        host::FailAllocationsWithTag(Tag);
        EXPECT_EQ(host::ks::CreatePin(Filter, 0, Format.data(), Format.size(), &Pin),
                  STATUS_INSUFFICIENT_RESOURCES);
        // Cleared each round so that the next tag fails by itself and the last creation can
        // succeed.
        host::ClearPoolFaults();
        EXPECT_EQ(OutstandingWithTag(host::ks::kPinObjectTag), 0u);
    }
    // The filter allows one pin, so success here shows that none of the three failures kept an
    // instance.
    EXPECT_EQ(host::ks::CreatePin(Filter, 0, Format.data(), Format.size(), &Pin), STATUS_SUCCESS);
}

TEST_F(PinCreationTest, CloseStepsDownThenClosesAndFreesEverything) {
    host::ks::Handle Pin = CreatePin(Filter);
    ASSERT_EQ(host::ks::SetPinState(Pin, KSSTATE_PAUSE), STATUS_SUCCESS);
    // Drops the calls recorded by loading, opening and the steps up to PAUSE, so the list below
    // holds those of the close alone. The pin keeps its state.
    fake_driver::Reset();
    EXPECT_EQ(host::ks::CloseHandle(Pin), STATUS_SUCCESS);
    // Closing from PAUSE (2) walks through ACQUIRE (1) to STOP (0), and the driver's close comes
    // last, seeing state 0.
    EXPECT_THAT(fake_driver::Calls(), ElementsAre("Step 2->1", "Step 1->0", "PinClose in 0"));
    EXPECT_EQ(OutstandingWithTag(fake_driver::kCopyTag),
              2u);  // the filter's; the pin's two are gone
    EXPECT_EQ(OutstandingWithTag(host::ks::kConnectionFormatTag), 0u);
    EXPECT_EQ(host::ks::CloseHandle(Pin), STATUS_INVALID_HANDLE);
}

TEST_F(PinCreationTest, CloseGoesOnWhenAStepFails) {
    host::ks::Handle Pin = CreatePin(Filter);
    ASSERT_EQ(host::ks::SetPinState(Pin, KSSTATE_ACQUIRE), STATUS_SUCCESS);
    // The failing step is the one from ACQUIRE to STOP, the sole step that closing takes from
    // here.
    fake_driver::Settings().FailFrom = KSSTATE_ACQUIRE;
    fake_driver::Settings().FailTo = KSSTATE_STOP;
    fake_driver::Settings().FailStatus = STATUS_INVALID_PARAMETER;
    EXPECT_EQ(host::ks::CloseHandle(Pin), STATUS_INVALID_PARAMETER);
    // The caller gets the failed step's status, but the driver's close still runs, with state 0,
    // and the pin object is freed.
    EXPECT_EQ(fake_driver::Calls().back(), "PinClose in 0");
    EXPECT_EQ(OutstandingWithTag(host::ks::kPinObjectTag), 0u);
}
