// The control handler's own checks, which the capture device's items keep out of its reach: a
// driver of the test's own declares the set with every id 0..11, both operations and no minimum
// data, so that the requests the class driver would refuse arrive at the handler.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "control/feed_control.h"
#include "control/feed_interface.h"
#include "control/feed_methods.h"
#include "device/capture_filter.h"
#include "exchange/exchange_tables.h"
#include "exchange/slot_names.h"
#include "host/client/filter_handle.h"
#include "host/kernel/host_kernel.h"
#include "host/ks/ks_host.h"
#include "platform/pool_tags.h"

namespace {

using host::client::Filter;
using host::client::RequestResult;

// Another property set, declared with the same handler.
constexpr GUID kOtherSet{0x0BADF00D, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};

constexpr KSPROPERTY_ITEM LooseItem(ULONG Id) {
    KSPROPERTY_ITEM item{};
    item.PropertyId = Id;
    item.GetPropertyHandler = FeedControlHandler;
    item.MinProperty = sizeof(KSPROPERTY);
    item.MinData = 0;
    item.SetPropertyHandler = FeedControlHandler;
    return item;
}

constexpr KSPROPERTY_ITEM LooseItems[] = {
    LooseItem(0), LooseItem(1), LooseItem(2), LooseItem(3), LooseItem(4),  LooseItem(5),
    LooseItem(6), LooseItem(7), LooseItem(8), LooseItem(9), LooseItem(10), LooseItem(11),
};

constexpr KSMETHOD_ITEM MakeLooseStatus() {
    KSMETHOD_ITEM item{};
    item.MethodId = KSMETHOD_FEED_STATUS;
    item.MethodHandler = FeedStatusHandler;
    item.MinMethod = sizeof(KSMETHOD);
    item.MinData = 0;
    item.Flags = KSMETHOD_TYPE_SOURCE;
    return item;
}
constexpr KSMETHOD_ITEM LooseStatus = MakeLooseStatus();

constexpr KSPROPERTY_SET LooseSets[] = {
    {&PROPSETID_FEED_CONTROL, RTL_NUMBER_OF(LooseItems), LooseItems, 0, nullptr},
    {&kOtherSet, RTL_NUMBER_OF(LooseItems), LooseItems, 0, nullptr},
};
constexpr KSMETHOD_SET LooseMethodSets[] = {
    {&METHODSETID_FEED_FRAMES, 1, &LooseStatus, 0, nullptr},
};

constinit const KSAUTOMATION_TABLE LooseAutomation = {
    RTL_NUMBER_OF(LooseSets),
    sizeof(KSPROPERTY_ITEM),
    LooseSets,
    RTL_NUMBER_OF(LooseMethodSets),
    sizeof(KSMETHOD_ITEM),
    LooseMethodSets,
    0,
    sizeof(KSEVENT_ITEM),
    nullptr,
#if defined(__i386__)
    nullptr,
#endif
};

// The filter's context is a capture filter record, as the handlers expect.
NTSTATUS LooseFilterCreate(PKSFILTER Filter, PIRP Irp) {
    UNREFERENCED_PARAMETER(Irp);
    CaptureFilter* record = new (NonPagedPool, kPoolTagCaptureFilter) CaptureFilter;
    if (record == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    record->Filter = Filter;
    Filter->Context = record;
    return STATUS_SUCCESS;
}

NTSTATUS LooseFilterClose(PKSFILTER Filter, PIRP Irp) {
    UNREFERENCED_PARAMETER(Irp);
    auto* record = static_cast<CaptureFilter*>(Filter->Context);
    WithdrawNames(&record->Member);
    delete record;
    return STATUS_SUCCESS;
}

constexpr KSFILTER_DISPATCH LooseDispatch = {LooseFilterCreate, LooseFilterClose, nullptr, nullptr};

const KSFILTER_DESCRIPTOR LooseFilter = {
    .Dispatch = &LooseDispatch,
    .AutomationTable = &LooseAutomation,
    .Version = KSFILTER_DESCRIPTOR_VERSION,
    .Flags = 0,
    .ReferenceGuid = &KSNAME_Filter,
    .PinDescriptorsCount = 0,
    .PinDescriptorSize = sizeof(KSPIN_DESCRIPTOR_EX),
    .PinDescriptors = nullptr,
    .CategoriesCount = 0,
    .Categories = nullptr,
    .NodeDescriptorsCount = 0,
    .NodeDescriptorSize = sizeof(KSNODE_DESCRIPTOR),
    .NodeDescriptors = nullptr,
    .ConnectionsCount = 0,
    .Connections = nullptr,
    .ComponentId = nullptr,
};
const KSFILTER_DESCRIPTOR* const LooseFilters[] = {&LooseFilter};
const KSDEVICE_DESCRIPTOR LooseDevice = {nullptr, 1, LooseFilters, 0, 0};

void LooseUnload(PDRIVER_OBJECT DriverObject) {
    UNREFERENCED_PARAMETER(DriverObject);
    ReleaseExchange();  // the slot table outlives every filter
}

NTSTATUS LooseDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    const NTSTATUS status = KsInitializeDriver(DriverObject, RegistryPath, &LooseDevice);
    DriverObject->DriverUnload = LooseUnload;  // after KsInitializeDriver, which sets its own
    return status;
}

class FeedHandlerChecksTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(host::ks::LoadDriver(LooseDriverEntry), STATUS_SUCCESS);
        ASSERT_EQ(filter_.Open(), STATUS_SUCCESS);
    }
    void TearDown() override {
        filter_.Close();
        EXPECT_TRUE(host::ks::UnloadDriver().Clean()) << host::DescribeOutstandingPool();
    }
    RequestResult Send(const GUID& Set, ULONG Id, ULONG Flags, std::vector<uint8_t>& Data) {
        return filter_.Property(Set, Id, Flags, Data);
    }
    Filter filter_;
};

// Gets whose data is too short: STATUS_BUFFER_TOO_SMALL, nothing written, nothing called.
TEST_F(FeedHandlerChecksTest, ShortGetsAreRefusedUnwritten) {
    struct Case {
        ULONG Id;
        size_t Size;
    } const cases[] = {
        {KSPROPERTY_FEED_CHANNEL, 3},   {KSPROPERTY_FEED_FREE_SLOT, 0},
        {KSPROPERTY_FEED_FREE_SLOT, 3}, {KSPROPERTY_FEED_ACTIVE_SLOTS, 3},
        {KSPROPERTY_FEED_NAME, 63},     {KSPROPERTY_FEED_NAME, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.Id) + " with " + std::to_string(c.Size));
        std::vector<uint8_t> data(c.Size, 0xEE);
        const RequestResult result = Send(PROPSETID_FEED_CONTROL, c.Id, KSPROPERTY_TYPE_GET, data);
        EXPECT_EQ(result.Status, STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(result.Information, 0u);
        EXPECT_EQ(data, std::vector<uint8_t>(c.Size, 0xEE));
    }
}

// Ids above 8 are not supported; a set that is not the feeder's is not implemented.
TEST_F(FeedHandlerChecksTest, UnknownIdsAndSets) {
    for (ULONG id : {9u, 10u, 11u}) {
        std::vector<uint8_t> data(64, 0);
        EXPECT_EQ(Send(PROPSETID_FEED_CONTROL, id, KSPROPERTY_TYPE_GET, data).Status,
                  STATUS_NOT_SUPPORTED);
        EXPECT_EQ(Send(PROPSETID_FEED_CONTROL, id, KSPROPERTY_TYPE_SET, data).Status,
                  STATUS_NOT_SUPPORTED);
    }
    std::vector<uint8_t> data(4, 0);
    EXPECT_EQ(Send(kOtherSet, KSPROPERTY_FEED_CLAIM_SLOT, KSPROPERTY_TYPE_SET, data).Status,
              STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(Send(PROPSETID_FEED_CONTROL, KSPROPERTY_FEED_FREE_SLOT, KSPROPERTY_TYPE_GET, data)
                  .Information,
              4u);
    EXPECT_EQ(data, std::vector<uint8_t>(4, 0));  // nothing was claimed
}

// Without the bit its operation tests, a request does nothing: sets of the get-only properties
// and gets of the set-only ones succeed with no data and no Information.
TEST_F(FeedHandlerChecksTest, RequestsWithoutTheirBitDoNothing) {
    struct Case {
        ULONG Id;
        ULONG Flags;
    } const cases[] = {
        {KSPROPERTY_FEED_FREE_SLOT, KSPROPERTY_TYPE_SET},
        {KSPROPERTY_FEED_ACTIVE_SLOTS, KSPROPERTY_TYPE_SET},
        {KSPROPERTY_FEED_CLAIM_SLOT, KSPROPERTY_TYPE_GET},
        {KSPROPERTY_FEED_RELEASE_SLOT, KSPROPERTY_TYPE_GET},
        {KSPROPERTY_FEED_NAME_SELECT, KSPROPERTY_TYPE_GET},
        {KSPROPERTY_FEED_PUBLISH_NAME, KSPROPERTY_TYPE_GET},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Id);
        std::vector<uint8_t> data(4, 0);  // slot 0, mode 0
        const RequestResult result = Send(PROPSETID_FEED_CONTROL, c.Id, c.Flags, data);
        EXPECT_EQ(result.Status, STATUS_SUCCESS);
        EXPECT_EQ(result.Information, 0u);
        EXPECT_EQ(data, std::vector<uint8_t>(4, 0));
    }
    std::vector<uint8_t> mask(4, 0xEE);
    ASSERT_EQ(Send(PROPSETID_FEED_CONTROL, KSPROPERTY_FEED_ACTIVE_SLOTS, KSPROPERTY_TYPE_GET, mask)
                  .Status,
              STATUS_SUCCESS);
    EXPECT_EQ(mask, std::vector<uint8_t>(4, 0));  // the get of the claim did not claim slot 0

    // A heartbeat tests no bit: its get asks for attention like its set.
    std::vector<uint8_t> nine{9, 0, 0, 0};
    EXPECT_EQ(
        Send(PROPSETID_FEED_CONTROL, KSPROPERTY_FEED_HEARTBEAT, KSPROPERTY_TYPE_GET, nine).Status,
        STATUS_SUCCESS);
    std::vector<uint8_t> word(4, 0);
    ASSERT_EQ(
        filter_.Method(METHODSETID_FEED_FRAMES, KSMETHOD_FEED_STATUS, KSMETHOD_TYPE_SOURCE, word)
            .Status,
        STATUS_SUCCESS);
    EXPECT_EQ(word, (std::vector<uint8_t>{0, 0, 0, 0x80}));
}

// The status handler without a data buffer answers STATUS_INSUFFICIENT_RESOURCES.
TEST_F(FeedHandlerChecksTest, StatusWithoutDataBuffer) {
    std::vector<uint8_t> none;
    const RequestResult result =
        filter_.Method(METHODSETID_FEED_FRAMES, KSMETHOD_FEED_STATUS, KSMETHOD_TYPE_SOURCE, none);
    EXPECT_EQ(result.Status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(result.Information, 0u);
}

// Called directly with a request packet that names no filter.
TEST(FeedHandlerDirectTest, SetIsCheckedBeforeTheFilter) {
    IO_STACK_LOCATION stack{};
    stack.Parameters.DeviceIoControl.OutputBufferLength = 4;
    IRP irp{};
    irp.Tail.Overlay.CurrentStackLocation = &stack;
    KSPROPERTY request{};
    request.Set = kOtherSet;
    request.Id = KSPROPERTY_FEED_FREE_SLOT;
    request.Flags = KSPROPERTY_TYPE_GET;
    ULONG data = 0xEEEEEEEE;
    EXPECT_EQ(FeedControlHandler(&irp, &request, &data), STATUS_NOT_IMPLEMENTED);
    request.Set = PROPSETID_FEED_CONTROL;
    EXPECT_EQ(FeedControlHandler(&irp, &request, &data), STATUS_INVALID_PARAMETER);
    request.Id = 9;
    EXPECT_EQ(FeedControlHandler(&irp, &request, &data), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(data, 0xEEEEEEEEu);
    EXPECT_EQ(irp.IoStatus.Information, 0u);
    KSMETHOD method{};
    method.Set = METHODSETID_FEED_FRAMES;
    EXPECT_EQ(FeedPushHandler(&irp, &method, &data), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(FeedStatusHandler(&irp, &method, &data), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(FeedStatusHandler(&irp, &method, nullptr), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(FeedShowIdleHandler(&irp, &method, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(data, 0xEEEEEEEEu);
}

}  // namespace
