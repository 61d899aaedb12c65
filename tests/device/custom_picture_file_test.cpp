// The custom picture file: "PATH" and the file's path, the BMP checks, painting, freeing and
// reloading, all through the client API with picture files the tests write themselves.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "clients/capture/capture.h"
#include "device/driver_entry.h"
#include "exchange/idle_pictures.h"
#include "host/kernel/host_kernel.h"
#include "host/ks/ks_host.h"
#include "image/format_table.h"
#include "image/idle_picture.h"
#include "image/rgb24_to_i420.h"
#include "platform/pool_tags.h"

namespace {

namespace fs = std::filesystem;
using clients::Capture;
using clients::Subtype;

constexpr char kSettingsKey[] = "\\Registry\\Machine\\SOFTWARE\\Corvalen\\Tavirel";
constexpr size_t kPixelBytes = 57600;
constexpr size_t kI420Bytes = 28800;

// The fields a test varies; the rest of the headers is what a paint program writes.
struct BmpShape {
    char Magic[2] = {'B', 'M'};
    int32_t Width = 160;
    int32_t Height = 120;
    uint16_t BitCount = 24;
    uint32_t Compression = 0;
    uint32_t InfoSize = 40;  // biSize; a larger header pushes bfOffBits on
    size_t PixelBytes = kPixelBytes;
};

std::vector<uint8_t> Pixels(uint8_t Seed) {
    std::vector<uint8_t> pixels(kPixelBytes);
    for (size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<uint8_t>(i * 13 + i / 480 + Seed);
    }
    return pixels;
}

template <typename T>
void Put(std::vector<uint8_t>& Bytes, size_t Offset, T Value) {
    std::memcpy(Bytes.data() + Offset, &Value, sizeof(Value));
}

// A BMP file: 14-byte file header, 40 bytes of info header, then Data from offset 54 (for a
// larger info header the rest of it is the start of Data, as the driver reads it).
std::vector<uint8_t> MakeBmp(const BmpShape& Shape, const std::vector<uint8_t>& Data) {
    std::vector<uint8_t> file(54, 0);
    file[0] = static_cast<uint8_t>(Shape.Magic[0]);
    file[1] = static_cast<uint8_t>(Shape.Magic[1]);
    Put<uint32_t>(file, 2, static_cast<uint32_t>(14 + Shape.InfoSize + Data.size()));
    Put<uint32_t>(file, 10, 14 + Shape.InfoSize);  // bfOffBits
    Put<uint32_t>(file, 14, Shape.InfoSize);
    Put<int32_t>(file, 18, Shape.Width);
    Put<int32_t>(file, 22, Shape.Height);
    Put<uint16_t>(file, 26, 1);
    Put<uint16_t>(file, 28, Shape.BitCount);
    Put<uint32_t>(file, 30, Shape.Compression);
    Put<uint32_t>(file, 34, static_cast<uint32_t>(Data.size()));
    // Resized and copied rather than inserted: GCC 12 at -O3 warns falsely of an insert at the end.
    const size_t pixelBytes = std::min(Shape.PixelBytes, Data.size());
    file.resize(54 + pixelBytes);
    std::copy_n(Data.begin(), pixelBytes, file.begin() + 54);
    return file;
}

std::vector<uint8_t> ValidBmp(uint8_t Seed) {
    return MakeBmp(BmpShape{}, Pixels(Seed));
}

std::vector<uint8_t> Utf16(const std::string& Text, bool Terminated = true) {
    std::vector<uint8_t> bytes;
    for (char c : Text) {
        bytes.push_back(static_cast<uint8_t>(c));
        bytes.push_back(0);
    }
    if (Terminated) bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

std::vector<uint8_t> BuiltInRgb24Frame() {
    std::vector<uint8_t> store(kPixelBytes, 0xEE);
    PasteRgb24Centred(BuiltInPictureRgb24, kBuiltInRgb24Description, store.data(),
                      FormatSizeRow(0));
    return store;
}

std::vector<uint8_t> BuiltInI420Frame() {
    std::vector<uint8_t> store(kI420Bytes, 0xEE);
    PasteI420Centred(BuiltInPictureI420(), kBuiltInI420Description, store.data(), I420SizeRow(0));
    return store;
}

std::vector<uint8_t> I420Of(const std::vector<uint8_t>& Rgb24) {
    std::vector<uint8_t> i420(kI420Bytes);
    ConvertRgb24ToI420_C(Rgb24.data(), i420.data(), 160, 120);
    return i420;
}

size_t PictureBlocks(ULONG Tag) {
    for (const host::PoolTagUsage& usage : host::OutstandingPool()) {
        if (usage.Tag == Tag) return usage.Blocks;
    }
    return 0;
}

class CustomPictureFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("vcam_picture_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
        host::MapDrive('P', root_);
        ASSERT_EQ(host::ks::LoadDriver(DriverEntry), STATUS_SUCCESS);
    }
    void TearDown() override {
        EXPECT_TRUE(host::ks::UnloadDriver().Clean()) << host::DescribeOutstandingPool();
        fs::remove_all(root_);
    }

    // Writes the picture file into Folder (relative to the mapped drive's root).
    void WritePicture(const std::string& Folder, const std::vector<uint8_t>& Bytes) {
        const fs::path dir = root_ / Folder / "RazAzi";
        fs::create_directories(dir);
        std::ofstream out(dir / "pelquin.bmp", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(Bytes.data()),
                  static_cast<std::streamsize>(Bytes.size()));
    }
    static void SetPath(const std::string& Text, ULONG Type = REG_SZ) {
        host::SetRegistryValue(kSettingsKey, "PATH", Type, Utf16(Text));
    }

    // A 160x120 consumer's first frame: its store was painted when it registered, after its pin
    // creation loaded the picture file. The consumer is closed again.
    static std::vector<uint8_t> FirstFrame(Subtype Kind = Subtype::Rgb24, LONG Channel = 0) {
        Capture consumer;
        EXPECT_EQ(consumer.Open(Kind, 160, 120, 30, Channel), STATUS_SUCCESS);
        host::AdvanceTime(clients::IntervalOfRate(30));
        std::vector<clients::CapturedFrame> frames = consumer.ReadFrames();
        EXPECT_EQ(frames.size(), 1u);
        return frames.empty() ? std::vector<uint8_t>{} : frames[0].Bytes;
    }

    // A consumer of another size and channel, whose count keeps the picture from being freed.
    static void OpenHolder(Capture& Holder) {
        ASSERT_EQ(Holder.Open(Subtype::Rgb24, 320, 240, 30, 3), STATUS_SUCCESS);
    }

    fs::path root_;
};

// A valid file: the RGB24 store is its pixel array byte for byte, the I420 store its conversion.
// With no consumer left both forms are freed.
TEST_F(CustomPictureFileTest, ValidFileIsPaintedByteForByte) {
    SetPath("P:\\Cam");
    WritePicture("Cam", ValidBmp(1));
    EXPECT_EQ(FirstFrame(Subtype::Rgb24), Pixels(1));
    EXPECT_EQ(FirstFrame(Subtype::I420), I420Of(Pixels(1)));
    EXPECT_EQ(PictureBlocks(kPoolTagCustomPictureRgb24), 0u);
    EXPECT_EQ(PictureBlocks(kPoolTagCustomPictureI420), 0u);
}

// Files that are refused: with no earlier picture the built-in one stays; after a valid load
// the earlier picture stays.
TEST_F(CustomPictureFileTest, RejectedFilesLeaveThePictureAsItWas) {
    struct Case {
        const char* What;
        std::vector<uint8_t> File;
    };
    BmpShape noMagic;
    noMagic.Magic[1] = 'X';
    BmpShape topDown;
    topDown.Height = -120;
    BmpShape bits32;
    bits32.BitCount = 32;
    BmpShape bitfields;
    bitfields.Compression = 3;
    BmpShape large;
    large.Width = 320;
    large.Height = 240;
    BmpShape shortPixels;
    shortPixels.PixelBytes = 50000;
    const std::vector<uint8_t> bigPixels(320 * 240 * 3, 0x77);
    const std::vector<uint8_t> valid = ValidBmp(9);
    const std::vector<Case> cases = {
        {"BM missing", MakeBmp(noMagic, Pixels(9))},
        {"top-down rows", MakeBmp(topDown, Pixels(9))},
        {"32 bits per pixel", MakeBmp(bits32, Pixels(9))},
        {"compression 3", MakeBmp(bitfields, Pixels(9))},
        {"320x240", MakeBmp(large, bigPixels)},
        {"54 + 50000 bytes", MakeBmp(shortPixels, Pixels(9))},
        {"30 bytes", std::vector<uint8_t>(valid.begin(), valid.begin() + 30)},
        {"empty", {}},
    };
    SetPath("P:\\Cam");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        {
            Capture holder;
            OpenHolder(holder);
            WritePicture("Cam", c.File);
            EXPECT_EQ(FirstFrame(Subtype::Rgb24), BuiltInRgb24Frame());
            WritePicture("Cam", ValidBmp(2));
            EXPECT_EQ(FirstFrame(Subtype::Rgb24), Pixels(2));
            WritePicture("Cam", c.File);
            EXPECT_EQ(FirstFrame(Subtype::Rgb24), Pixels(2));
            EXPECT_EQ(FirstFrame(Subtype::I420), I420Of(Pixels(2)));
        }
        EXPECT_EQ(PictureBlocks(kPoolTagCustomPictureRgb24), 0u);
    }
}

// An info header larger than 40 bytes is taken as 40: the pixels come from offset 54, whatever
// bfOffBits says.
TEST_F(CustomPictureFileTest, LargerInfoHeaderReadsPixelsFromOffset54) {
    BmpShape v5;
    v5.InfoSize = 124;
    std::vector<uint8_t> data = Pixels(3);
    data.resize(data.size() + 84, 0x11);
    SetPath("P:\\Cam");
    WritePicture("Cam", MakeBmp(v5, data));
    EXPECT_EQ(FirstFrame(), Pixels(3));
}

// "PATH" names the folder in any of the three string types, taken literally; other types, or no
// value, load nothing.
TEST_F(CustomPictureFileTest, PathValueForms) {
    WritePicture("Cam", ValidBmp(4));
    WritePicture("Other", ValidBmp(5));
    WritePicture("%Cam%", ValidBmp(6));
    std::vector<uint8_t> multi = Utf16("P:\\Other");
    const std::vector<uint8_t> second = Utf16("P:\\Cam");
    multi.insert(multi.end(), second.begin(), second.end());
    multi.insert(multi.end(), {0, 0});
    std::vector<uint8_t> oddLength = Utf16("P:\\Cam", false);
    oddLength.push_back('Z');  // half a code unit: not part of the folder

    struct Case {
        const char* What;
        ULONG Type;
        std::vector<uint8_t> Data;
        std::vector<uint8_t> Expected;
    } const cases[] = {
        {"REG_SZ", REG_SZ, Utf16("P:\\Cam"), Pixels(4)},
        {"REG_EXPAND_SZ, not expanded", REG_EXPAND_SZ, Utf16("P:\\%Cam%"), Pixels(6)},
        {"REG_MULTI_SZ, first string", REG_MULTI_SZ, multi, Pixels(5)},
        {"trailing backslash", REG_SZ, Utf16("P:\\Cam\\"), Pixels(4)},
        {"no terminator, odd length", REG_SZ, oddLength, Pixels(4)},
        {"REG_DWORD", REG_DWORD, {1, 0, 0, 0}, BuiltInRgb24Frame()},
        {"REG_BINARY", REG_BINARY, Utf16("P:\\Cam"), BuiltInRgb24Frame()},
        {"empty text", REG_SZ, Utf16(""), BuiltInRgb24Frame()},
        {"empty data", REG_SZ, {}, BuiltInRgb24Frame()},
        {"another drive", REG_SZ, Utf16("Q:\\Cam"), BuiltInRgb24Frame()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        host::SetRegistryValue(kSettingsKey, "PATH", c.Type, c.Data);
        EXPECT_EQ(FirstFrame(), c.Expected);
    }
    ASSERT_TRUE(host::DeleteRegistryValue(kSettingsKey, "PATH"));
    EXPECT_EQ(FirstFrame(), BuiltInRgb24Frame());
}

// The whole path may have 260 UTF-16 code units: "\DosDevices\" (12) + folder + the 19 of
// "\RazAzi\pelquin.bmp". One more and the file is not opened.
TEST_F(CustomPictureFileTest, PathOfAtMost260Units) {
    for (size_t units : {size_t{259}, size_t{260}, size_t{261}}) {
        SCOPED_TRACE(units);
        const std::string name(units - 12 - 19 - 3, static_cast<char>('a' + units % 26));
        WritePicture(name, ValidBmp(static_cast<uint8_t>(units)));
        SetPath("P:\\" + name);
        EXPECT_EQ(FirstFrame(),
                  units <= 260 ? Pixels(static_cast<uint8_t>(units)) : BuiltInRgb24Frame());
    }
    SetPath("P:\\" + std::string(40000, 'x'));
    EXPECT_EQ(FirstFrame(), BuiltInRgb24Frame());
}

// Two consumers; the first to close leaves the picture, the last frees both forms; the next
// pin creation reads the file again, which may have changed meanwhile.
TEST_F(CustomPictureFileTest, FreedAtTheLastPinCloseAndLoadedAgain) {
    SetPath("P:\\Cam");
    WritePicture("Cam", ValidBmp(7));
    {
        Capture first;
        ASSERT_EQ(first.Open(Subtype::Rgb24, 160, 120, 30, 0), STATUS_SUCCESS);
        Capture second;
        ASSERT_EQ(second.Open(Subtype::I420, 160, 120, 30, 1), STATUS_SUCCESS);
        EXPECT_EQ(PictureBlocks(kPoolTagCustomPictureRgb24), 1u);
        EXPECT_EQ(PictureBlocks(kPoolTagCustomPictureI420), 1u);
        ASSERT_EQ(first.Close(), STATUS_SUCCESS);
        EXPECT_EQ(PictureBlocks(kPoolTagCustomPictureRgb24), 1u);
        EXPECT_EQ(PictureBlocks(kPoolTagCustomPictureI420), 1u);
    }
    EXPECT_EQ(PictureBlocks(kPoolTagCustomPictureRgb24), 0u);
    EXPECT_EQ(PictureBlocks(kPoolTagCustomPictureI420), 0u);

    WritePicture("Cam", ValidBmp(8));
    Capture again;
    ASSERT_EQ(again.Open(Subtype::Rgb24, 160, 120, 30), STATUS_SUCCESS);
    EXPECT_EQ(PictureBlocks(kPoolTagCustomPictureRgb24), 1u);
    host::AdvanceTime(clients::IntervalOfRate(30));
    const std::vector<clients::CapturedFrame> frames = again.ReadFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].Bytes, Pixels(8));
}

// The picture's path used to follow a link out of the mapped folder, and a FIFO there hung pin
// creation for good. Neither is read now; the built-in picture stays.
TEST_F(CustomPictureFileTest, LinkOutOfTheFolderOrAFifoIsNotRead) {
    SetPath("P:\\Cam");
    const fs::path outside = root_.string() + "_outside";
    fs::create_directories(outside);
    const std::vector<uint8_t> valid = ValidBmp(12);
    std::ofstream(outside / "pelquin.bmp", std::ios::binary)
        .write(reinterpret_cast<const char*>(valid.data()),
               static_cast<std::streamsize>(valid.size()));
    const fs::path picture = root_ / "Cam" / "RazAzi" / "pelquin.bmp";
    fs::create_directories(picture.parent_path());

    fs::create_symlink(outside / "pelquin.bmp", picture);
    EXPECT_EQ(FirstFrame(), BuiltInRgb24Frame()) << "a link out of the folder";
    fs::remove(picture);
    ASSERT_EQ(::mkfifo(picture.c_str(), 0600), 0);
    EXPECT_EQ(FirstFrame(), BuiltInRgb24Frame()) << "a FIFO";
    fs::remove(picture);
    fs::remove_all(outside);
}

// The file is opened without sharing: while another program holds it open it is not read.
TEST_F(CustomPictureFileTest, FileHeldOpenElsewhereIsNotRead) {
    SetPath("P:\\Cam");
    WritePicture("Cam", ValidBmp(10));
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\DosDevices\\P:\\Cam\\RazAzi\\pelquin.bmp");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE held = nullptr;
    IO_STATUS_BLOCK io{};
    ASSERT_EQ(ZwCreateFile(&held, GENERIC_READ, &attributes, &io, nullptr, 0, FILE_SHARE_READ,
                           FILE_OPEN, 0, nullptr, 0),
              STATUS_SUCCESS);
    EXPECT_EQ(FirstFrame(), BuiltInRgb24Frame());
    ZwClose(held);
    EXPECT_EQ(FirstFrame(), Pixels(10));
}

// Blocks that cannot be had end the load: the picture stays as it was. Without the I420 form
// the RGB24 form alone takes the new picture and I420 stores keep the built-in one.
TEST_F(CustomPictureFileTest, AllocationFailures) {
    SetPath("P:\\Cam");
    WritePicture("Cam", ValidBmp(11));
    struct Case {
        const char* What;
        ULONG Tag;
        std::vector<uint8_t> Rgb24;
        std::vector<uint8_t> I420;
    } const cases[] = {
        {"path buffers", kPoolTagPicturePath, BuiltInRgb24Frame(), BuiltInI420Frame()},
        {"pixel read", kPoolTagPictureFileRead, BuiltInRgb24Frame(), BuiltInI420Frame()},
        {"RGB24 form", kPoolTagCustomPictureRgb24, BuiltInRgb24Frame(), BuiltInI420Frame()},
        {"I420 form", kPoolTagCustomPictureI420, Pixels(11), BuiltInI420Frame()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        host::FailAllocationsWithTag(c.Tag);
        EXPECT_EQ(FirstFrame(Subtype::Rgb24), c.Rgb24);
        EXPECT_EQ(FirstFrame(Subtype::I420), c.I420);
        host::ClearPoolFaults();
        EXPECT_EQ(PictureBlocks(kPoolTagCustomPictureRgb24), 0u);
    }
    EXPECT_EQ(FirstFrame(Subtype::I420), I420Of(Pixels(11)));
}

}  // namespace
