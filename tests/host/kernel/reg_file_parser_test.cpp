// Loading .reg text: every value type, continuation, deletion, encodings and clear errors.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "host/kernel/host_kernel.h"
#include "host/kernel/registry_hive.h"
#include "tests/support/verifier_expect.h"

namespace {

// The kernel's own form of the path. The .reg text below names the same key as
// HKEY_LOCAL_MACHINE\SOFTWARE\..., so finding values here also checks the translation of the root.
constexpr const char* kKey = "\\Registry\\Machine\\SOFTWARE\\Corvalen\\Tavirel";

// Takes int so that literals need no cast; each value is cut to its low byte.
std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
    std::vector<uint8_t> bytes;
    for (int v : values) bytes.push_back(static_cast<uint8_t>(v));
    return bytes;
}

// Builds the stored form of a string value: low byte first, then a two-byte terminator. A single
// U+00FC becomes FC 00 00 00.
std::vector<uint8_t> Utf16z(const std::u16string& text) {
    std::vector<uint8_t> bytes;
    for (char16_t unit : text) {
        bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<uint8_t>(unit >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

void ExpectValue(const char* Name, ULONG Type, const std::vector<uint8_t>& Data) {
    const auto value = host::GetRegistryValue(kKey, Name);
    // A fatal assertion leaves this helper alone, so the calling test goes on to its next value.
    // It also keeps the lines below from reading an empty optional.
    ASSERT_TRUE(value.has_value()) << Name;
    EXPECT_EQ(value->Type, Type) << Name;
    EXPECT_EQ(value->Data, Data) << Name;
}

TEST(RegFileParserTest, LoadsEveryValueType) {
    // The C++ escapes come on top of those of the format: the PATH line reads "D:\\Cam \"x\"" in
    // the file and must load as D:\Cam "x".
    const char* text =
        "Windows Registry Editor Version 5.00\r\n"
        "\r\n"
        "; settings of the capture device\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvalen\\Tavirel]\r\n"
        "\"320x240\"=dword:00000002\r\n"
        "\"1920x1080\"=dword:FFFFFFFF\r\n"
        "\"PATH\"=\"D:\\\\Cam \\\"x\\\"\"\r\n"
        "\"Unicode\"=\"caf\xC3\xA9\"\r\n"
        "@=\"default\"\r\n"
        "\"Expand\"=hex(2):25,00,41,00,25,00,00,00\r\n"
        "\"Multi\"=hex(7):61,00,00,00,62,00,63,00,00,00,\\\r\n"
        "  00,00\r\n"
        "\"Binary\"=hex:de,ad,BE,EF\r\n"
        "\"Empty\"=hex:\r\n"
        "\"Quad\"=hex(b):01,02,03,04,05,06,07,08\r\n"
        "\"None\"=hex(0):01\r\n";
    const host::RegLoadResult result = host::LoadRegistryText(text);
    ASSERT_TRUE(result.Ok) << result.Message();
    // The digits give the number, which is stored low byte first: 00000002 becomes 02 00 00 00.
    ExpectValue("320x240", REG_DWORD, Bytes({2, 0, 0, 0}));
    ExpectValue("1920x1080", REG_DWORD, Bytes({0xFF, 0xFF, 0xFF, 0xFF}));
    // Written as PATH and looked up as path, because value names ignore case.
    ExpectValue("path", REG_SZ, Utf16z(u"D:\\Cam \"x\""));
    // The text is UTF-8, so the two bytes C3 A9 become the one UTF-16 unit 00E9.
    ExpectValue("Unicode", REG_SZ, Utf16z(u"caf\u00E9"));
    // The @ line sets the key's default value, which has the empty name.
    ExpectValue("", REG_SZ, Utf16z(u"default"));
    // Hex data is taken as written, whatever its type: the two zero bytes at the end come from the
    // text and are not added by the loader.
    ExpectValue("Expand", REG_EXPAND_SZ, Bytes({0x25, 0, 0x41, 0, 0x25, 0, 0, 0}));
    // The backslash joins the two lines: ten bytes from the first and two from the indented second
    // make twelve.
    ExpectValue("Multi", REG_MULTI_SZ, Bytes({0x61, 0, 0, 0, 0x62, 0, 0x63, 0, 0, 0, 0, 0}));
    ExpectValue("Binary", REG_BINARY, Bytes({0xDE, 0xAD, 0xBE, 0xEF}));
    // No bytes after the colon is valid and gives an empty value, whereas a trailing comma is an
    // error.
    ExpectValue("Empty", REG_BINARY, {});
    // The number in the brackets is hexadecimal, so b is 11, which is REG_QWORD.
    ExpectValue("Quad", REG_QWORD, Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
    ExpectValue("None", REG_NONE, Bytes({1}));
    // Loading a key also creates its parents, and key names ignore case as well.
    EXPECT_TRUE(host::RegistryKeyExists("\\REGISTRY\\MACHINE\\software"));
}

TEST(RegFileParserTest, DeletesValuesAndKeysWithEverythingBelow) {
    ASSERT_TRUE(host::LoadRegistryText("Windows Registry Editor Version 5.00\n"
                                       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\n"
                                       "\"keep\"=dword:1\n"
                                       "\"drop\"=dword:2\n"
                                       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\A\\B\\C]\n"
                                       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\A B]\n")
                    .Ok);
    // The second load is merged into what the first one left, so "keep" is still there although
    // this text does not mention it.
    ASSERT_TRUE(host::LoadRegistryText("Windows Registry Editor Version 5.00\n"
                                       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\n"
                                       "\"DROP\"=-\n"
                                       "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\A\\B]\n")
                    .Ok);
    EXPECT_TRUE(host::GetRegistryValue("\\Registry\\Machine\\SOFTWARE\\A", "keep").has_value());
    EXPECT_FALSE(host::GetRegistryValue("\\Registry\\Machine\\SOFTWARE\\A", "drop").has_value());
    EXPECT_FALSE(host::RegistryKeyExists("\\Registry\\Machine\\SOFTWARE\\A\\B"));
    // C was never named in the deletion; it goes because it lies below B.
    EXPECT_FALSE(host::RegistryKeyExists("\\Registry\\Machine\\SOFTWARE\\A\\B\\C"));
    // The name differs from the deleted path in the separator alone, a space instead of a
    // backslash, so matching by anything looser than whole path components would delete it too.
    EXPECT_TRUE(host::RegistryKeyExists("\\Registry\\Machine\\SOFTWARE\\A B"))
        << "a sibling is not below";
}

TEST(RegFileParserTest, ReadsUtf16TextWithItsByteOrderMark) {
    const std::u16string text =
        u"Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\W]\r\n"
        u"\"n\"=\"\u00FC\"\r\n";
    // FF FE marks little-endian UTF-16, which is why the loop below appends the low byte of each
    // unit first.
    std::string bytes = "\xFF\xFE";
    for (char16_t unit : text) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    const host::RegLoadResult result = host::LoadRegistryText(bytes);
    ASSERT_TRUE(result.Ok) << result.Message();
    EXPECT_EQ(host::GetRegistryValue("\\Registry\\Machine\\SOFTWARE\\W", "N")->Data,
              Utf16z(u"\u00FC"));
}

TEST(RegFileParserTest, LoadsAFile) {
    const std::string path = ::testing::TempDir() + "/settings_test.reg";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the load opens it.
    std::ofstream(path) << "Windows Registry Editor Version "
                           "5.00\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\F]\n\"v\"=dword:7\n";
    ASSERT_TRUE(host::LoadRegistryFile(path).Ok);
    // A dword may have fewer than eight digits: 7 loads as 00000007.
    EXPECT_EQ(host::GetRegistryValue("\\Registry\\Machine\\SOFTWARE\\F", "v")->Data,
              Bytes({7, 0, 0, 0}));
    const host::RegLoadResult missing = host::LoadRegistryFile(path + ".missing");
    EXPECT_FALSE(missing.Ok);
    EXPECT_NE(missing.Reason.find("cannot read"), std::string::npos);
}

// "[HKEY_LOCAL_MACHINE\n\n...]" with Names names of Length characters below the root's two
// ("\Registry\Machine"), each the UTF-8 text Unit repeated.
std::string DeepKeyLine(size_t Names, size_t Length, const std::string& Unit = "k") {
    std::string name;
    // Repeats whole characters and not bytes, so a two-byte Unit with Length 255 gives a name of
    // 510 bytes.
    for (size_t i = 0; i < Length; ++i) name += Unit;
    std::string line = "[HKEY_LOCAL_MACHINE";
    // Every level gets the same name, so the path grows in depth without needing distinct names.
    for (size_t i = 0; i < Names; ++i) line.append("\\").append(name);
    return line + "]\n";
}

// Key paths are held to the platform registry's limits: 512 levels, 255-character names.
TEST(RegFileParserTest, KeyPathsBeyondTheRegistryLimitsAreRefusedWithTheirLine) {
    struct Case {
        const char* Name;
        size_t Names;  // below \Registry\Machine
        size_t Length;
        std::string Unit;
        const char* Reason;  // nullptr: loads
    };
    // The two root names count as levels, so 510 names make exactly 512 and 511 make 513. Name
    // length is counted in UTF-16 units: 255 two-byte characters pass although they take 510
    // bytes, while 128 characters outside the basic plane need two units each, 256 in all, and are
    // refused.
    const Case Cases[] = {
        {"512 levels", 510, 1, "k", nullptr},
        {"513 levels", 511, 1, "k", "key path 513 levels deep, at most 512"},
        {"255 characters", 3, 255, "k", nullptr},
        {"255 two-byte characters", 3, 255, "\xC3\xA9", nullptr},
        {"256 characters", 3, 256, "k", "key name of 256 characters at level 3, at most 255"},
        {"128 characters outside the basic plane", 3, 128, "\xF0\x9F\x98\x80",
         "key name of 256 characters"},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        // An accepted case leaves \Registry\Machine behind, which would break the "nothing
        // applied" check of the next refused one.
        host::ClearRegistry();
        const host::RegLoadResult result =
            host::LoadRegistryText(std::string("Windows Registry Editor Version 5.00\n") +
                                   DeepKeyLine(C.Names, C.Length, C.Unit) + "\"v\"=dword:1\n");
        if (!C.Reason) {
            EXPECT_TRUE(result.Ok) << result.Message();
            continue;
        }
        EXPECT_FALSE(result.Ok);
        EXPECT_EQ(result.Line, 2);
        EXPECT_NE(result.Reason.find(C.Reason), std::string::npos) << result.Message();
        EXPECT_FALSE(host::RegistryKeyExists("\\Registry\\Machine")) << "nothing applied";
    }
}

// A 60 KB file of one key 30,000 levels deep used to take 1.9 GB and over a minute: every
// parent's full path was a string of its own. It is refused at once now.
TEST(RegFileParserTest, AThirtyThousandLevelKeyIsRefusedAtOnce) {
    const std::string text =
        std::string("Windows Registry Editor Version 5.00\n") + DeepKeyLine(30000, 1);
    // Guards the input itself: each level adds a backslash and one letter, so 30000 levels take
    // 60000 characters.
    ASSERT_GT(text.size(), 60000u);
    const host::RegLoadResult result = host::LoadRegistryText(text);
    EXPECT_FALSE(result.Ok);
    // The message gives the full depth, 30000 plus the two root names, so the levels are counted
    // to the end even though the limit was passed long before.
    EXPECT_EQ(result.Message(), "line 2: key path 30002 levels deep, at most 512");
}

// Keys and values at the limits, many times over: a value line under a deep key used to copy
// the key's whole path, and finding a value's name went through every value of its key, so
// files like this one took minutes.
TEST(RegFileParserTest, ManyValuesUnderADeepKeyLoad) {
    // Both costs grow with this number, so it must stay large for the test to notice if either
    // returns. The key line alone is about 130 KB.
    constexpr size_t kValues = 4000;
    std::string text =
        std::string("Windows Registry Editor Version 5.00\n") + DeepKeyLine(510, 255);
    for (size_t i = 0; i < kValues; ++i)
        text.append("\"v").append(std::to_string(i)).append("\"=dword:1\n");
    text += "\"V17\"=dword:2\n";  // the same name in another case replaces the value
    const host::RegLoadResult result = host::LoadRegistryText(text);
    ASSERT_TRUE(result.Ok) << result.Message();

    std::string path = "\\Registry\\Machine";
    // Upper and lower case alternate from level to level, so the lookup must ignore case at every
    // depth and not just in the last name.
    for (size_t i = 0; i < 510; ++i) path.append("\\").append(255, i % 2 ? 'k' : 'K');
    const auto values = host::impl::TheHive().Values(path);
    // 4001 value lines were loaded, but V17 and v17 are one value.
    ASSERT_EQ(values.size(), kValues);
    // The replaced value keeps its position and its first spelling; only the data is new.
    EXPECT_EQ(values[17].Name, "v17");
    EXPECT_EQ(values[17].Data, Bytes({2, 0, 0, 0}));
    EXPECT_EQ(values.back().Name, std::string("v") + std::to_string(kValues - 1));
}

// Text beyond the most one load takes is refused before it is parsed.
TEST(RegFileParserTest, TextBeyondSixteenMebibytesIsRefused) {
    std::string text = "Windows Registry Editor Version 5.00\n";
    // Filled up with blank lines to one byte above 16 * 1024 * 1024 = 16777216, so size is the
    // only thing to object to.
    text.resize(16 * 1024 * 1024 + 1, '\n');
    const host::RegLoadResult result = host::LoadRegistryText(text);
    EXPECT_FALSE(result.Ok);
    // No line is named, unlike in a parse error, because the refusal concerns the text as a whole.
    EXPECT_EQ(result.Message(), "registry text of 16777217 bytes, at most 16777216");

    const std::string path = ::testing::TempDir() + "/oversized_test.reg";
    std::ofstream(path) << text;
    // The file path has its own wording for the same limit, so both ways in are tested.
    const host::RegLoadResult file = host::LoadRegistryFile(path);
    EXPECT_FALSE(file.Ok);
    EXPECT_NE(file.Reason.find("is larger than 16777216 bytes"), std::string::npos)
        << file.Message();
}

// One malformed text with the error it must give. Lines count from 1, and Reason need only occur
// somewhere in the reported text.
struct BadText {
    const char* Text;
    int Line;
    const char* Reason;  // part of the reason
};

class RegFileErrorTest : public ::testing::TestWithParam<BadText> {};

TEST_P(RegFileErrorTest, RefusesWithLineAndReasonAndChangesNothing) {
    // Set through the host and not by a load, so it stands for settings that were there before and
    // must survive the refused text.
    host::SetRegistryDword("\\Registry\\Machine\\SOFTWARE\\Before", "v", 1);
    const host::RegLoadResult result = host::LoadRegistryText(GetParam().Text);
    EXPECT_FALSE(result.Ok);
    EXPECT_EQ(result.Line, GetParam().Line) << result.Message();
    EXPECT_NE(result.Reason.find(GetParam().Reason), std::string::npos) << result.Message();
    // In the texts that contain GOOD a valid key comes before or around the error. Its absence
    // shows that a load is applied as a whole or not at all.
    EXPECT_FALSE(host::RegistryKeyExists("\\Registry\\Machine\\SOFTWARE\\Good"))
        << "nothing applied";
    EXPECT_TRUE(host::GetRegistryValue("\\Registry\\Machine\\SOFTWARE\\Before", "v").has_value());
}

#define HEADER "Windows Registry Editor Version 5.00\n"
#define GOOD "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Good]\n\"ok\"=dword:1\n"

INSTANTIATE_TEST_SUITE_P(
    BadTexts, RegFileErrorTest,
    ::testing::Values(BadText{"", 1, "expected as the first line"},
                      BadText{"REGEDIT4\n" GOOD, 1, "expected as the first line"},
                      BadText{HEADER GOOD "[HKEY_LOCAL_MACHINE\\SOFTWARE\\X\n", 4, "closing ']'"},
                      BadText{HEADER GOOD "[HKEY_CURRENT_USER\\Software]\n", 4,
                              "unsupported root key"},
                      BadText{HEADER GOOD "[HKEY_LOCAL_MACHINE\\A\\\\B]\n", 4, "empty name"},
                      BadText{HEADER "\"v\"=dword:1\n", 2, "value line before any key"},
                      BadText{HEADER GOOD "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Y]\n\"v\"=dword:1\n", 5,
                              "deleted key"},
                      BadText{HEADER GOOD "\"v\"=dword:123456789\n", 4, "bad dword"},
                      BadText{HEADER GOOD "\"v\"=dword:\n", 4, "bad dword"},
                      BadText{HEADER GOOD "\"v\"=dword:12g4\n", 4, "bad dword"},
                      BadText{HEADER GOOD "\"v\"=hex:01,2,03\n", 4, "bad hex byte \"2\""},
                      BadText{HEADER GOOD "\"v\"=hex:01,02,\n", 4, "bad hex byte \"\""},
                      BadText{HEADER GOOD "\"v\"=hex(z):01\n", 4, "bad value type"},
                      BadText{HEADER GOOD "\"v\"=hex(2)01\n", 4, "':' expected"},
                      BadText{HEADER GOOD "\"v\"=\"abc\n", 4, "unterminated"},
                      BadText{HEADER GOOD "\"v\"=\"a\\nb\"\n", 4, "unknown escape \\n"},
                      BadText{HEADER GOOD "\"v\"=\"a\" junk\n", 4, "after the quoted value"},
                      BadText{HEADER GOOD "\"v\" dword:1\n", 4, "'=' expected"},
                      BadText{HEADER GOOD "\"v=dword:1\n", 4, "unterminated"},
                      BadText{HEADER GOOD "\"v\"=qword:1\n", 4, "unrecognised value data"},
                      BadText{HEADER GOOD "\"v\"=hex:01,\\\n\n02\n", 4, "bad hex byte"},
                      BadText{HEADER GOOD "\"v\"=hex:01,\\\n", 4, "continued past the end"},
                      BadText{HEADER GOOD "garbage\n", 4, "unrecognised line"},
                      BadText{"\xFF\xFE"
                              "W",
                              1, "odd number of bytes"},
                      BadText{"\xFE\xFF", 1, "big-endian"}));

}  // namespace
