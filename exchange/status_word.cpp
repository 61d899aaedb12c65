// The status word a feeder reads: which sizes its slot's consumers watch, at what highest frame
// rate and quality, and the attention flag.
#include "exchange/status_word.h"

#include "exchange/exchange_tables.h"

namespace {

constexpr ULONG kRateShift = 24;     // bits 24..28
constexpr ULONG kQualityShift = 29;  // bits 29..30
constexpr ULONG kAttentionBit = 1u << 31;

}  // namespace

ULONG HighestFrameRate(LONG Slot) {
    if (!ValidSlot(Slot)) {
        return 0;
    }
    for (ULONG rate = kHighestFrameRate; rate >= 1; --rate) {
        if (Exchange.RateTally[rate - 1][Slot] > 0) {
            return rate;
        }
    }
    return 0;
}

ULONG HighestQuality(LONG Slot) {
    if (!ValidSlot(Slot)) {
        return 0;
    }
    for (ULONG quality = kQualityLevelCount - 1; quality >= 1; --quality) {
        if (Exchange.QualityTally[quality][Slot] > 0) {
            return quality;
        }
    }
    // Level 0 and no consumer at all read the same.
    return 0;
}

ULONG BuildStatusWord(ExchangeMember* Member) {
    ULONG word = 0;
    const KIRQL oldIrql = AcquireExchangeLock();
    const LONG slot = Member->Slot;
    if (ValidSlot(slot)) {
        for (ULONG f = 0; f < kFormatCount; ++f) {
            if (Exchange.UsageCount[f][slot] > 0) {
                word |= 1u << f;
            }
        }
        word |= HighestFrameRate(slot) << kRateShift;
        word |= HighestQuality(slot) << kQualityShift;
    }
    // The flag belongs to no slot: any filter's read reports it, and clears it.
    if (Exchange.AttentionFlag != 0) {
        Exchange.AttentionFlag = 0;
        word |= kAttentionBit;
    }
    ReleaseExchangeLock(oldIrql);
    return word;
}
