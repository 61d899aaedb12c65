// Property and method requests: the checks before any handler, what the handler gets and returns.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "tests/host/ks/ks_test_fixture.h"

using fake_driver::kMethodSet;
using fake_driver::kPropertySet;

namespace {

// Builds a request of Size bytes that starts with the set, id and flags. A Size below the 24 bytes
// of KSIDENTIFIER cuts the header short, so 20 drops the flags, and a larger one pads it with
// zeros.
std::vector<uint8_t> Request(const GUID& Set, ULONG Id, ULONG Flags,
                             size_t Size = sizeof(KSIDENTIFIER)) {
    KSIDENTIFIER Identifier{};
    Identifier.Set = Set;
    Identifier.Id = Id;
    Identifier.Flags = Flags;
    std::vector<uint8_t> Bytes(Size, 0);
    // Copies no more than the smaller of the two sizes, so a short request does not overrun its
    // vector.
    std::memcpy(Bytes.data(), &Identifier, std::min(Size, sizeof(Identifier)));
    return Bytes;
}

}  // namespace

class AutomationTest : public KsHostTest {
protected:
    void SetUp() override {
        // The base fixture is set up first, then the driver is loaded, since a filter can be
        // opened only after that.
        KsHostTest::SetUp();
        Load();
        Filter = OpenFilter();
    }

    // An empty vector is sent as a null pointer with length 0, which is how the tests ask for a
    // size or send no data. Otherwise the caller's vector is the data buffer itself, so results
    // show up in it.
    host::ks::RequestResult Property(const std::vector<uint8_t>& Req, std::vector<uint8_t>& Data,
                                     const host::ks::RequestOptions& Options = {}) const {
        return host::ks::SendProperty(Filter, Req.data(), Req.size(),
                                      Data.empty() ? nullptr : Data.data(),
                                      static_cast<ULONG>(Data.size()), Options);
    }
    host::ks::RequestResult Method(const std::vector<uint8_t>& Req,
                                   std::vector<uint8_t>& Data) const {
        return host::ks::SendMethod(Filter, Req.data(), Req.size(),
                                    Data.empty() ? nullptr : Data.data(),
                                    static_cast<ULONG>(Data.size()));
    }

    host::ks::Handle Filter = host::ks::kNoHandle;
};

TEST_F(AutomationTest, RequestsThatFailTheChecksNeverReachAHandler) {
    // Information is the byte count expected back, and a DataSize of 0 sends the request without a
    // data buffer.
    struct Case {
        const char* Name;
        bool IsMethod;
        std::vector<uint8_t> Req;
        size_t DataSize;
        NTSTATUS Status;
        ULONG_PTR Information;
    };
    const ULONG Get = KSPROPERTY_TYPE_GET;
    const ULONG Set = KSPROPERTY_TYPE_SET;
    // The size cases sit one byte below their limit where they can: 31 for 32, 3 for 4, 7 for 8
    // and 23 for 24. A get without data is the odd one out, as it fails with
    // STATUS_BUFFER_OVERFLOW and reports the 8 bytes needed, while a set or method without data
    // reports 0.
    const Case Cases[] = {
        {"request shorter than KSPROPERTY", false, Request(kPropertySet, 0, Get, 20), 4,
         STATUS_BUFFER_TOO_SMALL, 0},
        {"undeclared set", false, Request(fake_driver::kOther, 0, Get), 4, STATUS_NOT_FOUND, 0},
        {"undeclared id", false, Request(kPropertySet, 7, Get), 4, STATUS_NOT_FOUND, 0},
        {"set of a get-only item", false,
         Request(kPropertySet, fake_driver::kPropertyWide, Set, 32), 8, STATUS_NOT_FOUND, 0},
        {"get and set at once", false, Request(kPropertySet, 0, Get | Set), 4,
         STATUS_INVALID_PARAMETER, 0},
        {"neither get nor set", false, Request(kPropertySet, 0, 0), 4, STATUS_INVALID_PARAMETER, 0},
        {"basic support without a support handler", false,
         Request(kPropertySet, 0, KSPROPERTY_TYPE_BASICSUPPORT), 4, STATUS_NOT_FOUND, 0},
        {"request below MinProperty", false,
         Request(kPropertySet, fake_driver::kPropertyWide, Get, 31), 8, STATUS_BUFFER_TOO_SMALL, 0},
        {"get data below MinData", false, Request(kPropertySet, 0, Get), 3, STATUS_BUFFER_TOO_SMALL,
         0},
        {"set data below MinData", false, Request(kPropertySet, 0, Set), 3, STATUS_BUFFER_TOO_SMALL,
         0},
        {"get size query", false, Request(kPropertySet, fake_driver::kPropertyWide, Get, 32), 0,
         STATUS_BUFFER_OVERFLOW, 8},
        {"set without data", false, Request(kPropertySet, 0, Set), 0, STATUS_BUFFER_TOO_SMALL, 0},
        {"method of an undeclared set", true, Request(kPropertySet, 0, KSMETHOD_TYPE_SEND), 8,
         STATUS_NOT_FOUND, 0},
        {"undeclared method", true, Request(kMethodSet, 3, KSMETHOD_TYPE_SEND), 8, STATUS_NOT_FOUND,
         0},
        {"method request too short", true, Request(kMethodSet, 0, KSMETHOD_TYPE_SEND, 23), 8,
         STATUS_BUFFER_TOO_SMALL, 0},
        {"method data below MinData", true,
         Request(kMethodSet, fake_driver::kMethodDouble, KSMETHOD_TYPE_SEND), 7,
         STATUS_BUFFER_TOO_SMALL, 0},
        {"method without data", true,
         Request(kMethodSet, fake_driver::kMethodRead, KSMETHOD_TYPE_SEND), 0,
         STATUS_BUFFER_TOO_SMALL, 0},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        // The fill pattern shows whether a refused request wrote to the caller's buffer, since it
        // must come back unchanged.
        std::vector<uint8_t> Data(C.DataSize, 0x5A);
        host::ks::RequestResult Result = C.IsMethod ? Method(C.Req, Data) : Property(C.Req, Data);
        EXPECT_EQ(Result.Status, C.Status);
        EXPECT_EQ(Result.Information, C.Information);
        EXPECT_EQ(Data, std::vector<uint8_t>(C.DataSize, 0x5A));
    }
    // Checked once after the loop, so it covers the whole table.
    EXPECT_TRUE(Handlers().empty());
}

TEST_F(AutomationTest, HandlerGetsTheFilterTheDataLengthAndAFreshInformation) {
    // The four bytes are the value 42 in little-endian order, and the get below must read the same
    // value back.
    std::vector<uint8_t> Value = {42, 0, 0, 0};
    host::ks::RequestResult Set = Property(Request(kPropertySet, 0, KSPROPERTY_TYPE_SET), Value);
    EXPECT_EQ(Set.Status, STATUS_SUCCESS);
    EXPECT_EQ(Set.Information, 0u);

    std::vector<uint8_t> Read(10, 0xFF);  // longer than MinData: accepted, 4 bytes returned
    host::ks::RequestResult Get = Property(Request(kPropertySet, 0, KSPROPERTY_TYPE_GET), Read);
    EXPECT_EQ(Get.Status, STATUS_SUCCESS);
    EXPECT_EQ(Get.Information, 4u);
    // Just the 4 bytes counted in Information are copied back, so the other six keep their 0xFF
    // fill.
    EXPECT_EQ(Read, (std::vector<uint8_t>{42, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));

    std::vector<fake_driver::HandlerView> Seen = Handlers();
    ASSERT_EQ(Seen.size(), 2u);
    for (const fake_driver::HandlerView& View : Seen) {
        EXPECT_EQ(View.Filter, LastFilter());
        // The set and the get both start from 0, so neither handler sees a count left over from
        // elsewhere.
        EXPECT_EQ(View.InformationOnEntry, 0u);
    }
    // The handler is told the caller's full length and not MinData: 4 for the set, 10 for the get.
    EXPECT_EQ(Seen[0].OutputBufferLength, 4u);
    EXPECT_EQ(Seen[1].OutputBufferLength, 10u);
    EXPECT_NE(Seen[1].Data, static_cast<PVOID>(Read.data()));  // a system copy

    // A set-support query answers for the declared set without a handler.
    std::vector<uint8_t> None;
    EXPECT_EQ(Property(Request(kPropertySet, 0, KSPROPERTY_TYPE_SETSUPPORT), None).Status,
              STATUS_SUCCESS);
    EXPECT_EQ(Handlers().size(), 2u);
}

TEST_F(AutomationTest, SourceMethodsWorkInPlaceOthersOnACopy) {
    // Nine bytes against a minimum of eight: the handler doubles the first eight and the ninth
    // must stay 9.
    std::vector<uint8_t> Frame = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    host::ks::RequestResult Double =
        Method(Request(kMethodSet, fake_driver::kMethodDouble, KSMETHOD_TYPE_SEND), Frame);
    EXPECT_EQ(Double.Status, STATUS_SUCCESS);
    EXPECT_EQ(Frame, (std::vector<uint8_t>{2, 4, 6, 8, 10, 12, 14, 16, 9}));
    // The handler saw the caller's own address, so its changes needed no copy back. The read below
    // is sent with the same KSMETHOD_TYPE_SEND flag but gets a copy, so the request's flag does
    // not decide this.
    EXPECT_EQ(Handlers().back().Data, static_cast<PVOID>(Frame.data()));

    std::vector<uint8_t> Out(8, 0);
    host::ks::RequestResult Read =
        Method(Request(kMethodSet, fake_driver::kMethodRead, KSMETHOD_TYPE_SEND), Out);
    EXPECT_EQ(Read.Status, STATUS_SUCCESS);
    // The buffer holds 8 bytes but the handler reports 4, and that count limits what is copied
    // back.
    EXPECT_EQ(Read.Information, 4u);
    ULONG Value;
    std::memcpy(&Value, Out.data(), 4);
    EXPECT_EQ(Value, fake_driver::kMethodReadValue);
    EXPECT_EQ(Out[4], 0);  // what the handler wrote past Information stays in the system copy
    EXPECT_NE(Handlers().back().Data, static_cast<PVOID>(Out.data()));

    // This method accepts a request without data, which the read method refuses, and its handler
    // gets a null data pointer.
    std::vector<uint8_t> NoData;
    host::ks::RequestResult None =
        Method(Request(kMethodSet, fake_driver::kMethodNone, KSMETHOD_TYPE_NONE), NoData);
    EXPECT_EQ(None.Status, STATUS_SUCCESS);
    EXPECT_EQ(Handlers().back().Data, nullptr);
}

TEST_F(AutomationTest, KsGetFilterFromIrpFindsNoFilterWhenTheIrpNamesNone) {
    std::vector<uint8_t> Read(4);
    host::ks::RequestOptions Orphan;
    // The option affects what the IRP says about its filter. The request is still sent on the open
    // filter and its handler still runs.
    Orphan.IrpNamesNoFilter = true;
    EXPECT_EQ(Property(Request(kPropertySet, 0, KSPROPERTY_TYPE_GET), Read, Orphan).Status,
              STATUS_SUCCESS);
    EXPECT_EQ(Handlers().back().Filter, nullptr);

    EXPECT_EQ(KsGetFilterFromIrp(nullptr), nullptr);
    // A zero-filled IRP is the case between a null pointer and a real request: there is an IRP,
    // but it leads to no filter.
    IRP Bare{};
    EXPECT_EQ(KsGetFilterFromIrp(&Bare), nullptr);
}

TEST_F(AutomationTest, PinRequestsUseThePinsTableAndNameItsFilter) {
    host::ks::Handle Pin = CreatePin(Filter);
    std::vector<uint8_t> Read(4);
    // The same request succeeds on the filter. That it is not found on the pin shows that a pin
    // does not fall back to its filter's table.
    std::vector<uint8_t> Req = Request(kPropertySet, 0, KSPROPERTY_TYPE_GET);
    // The fake pin has no automation table of its own.
    EXPECT_EQ(host::ks::SendProperty(Pin, Req.data(), Req.size(), Read.data(), 4).Status,
              STATUS_NOT_FOUND);
    // Once the pin is closed the status changes from not found to invalid handle, so the handle is
    // checked before the property is looked up.
    EXPECT_EQ(host::ks::CloseHandle(Pin), STATUS_SUCCESS);
    EXPECT_EQ(host::ks::SendProperty(Pin, Req.data(), Req.size(), Read.data(), 4).Status,
              STATUS_INVALID_HANDLE);
}

TEST_F(AutomationTest, ConcurrentRequestsWhileFiltersComeAndGo) {
    // Several threads may write this, so it is atomic, and the result is checked on the main
    // thread after the joins.
    std::atomic<bool> Failed{false};
    std::vector<std::thread> Threads;
    for (int T = 0; T < 3; ++T) {
        Threads.emplace_back([&] {
            // The request and data buffers belong to one thread; what the three threads share is
            // the fixture's filter, which stays open throughout.
            std::vector<uint8_t> Req = Request(kPropertySet, 0, KSPROPERTY_TYPE_GET);
            for (int I = 0; I < 200; ++I) {
                std::vector<uint8_t> Read(4);
                if (Property(Req, Read).Status != STATUS_SUCCESS) Failed = true;
            }
        });
    }
    // This thread opens and closes filters of its own, which must not disturb the requests running
    // on the shared one.
    Threads.emplace_back([&] {
        for (int I = 0; I < 50; ++I) {
            host::ks::Handle Other = host::ks::kNoHandle;
            if (host::ks::OpenFilter(0, &Other) != STATUS_SUCCESS) Failed = true;
            std::vector<uint8_t> Req =
                Request(kMethodSet, fake_driver::kMethodRead, KSMETHOD_TYPE_SEND);
            std::vector<uint8_t> Out(4);
            if (host::ks::SendMethod(Other, Req.data(), Req.size(), Out.data(), 4).Status !=
                STATUS_SUCCESS)
                Failed = true;
            if (host::ks::CloseHandle(Other) != STATUS_SUCCESS) Failed = true;
        }
    });
    // All threads must have ended before the handler log is counted: 3 * 200 property requests and
    // 50 method requests make 650.
    for (std::thread& T : Threads) T.join();
    EXPECT_FALSE(Failed.load());
    EXPECT_EQ(Handlers().size(), 650u);
}
