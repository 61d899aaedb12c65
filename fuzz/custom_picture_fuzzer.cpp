// Fuzz target: the custom picture with any file content and any "PATH" value and type. The file
// lies in a folder mapped as drive P:; a valid picture outside that folder must never be read.
//
// Input: a choice byte (value type, text form, no value, where the file goes, raw or built file),
// the value's length and bytes, a consumer byte, then the file: its raw bytes, or the header
// fields and pixel length of a BMP built here.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "exchange/idle_pictures.h"
#include "fuzz/fuzz_support.h"
#include "host/kernel/host_kernel.h"
#include "image/format_table.h"
#include "image/idle_picture.h"
#include "image/rgb24_to_i420.h"
#include "platform/pool_tags.h"

namespace {

namespace fs = std::filesystem;
using fuzz::Require;
using host::ks::Handle;
using host::ks::kNoHandle;

constexpr char kSettingsKey[] = "\\Registry\\Machine\\SOFTWARE\\Corvalen\\Tavirel";
constexpr LONGLONG kInterval = 333333;
constexpr size_t kHeadersSize = 54;
constexpr size_t kPixelBytes = 57600;
constexpr size_t kI420Bytes = 28800;

constexpr ULONG kValueTypes[] = {REG_SZ,    REG_EXPAND_SZ, REG_MULTI_SZ, REG_BINARY,
                                 REG_DWORD, REG_NONE,      REG_QWORD};

// Where the picture file goes under the drive's root, and the PATH text that names it.
struct Placement {
    const char* Folder;
    const char* Path;
};
constexpr Placement kPlacements[] = {{"", "P:"}, {"cam", "P:\\cam"}, {"Cam/Sub", "P:\\Cam\\Sub"}};

fs::path DriveRoot() {
    return fuzz::ScratchFolder() / "drive";
}

template <typename T>
void Put(std::vector<uint8_t>& Bytes, size_t Offset, T Value) {
    std::memcpy(Bytes.data() + Offset, &Value, sizeof(Value));
}

template <typename T>
T Get(const std::vector<uint8_t>& Bytes, size_t Offset) {
    T Value;
    std::memcpy(&Value, Bytes.data() + Offset, sizeof(Value));
    return Value;
}

// A 160x120 24-bit BMP whose pixels are a pattern of Seed.
std::vector<uint8_t> PatternBmp(uint8_t Seed) {
    std::vector<uint8_t> File(kHeadersSize + kPixelBytes);
    File[0] = 'B';
    File[1] = 'M';
    Put<uint32_t>(File, 2, static_cast<uint32_t>(File.size()));
    Put<uint32_t>(File, 10, kHeadersSize);
    Put<uint32_t>(File, 14, 40);
    Put<int32_t>(File, 18, 160);
    Put<int32_t>(File, 22, 120);
    Put<uint16_t>(File, 26, 1);
    Put<uint16_t>(File, 28, 24);
    for (size_t I = 0; I < kPixelBytes; ++I)
        File[kHeadersSize + I] = static_cast<uint8_t>(I * 7 + I / 480 + Seed);
    return File;
}

// The file as the description of the picture file accepts it: "BM", 160 x 120, 24 bits,
// compression 0, and the whole pixel array from offset 54.
bool IsAcceptedFile(const std::vector<uint8_t>& File) {
    return File.size() >= kHeadersSize + kPixelBytes && File[0] == 'B' && File[1] == 'M' &&
           Get<int32_t>(File, 18) == 160 && Get<int32_t>(File, 22) == 120 &&
           Get<uint16_t>(File, 28) == 24 && Get<uint32_t>(File, 30) == 0;
}

const std::vector<uint8_t>& BuiltInFrame() {
    static const std::vector<uint8_t> Frame = [] {
        std::vector<uint8_t> Store(kPixelBytes);
        PasteRgb24Centred(BuiltInPictureRgb24, kBuiltInRgb24Description, Store.data(),
                          FormatSizeRow(0));
        return Store;
    }();
    return Frame;
}

const std::vector<uint8_t>& BuiltInI420Frame() {
    static const std::vector<uint8_t> Frame = [] {
        std::vector<uint8_t> Store(kI420Bytes);
        PasteI420Centred(BuiltInPictureI420(), kBuiltInI420Description, Store.data(),
                         I420SizeRow(0));
        return Store;
    }();
    return Frame;
}

// Valid pictures just outside the drive's root: reading one would mean a path left the folder.
void PlaceDecoys() {
    static bool Placed = false;
    if (Placed) return;
    Placed = true;
    fuzz::WriteFile(fuzz::ScratchFolder() / "RazAzi" / "pelquin.bmp", PatternBmp(0xA5));
    fuzz::WriteFile(fuzz::ScratchFolder() / "outside" / "RazAzi" / "pelquin.bmp", PatternBmp(0x3C));
}

// A BMP from a few input fields: magic, size, bit count, compression, info header size and
// pixel length chosen from tables, pixels a pattern of a seed.
std::vector<uint8_t> BuiltFile(fuzz::InputReader& In) {
    const uint8_t Shape = In.Byte();
    const uint8_t Seed = In.Byte();
    std::vector<uint8_t> File = PatternBmp(Seed);
    constexpr int32_t kSides[][2] = {{160, 120}, {160, -120}, {320, 240}, {161, 120}};
    constexpr uint16_t kBitCounts[] = {24, 32, 8, 0};
    constexpr uint32_t kCompressions[] = {0, 3, 1, 0x30323449};
    constexpr size_t kLengths[] = {kHeadersSize + kPixelBytes, kHeadersSize + 50000,
                                   kHeadersSize + kPixelBytes + 9, kHeadersSize + kPixelBytes - 1};
    if (Shape & 1) File[1] = 'A';
    Put<int32_t>(File, 18, kSides[(Shape >> 1) & 3][0]);
    Put<int32_t>(File, 22, kSides[(Shape >> 1) & 3][1]);
    Put<uint16_t>(File, 28, kBitCounts[(Shape >> 3) & 3]);
    Put<uint32_t>(File, 30, kCompressions[(Shape >> 5) & 3]);
    Put<uint32_t>(File, 14, (Shape & 0x80) ? 124 : 40);
    File.resize(kLengths[In.Byte() & 3], 0xEE);
    return File;
}

struct Consumer {
    Handle Filter = kNoHandle;
    Handle Pin = kNoHandle;
};

// A 160x120 consumer of the subtype, running, with its first frame taken.
std::vector<uint8_t> FirstFrame(Consumer& C, bool IsRgb24) {
    C.Filter = fuzz::OpenFilter();
    const fuzz::ConsumerFormat Format{IsRgb24, 160, 120};
    const std::vector<uint8_t> Bytes = fuzz::MakeFormat(Format, kInterval);
    Require(NT_SUCCESS(host::ks::CreatePin(C.Filter, 0, Bytes.data(), Bytes.size(), &C.Pin)),
            "a 160x120 pin was refused");
    Require(NT_SUCCESS(host::ks::SetPinState(C.Pin, KSSTATE_RUN)), "a 160x120 pin did not run");
    host::ks::QueueBuffer(C.Pin, fuzz::ImageSize(Format));
    host::AdvanceTime(kInterval);
    std::vector<host::ks::CompletedBuffer> Buffers;
    host::ks::TakeCompletedBuffers(C.Pin, &Buffers);
    Require(Buffers.size() == 1 && Buffers[0].DataUsed == fuzz::ImageSize(Format),
            "no first frame");
    return Buffers[0].Data;
}

size_t BlocksWithTag(ULONG Tag) {
    for (const host::PoolTagUsage& Usage : host::OutstandingPool()) {
        if (Usage.Tag == Tag) return Usage.Blocks;
    }
    return 0;
}

void Run(fuzz::InputReader& In) {
    const uint8_t Choice = In.Byte();
    const ULONG Type = (Choice & 7) < 7 ? kValueTypes[Choice & 7] : In.U32();
    const bool RawText = (Choice & 8) != 0;
    const bool NoValue = (Choice & 0x10) != 0;
    const unsigned Where = (Choice >> 5) & 3;
    const bool Built = (Choice & 0x80) != 0;

    // The value: 8-bit characters stored as UTF-16 with a terminating zero, or raw bytes.
    const std::vector<uint8_t> Given = In.Bytes(In.Byte());
    std::vector<uint8_t> Value;
    if (RawText) {
        Value = Given;
    } else {
        for (uint8_t C : Given) Value.insert(Value.end(), {C, 0});
        Value.insert(Value.end(), {0, 0});
    }
    const uint8_t Consumers = In.Byte();
    const std::vector<uint8_t> File = Built ? BuiltFile(In) : In.Rest();

    PlaceDecoys();
    std::error_code Error;
    fs::remove_all(DriveRoot(), Error);
    fs::create_directories(DriveRoot());
    if (Where < 3)
        fuzz::WriteFile(DriveRoot() / kPlacements[Where].Folder / "RazAzi" / "pelquin.bmp", File);
    host::MapDrive('P', DriveRoot());
    if (!NoValue) host::SetRegistryValue(kSettingsKey, "PATH", Type, Value);

    Consumer Rgb24;
    const std::vector<uint8_t> Frame = FirstFrame(Rgb24, true);
    const bool ShowsFile = File.size() >= kHeadersSize + kPixelBytes &&
                           std::memcmp(Frame.data(), File.data() + kHeadersSize, kPixelBytes) == 0;
    Require(ShowsFile || Frame == BuiltInFrame(),
            "the idle frame is neither the built-in picture nor the file's");
    // Where the value names the file's folder exactly, the description says whether it loads.
    const bool Named = !NoValue && !RawText && Where < 3 &&
                       (Type == REG_SZ || Type == REG_EXPAND_SZ || Type == REG_MULTI_SZ) &&
                       std::string(Given.begin(), Given.end()) == kPlacements[Where].Path;
    if (Named)
        Require(ShowsFile == IsAcceptedFile(File),
                "the named picture file was not read as described");

    if (Consumers & 1) {
        Consumer I420;
        const std::vector<uint8_t> I420Frame = FirstFrame(I420, false);
        if (ShowsFile) {
            std::vector<uint8_t> Expected(kI420Bytes);
            ConvertRgb24ToI420_C(File.data() + kHeadersSize, Expected.data(), 160, 120);
            Require(I420Frame == Expected,
                    "the I420 idle frame is not the file's picture converted");
        } else {
            Require(I420Frame == BuiltInI420Frame(),
                    "the I420 idle frame is not the built-in picture");
        }
        host::ks::CloseHandle(I420.Pin);
    }
    host::ks::CloseHandle(Rgb24.Pin);
    // No consumer is left anywhere: the last pin close frees both forms.
    Require(BlocksWithTag(kPoolTagCustomPictureRgb24) == 0 &&
                BlocksWithTag(kPoolTagCustomPictureI420) == 0,
            "the custom picture outlived the last consumer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    return fuzz::RunWithLoadedDriver(Data, Size, Run);
}
