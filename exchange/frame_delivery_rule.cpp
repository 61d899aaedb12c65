// The delivery rule: whether a consumer's processing call takes a frame, and taking it.
#include "exchange/frame_delivery_rule.h"

#include "exchange/bracketed_copy.h"
#include "exchange/exchange_tables.h"

// A frame is due when the consumer's store exists, its format has a user on the channel, and the
// store shows the idle picture (pushed-frame counter 0) or holds a push the consumer has not yet
// delivered (counter above its DeliveredMarker). The marker then moves one step, not to the
// counter, so a consumer slower than its feeder delivers at every tick until it has caught up.
// A marker from an earlier generation of the store (before an idle reset or a new allocation)
// counts as 0: the counter started again, and the consumer takes the pushes made since.
BOOLEAN DeliverDueFrame(ExchangeMember* Member, void* Buffer) {
    BOOLEAN delivered = FALSE;
    // Held across the look-up, the copy and the marker update, so that no release or channel
    // switch on another processor frees the store or moves the channel in between.
    const KIRQL oldIrql = AcquireExchangeLock();
    const ULONG f = Member->FormatIndex;
    const LONG channel = Member->Channel;
    const bool isRgb24 = Member->IsRgb24 != 0;
    const ULONG i = Member->I420Index;
    // 0 for a member without a format it can deliver.
    const ULONG length = ConnectionImageSize(*Member);
    if (length != 0 && ValidSlot(channel)) {
        const ULONG c = static_cast<ULONG>(channel);
        const UCHAR* store = isRgb24 ? Exchange.Rgb24Store[f][c] : Exchange.I420Store[i][c];
        const ULONG pushed = Exchange.PushedFrames[f][c];
        const ULONG generation = Exchange.StoreGeneration[f][c];
        const ULONG marker = Member->MarkerGeneration == generation ? Member->DeliveredMarker : 0;
        if (store != nullptr && Exchange.UsageCount[f][c] > 0 && (pushed == 0 || pushed > marker)) {
            CopyFrameBracketed(Member->Copier, Buffer, store, length);
            Member->DeliveredMarker = pushed == 0 ? 0 : marker + 1;
            Member->MarkerGeneration = generation;
            delivered = TRUE;
        }
    }
    ReleaseExchangeLock(oldIrql);
    return delivered;
}
