// Fuzz target: the intersection handler with any caller's range and data buffer size, and pin
// creation with its result and with the caller's bytes as the connection format.
//
// Input: a choice byte (data buffer size, raw or patched range, pin id, pin creation, pin
// state), then either the caller's range as raw bytes, or the index of an offered range, a
// number of bytes to add after it, and patches (offset, length, bytes) laid over it.
#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "host/kernel/host_kernel.h"

namespace {

using host::ks::Handle;
using host::ks::kNoHandle;

// Where the video info header of a range starts, and its fixed part before the bitmap header.
constexpr size_t kRangeVideoInfoOffset = offsetof(KS_DATARANGE_VIDEO, VideoInfoHeader);
constexpr size_t kVideoInfoFixedSize = offsetof(KS_VIDEOINFOHEADER, bmiHeader);
constexpr size_t kBitmapSizeOffset = kRangeVideoInfoOffset + kVideoInfoFixedSize;
// The largest buffer a pin of a fuzzed format is given: the largest frame the device delivers.
constexpr ULONG kLargestBuffer = 1920 * 1080 * 3;

template <typename T>
T ReadAt(const std::vector<uint8_t>& Bytes, size_t Offset) {
    T Value{};
    if (Offset + sizeof(T) <= Bytes.size()) std::memcpy(&Value, Bytes.data() + Offset, sizeof(T));
    return Value;
}

bool IsOfferedHead(const KSDATAFORMAT& Head, const std::vector<std::vector<uint8_t>>& Offered) {
    for (const std::vector<uint8_t>& Range : Offered) {
        KSDATARANGE Own;
        std::memcpy(&Own, Range.data(), sizeof(Own));
        if (IsEqualGUID(Own.MajorFormat, Head.MajorFormat) &&
            IsEqualGUID(Own.SubFormat, Head.SubFormat) &&
            IsEqualGUID(Own.Specifier, Head.Specifier)) {
            return true;
        }
    }
    return false;
}

// What the handler promises for each status, given the caller's bytes and the buffer size.
void CheckIntersection(const host::ks::IntersectResult& R, const std::vector<uint8_t>& Caller,
                       ULONG BufferSize, const std::vector<std::vector<uint8_t>>& Offered) {
    const ULONG BitmapSize = ReadAt<ULONG>(Caller, kBitmapSizeOffset);
    const uint64_t ResultSize = sizeof(KSDATAFORMAT) + kVideoInfoFixedSize + uint64_t{BitmapSize};
    switch (R.Status) {
        case STATUS_NO_MATCH:
        case STATUS_INVALID_PARAMETER: break;
        case STATUS_BUFFER_OVERFLOW:
            fuzz::Require(BufferSize == 0 && R.DataSize == ResultSize &&
                              BitmapSize >= sizeof(KS_BITMAPINFOHEADER),
                          "a size query answered other than 112 + biSize");
            break;
        case STATUS_BUFFER_TOO_SMALL:
            fuzz::Require(BufferSize != 0 && BufferSize < ResultSize,
                          "a buffer that fits was called too small");
            break;
        case STATUS_SUCCESS: {
            fuzz::Require(R.DataSize == ResultSize && R.Data.size() == R.DataSize,
                          "an intersection result is not 112 + biSize bytes");
            KS_DATAFORMAT_VIDEOINFOHEADER Result;
            std::memcpy(&Result, R.Data.data(), sizeof(Result));
            fuzz::Require(Result.DataFormat.FormatSize == R.DataSize,
                          "the result's FormatSize is not its size");
            fuzz::Require(IsOfferedHead(Result.DataFormat, Offered),
                          "the result's head is not an offered range's");
            fuzz::Require(
                Result.DataFormat.SampleSize == Result.VideoInfoHeader.bmiHeader.biSizeImage,
                "the result's sample size and image size differ");
            // The caller's video info header is copied whole, but for the image size.
            std::vector<uint8_t> Header(R.Data.begin() + sizeof(KSDATAFORMAT), R.Data.end());
            std::vector<uint8_t> Asked(Caller.begin() + kRangeVideoInfoOffset,
                                       Caller.begin() + kRangeVideoInfoOffset + Header.size());
            constexpr size_t kImageSizeOffset =
                kVideoInfoFixedSize + offsetof(KS_BITMAPINFOHEADER, biSizeImage);
            for (std::vector<uint8_t>* Bytes : {&Header, &Asked}) {
                if (Bytes->size() >= kImageSizeOffset + sizeof(DWORD)) {
                    std::fill_n(Bytes->begin() + kImageSizeOffset, sizeof(DWORD), uint8_t{0});
                }
            }
            fuzz::Require(Header == Asked, "the result's video info header is not the caller's");
            break;
        }
        default: fuzz::Fail("the intersection answered a status outside its contract");
    }
}

// A pin of Format: checked framing, stepped to Target, given a buffer, run for a tick or two.
// Kept is the bitmap header as the filter holds it: a pin copies only the first biSize bytes
// of its connection's header over what the filter's earlier pins left (all zero at first), and
// the subtype is read from that copy.
void RunPin(Handle Filter, const std::vector<uint8_t>& Format, KSSTATE Target,
            KS_BITMAPINFOHEADER& Kept) {
    Handle Pin = kNoHandle;
    if (!NT_SUCCESS(host::ks::CreatePin(Filter, 0, Format.data(), Format.size(), &Pin))) return;
    const KS_DATAFORMAT_VIDEOINFOHEADER Connection = [&] {
        KS_DATAFORMAT_VIDEOINFOHEADER Value;
        std::memset(&Value, 0, sizeof(Value));
        std::memcpy(&Value, Format.data(), std::min(Format.size(), sizeof(Value)));
        return Value;
    }();
    const KS_BITMAPINFOHEADER& Bitmap = Connection.VideoInfoHeader.bmiHeader;
    const LONGLONG Interval = Connection.VideoInfoHeader.AvgTimePerFrame;
    std::memcpy(&Kept, &Bitmap, std::min<size_t>(Bitmap.biSize, sizeof(Kept)));

    std::vector<uint8_t> Framing;
    if (NT_SUCCESS(host::ks::GetAllocatorFraming(Pin, &Framing)) && !Framing.empty()) {
        KS_FRAMING_ITEM Item;
        std::memcpy(&Item, Framing.data() + offsetof(KSALLOCATOR_FRAMING_EX, FramingItem),
                    sizeof(Item));
        fuzz::Require(Item.PhysicalRange.MinFrameSize == Bitmap.biSizeImage &&
                          Item.PhysicalRange.MaxFrameSize == Bitmap.biSizeImage &&
                          Item.FramingRange.Range.MinFrameSize == Bitmap.biSizeImage,
                      "the pin's framing is not one image of the connection");
    }

    host::ks::SetPinState(Pin, Target);
    KSSTATE Now = KSSTATE_STOP;
    host::ks::GetPinState(Pin, &Now);
    const ULONG Delivered =
        fuzz::DeliveredSize({Kept.biCompression == KS_BI_RGB, Bitmap.biWidth, Bitmap.biHeight});
    if (Now != KSSTATE_STOP) {
        const ULONG Size =
            Delivered != 0 ? Delivered : std::min<ULONG>(Bitmap.biSizeImage, kLargestBuffer);
        if (Size != 0) host::ks::QueueBuffer(Pin, Size);
        // Two frame intervals, or one second for intervals above half a second.
        host::AdvanceTime(Interval <= 5000000 ? 2 * Interval : 10000000);
    }
    fuzz::CheckCompletedFrames(Pin, Delivered, Interval);
    host::ks::CloseHandle(Pin);
}

void Run(fuzz::InputReader& In) {
    const uint8_t Choice = In.Byte();
    const ULONG BufferSizes[] = {0, sizeof(KS_DATAFORMAT_VIDEOINFOHEADER) - 1,
                                 sizeof(KS_DATAFORMAT_VIDEOINFOHEADER)};
    const ULONG BufferSize = (Choice & 3) < 3 ? BufferSizes[Choice & 3] : In.U16();
    const bool Patched = (Choice & 4) != 0;
    const ULONG PinId = (Choice & 8) ? In.Byte() % 3 : 0;
    const bool CreateFromCaller = (Choice & 0x10) != 0;
    const bool FixFormatSize = (Choice & 0x20) != 0;
    const KSSTATE Target = static_cast<KSSTATE>(Choice >> 6);

    const Handle Filter = fuzz::OpenFilter();
    KS_BITMAPINFOHEADER Kept;
    std::memset(&Kept, 0, sizeof(Kept));
    std::vector<std::vector<uint8_t>> Offered;
    fuzz::Require(NT_SUCCESS(host::ks::GetPinDataRanges(Filter, 0, &Offered)) && !Offered.empty(),
                  "the pin offers no ranges");

    std::vector<uint8_t> Caller;
    if (Patched) {
        Caller = Offered[In.Byte() % Offered.size()];
        Caller.resize(Caller.size() + In.Byte(), 0);
        while (!In.Empty()) {
            const size_t Offset = In.U16() % Caller.size();
            const std::vector<uint8_t> Patch = In.Bytes(1 + In.Byte() % 8);
            const size_t Count = std::min(Patch.size(), Caller.size() - Offset);
            std::copy_n(Patch.begin(), Count, Caller.begin() + static_cast<ptrdiff_t>(Offset));
        }
    } else {
        Caller = In.Rest();
    }

    const host::ks::IntersectResult R =
        host::ks::Intersect(Filter, PinId, Caller.data(), Caller.size(), BufferSize);
    if (PinId == 0 && Caller.size() >= sizeof(KS_DATARANGE_VIDEO))
        CheckIntersection(R, Caller, BufferSize, Offered);
    if (R.Status == STATUS_SUCCESS) RunPin(Filter, R.Data, Target, Kept);

    // A stop waits for the pin's next tick, however far off: after a pin with an interval of
    // centuries the clock stands near the end of its range, where no later pin can tick.
    LARGE_INTEGER Now;
    KeQuerySystemTime(&Now);
    if (Now.QuadPart > LLONG_MAX / 2) return;

    if (CreateFromCaller && Caller.size() >= sizeof(KSDATAFORMAT)) {
        if (FixFormatSize) {
            const ULONG Size = static_cast<ULONG>(Caller.size());
            std::memcpy(Caller.data() + offsetof(KSDATAFORMAT, FormatSize), &Size, sizeof(Size));
        }
        RunPin(Filter, Caller, Target, Kept);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    return fuzz::RunWithLoadedDriver(Data, Size, Run);
}
