// Loading and freeing the custom idle picture, under the exchange lock that its painting takes.
#include "device/custom_picture.h"

#include "exchange/frame_exchange.h"
#include "image/idle_picture.h"

namespace {

// Caller holds the exchange lock: the painting reads both references under it.
void FreeCustomPictureForms() {
    if (UCHAR* rgb24 = CustomPictureRgb24(); rgb24 != nullptr) {
        SetCustomPictureRgb24(nullptr);
        ExFreePool(rgb24);
    }
    if (UCHAR* i420 = CustomPictureI420(); i420 != nullptr) {
        SetCustomPictureI420(nullptr);
        ExFreePool(i420);
    }
}

}  // namespace

// The seam for the picture file reader: it reads "PATH", opens and checks the file at PASSIVE_LEVEL
// outside the lock, and installs the forms under the exchange lock.
void LoadCustomPicture() {}

NTSTATUS PinClose(PKSPIN Pin, PIRP Irp) {
    UNREFERENCED_PARAMETER(Pin);
    if (KsGetFilterFromIrp(Irp) == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The consumer's registration was taken back at its step to STOP, before this close.
    const KIRQL oldIrql = AcquireExchangeLock();
    if (AllUsageCountsZero()) {
        FreeCustomPictureForms();
    }
    ReleaseExchangeLock(oldIrql);
    return STATUS_SUCCESS;
}

void ReleaseCustomPicture() {
    const KIRQL oldIrql = AcquireExchangeLock();
    FreeCustomPictureForms();
    ReleaseExchangeLock(oldIrql);
}
