// The dashboard's pure parts: the upload check, the --http address and the rates over time.
#include <gtest/gtest.h>

#include <cstring>

#include "tools/vcam/dashboard_http.h"
#include "tools/vcam/dashboard_model.h"
#include "tools/vcam/tool_errors.h"

namespace vcam {
namespace {

std::string Picture(int32_t Width, int32_t Height, uint16_t Bits, uint32_t Compression,
                    size_t PixelBytes = 57600) {
    std::string Bytes(54 + PixelBytes, '\x7f');
    Bytes[0] = 'B';
    Bytes[1] = 'M';
    const uint32_t InfoSize = 40;
    std::memcpy(&Bytes[14], &InfoSize, 4);
    std::memcpy(&Bytes[18], &Width, 4);
    std::memcpy(&Bytes[22], &Height, 4);
    std::memcpy(&Bytes[28], &Bits, 2);
    std::memcpy(&Bytes[30], &Compression, 4);
    return Bytes;
}

TEST(DashboardModelTest, PictureCheckedAsTheDeviceReadsIt) {
    struct Case {
        std::string Bytes;
        bool Accepted;
    };
    std::string NoMagic = Picture(160, 120, 24, 0);
    NoMagic[1] = 'A';
    const Case Cases[] = {
        {Picture(160, 120, 24, 0), true},
        // The device reads 57600 pixel bytes from offset 54 and no further: more is fine.
        {Picture(160, 120, 24, 0, 57600 + 100), true},
        {Picture(160, 120, 24, 0, 57599), false},
        {NoMagic, false},
        {Picture(159, 120, 24, 0), false},
        {Picture(160, -120, 24, 0), false},
        {Picture(160, 120, 32, 0), false},
        {Picture(160, 120, 24, 1), false},
        {"", false},
    };
    for (const Case& C : Cases) {
        std::string Accepted;
        const std::string Why = CheckIdlePicture(C.Bytes, &Accepted);
        EXPECT_EQ(Why.empty(), C.Accepted) << Why;
        // What is stored is exactly what the device reads.
        EXPECT_EQ(Accepted.size(), C.Accepted ? 54u + 57600u : 0u);
    }
}

TEST(DashboardModelTest, HttpAddressForms) {
    struct Case {
        const char* Text;
        const char* Address;  // nullptr: refused
        int Port;
    };
    const Case Cases[] = {
        {"8080", "127.0.0.1", 8080}, {"0.0.0.0:80", "0.0.0.0", 80},
        {"[::1]:0", "::1", 0},       {"65535", "127.0.0.1", 65535},
        {"65536", nullptr, 0},       {"", nullptr, 0},
        {"host:", nullptr, 0},       {":80", nullptr, 0},
        {"[::1]80", nullptr, 0},     {"-1", nullptr, 0},
    };
    for (const Case& C : Cases) {
        std::string Address;
        int Port = -1;
        if (C.Address) {
            ParseHttpAddress(C.Text, &Address, &Port);
            EXPECT_EQ(Address, C.Address) << C.Text;
            EXPECT_EQ(Port, C.Port) << C.Text;
        } else {
            EXPECT_THROW(ParseHttpAddress(C.Text, &Address, &Port), InputError) << C.Text;
        }
    }
}

TEST(DashboardModelTest, RatesFollowCountsAndForgetClosedPins) {
    using std::chrono::milliseconds;
    RateHistory Rates;
    host::server::ServiceStatus Status;
    Status.Slots.push_back({});
    Status.Consumers.push_back({});
    Status.Consumers[0].Pin = 7;
    const auto Start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    for (int Step = 0; Step <= 130; ++Step) {
        Status.Slots[0].Pushes = 15 * Step;        // 30 a second at two samples a second
        Status.Consumers[0].Delivered = 5 * Step;  // 10 a second
        Rates.Add(Status, Start + milliseconds(500) * Step);
    }
    EXPECT_DOUBLE_EQ(Rates.SlotRate(0), 30);
    EXPECT_DOUBLE_EQ(Rates.ConsumerRate(7), 10);
    // A minute of history at two samples a second.
    const std::vector<double> History = Rates.ConsumerHistory(7);
    EXPECT_EQ(History.size(), 120u);
    for (double Rate : History) EXPECT_DOUBLE_EQ(Rate, 10);

    // A count that went down (another pin in the same place) gives no negative rate.
    Status.Slots[0].Pushes = 3;
    Status.Consumers.clear();
    Rates.Add(Status, Start + milliseconds(500) * 131);
    EXPECT_DOUBLE_EQ(Rates.SlotRate(0), 0);
    EXPECT_TRUE(Rates.ConsumerHistory(7).empty());
}

}  // namespace
}  // namespace vcam
