// Filter creation and close; the per-size registry read and the published range list.
#include "device/filter_lifecycle.h"

#include "device/capture_filter.h"
#include "device/data_ranges.h"
#include "device/frame_clock.h"
#include "exchange/slot_names.h"
#include "platform/pool_tags.h"
#include "platform/strings.h"

namespace {

// The registry value of format index n is named by its size, "WxH" in decimal ("1392x1040").
// Two dimensions of at most five digits, the "x" and the NUL.
constexpr ULONG kSizeValueNameUnits = 12;
struct SizeValueNames {
    WCHAR Text[kFormatCount][kSizeValueNameUnits];
};

// Writes Value in decimal at Text[At] and returns the position after it.
constexpr ULONG AppendDecimal(WCHAR* Text, ULONG At, LONG Value) {
    WCHAR digits[5] = {};
    ULONG count = 0;
    do {
        digits[count++] = static_cast<WCHAR>(u'0' + Value % 10);
        Value /= 10;
    } while (Value != 0 && count < 5);
    while (count != 0) {
        Text[At++] = digits[--count];
    }
    return At;
}

constexpr SizeValueNames MakeSizeValueNames() {
    SizeValueNames names{};
    for (ULONG n = 0; n < kFormatCount; ++n) {
        WCHAR* text = names.Text[n];
        ULONG at = AppendDecimal(text, 0, FormatSizeRow(n).Width);
        text[at++] = u'x';
        AppendDecimal(text, at, FormatSizeRow(n).Height);
    }
    return names;
}

constexpr bool SameText(const WCHAR* A, const WCHAR* B) {
    while (*A != 0 && *A == *B) {
        ++A;
        ++B;
    }
    return *A == *B;
}

// Every dimension has 1..5 digits, so each name fits its units with its NUL.
constexpr bool DimensionsFitTheNames() {
    for (ULONG n = 0; n < kFormatCount; ++n) {
        const FrameSizeRow& row = FormatSizeRow(n);
        if (row.Width <= 0 || row.Width > 99999 || row.Height <= 0 || row.Height > 99999) {
            return false;
        }
    }
    return true;
}
static_assert(DimensionsFitTheNames());

constexpr SizeValueNames kSizeValueNames = MakeSizeValueNames();
static_assert(SameText(kSizeValueNames.Text[0], u"160x120") &&
              SameText(kSizeValueNames.Text[9], u"1392x1040") &&
              SameText(kSizeValueNames.Text[19], u"1920x1080"));

// Format index of the size offered first when nothing else is preferred (320x240).
constexpr LONG kDefaultPreferredFormat = 1;

// Serialises filter creations: the registry read, the list rebuild and the hand-over of the list
// to the new filter's pin are one step. A mutex, since the registry query needs PASSIVE_LEVEL.
KMUTEX FilterCreationMutex;

// Filter creation mutex: the enable values of the last read; never cleared, so a read that
// finds nothing keeps the previous values (all zero before the first read).
LONG FormatEnables[kFormatCount];

void ApplyDefaultEnables() {
    for (ULONG n = 0; n < kFormatCount; ++n) {
        FormatEnables[n] = FormatSizeRow(n).DefaultEnable;
    }
}

}  // namespace

// The enable table and the list start all zero, as the image's data does at every load (a
// host that loads the same image again sees the same start).
void InitializeFilterCreation() {
    KeInitializeMutex(&FilterCreationMutex, 0);
    memset(FormatEnables, 0, sizeof(FormatEnables));
}

LONG FormatEnable(ULONG FormatIndex) {
    return FormatEnables[FormatIndex];
}

NTSTATUS QueryFormatEnables() {
    // 20 direct entries and an all-zero one that ends the table. Paged: used at PASSIVE_LEVEL only.
    constexpr SIZE_T tableSize = sizeof(RTL_QUERY_REGISTRY_TABLE) * (kFormatCount + 1);
    auto* table = static_cast<PRTL_QUERY_REGISTRY_TABLE>(
        ExAllocatePoolWithTag(PagedPool, tableSize, kPoolTagRegistryQuery));
    if (table == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    memset(table, 0, tableSize);
    for (ULONG n = 0; n < kFormatCount; ++n) {
        table[n].QueryRoutine = nullptr;
        // Type-checked: unchecked, a string value would be stored through the entry as a
        // UNICODE_STRING over this enable and the next, and longer data would take this enable
        // as a buffer size.
        table[n].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK;
        table[n].Name = const_cast<PWSTR>(kSizeValueNames.Text[n]);
        table[n].EntryContext = &FormatEnables[n];
        table[n].DefaultType = (REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) | REG_DWORD;
        table[n].DefaultData = const_cast<LONG*>(&FormatSizeRow(n).DefaultEnable);
        table[n].DefaultLength = sizeof(LONG);
    }
    // Only REG_DWORD data may reach a direct entry: any other type fails the query, which leads
    // to the defaults.
    const NTSTATUS status = RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL,
                                                   kSettingsKeyPath, table, nullptr, nullptr);
    ExFreePool(table);
    return status;
}

ULONG BuildPublishedRangeList(PKSDATARANGE* List) {
    LONG preferred = -1;
    bool useDefaults = !NT_SUCCESS(QueryFormatEnables());

    if (!useDefaults) {
        ULONG enabled = 0;
        LONG firstEnabled = -1;
        for (ULONG n = 0; n < kFormatCount; ++n) {
            const LONG value = FormatEnables[n];
            if (value > 0) {
                ++enabled;
                if (firstEnabled == -1) firstEnabled = static_cast<LONG>(n);
            }
            // The test is on the index chosen so far: a mark on row 0 or 1 yields to any later
            // mark, a mark on row 2 or above is final.
            if (value > 1 && preferred <= 1) {
                preferred = static_cast<LONG>(n);
            }
        }
        if (enabled == 0) {
            // The user cannot switch every size off.
            useDefaults = true;
        } else if (preferred == -1) {
            // Nonzero, not merely positive: a negative 320x240 is still listed first.
            preferred = FormatEnables[kDefaultPreferredFormat] != 0 ? kDefaultPreferredFormat
                                                                    : firstEnabled;
        }
    }
    if (useDefaults) {
        ApplyDefaultEnables();
        preferred = kDefaultPreferredFormat;
    }

    ULONG count = 0;
    List[count++] = StaticRangeList[preferred];
    for (ULONG n = 0; n < kFormatCount; ++n) {
        if (static_cast<LONG>(n) != preferred && FormatEnables[n] > 0) {
            List[count++] = StaticRangeList[n];
        }
    }
    // The I420 sizes are always offered, whatever the RGB24 enables.
    for (ULONG i = 0; i < kI420RangeCount; ++i) {
        List[count++] = StaticRangeList[kFirstI420Range + i];
    }
    return count;
}

NTSTATUS NTAPI FilterCreate(PKSFILTER Filter, PIRP Irp) {
    UNREFERENCED_PARAMETER(Irp);
    CaptureFilter* record = new (NonPagedPool, kPoolTagCaptureFilter) CaptureFilter;
    if (record == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PrepareFrameClock(record);
    record->Filter = Filter;
    Filter->Context = record;

    KeWaitForSingleObject(&FilterCreationMutex, Executive, KernelMode, FALSE, nullptr);
    // Into the filter's own record: an older filter's list never changes under it.
    record->RangeCount = BuildPublishedRangeList(record->Ranges);
    // The filter's own descriptor and pin descriptor, offering the published list. When an edit
    // fails the filter still opens, with the constant descriptors and the static list.
    if (NT_SUCCESS(KsEdit(Filter, &Filter->Descriptor, kPoolTagDescriptorCopy))) {
        auto* descriptor = const_cast<PKSFILTER_DESCRIPTOR>(Filter->Descriptor);
        if (NT_SUCCESS(KsEdit(Filter, &descriptor->PinDescriptors, kPoolTagDescriptorCopy))) {
            auto* pin = const_cast<PKSPIN_DESCRIPTOR_EX>(descriptor->PinDescriptors);
            pin->PinDescriptor.DataRangesCount = record->RangeCount;
            pin->PinDescriptor.DataRanges = record->Ranges;
        }
    }
    KeReleaseMutex(&FilterCreationMutex, FALSE);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI FilterClose(PKSFILTER Filter, PIRP Irp) {
    UNREFERENCED_PARAMETER(Irp);
    CaptureFilter* record = static_cast<CaptureFilter*>(Filter->Context);
    if (record == nullptr) {
        return STATUS_SUCCESS;
    }
    // The withdraw form acts only for a feeder's filter holding a slot; whatever it did, no slot
    // name may keep referring to this record's text once it is freed.
    PublishName(&record->Member, 0);
    WithdrawNames(&record->Member);
    Filter->Context = nullptr;
    delete record;
    return STATUS_SUCCESS;
}
