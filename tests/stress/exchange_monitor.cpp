// The exchange monitor: a copy of the tables taken under the exchange lock, and its checks.
#include "tests/stress/exchange_monitor.h"

#include <cstring>
#include <string>

#include "exchange/exchange_member.h"
#include "exchange/exchange_tables.h"

namespace stress {
namespace {

// The format index each I420 index is the I420 form of.
constexpr ULONG kI420Linked[kI420FormatCount] = {0, 10, 1, 11, 5};

// The checks work on this private copy, so they can build strings and report failures after the
// lock has been released. Stores are kept only as present or absent, since a copied pointer could
// be freed by the driver once the lock is dropped. Name is one byte longer than the text copied
// into it, to leave room for a terminator.
struct Snapshot {
    LONG UsageCount[kFormatCount][kChannelCount];
    bool Rgb24Store[kFormatCount][kChannelCount];
    bool I420Store[kI420FormatCount][kChannelCount];
    LONG RateTally[kHighestFrameRate][kChannelCount];
    LONG QualityTally[kQualityLevelCount][kChannelCount];
    LONG SlotTable[kSlotCount];
    bool Named[kSlotCount];
    char Name[kSlotCount][kNameTextSize + 1];
    ULONG AttentionFlag;
};

// Copies what the checks read in one hold of the exchange lock. No allocation under it.
void Take(Snapshot* Copy) {
    // Zeroing first leaves the extra last byte of each Name at 0, so a name that fills all
    // kNameTextSize bytes still ends where it is compared or printed.
    std::memset(Copy, 0, sizeof(*Copy));
    // One hold covers all tables because the checks compare them with each other. With two holds,
    // a consumer opening in between could appear in one tally and be missing from the other.
    const KIRQL oldIrql = AcquireExchangeLock();
    std::memcpy(Copy->UsageCount, Exchange.UsageCount, sizeof(Copy->UsageCount));
    for (ULONG c = 0; c < kChannelCount; ++c) {
        for (ULONG f = 0; f < kFormatCount; ++f)
            Copy->Rgb24Store[f][c] = Exchange.Rgb24Store[f][c] != nullptr;
        for (ULONG i = 0; i < kI420FormatCount; ++i)
            Copy->I420Store[i][c] = Exchange.I420Store[i][c] != nullptr;
    }
    std::memcpy(Copy->RateTally, Exchange.RateTally, sizeof(Copy->RateTally));
    std::memcpy(Copy->QualityTally, Exchange.QualityTally, sizeof(Copy->QualityTally));
    std::memcpy(Copy->SlotTable, Exchange.SlotTable, sizeof(Copy->SlotTable));
    for (LONG s = 0; s < kSlotCount; ++s) {
        // The name is the publishing filter's NameText, which the lock guards as well.
        const CHAR* name = Exchange.SlotName[s];
        Copy->Named[s] = name != nullptr;
        if (name != nullptr) std::memcpy(Copy->Name[s], name, kNameTextSize);
    }
    Copy->AttentionFlag = Exchange.AttentionFlag;
    ReleaseExchangeLock(oldIrql);
}

std::string At(const char* What, ULONG Row, ULONG Channel) {
    return std::string(What) + "[" + std::to_string(Row) + "][" + std::to_string(Channel) + "]";
}

}  // namespace

// Works on the copy alone and carries on after a finding, so a single call can report several
// broken rules.
void CheckExchangeNow(StressRun& Run, size_t MaxConsumers) {
    Snapshot now;
    Take(&now);
    Run.Count(Op::MonitorCheck);
    LONG consumers = 0;
    for (ULONG c = 0; c < kChannelCount; ++c) {
        LONG usage = 0, rates = 0, qualities = 0;
        for (ULONG f = 0; f < kFormatCount; ++f) {
            const LONG count = now.UsageCount[f][c];
            if (count < 0)
                Run.Fail("monitor: " + At("usage count", f, c) + " is " + std::to_string(count));
            // A usage count is what keeps a store from being freed, so a user without a store
            // means the count no longer protects anything.
            if (count > 0 && !now.Rgb24Store[f][c])
                Run.Fail("monitor: " + At("usage count", f, c) + " without its store");
            usage += count;
        }
        for (ULONG r = 0; r < kHighestFrameRate; ++r) {
            if (now.RateTally[r][c] < 0)
                Run.Fail("monitor: " + At("rate tally", r, c) + " below 0");
            rates += now.RateTally[r][c];
        }
        for (ULONG q = 0; q < kQualityLevelCount; ++q) {
            if (now.QualityTally[q][c] < 0)
                Run.Fail("monitor: " + At("quality tally", q, c) + " below 0");
            qualities += now.QualityTally[q][c];
        }
        // Each consumer is in all three sums, while a push adds only to the usage counts. With
        // three consumers, usage 3 or 4 passes when both tallies are 3; usage 5, or tallies of 3
        // and 2, is reported.
        if (rates != qualities || usage < rates || usage > rates + 1) {
            Run.Fail("monitor: channel " + std::to_string(c) + " counts " + std::to_string(usage) +
                     " users, " + std::to_string(rates) + " by rate and " +
                     std::to_string(qualities) + " by quality");
        }
        // Summed from the rate tally and not from the usage counts, which may include a push and
        // would overstate the consumers.
        consumers += rates;
        for (ULONG i = 0; i < kI420FormatCount; ++i) {
            // For example, I420 index 1 is linked to format 10, so its store on a channel needs
            // Rgb24Store[10] on the same channel.
            if (now.I420Store[i][c] && !now.Rgb24Store[kI420Linked[i]][c]) {
                Run.Fail("monitor: " + At("I420 store", i, c) +
                         " without the RGB24 store of format " + std::to_string(kI420Linked[i]));
            }
        }
    }
    // The final call passes 0, so one consumer still tallied on any channel is reported.
    if (consumers > static_cast<LONG>(MaxConsumers)) {
        Run.Fail("monitor: " + std::to_string(consumers) + " consumers counted, at most " +
                 std::to_string(MaxConsumers) + " exist");
    }
    for (LONG s = 0; s < kSlotCount; ++s) {
        if (now.SlotTable[s] != kFreeSlot && now.SlotTable[s] != s) {
            Run.Fail("monitor: slot table entry " + std::to_string(s) + " is " +
                     std::to_string(now.SlotTable[s]));
        }
        // The space after the number makes the whole number count: the prefix for slot 1 does not
        // match a name that continues with 10.
        const std::string prefix = kFeederNamePrefix + std::to_string(s) + " ";
        if (now.Named[s] && std::strncmp(now.Name[s], prefix.c_str(), prefix.size()) != 0) {
            Run.Fail("monitor: slot " + std::to_string(s) + " is named \"" + now.Name[s] + "\"");
        }
    }
    if (now.AttentionFlag > 1)
        Run.Fail("monitor: attention flag " + std::to_string(now.AttentionFlag));
}

// Stricter than CheckExchangeNow with a maximum of 0, which would still let one usage count per
// channel through as a push in flight. Call it only once the feeder threads are joined too.
void CheckNoConsumerCounted(StressRun& Run) {
    Snapshot now;
    Take(&now);
    for (ULONG c = 0; c < kChannelCount; ++c) {
        for (ULONG f = 0; f < kFormatCount; ++f) {
            if (now.UsageCount[f][c] != 0)
                Run.Fail("after the run: " + At("usage count", f, c) + " is " +
                         std::to_string(now.UsageCount[f][c]));
        }
        for (ULONG r = 0; r < kHighestFrameRate; ++r) {
            if (now.RateTally[r][c] != 0)
                Run.Fail("after the run: " + At("rate tally", r, c) + " is " +
                         std::to_string(now.RateTally[r][c]));
        }
        for (ULONG q = 0; q < kQualityLevelCount; ++q) {
            if (now.QualityTally[q][c] != 0)
                Run.Fail("after the run: " + At("quality tally", q, c) + " is " +
                         std::to_string(now.QualityTally[q][c]));
        }
    }
}

std::vector<ULONG> FormatsWithStores() {
    Snapshot now;
    Take(&now);
    std::vector<ULONG> formats;
    for (ULONG f = 0; f < kFormatCount; ++f) {
        for (ULONG c = 0; c < kChannelCount; ++c) {
            // One store is enough to list the format, and the break keeps it from being listed
            // again for another channel, so the caller releases each format once.
            if (now.Rgb24Store[f][c]) {
                formats.push_back(f);
                break;
            }
        }
    }
    return formats;
}

// Looks at both kinds of store, while FormatsWithStores lists formats by their RGB24 stores alone.
// An I420 store left without its RGB24 store is therefore first reported here.
void CheckNoStoreLeft(StressRun& Run) {
    Snapshot now;
    Take(&now);
    for (ULONG c = 0; c < kChannelCount; ++c) {
        for (ULONG f = 0; f < kFormatCount; ++f) {
            if (now.Rgb24Store[f][c])
                Run.Fail("after the run: " + At("RGB24 store", f, c) + " left");
        }
        for (ULONG i = 0; i < kI420FormatCount; ++i) {
            if (now.I420Store[i][c]) Run.Fail("after the run: " + At("I420 store", i, c) + " left");
        }
    }
}

// Must run after the feeders are closed and before the driver is unloaded, because it still reads
// the driver's tables under their lock.
void CheckSlotsReleased(StressRun& Run) {
    Snapshot now;
    Take(&now);
    for (LONG s = 0; s < kSlotCount; ++s) {
        if (now.SlotTable[s] != kFreeSlot)
            Run.Fail("after the feeders closed: slot " + std::to_string(s) + " claimed");
        if (now.Named[s])
            Run.Fail("after the feeders closed: slot " + std::to_string(s) + " still named");
    }
}

}  // namespace stress
