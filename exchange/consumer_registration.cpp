// Consumer registration: counting consumers on their channel, their stores' lifetime, channel
// switches and the frame-rate rule.
#include "exchange/consumer_registration.h"

#include "exchange/exchange_tables.h"
#include "exchange/idle_pictures.h"
#include "platform/pool_tags.h"

// Registration record.
//
// The pin steps STOP -> ACQUIRE (register) and back to STOP (release), but a release may come for
// a filter that never registered (a registration that failed leaves the pin in STOP, and the class
// driver may still step it down), may come twice, and a channel switch may arrive while the pin is
// not registered. The member's Registration record, guarded by the exchange lock, says whether it
// holds a count and which rate and quality rows it was counted in:
// - a release of a filter that is not registered takes back nothing;
// - a second registration of a registered filter counts nothing more;
// - a channel switch of a filter that is not registered only records the new Channel, which the
//   registration that follows uses;
// - release takes back the rows registration counted, not the QualityLevel of the moment, which
//   the quality property may have changed while the pin ran.

namespace {

void Lower(LONG& Count) {
    if (Count > 0) {
        --Count;
    }
}

// The quality tally row of a level; the quality property keeps it within 0..3, and this keeps a
// stray value from indexing outside the table.
UCHAR QualityRow(LONG QualityLevel) {
    if (QualityLevel < 0) {
        return 0;
    }
    if (QualityLevel >= static_cast<LONG>(kQualityLevelCount)) {
        return kQualityLevelCount - 1;
    }
    return static_cast<UCHAR>(QualityLevel);
}

UCHAR* AllocateStore(const FrameSizeRow& Row, ULONG Tag) {
    // Not cleared: registration paints it, or nothing delivers it before a push has filled it.
    return static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, Row.ImageSize, Tag));
}

// Counts the member on Channel: a registration after its checks. Caller holds the exchange lock
// and has checked the format and the channel. On failure no count, tally or marker has changed;
// a store allocated before the failure stays until a release of its format frees it.
NTSTATUS CountConsumer(ExchangeMember* Member, LONG Channel) {
    const ULONG f = Member->FormatIndex;
    const ULONG c = static_cast<ULONG>(Channel);
    const bool isRgb24 = Member->IsRgb24 != 0;
    const ULONG i = Member->I420Index;

    if (Exchange.Rgb24Store[f][c] == nullptr) {
        Exchange.Rgb24Store[f][c] = AllocateStore(FormatSizeRow(f), kPoolTagRgb24Store);
        if (Exchange.Rgb24Store[f][c] == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // A new store holds nothing pushed: its counter starts again from 0, so that it is
        // painted below and shows the idle picture until the next push, in a new generation.
        Exchange.PushedFrames[f][c] = 0;
        ++Exchange.StoreGeneration[f][c];
    }
    if (!isRgb24 && Exchange.I420Store[i][c] == nullptr) {
        Exchange.I420Store[i][c] = AllocateStore(I420SizeRow(i), kPoolTagI420Store);
        if (Exchange.I420Store[i][c] == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }

    ++Exchange.UsageCount[f][c];
    Member->DeliveredMarker = Exchange.PushedFrames[f][c];
    Member->MarkerGeneration = Exchange.StoreGeneration[f][c];
    if (Member->DeliveredMarker == 0) {
        // Nothing pushed since the store's allocation or the slot's idle reset: the consumer's
        // own store shows the idle picture (for an I420 consumer its RGB24 store is left for the
        // pushes to fill). A push copying into the RGB24 store now fills it whole and announces
        // it; painting under that copy would only mix the two.
        if (isRgb24) {
            if (Exchange.PushCopies[f][c] == 0) {
                PaintIdlePicture(Exchange.Rgb24Store[f][c], FormatSizeRow(f), 1);
            }
        } else {
            PaintIdlePicture(Exchange.I420Store[i][c], I420SizeRow(i), 0);
        }
    }

    const UCHAR rate = static_cast<UCHAR>(ConsumerFrameRate(Member));
    const UCHAR quality = QualityRow(Member->QualityLevel);
    ++Exchange.RateTally[rate - 1][c];
    ++Exchange.QualityTally[quality][c];
    Member->Registration.Registered = 1;
    Member->Registration.FrameRate = rate;
    Member->Registration.Quality = quality;
    return STATUS_SUCCESS;
}

// Takes back the counts that Counted put on Channel, each only while above 0. Leaves the stores.
void UncountConsumer(ULONG FormatIndex, LONG Channel, const ExchangeRegistration& Counted) {
    const ULONG c = static_cast<ULONG>(Channel);
    Lower(Exchange.UsageCount[FormatIndex][c]);
    Lower(Exchange.RateTally[Counted.FrameRate - 1][c]);
    Lower(Exchange.QualityTally[Counted.Quality][c]);
}

// Frees the stores of FormatIndex on every channel where nobody uses them, with the linked I420
// store in the same step. A push holds a count while it copies, so no store in use is freed.
void FreeUnusedStores(ULONG FormatIndex) {
    const FormatLinkRow& link = FormatLink(FormatIndex);
    for (ULONG k = 0; k < kChannelCount; ++k) {
        if (Exchange.UsageCount[FormatIndex][k] != 0 ||
            Exchange.Rgb24Store[FormatIndex][k] == nullptr) {
            continue;
        }
        FreeStore(Exchange.Rgb24Store[FormatIndex][k]);
        if (link.HasI420 != 0) {
            FreeStore(Exchange.I420Store[link.I420Index][k]);
        }
    }
}

// The checks every operation makes before it touches anything: a format row, a channel, and for
// an I420 consumer an I420 row.
bool ConsumerIndexesValid(const ExchangeMember* Member, LONG Channel) {
    if (Member->FormatIndex >= kFormatCount || !ValidSlot(Channel)) {
        return false;
    }
    return Member->IsRgb24 != 0 || Member->I420Index < kI420FormatCount;
}

}  // namespace

LONG ConsumerFrameRate(const ExchangeMember* Member) {
    const LONGLONG interval = Member->FrameInterval;
    if (interval <= 0) {
        // Pin creation refuses such an interval; count it at the lowest rate rather than divide.
        return 1;
    }
    const LONGLONG perSecond = 10000000LL / interval;
    if (perSecond <= 1) {
        return 1;
    }
    if (perSecond > static_cast<LONGLONG>(kHighestFrameRate)) {
        return kHighestFrameRate;
    }
    return static_cast<LONG>(perSecond);
}

NTSTATUS RegisterConsumer(ExchangeMember* Member) {
    const KIRQL oldIrql = AcquireExchangeLock();
    NTSTATUS status = STATUS_SUCCESS;
    if (!ConsumerIndexesValid(Member, Member->Channel)) {
        status = STATUS_INVALID_PARAMETER;
    } else if (Member->Registration.Registered == 0) {
        status = CountConsumer(Member, Member->Channel);
    }
    ReleaseExchangeLock(oldIrql);
    return status;
}

NTSTATUS ReleaseConsumer(ExchangeMember* Member) {
    const KIRQL oldIrql = AcquireExchangeLock();
    NTSTATUS status = STATUS_SUCCESS;
    if (!ConsumerIndexesValid(Member, Member->Channel)) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        if (Member->Registration.Registered != 0) {
            UncountConsumer(Member->FormatIndex, Member->Channel, Member->Registration);
            Member->Registration = ExchangeRegistration{};
        }
        // Also after a registration that failed, whose stores would otherwise stay.
        FreeUnusedStores(Member->FormatIndex);
    }
    ReleaseExchangeLock(oldIrql);
    return status;
}

NTSTATUS SwitchChannel(ExchangeMember* Member, LONG NewChannel) {
    const KIRQL oldIrql = AcquireExchangeLock();
    NTSTATUS status = STATUS_SUCCESS;
    if (!ConsumerIndexesValid(Member, NewChannel) || !ValidSlot(Member->Channel)) {
        status = STATUS_INVALID_PARAMETER;
    } else if (Member->Registration.Registered == 0) {
        // Not registered: the registration that follows counts it on the new channel.
        Member->Channel = NewChannel;
    } else {
        const LONG oldChannel = Member->Channel;
        const ExchangeRegistration counted = Member->Registration;
        status = CountConsumer(Member, NewChannel);
        if (NT_SUCCESS(status)) {
            Member->Channel = NewChannel;
            // The old channel's stores stay until a release of the format frees them.
            UncountConsumer(Member->FormatIndex, oldChannel, counted);
        }
    }
    ReleaseExchangeLock(oldIrql);
    return status;
}

LONG ReadChannel(ExchangeMember* Member) {
    const KIRQL oldIrql = AcquireExchangeLock();
    const LONG channel = Member->Channel;
    ReleaseExchangeLock(oldIrql);
    return channel;
}

BOOLEAN AllUsageCountsZero() {
    for (ULONG f = 0; f < kFormatCount; ++f) {
        for (ULONG c = 0; c < kChannelCount; ++c) {
            if (Exchange.UsageCount[f][c] != 0) {
                return FALSE;
            }
        }
    }
    return TRUE;
}
