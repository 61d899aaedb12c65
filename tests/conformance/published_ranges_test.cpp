// The list of offered formats each new filter builds from the per-size registry values.
#include "tests/conformance/device_fixture.h"

namespace conformance {
namespace {

// The list each case must produce; every list ends in the five I420 ranges.
const std::vector<std::string> kI420Tail = {"I420 320x240", "I420 160x120", "I420 176x144",
                                            "I420 352x288", "I420 640x480"};

std::vector<std::string> WithI420(std::vector<std::string> Rgb24) {
    for (const std::string& s : kI420Tail) Rgb24.push_back(s);
    return Rgb24;
}

const std::vector<std::string> kDefaultList =
    WithI420({"RGB24 320x240", "RGB24 160x120", "RGB24 640x480", "RGB24 1024x768", "RGB24 176x144",
              "RGB24 352x288", "RGB24 720x576", "RGB24 1280x1024", "RGB24 852x480"});

// clang-format off
const char* const kSizeNames[] = {"160x120",   "320x240", "384x288",  "400x300",  "480x360",
                                  "640x480",   "720x540", "1024x768", "1280x960", "1392x1040",
                                  "176x144",   "352x288", "704x576",  "360x288",  "720x576",
                                  "1280x1024", "640x360", "852x480",  "1280x720", "1920x1080"};
// clang-format on

// Value lines for every size: the named ones take their value, all others Others.
std::vector<std::string> AllSizes(const std::vector<std::pair<std::string, std::string>>& Named,
                                  const std::string& Others) {
    std::vector<std::string> lines;
    for (const char* name : kSizeNames) {
        std::string value = Others;
        for (const auto& [n, v] : Named) {
            if (n == name) value = v;
        }
        lines.push_back(std::string("\"") + name + "\"=" + value);
    }
    return lines;
}

std::vector<std::string> Some(const std::vector<std::pair<std::string, std::string>>& Named) {
    std::vector<std::string> lines;
    for (const auto& [n, v] : Named) lines.push_back("\"" + n + "\"=" + v);
    return lines;
}

struct SettingsCase {
    const char* Name;
    bool KeyPresent;
    std::vector<std::string> Values;
    std::vector<std::string> Expected;
};

const std::vector<SettingsCase>& Cases() {
    static const std::vector<SettingsCase> cases = {
        {"NoSettingsKey", false, {}, kDefaultList},
        {"AllValuesZero", true, AllSizes({}, "dword:00000000"), kDefaultList},
        {"AllValuesNegative", true, AllSizes({}, "dword:ffffffff"), kDefaultList},
        {"EmptyKeyTakesEveryDefault", true, {}, kDefaultList},
        // The default mark on 320x240 yields to a later mark.
        {"Only1280x720Preferred", true, Some({{"1280x720", "dword:00000002"}}),
         WithI420({"RGB24 1280x720", "RGB24 160x120", "RGB24 320x240", "RGB24 640x480",
                   "RGB24 1024x768", "RGB24 176x144", "RGB24 352x288", "RGB24 720x576",
                   "RGB24 1280x1024", "RGB24 852x480"})},
        // The first mark at index 2 or above is final; the later one is listed in index order.
        {"FirstMarkFromIndexTwoIsFinal", true,
         Some({{"640x480", "dword:00000002"}, {"1920x1080", "dword:00000002"}}),
         WithI420({"RGB24 640x480", "RGB24 160x120", "RGB24 320x240", "RGB24 1024x768",
                   "RGB24 176x144", "RGB24 352x288", "RGB24 720x576", "RGB24 1280x1024",
                   "RGB24 852x480", "RGB24 1920x1080"})},
        {"MarksOnRowsZeroAndOneTakeRowOne", true,
         Some({{"160x120", "dword:00000002"}, {"320x240", "dword:00000002"}}), kDefaultList},
        {"OnlyRowZeroMarked", true, AllSizes({{"160x120", "dword:00000002"}}, "dword:00000000"),
         WithI420({"RGB24 160x120"})},
        {"NoMarkTakesFirstEnabledWhen320x240IsOff", true,
         AllSizes({{"1024x768", "dword:00000001"}, {"176x144", "dword:00000001"}},
                  "dword:00000000"),
         WithI420({"RGB24 1024x768", "RGB24 176x144"})},
        {"NoMarkTakes320x240WhenOn", true,
         AllSizes({{"320x240", "dword:00000001"}, {"1280x720", "dword:00000001"}},
                  "dword:00000000"),
         WithI420({"RGB24 320x240", "RGB24 1280x720"})},
        {"Negative320x240IsStillListedFirst", true,
         AllSizes({{"320x240", "dword:ffffffff"}, {"640x480", "dword:00000001"}}, "dword:00000000"),
         WithI420({"RGB24 320x240", "RGB24 640x480"})},
        {"LargeValuesCountAsMarks", true,
         AllSizes({{"720x576", "dword:7fffffff"}, {"160x120", "dword:00000001"}}, "dword:00000000"),
         WithI420({"RGB24 720x576", "RGB24 160x120"})},
        // Only 4-byte REG_DWORD data may reach the table: anything else fails the read.
        {"StringValueGivesDefaults", true,
         AllSizes({{"160x120", "dword:00000002"}, {"640x480", "\"2\""}}, "dword:00000000"),
         kDefaultList},
        {"QwordValueGivesDefaults", true,
         AllSizes({{"160x120", "dword:00000002"}, {"640x480", "hex(b):02,00,00,00,00,00,00,00"}},
                  "dword:00000000"),
         kDefaultList},
        {"BinaryValueGivesDefaults", true,
         AllSizes({{"160x120", "dword:00000002"}, {"640x480", "hex:02,00,00,00"}},
                  "dword:00000000"),
         kDefaultList},
    };
    return cases;
}

class PublishedRangesTest : public DeviceTest, public ::testing::WithParamInterface<SettingsCase> {
protected:
    std::vector<std::string> Offered(const Filter& Owner) {
        std::vector<std::string> names;
        for (const std::vector<uint8_t>& range : Ranges(Owner))
            names.push_back(Describe(AsRange(range)));
        return names;
    }
};

TEST_P(PublishedRangesTest, OffersTheListOfTheSettings) {
    const SettingsCase& c = GetParam();
    if (c.KeyPresent) LoadSettings(SettingsRegText(c.Values));
    Filter filter = OpenFilter();
    EXPECT_EQ(Offered(filter), c.Expected);
}

INSTANTIATE_TEST_SUITE_P(Settings, PublishedRangesTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<SettingsCase>& info) {
                             return info.param.Name;
                         });

using PublishedRangesLifetimeTest = DeviceTest;

// The settings are read at every creation: a change shows in the next filter.
TEST_F(PublishedRangesLifetimeTest, ChangeTakesEffectForTheNextFilter) {
    LoadSettings(SettingsRegText(AllSizes({{"160x120", "dword:00000002"}}, "dword:00000000")));
    Filter first = OpenFilter();
    EXPECT_EQ(Ranges(first).size(), 6u);

    LoadSettings(SettingsRegText(AllSizes({{"640x480", "dword:00000001"}}, "dword:00000001")));
    Filter second = OpenFilter();
    EXPECT_EQ(Ranges(second).size(), 25u);
}

// Each filter keeps the list it was created with, whatever later creations read. The list used
// to be one driver-wide array rewritten in place by every creation, so an older filter's offer
// changed under it: duplicates, its preferred size gone, STATUS_NO_MATCH for a size it offered.
TEST_F(PublishedRangesLifetimeTest, OlderFilterKeepsItsList) {
    LoadSettings(SettingsRegText(AllSizes(
        {{"1280x720", "dword:00000002"}, {"640x480", "dword:00000001"}}, "dword:00000000")));
    Filter first = OpenFilter();
    const std::vector<std::vector<uint8_t>> before = Ranges(first);
    ASSERT_EQ(Describe(AsRange(before[0])), "RGB24 1280x720");

    LoadSettings(SettingsRegText(AllSizes({{"160x120", "dword:00000002"}}, "dword:00000001")));
    Filter second = OpenFilter();
    ASSERT_EQ(Describe(AsRange(Ranges(second)[0])), "RGB24 160x120");

    EXPECT_EQ(Ranges(first), before);
    for (const auto& range : before) {
        SCOPED_TRACE(Describe(AsRange(range)));
        EXPECT_EQ(first.Intersect(0, range, 152).Status, STATUS_SUCCESS);
    }
}

// A read that finds no settings key reads nothing, so the values of the previous read stay.
TEST_F(PublishedRangesLifetimeTest, VanishedKeyKeepsThePreviousValues) {
    LoadSettings(SettingsRegText(AllSizes(
        {{"640x480", "dword:00000002"}, {"1280x720", "dword:00000001"}}, "dword:00000000")));
    Filter first = OpenFilter();
    ASSERT_TRUE(host::DeleteRegistryKey("\\Registry\\Machine\\SOFTWARE\\Corvalen\\Tavirel"));
    Filter second = OpenFilter();

    std::vector<std::string> names;
    for (const auto& range : Ranges(second)) names.push_back(Describe(AsRange(range)));
    EXPECT_EQ(names, WithI420({"RGB24 640x480", "RGB24 1280x720"}));
}

}  // namespace
}  // namespace conformance
