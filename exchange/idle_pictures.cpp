// The driver-wide idle pictures: the built-in I420 form prepared at entry, the custom picture's
// forms under the exchange lock, and the choice between them at every painting.
#include "exchange/idle_pictures.h"

#include "exchange/consumer_registration.h"
#include "exchange/exchange_tables.h"
#include "image/rgb24_to_i420.h"
#include "platform/pool_tags.h"
#include "platform/strings.h"

namespace {

constexpr ULONG kCustomRgb24Bytes = static_cast<ULONG>(kCustomRgb24Description.ImageSize);
constexpr ULONG kCustomI420Bytes = static_cast<ULONG>(kCustomI420Description.ImageSize);
static_assert(kCustomRgb24Bytes == 57600 && kCustomI420Bytes == 28800);

// Written once by PrepareBuiltInPicture at driver entry, before any filter exists; read-only
// afterwards, so it needs no lock.
UCHAR BuiltInI420Form[kBuiltInI420Description.ImageSize];

// Exchange lock (references and contents).
UCHAR* CustomRgb24Form = nullptr;
UCHAR* CustomI420Form = nullptr;

// Caller holds the exchange lock: the painting reads both references under it.
void FreeCustomPictureForms() {
    if (CustomRgb24Form != nullptr) {
        ExFreePool(CustomRgb24Form);
        CustomRgb24Form = nullptr;
    }
    if (CustomI420Form != nullptr) {
        ExFreePool(CustomI420Form);
        CustomI420Form = nullptr;
    }
}

}  // namespace

void PrepareBuiltInPicture() {
    ConvertRgb24ToI420(BuiltInPictureRgb24, BuiltInI420Form, kBuiltInI420Description.Width,
                       kBuiltInI420Description.Height);
}

const UCHAR* BuiltInPictureI420() {
    return BuiltInI420Form;
}

UCHAR* CustomPictureRgb24() {
    return CustomRgb24Form;
}

UCHAR* CustomPictureI420() {
    return CustomI420Form;
}

void SetCustomPictureRgb24(UCHAR* Form) {
    CustomRgb24Form = Form;
}

void SetCustomPictureI420(UCHAR* Form) {
    CustomI420Form = Form;
}

void PaintIdlePicture(UCHAR* Store, const FrameSizeRow& StoreDescription, ULONG IsRgb24) {
    if (Store == nullptr) {
        return;
    }
    // Chosen anew at every call: a custom picture loaded or freed since the last painting shows.
    if (IsRgb24 != 0) {
        if (CustomRgb24Form != nullptr) {
            PasteRgb24Centred(CustomRgb24Form, kCustomRgb24Description, Store, StoreDescription);
        } else {
            PasteRgb24Centred(BuiltInPictureRgb24, kBuiltInRgb24Description, Store,
                              StoreDescription);
        }
    } else {
        if (CustomI420Form != nullptr) {
            PasteI420Centred(CustomI420Form, kCustomI420Description, Store, StoreDescription);
        } else {
            PasteI420Centred(BuiltInI420Form, kBuiltInI420Description, Store, StoreDescription);
        }
    }
}

// Everything here is resident and allowed at DISPATCH_LEVEL: NonPagedPool allocations, a copy
// from the caller's resident buffer and the conversion.
void InstallCustomPicture(const UCHAR* Pixels) {
    const KIRQL oldIrql = AcquireExchangeLock();
    if (CustomRgb24Form == nullptr) {
        CustomRgb24Form = static_cast<UCHAR*>(
            ExAllocatePoolWithTag(NonPagedPool, kCustomRgb24Bytes, kPoolTagCustomPictureRgb24));
    }
    if (CustomRgb24Form != nullptr) {
        memcpy(CustomRgb24Form, Pixels, kCustomRgb24Bytes);
        if (CustomI420Form == nullptr) {
            CustomI420Form = static_cast<UCHAR*>(
                ExAllocatePoolWithTag(NonPagedPool, kCustomI420Bytes, kPoolTagCustomPictureI420));
        }
        // Without an I420 form the I420 stores keep receiving the built-in picture.
        if (CustomI420Form != nullptr) {
            ConvertRgb24ToI420(CustomRgb24Form, CustomI420Form, kCustomRgb24Description.Width,
                               kCustomRgb24Description.Height);
        }
    }
    ReleaseExchangeLock(oldIrql);
}

void ReleaseUnusedCustomPicture() {
    const KIRQL oldIrql = AcquireExchangeLock();
    if (AllUsageCountsZero()) {
        FreeCustomPictureForms();
    }
    ReleaseExchangeLock(oldIrql);
}

void ReleaseCustomPicture() {
    const KIRQL oldIrql = AcquireExchangeLock();
    FreeCustomPictureForms();
    ReleaseExchangeLock(oldIrql);
}
