// The shared pieces of the fuzz targets: input reading, the per-input driver, formats and frames.
#include "fuzz/fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "control/feed_interface.h"
#include "device/driver_entry.h"
#include "host/client/pin_handle.h"
#include "host/kernel/host_kernel.h"

namespace fuzz {

// Aborting runs no destructors and no atexit handlers, so a failing run neither unloads the driver
// nor removes the scratch folder.
void Fail(const std::string& What) {
    std::fprintf(stderr, "fuzz: %s\n", What.c_str());
    std::fflush(stderr);
    std::abort();
}

uint8_t InputReader::Byte() {
    // At the end the offset stays put, which keeps offset_ at or below size_; Remaining()
    // subtracts the two unsigned and would wrap otherwise.
    return offset_ < size_ ? data_[offset_++] : 0;
}

uint16_t InputReader::U16() {
    // The low byte is read in a statement of its own to fix the order of the two reads: input
    // bytes 34 12 give 0x1234.
    const uint16_t Low = Byte();
    return static_cast<uint16_t>(Low | (Byte() << 8));
}

uint32_t InputReader::U32() {
    const uint32_t Low = U16();
    // Without the cast the upper half would be promoted to a signed int, which a shift by 16 can
    // overflow.
    return Low | (static_cast<uint32_t>(U16()) << 16);
}

uint64_t InputReader::U64() {
    const uint64_t Low = U32();
    return Low | (static_cast<uint64_t>(U32()) << 32);
}

std::vector<uint8_t> InputReader::Bytes(size_t Count) {
    // Unlike the integer reads, a short input is not padded with zeros here, so callers have to
    // look at the size they got.
    const size_t Taken = std::min(Count, Remaining());
    std::vector<uint8_t> Out(data_ + offset_, data_ + offset_ + Taken);
    offset_ += Taken;
    return Out;
}

std::vector<uint8_t> InputReader::Rest() {
    return Bytes(Remaining());
}

LoadedDriver::LoadedDriver() {
    host::ResetHost();
    // Set before the load, so that a finding raised while DriverEntry runs already ends the run.
    host::SetVerifierHandler(
        [](const host::VerifierFinding& Finding) { Fail("verifier: " + Finding.Message()); });
    const NTSTATUS Status = host::ks::LoadDriver(DriverEntry);
    if (!NT_SUCCESS(Status)) Fail("the driver did not load");
    loaded_ = true;
}

LoadedDriver::~LoadedDriver() {
    Unload();
}

void LoadedDriver::Unload() {
    // Makes a second call harmless: RunWithLoadedDriver unloads explicitly, and the destructor
    // then calls this again.
    if (!loaded_) return;
    loaded_ = false;
    // Each leak is also a verifier finding, which fails first with its own message.
    const host::UnloadReport Report = host::ks::UnloadDriver();
    if (!Report.Clean()) Fail("unload left " + host::DescribeOutstandingPool());
}

int RunWithLoadedDriver(const uint8_t* Data, size_t Size, void (*Body)(InputReader& Input)) {
    InputReader Input(Data, Size);
    LoadedDriver Driver;
    Body(Input);
    Driver.Unload();
    return 0;
}

host::ks::Handle OpenFilter() {
    host::ks::Handle Filter = host::ks::kNoHandle;
    if (!NT_SUCCESS(host::ks::OpenFilter(0, &Filter))) Fail("a filter did not open");
    return Filter;
}

namespace {

constexpr DWORD kFourccI420 = 0x30323449;  // "I420"

// The five I420 sizes; every other size has no I420 form.
constexpr FeedFrameSize kI420Sizes[] = {{160, 120}, {176, 144}, {320, 240}, {352, 288}, {640, 480}};

}  // namespace

ULONG ImageSize(const ConsumerFormat& Format) {
    const LONGLONG BitCount = Format.IsRgb24 ? 24 : 12;
    // Rounds the row up to whole 32-bit words. An RGB24 width of 161 is 3864 bits, so 121 words or
    // 484 bytes; an I420 width of 160 is 1920 bits, so 240 bytes, and 120 rows make 28800.
    const LONGLONG Row = ((Format.Width * BitCount + 31) / 32) * 4;
    // Widened before the negation, because the lowest LONG has no positive counterpart in 32 bits.
    const LONGLONG Height = Format.Height < 0 ? -LONGLONG{Format.Height} : Format.Height;
    return static_cast<ULONG>(Row * Height);
}

ULONG DeliveredSize(const ConsumerFormat& Format) {
    if (Format.IsRgb24) {
        for (const FeedFrameSize& Size : kFeedFrameSizes) {
            if (Size.Width == Format.Width && Size.Height == Format.Height)
                return ImageSize(Format);
        }
        return 0;
    }
    // Sizes must match exactly, sign included: 160 x -120 finds no row and gives 0, although
    // ImageSize would count it as 28800 bytes.
    for (const FeedFrameSize& Size : kI420Sizes) {
        if (Size.Width == Format.Width && Size.Height == Format.Height) return ImageSize(Format);
    }
    return 0;
}

std::vector<uint8_t> MakeFormat(const ConsumerFormat& Format, LONGLONG Interval) {
    KS_DATAFORMAT_VIDEOINFOHEADER Bytes;
    // Clears the fields not set below, so the same format and interval give the same bytes each
    // time.
    std::memset(&Bytes, 0, sizeof(Bytes));
    const ULONG Image = ImageSize(Format);
    Bytes.DataFormat.FormatSize = sizeof(Bytes);
    Bytes.DataFormat.SampleSize = Image;
    Bytes.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
    Bytes.DataFormat.SubFormat =
        Format.IsRgb24 ? KSDATAFORMAT_SUBTYPE_RGB24 : KSDATAFORMAT_SUBTYPE_I420;
    Bytes.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
    // In units of 100 ns: 333333 is about 30 frames a second.
    Bytes.VideoInfoHeader.AvgTimePerFrame = Interval;
    KS_BITMAPINFOHEADER& Bitmap = Bytes.VideoInfoHeader.bmiHeader;
    Bitmap.biSize = sizeof(KS_BITMAPINFOHEADER);
    Bitmap.biWidth = Format.Width;
    Bitmap.biHeight = Format.Height;
    Bitmap.biPlanes = 1;
    Bitmap.biBitCount = Format.IsRgb24 ? 24 : 12;
    Bitmap.biCompression = Format.IsRgb24 ? KS_BI_RGB : kFourccI420;
    Bitmap.biSizeImage = Image;
    std::vector<uint8_t> Out(sizeof(Bytes));
    std::memcpy(Out.data(), &Bytes, sizeof(Bytes));
    return Out;
}

void CheckCompletedFrames(host::ks::Handle Pin, ULONG ImageBytes, LONGLONG Interval) {
    std::vector<host::ks::CompletedBuffer> Buffers;
    if (!NT_SUCCESS(host::ks::TakeCompletedBuffers(Pin, &Buffers))) return;
    for (host::ks::CompletedBuffer& Buffer : Buffers) {
        if (Buffer.Cancelled) {
            Require(Buffer.DataUsed == 0, "a cancelled buffer carries data");
            continue;
        }
        // A larger buffer does not fit either: with an image of 57600 bytes, one of 57601 must
        // come back empty. An ImageBytes of 0 means that no buffer may carry data.
        const bool Fits = ImageBytes != 0 && Buffer.Data.size() == ImageBytes;
        Require(
            Buffer.DataUsed == (Fits ? ImageBytes : 0),
            "a completed frame is neither one whole image nor empty for a buffer of another size");
        if (Buffer.DataUsed == 0) continue;
        // Moves the buffer's contents away, so the checks on Buffer itself have to come before
        // this.
        const host::client::Frame Frame = host::client::ParseFrame(std::move(Buffer));
        Require(Frame.HasFrameInfo, "a delivered frame has no frame information");
        Require(Frame.Duration() == Interval,
                "a delivered frame's duration is not the frame interval");
        // Compared in unsigned arithmetic, so that the check itself cannot overflow.
        const uint64_t Expected =
            static_cast<uint64_t>(Frame.PictureNumber()) * static_cast<uint64_t>(Interval);
        // With an interval of 333333, picture 3 must be stamped 999999.
        Require(static_cast<uint64_t>(Frame.PresentationTime()) == Expected,
                "a delivered frame's time is not picture number x interval");
        // Picture numbers start at 1, so no delivered frame is stamped with time 0 unless the
        // interval is 0.
        Require(Frame.DropCount() >= 0 && Frame.PictureNumber() > 0,
                "a delivered frame's counts are off");
    }
}

const std::filesystem::path& ScratchFolder() {
    static const std::filesystem::path Folder = [] {
        // The process id keeps fuzzers running side by side out of each other's files.
        const std::filesystem::path Path =
            std::filesystem::temp_directory_path() / ("vcam_fuzz_" + std::to_string(::getpid()));
        // Process ids are reused, so a folder left by an earlier run may still be here.
        std::filesystem::remove_all(Path);
        std::filesystem::create_directories(Path);
        std::atexit([] {
            std::error_code Error;
            std::filesystem::remove_all(ScratchFolder(), Error);
        });
        return Path;
    }();
    return Folder;
}

void WriteFile(const std::filesystem::path& File, const std::vector<uint8_t>& Bytes) {
    std::filesystem::create_directories(File.parent_path());
    // Truncating matters when a shorter file replaces a longer one, whose tail would otherwise
    // remain.
    std::ofstream Out(File, std::ios::binary | std::ios::trunc);
    Out.write(reinterpret_cast<const char*>(Bytes.data()),
              static_cast<std::streamsize>(Bytes.size()));
    // Also catches a file that did not open, since the failed open leaves the stream in a failed
    // state.
    if (!Out) Fail("cannot write " + File.string());
}

}  // namespace fuzz
