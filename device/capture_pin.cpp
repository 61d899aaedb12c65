// The capture pin's dispatch: creation with the adoption of the connection format, the
// intersection handler, the state steps that register the consumer and run its clock, and close.
#include "device/capture_pin.h"

#include "device/capture_filter.h"
#include "device/custom_picture.h"
#include "device/data_ranges.h"
#include "device/frame_clock.h"
#include "exchange/consumer_registration.h"
#include "exchange/idle_pictures.h"
#include "platform/pool_tags.h"
#include "platform/strings.h"

namespace {

// The fixed part of a video info header, up to and including AvgTimePerFrame.
constexpr ULONG kVideoInfoFixedSize = FIELD_OFFSET(KS_VIDEOINFOHEADER, bmiHeader);
static_assert(kVideoInfoFixedSize == 48);
// Where a video range's video info header starts.
constexpr ULONG kRangeVideoInfoOffset = FIELD_OFFSET(KS_DATARANGE_VIDEO, VideoInfoHeader);
static_assert(kRangeVideoInfoOffset == 208);

// Bytes of one image: rows of whole 32-bit words, times the height without its sign.
LONG ImageSizeOf(const KS_BITMAPINFOHEADER& Bitmap) {
    const LONGLONG bits = static_cast<LONGLONG>(Bitmap.biWidth) * Bitmap.biBitCount;
    const LONG rowLength = static_cast<LONG>(((bits + 31) / 32) * 4);
    const LONGLONG size = static_cast<LONGLONG>(rowLength) * Bitmap.biHeight;
    return static_cast<LONG>(size < 0 ? -size : size);
}

// The frame intervals a connection may ask for: those of the constant range of its size and
// layout, or for a size no range offers (whose pin exists but cannot start) the widest any range
// allows. The bounds keep the clock sane: an interval of 1 would tick ten million times a second
// at DISPATCH_LEVEL, and one of an hour would make a stop wait an hour.
void IntervalBounds(const KS_BITMAPINFOHEADER& Bitmap, LONGLONG* Shortest, LONGLONG* Longest) {
    *Shortest = kMaxFrameInterval;
    *Longest = kMaxFrameInterval;
    const bool isRgb24 = Bitmap.biCompression == KS_BI_RGB;
    for (ULONG r = 0; r < kRangeCount; ++r) {
        const KS_VIDEO_STREAM_CONFIG_CAPS& caps = CaptureRanges[r].ConfigCaps;
        const KS_BITMAPINFOHEADER& offered = CaptureRanges[r].VideoInfoHeader.bmiHeader;
        if (offered.biWidth == Bitmap.biWidth && offered.biHeight == Bitmap.biHeight &&
            (offered.biCompression == KS_BI_RGB) == isRgb24) {
            *Shortest = caps.MinFrameInterval;
            *Longest = caps.MaxFrameInterval;
            return;
        }
        if (caps.MinFrameInterval < *Shortest) *Shortest = caps.MinFrameInterval;
    }
}

}  // namespace

void AdoptConnectionFormat(CaptureFilter* Filter, const KS_VIDEOINFOHEADER* Header,
                           ULONG Available) {
    ULONGLONG copy = static_cast<ULONGLONG>(kVideoInfoFixedSize) + Header->bmiHeader.biSize;
    if (copy > sizeof(KS_VIDEOINFOHEADER)) copy = sizeof(KS_VIDEOINFOHEADER);
    if (copy > Available) copy = Available;
    // Bytes beyond the copied part keep what an earlier pin left there.
    memcpy(&Filter->VideoInfo, Header, static_cast<size_t>(copy));
    ExchangeMember& member = Filter->Member;
    member.FrameInterval = Filter->VideoInfo.AvgTimePerFrame;

    ULONG formatIndex = kUnmatchedFormat;
    for (ULONG n = 0; n < kFormatCount; ++n) {
        const FrameSizeRow& row = FormatSizeRow(n);
        if (row.Width == Header->bmiHeader.biWidth && row.Height == Header->bmiHeader.biHeight) {
            formatIndex = n;
            break;
        }
    }

    // biCompression alone decides; the connection's subformat GUID is not consulted.
    if (Filter->VideoInfo.bmiHeader.biCompression == KS_BI_RGB) {
        member.IsRgb24 = 1;  // I420Index keeps its earlier value and is not used
    } else {
        member.IsRgb24 = 0;
        // An I420 connection can only be served in one of the five sizes that have an I420 form.
        // Any other size is treated like a size without a row: the pin exists but its step to
        // ACQUIRE is refused, instead of streaming the I420 store of another size.
        if (formatIndex < kFormatCount) {
            const FormatLinkRow& link = FormatLink(formatIndex);
            if (link.HasI420 != 0) {
                member.I420Index = static_cast<UCHAR>(link.I420Index);
            } else {
                formatIndex = kUnmatchedFormat;
            }
        }
    }
    member.FormatIndex = static_cast<UCHAR>(formatIndex);
}

NTSTATUS NTAPI PinCreate(PKSPIN Pin, PIRP Irp) {
    UNREFERENCED_PARAMETER(Irp);
    CaptureFilter* filter = static_cast<CaptureFilter*>(Pin->Context);

    // Every stream header of the pin carries the frame information the delivery fills.
    Pin->StreamHeaderSize = sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO);

    // The size, interval and compression are read from the format: it must hold a whole
    // video info header with its bitmap header.
    const PKSDATAFORMAT format = Pin->ConnectionFormat;
    if (format == nullptr || format->FormatSize < sizeof(KS_DATAFORMAT_VIDEOINFOHEADER)) {
        return STATUS_INVALID_PARAMETER;
    }
    const auto* connection = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format);
    const KS_VIDEOINFOHEADER& info = connection->VideoInfoHeader;
    // The layout and size are read from the bitmap header, which must be whole, as the
    // intersection requires: a shorter one would leave the rest of the filter's copy to what an
    // earlier pin left there.
    if (info.bmiHeader.biSize < sizeof(KS_BITMAPINFOHEADER)) {
        return STATUS_INVALID_PARAMETER;
    }
    // The clock paces by this interval and the rate tally divides by it.
    if (info.AvgTimePerFrame <= 0) {
        return STATUS_INVALID_PARAMETER;
    }
    LONGLONG shortest;
    LONGLONG longest;
    IntervalBounds(info.bmiHeader, &shortest, &longest);
    if (info.AvgTimePerFrame < shortest || info.AvgTimePerFrame > longest) {
        return STATUS_NO_MATCH;
    }

    AdoptConnectionFormat(filter, &connection->VideoInfoHeader,
                          format->FormatSize - sizeof(KSDATAFORMAT));

    // The pin's own descriptor and framing, so that its frames are exactly one image.
    NTSTATUS status = KsEdit(Pin, &Pin->Descriptor, kPoolTagDescriptorCopy);
    if (NT_SUCCESS(status)) {
        auto* descriptor = const_cast<PKSPIN_DESCRIPTOR_EX>(Pin->Descriptor);
        status = KsEdit(Pin, &descriptor->AllocatorFraming, kPoolTagDescriptorCopy);
        if (NT_SUCCESS(status)) {
            auto* framing = const_cast<PKSALLOCATOR_FRAMING_EX>(descriptor->AllocatorFraming);
            const ULONG imageSize = connection->VideoInfoHeader.bmiHeader.biSizeImage;
            KS_FRAMING_ITEM& item = framing->FramingItem[0];
            item.Frames = 2;
            item.FileAlignment = FILE_WORD_ALIGNMENT;
            item.PhysicalRange.MinFrameSize = imageSize;
            item.PhysicalRange.MaxFrameSize = imageSize;
            item.PhysicalRange.Stepping = 0;
            item.FramingRange.Range.MinFrameSize = imageSize;
            item.FramingRange.Range.MaxFrameSize = imageSize;
            item.FramingRange.Range.Stepping = 0;
        }
    }

    // Also when an edit failed: the load does not depend on the pin.
    LoadCustomPicture();
    return status;
}

NTSTATUS NTAPI PinIntersect(PVOID Context, PIRP Irp, PKSP_PIN Pin, PKSDATARANGE DataRange,
                            PKSDATARANGE MatchingDataRange, ULONG DataBufferSize, PVOID Data,
                            PULONG DataSize) {
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(Pin);

    if (!IsEqualGUID(DataRange->Specifier, KSDATAFORMAT_SPECIFIER_VIDEOINFO)) {
        return STATUS_NO_MATCH;
    }
    if (DataRange->FormatSize < sizeof(KS_DATARANGE_VIDEO)) {
        return STATUS_NO_MATCH;
    }
    const auto* caller = reinterpret_cast<const KS_DATARANGE_VIDEO*>(DataRange);
    const auto* matching = reinterpret_cast<const KS_DATARANGE_VIDEO*>(MatchingDataRange);
    if (caller->bFixedSizeSamples != matching->bFixedSizeSamples ||
        caller->bTemporalCompression != matching->bTemporalCompression) {
        return STATUS_NO_MATCH;
    }
    // Sizes, crops, granularities, frame intervals and bit rates: all 128 bytes must agree. The
    // caller's video info header is not compared: it says what the caller wants.
    if (RtlCompareMemory(&caller->ConfigCaps, &matching->ConfigCaps,
                         sizeof(KS_VIDEO_STREAM_CONFIG_CAPS)) !=
        sizeof(KS_VIDEO_STREAM_CONFIG_CAPS)) {
        return STATUS_NO_MATCH;
    }
    // The interval asked for must be one the range offers (the caps just compared equal).
    const LONGLONG interval = caller->VideoInfoHeader.AvgTimePerFrame;
    if (interval < matching->ConfigCaps.MinFrameInterval ||
        interval > matching->ConfigCaps.MaxFrameInterval) {
        return STATUS_NO_MATCH;
    }

    // The caller's video info header (48 + biSize bytes from offset 208) must lie inside its
    // range, and its bitmap header must be whole, since the result's image size is read from it.
    const ULONG bitmapSize = caller->VideoInfoHeader.bmiHeader.biSize;
    const ULONGLONG headerEnd =
        static_cast<ULONGLONG>(kRangeVideoInfoOffset) + kVideoInfoFixedSize + bitmapSize;
    if (headerEnd > 0xFFFFFFFFull || headerEnd > DataRange->FormatSize ||
        bitmapSize < sizeof(KS_BITMAPINFOHEADER)) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG headerSize = kVideoInfoFixedSize + bitmapSize;
    const ULONG resultSize = sizeof(KSDATAFORMAT) + headerSize;  // 152 for a 40-byte bitmap header

    if (DataBufferSize == 0) {
        *DataSize = resultSize;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (DataBufferSize < resultSize) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    *DataSize = resultSize;

    // The pin's header (its subformat and specifier), then the caller's whole video info header.
    auto* result = static_cast<PKS_DATAFORMAT_VIDEOINFOHEADER>(Data);
    memcpy(&result->DataFormat, MatchingDataRange, sizeof(KSDATAFORMAT));
    result->DataFormat.FormatSize = resultSize;
    memcpy(&result->VideoInfoHeader, &caller->VideoInfoHeader, headerSize);
    const LONG imageSize = ImageSizeOf(result->VideoInfoHeader.bmiHeader);
    result->VideoInfoHeader.bmiHeader.biSizeImage = static_cast<DWORD>(imageSize);
    result->DataFormat.SampleSize = static_cast<ULONG>(imageSize);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI PinSetDeviceState(PKSPIN Pin, KSSTATE ToState, KSSTATE FromState) {
    CaptureFilter* filter = static_cast<CaptureFilter*>(Pin->Context);
    switch (ToState) {
        case KSSTATE_STOP: return ReleaseConsumer(&filter->Member);
        case KSSTATE_ACQUIRE:
            if (FromState == KSSTATE_STOP) {
                const NTSTATUS status = RegisterConsumer(&filter->Member);
                // Zeroed also when the registration failed; the clock is idle here.
                __atomic_store_n(&filter->TickCount, 0u, __ATOMIC_RELAXED);
                __atomic_store_n(&filter->DroppedCount, 0u, __ATOMIC_RELAXED);
                return status;
            }
            StopFrameTimer(filter);
            return STATUS_SUCCESS;
        case KSSTATE_PAUSE:
            __atomic_store_n(&filter->Running, static_cast<UCHAR>(0), __ATOMIC_RELAXED);
            if (FromState == KSSTATE_ACQUIRE) {
                StartFrameTimer(filter);
            }
            return STATUS_SUCCESS;
        case KSSTATE_RUN:
            __atomic_store_n(&filter->Running, static_cast<UCHAR>(1), __ATOMIC_RELAXED);
            return STATUS_SUCCESS;
        default: return STATUS_SUCCESS;
    }
}

NTSTATUS NTAPI PinClose(PKSPIN Pin, PIRP Irp) {
    UNREFERENCED_PARAMETER(Pin);
    if (KsGetFilterFromIrp(Irp) == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The consumer's registration was taken back at its step to STOP, before this close.
    ReleaseUnusedCustomPicture();
    return STATUS_SUCCESS;
}
