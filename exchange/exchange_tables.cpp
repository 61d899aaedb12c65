// The exchange's driver-wide tables, the exchange lock and the unload cleanup.
#include "exchange/exchange_tables.h"

// Constant-initialised to the load state, so the tables are ready before any code runs; a zero
// KSPIN_LOCK is a free lock.
constinit ExchangeTables Exchange;

KIRQL AcquireExchangeLock() {
    KIRQL oldIrql;
    KeAcquireSpinLock(&Exchange.Lock, &oldIrql);
    return oldIrql;
}

void ReleaseExchangeLock(KIRQL OldIrql) {
    KeReleaseSpinLock(&Exchange.Lock, OldIrql);
}

void FreeStore(UCHAR*& Store) {
    if (Store != nullptr) {
        ExFreePool(Store);
        Store = nullptr;
    }
}

void ReleaseExchange() {
    const KIRQL oldIrql = AcquireExchangeLock();
    for (ULONG c = 0; c < kChannelCount; ++c) {
        for (ULONG f = 0; f < kFormatCount; ++f) {
            FreeStore(Exchange.Rgb24Store[f][c]);
            Exchange.UsageCount[f][c] = 0;
            Exchange.PushedFrames[f][c] = 0;
            Exchange.StoreGeneration[f][c] = 0;
            Exchange.PushCopies[f][c] = 0;
        }
        for (ULONG i = 0; i < kI420FormatCount; ++i) {
            FreeStore(Exchange.I420Store[i][c]);
        }
        for (ULONG r = 0; r < kHighestFrameRate; ++r) {
            Exchange.RateTally[r][c] = 0;
        }
        for (ULONG q = 0; q < kQualityLevelCount; ++q) {
            Exchange.QualityTally[q][c] = 0;
        }
    }
    for (ULONG s = 0; s < kSlotCount; ++s) {
        Exchange.SlotTable[s] = kFreeSlot;
        Exchange.HeartbeatTime[s] = 0;
        Exchange.SlotName[s] = nullptr;
    }
    Exchange.AttentionFlag = 0;
    ReleaseExchangeLock(oldIrql);
}
