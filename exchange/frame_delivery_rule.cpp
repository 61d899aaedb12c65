// The delivery rule: whether a consumer's processing call takes a frame, and taking it.
#include "device/capture_filter.h"
#include "exchange/bracketed_copy.h"
#include "exchange/exchange_tables.h"
#include "exchange/frame_exchange.h"

// A frame is due when the consumer's store exists, its format has a user on the channel, and the
// store shows the idle picture (pushed-frame counter 0) or holds a push the consumer has not yet
// delivered (counter above its DeliveredMarker). The marker then moves one step, not to the
// counter, so a consumer slower than its feeder delivers at every tick until it has caught up.
BOOLEAN DeliverDueFrame(CaptureFilter* Filter, void* Buffer) {
    BOOLEAN delivered = FALSE;
    // Held across the look-up, the copy and the marker update, so that no release or channel
    // switch on another processor frees the store or moves the channel in between.
    const KIRQL oldIrql = AcquireExchangeLock();
    const ULONG f = Filter->FormatIndex;
    const LONG channel = Filter->Channel;
    const bool isRgb24 = Filter->IsRgb24 != 0;
    const ULONG i = Filter->I420Index;
    if (f < kFormatCount && channel >= 0 && channel < static_cast<LONG>(kChannelCount) &&
        (isRgb24 || i < kI420FormatCount)) {
        const ULONG c = static_cast<ULONG>(channel);
        const UCHAR* store = isRgb24 ? Exchange.Rgb24Store[f][c] : Exchange.I420Store[i][c];
        const ULONG length = isRgb24 ? FormatSizeRow(f).ImageSize : I420SizeRow(i).ImageSize;
        const ULONG pushed = Exchange.PushedFrames[f][c];
        if (store != nullptr && Exchange.UsageCount[f][c] > 0 &&
            (pushed == 0 || pushed > Filter->DeliveredMarker)) {
            CopyFrameBracketed(Filter->Copier, Buffer, store, length);
            Filter->DeliveredMarker = pushed == 0 ? 0 : Filter->DeliveredMarker + 1;
            delivered = TRUE;
        }
    }
    ReleaseExchangeLock(oldIrql);
    return delivered;
}
