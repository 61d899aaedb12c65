// Frame intake: a feeder's pushed RGB24 frames into its slot's stores, and the idle reset.
#include "exchange/frame_intake.h"

#include "exchange/bracketed_copy.h"
#include "exchange/exchange_tables.h"
#include "exchange/idle_pictures.h"
#include "image/rgb24_to_i420.h"
#include "platform/fpu.h"
#include "platform/strings.h"

namespace {

// One part of the push's copy, in a floating-point bracket of its own whichever way it copies, so
// that the thread is preemptible between the parts with no floating-point state saved (the host
// stops there to run another thread's step in the middle of a copy).
void CopyPushedPart(const FrameCopier& Copier, UCHAR* Store, const UCHAR* Source, ULONG Length,
                    BOOLEAN ThroughCache) {
    if (!ThroughCache) {
        CopyFrameBracketed(Copier, Store, Source, Length);
        return;
    }
    KFLOATING_SAVE floatSave;
    const BOOLEAN saved = NT_SUCCESS(KeSaveFloatingPointState(&floatSave)) ? TRUE : FALSE;
    memcpy(Store, Source, Length);
    if (saved) {
        KeRestoreFloatingPointState(&floatSave);
    }
}

}  // namespace

// The one frame copy made without the exchange lock: the feeder's buffer may be pageable, so it
// is read at PASSIVE_LEVEL, outside the spin lock, while the caller's count holds the store. A
// delivery of the store meanwhile reads a mix of old and new bytes, which is accepted (an idle
// repaint meanwhile voids the push instead); the concurrency test names this function to tell
// that overlap from a real race.
//
// Copied in two parts split on a page. A store converted next is copied through the cache, so
// the conversion under the lock finds it there instead of in memory (a large frame's
// non-temporal stores leave it out of the cache); other stores go through the copier.
void CopyPushedFrame(const FrameCopier& Copier, UCHAR* Store, const void* Frame, ULONG Length,
                     BOOLEAN ConvertedNext) {
    constexpr ULONG kPageBytes = 4096;
    const ULONG first = (Length / 2) & ~(kPageBytes - 1);
    const auto* source = static_cast<const UCHAR*>(Frame);
    CopyPushedPart(Copier, Store, source, first, ConvertedNext);
    CopyPushedPart(Copier, Store + first, source + first, Length - first, ConvertedNext);
}

NTSTATUS PushFrame(ExchangeMember* Member, ULONG FormatIndex, const void* Frame) {
    if (FormatIndex >= kFormatCount) {
        return STATUS_SUCCESS;
    }
    const ULONG n = FormatIndex;

    KIRQL oldIrql = AcquireExchangeLock();
    const LONG slot = Member->Slot;
    if (!ValidSlot(slot) || Exchange.Rgb24Store[n][static_cast<ULONG>(slot)] == nullptr) {
        // Nobody on the slot watches this size (or the member holds no slot): dropped.
        ReleaseExchangeLock(oldIrql);
        return STATUS_SUCCESS;
    }
    const ULONG s = static_cast<ULONG>(slot);
    if (Exchange.PushCopies[n][s] != 0) {
        // Another push is copying into this store: two copies at once would leave a mix of both,
        // which neither could announce. This one is dropped.
        ReleaseExchangeLock(oldIrql);
        return STATUS_SUCCESS;
    }
    UCHAR* const store = Exchange.Rgb24Store[n][s];
    // This count holds the store against release while the copy below runs without the lock.
    ++Exchange.UsageCount[n][s];
    Exchange.PushCopies[n][s] = 1;
    const ULONG generation = Exchange.StoreGeneration[n][s];
    // Looked at once here; should the I420 store come or go before the conversion, only the
    // copy's cache use is off for this one frame.
    const FormatLinkRow& link = FormatLink(n);
    const BOOLEAN convertedNext =
        link.HasI420 != 0 && Exchange.I420Store[link.I420Index][s] != nullptr ? TRUE : FALSE;
    ReleaseExchangeLock(oldIrql);

    CopyPushedFrame(Member->Copier, store, Frame, FormatSizeRow(n).ImageSize, convertedNext);

    oldIrql = AcquireExchangeLock();
    Exchange.PushCopies[n][s] = 0;
    if (Exchange.StoreGeneration[n][s] != generation) {
        // An idle reset painted the store during the copy, which then wrote over part of the
        // picture: the store holds a mix of both. It is not announced; the store shows the idle
        // picture whole again, as the reset asked.
        PaintIdlePicture(store, FormatSizeRow(n), 1);
    } else {
        if (link.HasI420 != 0) {
            UCHAR* const i420Store = Exchange.I420Store[link.I420Index][s];
            if (i420Store != nullptr) {
                ConvertRgb24ToI420(store, i420Store, FormatSizeRow(n).Width,
                                   FormatSizeRow(n).Height);
            }
        }
        // Announced only now, once the copy and the conversion are complete.
        ++Exchange.PushedFrames[n][s];
    }
    if (Exchange.UsageCount[n][s] > 0) {
        --Exchange.UsageCount[n][s];
    }
    ReleaseExchangeLock(oldIrql);
    return STATUS_SUCCESS;
}

NTSTATUS ShowIdle(ExchangeMember* Member) {
    const KIRQL oldIrql = AcquireExchangeLock();
    const LONG slot = Member->Slot;
    if (ValidSlot(slot)) {
        const ULONG s = static_cast<ULONG>(slot);
        for (ULONG f = 0; f < kFormatCount; ++f) {
            PaintIdlePicture(Exchange.Rgb24Store[f][s], FormatSizeRow(f), 1);
            // The first five format indexes double as the I420 indexes.
            if (f < kI420FormatCount) {
                PaintIdlePicture(Exchange.I420Store[f][s], I420SizeRow(f), 0);
            }
            // Every counter of the slot, also of formats without a store: each consumer of the
            // channel delivers the idle picture at its next tick. The new generation makes every
            // marker count from 0 again, and voids a push copying meanwhile.
            Exchange.PushedFrames[f][s] = 0;
            ++Exchange.StoreGeneration[f][s];
        }
    }
    ReleaseExchangeLock(oldIrql);
    return STATUS_SUCCESS;
}
