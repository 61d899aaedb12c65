// Handlers of the standard dropped-frames and video-compression properties.
#include "device/video_properties.h"

#include "platform/strings.h"

#include "device/capture_filter.h"

namespace {

constexpr LONG kDefaultQuality = 10000;
constexpr LONG kQualitySettings = 4;

}  // namespace

LONG QualityLevelFromValue(LONG Value) {
    if (Value < 0) return 1;
    if (Value < 2500) return 0;
    if (Value <= 5000) return 1;
    if (Value <= 7500) return 2;
    if (Value <= 10000) return 3;
    return 1;
}

LONG QualityValueFromLevel(LONG QualityLevel) {
    switch (QualityLevel) {
        case 0: return 0;
        case 1: return 2500;
        case 2: return 7500;
        case 3: return 10000;
        default: return 2500;
    }
}

NTSTATUS NTAPI DroppedFramesGet(PIRP Irp, PKSIDENTIFIER Request, PVOID Data) {
    UNREFERENCED_PARAMETER(Request);
    CaptureFilter* filter = FilterOfRequest(Irp);
    if (filter == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Each count is one aligned 32-bit load; the two may come from different ticks.
    const ULONG ticks = __atomic_load_n(&filter->TickCount, __ATOMIC_RELAXED);
    const ULONG dropped = __atomic_load_n(&filter->DroppedCount, __ATOMIC_RELAXED);

    KSPROPERTY_DROPPEDFRAMES_CURRENT_S answer;
    memset(&answer, 0, sizeof(answer));
    // Frames captured plus frames dropped: every tick either delivered a frame or counted a drop,
    // so that is the tick count, the picture number the last frame carried. Adding the drops to
    // it counted each drop twice. PictureNumber - DropCount is the frames delivered, plus the
    // ticks that ran in PAUSE (which process nothing and drop nothing).
    answer.PictureNumber = static_cast<LONGLONG>(static_cast<ULONGLONG>(ticks));
    answer.DropCount = static_cast<LONGLONG>(static_cast<ULONGLONG>(dropped));
    // The connection's image size, or 0 while the filter has no format (no pin created yet, or a
    // size that matched no row).
    answer.AverageFrameSize = ConnectionImageSize(filter->Member);
    memcpy(Data, &answer, sizeof(answer));
    Irp->IoStatus.Information = sizeof(answer);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI CompressionInfoGet(PIRP Irp, PKSIDENTIFIER Request, PVOID Data) {
    UNREFERENCED_PARAMETER(Request);
    if (FilterOfRequest(Irp) == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Only these three members are answered; the device does not compress.
    auto* info = static_cast<PKSPROPERTY_VIDEOCOMPRESSION_GETINFO_S>(Data);
    info->DefaultQuality = kDefaultQuality;
    info->NumberOfQualitySettings = kQualitySettings;
    info->Capabilities = KS_CompressionCaps_CanQuality;
    Irp->IoStatus.Information = sizeof(*info);
    return STATUS_SUCCESS;
}

// The level is kept, not the value: a set of 5000 reads back as 2500. A set changes only the
// filter's level; the quality tally counts the level a registration and a release find.
NTSTATUS NTAPI CompressionQualityHandler(PIRP Irp, PKSIDENTIFIER Request, PVOID Data) {
    CaptureFilter* filter = FilterOfRequest(Irp);
    if (filter == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* quality = static_cast<PKSPROPERTY_VIDEOCOMPRESSION_S>(Data);
    if ((Request->Flags & KSPROPERTY_TYPE_GET) != 0) {
        quality->Value = QualityValueFromLevel(filter->Member.QualityLevel);
        Irp->IoStatus.Information = sizeof(*quality);
    } else {
        filter->Member.QualityLevel = QualityLevelFromValue(quality->Value);
    }
    return STATUS_SUCCESS;
}
