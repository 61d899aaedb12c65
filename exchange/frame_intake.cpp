// Frame intake: a feeder's pushed RGB24 frames into its slot's stores, and the idle reset.
#include "exchange/frame_intake.h"

#include <cstring>

#include "exchange/bracketed_copy.h"
#include "exchange/exchange_tables.h"
#include "exchange/idle_pictures.h"
#include "image/rgb24_to_i420.h"

// The one frame copy made without the exchange lock: the feeder's buffer may be pageable, so it
// is read at PASSIVE_LEVEL, outside the spin lock, while the caller's count holds the store. A
// delivery or an idle repaint of the store meanwhile sees a mix of old and new bytes, which is
// accepted; the concurrency test names this function to tell that overlap from a real race.
void CopyPushedFrame(const FrameCopier& Copier, UCHAR* Store, const void* Frame, ULONG Length,
                     BOOLEAN ConvertedNext) {
    if (ConvertedNext) {
        // Through the cache: the conversion under the lock reads the store right after, and
        // finds it there instead of in memory (a large frame's non-temporal stores left it
        // out of the cache, so the lock was held for the reads from memory).
        memcpy(Store, Frame, Length);
        return;
    }
    CopyFrameBracketed(Copier, Store, Frame, Length);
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
    UCHAR* const store = Exchange.Rgb24Store[n][s];
    // This count holds the store against release while the copy below runs without the lock.
    ++Exchange.UsageCount[n][s];
    const FormatLinkRow& link = FormatLink(n);
    // Looked at once here; should the I420 store come or go before the conversion, only the
    // copy's cache use is off for this one frame.
    const BOOLEAN convertedNext =
        link.HasI420 != 0 && Exchange.I420Store[link.I420Index][s] != nullptr;
    ReleaseExchangeLock(oldIrql);

    CopyPushedFrame(Member->Copier, store, Frame, FormatSizeRow(n).ImageSize, convertedNext);

    oldIrql = AcquireExchangeLock();
    if (link.HasI420 != 0) {
        UCHAR* const i420Store = Exchange.I420Store[link.I420Index][s];
        if (i420Store != nullptr) {
            ConvertRgb24ToI420(store, i420Store, FormatSizeRow(n).Width, FormatSizeRow(n).Height);
        }
    }
    // Announced only now, once the copy and the conversion are complete.
    ++Exchange.PushedFrames[n][s];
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
            // channel delivers the idle picture at its next tick.
            Exchange.PushedFrames[f][s] = 0;
        }
    }
    ReleaseExchangeLock(oldIrql);
    return STATUS_SUCCESS;
}
