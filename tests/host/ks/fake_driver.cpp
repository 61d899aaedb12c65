// The tests' fake driver: descriptors, dispatch and automation tables, and recording callbacks.
#include "tests/host/ks/fake_driver.h"

#include <cstring>
#include <string>
#include <thread>

namespace fake_driver {
namespace {

// One pool block per filter, allocated by FilterCreate and released by FilterClose. Its separate
// tag lets a test tell this block from the descriptor copies in an unload report.
struct FilterContext {
    ULONG Magic;
};

// Takes Recorded().Lock itself. The mutex is not recursive, so a callback must release the lock
// before calling this; that is why the callbacks below hold it in short inner blocks.
void Note(std::string Call) {
    std::lock_guard<std::mutex> Guard(Recorded().Lock);
    Recorded().Calls.push_back(std::move(Call));
}

// ---- Ranges ----------------------------------------------------------------------------------

struct alignas(8) RangeStorage {
    uint8_t Bytes[kRangeSize];
};

// MakeRange returns exactly kRangeSize bytes here, since 80 exceeds the 64 of a bare KSDATARANGE,
// so the copy fills the storage without reading past the vector.
RangeStorage MakeStorage(const GUID& Sub, ULONG SampleSize) {
    RangeStorage Storage{};
    std::vector<uint8_t> Bytes = MakeRange(kMajor, Sub, kSpecifier, kRangeSize, SampleSize);
    std::memcpy(Storage.Bytes, Bytes.data(), kRangeSize);
    return Storage;
}

// The descriptors keep pointers into these two objects, so they need static lifetime; a vector
// returned by MakeRange could not serve directly.
RangeStorage RangeA = MakeStorage(kSubA, kSampleSizeA);
RangeStorage RangeB = MakeStorage(kSubB, kSampleSizeB);
PKSDATARANGE const Ranges[] = {reinterpret_cast<PKSDATARANGE>(RangeA.Bytes),
                               reinterpret_cast<PKSDATARANGE>(RangeB.Bytes)};
// Replaces Ranges in a filter's own pin copy when OfferOnlyRangeB is set; the count must be
// changed to 1 along with it.
PKSDATARANGE const RangeBOnly[] = {reinterpret_cast<PKSDATARANGE>(RangeB.Bytes)};

// ---- Filter dispatch ----------------------------------------------------------------------------

NTSTATUS FilterCreate(PKSFILTER Filter, PIRP Irp) {
    Note("FilterCreate");
    {
        std::lock_guard<std::mutex> Guard(Recorded().Lock);
        Recorded().LastFilter = Filter;
    }
    // Adds an extra entry only on a mismatch, so a test that compares the exact call list fails
    // without needing a check of its own.
    if (KsGetFilterFromIrp(Irp) != Filter) Note("FilterCreate: IRP names another filter");
    auto* Context = static_cast<FilterContext*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(FilterContext), kContextTag));
    if (!Context) return STATUS_INSUFFICIENT_RESOURCES;
    Context->Magic = 0xF17;
    Filter->Context = Context;
    // KsEdit replaces the pointer with a copy owned by the filter's bag. The order matters:
    // PinDescriptors can only be redirected once the descriptor holding it is a copy. If an edit
    // fails, creation carries on with whatever was in place.
    if (Settings().EditInFilterCreate &&
        NT_SUCCESS(KsEdit(Filter, &Filter->Descriptor, kCopyTag))) {
        auto* Copy = const_cast<KSFILTER_DESCRIPTOR*>(Filter->Descriptor);
        if (NT_SUCCESS(KsEdit(Filter, &Copy->PinDescriptors, kCopyTag)) &&
            Settings().OfferOnlyRangeB) {
            // Casting const away is valid only because this is now the filter's own copy. The
            // constant Pins array, and filters opened earlier, keep both ranges.
            auto* Pin = const_cast<KSPIN_DESCRIPTOR_EX*>(Copy->PinDescriptors);
            Pin->PinDescriptor.DataRangesCount = 1;
            Pin->PinDescriptor.DataRanges = RangeBOnly;
        }
    }
    if (!NT_SUCCESS(Settings().FilterCreateStatus)) {
        // The context came straight from the pool and not from the bag, so it has to be freed by
        // hand on this path.
        ExFreePool(Context);
        return Settings().FilterCreateStatus;
    }
    return STATUS_SUCCESS;
}

NTSTATUS FilterClose(PKSFILTER Filter, PIRP) {
    Note("FilterClose");
    if (!Settings().LeakFilterContext && Filter->Context) ExFreePool(Filter->Context);
    return STATUS_SUCCESS;
}

// Takes a snapshot of what the host passed in, optionally lingers, then fills the leading buffer
// and reports the result through the process pin. Only the first index entry and its first pin are
// used.
NTSTATUS FilterProcess(PKSFILTER, PKSPROCESSPIN_INDEXENTRY Index) {
    Record& R = Recorded();
    // Counts the calls currently inside. A MostInside above 1 after a test means that two Process
    // calls overlapped.
    int Now = ++R.Inside;
    int Most = R.MostInside.load();
    // Raises the maximum without a lock. A failed exchange reloads Most, so the condition is
    // tested again: with Now 2 and Most 1, if another thread stores 2 first, Most becomes 2 and
    // the loop ends.
    while (Now > Most && !R.MostInside.compare_exchange_weak(Most, Now)) {
    }
    unsigned Call = ++R.ProcessCalls;

    // Pins is read only when the count is not zero; without a pin the call is still counted and
    // recorded.
    KSPROCESSPIN* Pin = Index[0].Count ? Index[0].Pins[0] : nullptr;
    ProcessView View{};
    View.IndexCount = Index[0].Count;
    View.Irql = KeGetCurrentIrql();
    if (Pin) {
        View.Data = Pin->Data;
        View.BytesAvailable = Pin->BytesAvailable;
        View.BytesUsed = Pin->BytesUsed;
        View.Terminate = Pin->Terminate;
        View.HasStreamPointer = Pin->StreamPointer != nullptr;
        if (Pin->StreamPointer) {
            KSSTREAM_HEADER* Header = Pin->StreamPointer->StreamHeader;
            View.HeaderSize = Header->Size;
            View.FrameExtent = Header->FrameExtent;
            // KS_FRAME_INFO follows the header only when the stream header size chosen in
            // PinCreate leaves room for it. Reading it without this check would run past a plain
            // KSSTREAM_HEADER.
            if (Header->Size >= sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO)) {
                View.ExtendedHeaderSize =
                    reinterpret_cast<KS_FRAME_INFO*>(Header + 1)->ExtendedHeaderSize;
            }
        }
    }
    // The yields come after the snapshot and before Inside is decremented, so a second caller has
    // time to be seen inside.
    for (unsigned I = 0; I < Settings().ProcessSpins; ++I) std::this_thread::yield();

    if (Pin && Pin->Data) {
        // A negative knob means the whole buffer; anything else, including 0, is taken as the
        // exact count to report.
        ULONG Used = Settings().BytesUsed < 0 ? Pin->BytesAvailable
                                              : static_cast<ULONG>(Settings().BytesUsed);
        // The fill value is the low byte of the call number, so call 257 writes 1. Only the fill
        // is limited to the buffer: with BytesUsed at 500 and 100 available, 100 bytes are written
        // but 500 are reported below.
        std::memset(Pin->Data, static_cast<int>(Call & 0xFF), std::min(Used, Pin->BytesAvailable));
        KSSTREAM_HEADER* Header = Pin->StreamPointer->StreamHeader;
        // Times follow on from each other: call 3 is stamped 3000 and lasts 1000, which ends where
        // call 4 starts. The 1/1 fraction leaves the time unscaled.
        Header->PresentationTime.Time = Call * 1000LL;
        Header->PresentationTime.Numerator = 1;
        Header->PresentationTime.Denominator = 1;
        Header->Duration = 1000;
        Header->OptionsFlags = 0x111;
        if (Header->Size >= sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO)) {
            auto* Info = reinterpret_cast<KS_FRAME_INFO*>(Header + 1);
            Info->PictureNumber = Call;
            Info->DropCount = 7;
        }
        Pin->BytesUsed = Used;
    }
    // Set even when the pin has no data, so the host sees the knob's choice on each call that has
    // a pin.
    if (Pin) Pin->Terminate = Settings().Terminate ? TRUE : FALSE;
    {
        std::lock_guard<std::mutex> Guard(R.Lock);
        // Appended at the end of the call, so overlapping calls are listed in the order they reach
        // this point, not the order they entered.
        R.Processes.push_back(View);
    }
    --R.Inside;
    return Settings().ProcessStatus;
}

const KSFILTER_DISPATCH FilterDispatch = {FilterCreate, FilterClose, FilterProcess, nullptr};

// ---- Pin dispatch
// ---------------------------------------------------------------------------------

NTSTATUS PinCreate(PKSPIN Pin, PIRP) {
    Note("PinCreate");
    {
        std::lock_guard<std::mutex> Guard(Recorded().Lock);
        Recorded().LastPin = Pin;
        const auto* Format = reinterpret_cast<const uint8_t*>(Pin->ConnectionFormat);
        // The format is copied byte for byte over its full FormatSize, so a test can compare it
        // without depending on how long the pin lives. The initialisers are positional and must
        // follow the field order of PinCreateView.
        Recorded().PinCreates.push_back(PinCreateView{
            Pin->Descriptor, Pin->Context, Pin->StreamHeaderSize, Pin->DeviceState,
            std::vector<uint8_t>(Format, Format + Pin->ConnectionFormat->FormatSize), Pin->Id});
    }
    if (KsPinGetParentFilter(Pin) != Recorded().LastFilter)
        Note("PinCreate: parent is another filter");
    Pin->StreamHeaderSize = Settings().StreamHeaderSize;
    // Gives the pin its own descriptor before anything is written; the flags and the framing
    // pointer below would otherwise be changed in a descriptor it shares.
    NTSTATUS Status = KsEdit(Pin, &Pin->Descriptor, kCopyTag);
    if (NT_SUCCESS(Status)) {
        auto* Copy = const_cast<KSPIN_DESCRIPTOR_EX*>(Pin->Descriptor);
        if (Settings().InitiateOnArrival) Copy->Flags &= ~KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING;
        // Clearing comes before setting, so a flag named in both knobs ends up set.
        Copy->Flags &= ~Settings().PinFlagsCleared;
        Copy->Flags |= Settings().PinFlagsSet;
        // The framing is reached through a pointer, so copying the descriptor did not copy it. It
        // needs an edit of its own before its frame count and sizes may change.
        Status = KsEdit(Pin, &Copy->AllocatorFraming, kCopyTag);
        if (NT_SUCCESS(Status)) {
            auto* Framing = const_cast<KSALLOCATOR_FRAMING_EX*>(Copy->AllocatorFraming);
            Framing->FramingItem[0].Frames = kFramingFrames;
            // Minimum and maximum are equal, which fixes the frame size. A connection whose
            // SampleSize is 100 gets 3 frames of exactly 100 bytes in place of the 2 frames of
            // 8192 in the constant framing.
            Framing->FramingItem[0].FramingRange.Range.MinFrameSize =
                Pin->ConnectionFormat->SampleSize;
            Framing->FramingItem[0].FramingRange.Range.MaxFrameSize =
                Pin->ConnectionFormat->SampleSize;
        }
    }
    // A real edit failure takes precedence over the status that the test asked for.
    if (!NT_SUCCESS(Status)) return Status;
    return Settings().PinCreateStatus;
}

NTSTATUS PinClose(PKSPIN Pin, PIRP) {
    // The state is streamed as its number, so a pin closed after a full stop gives "PinClose in
    // 0".
    Note("PinClose in " + std::to_string(Pin->DeviceState));
    return STATUS_SUCCESS;
}

// The new state comes before the old one in the parameters, while the note prints them as
// old->new. The step is noted before the failure check, so a refused step also appears in the
// calls.
NTSTATUS PinSetDeviceState(PKSPIN, KSSTATE To, KSSTATE From) {
    Note("Step " + std::to_string(From) + "->" + std::to_string(To));
    // The default knobs name stop to stop but carry a success status, so no step fails until a
    // test sets FailStatus as well.
    if (From == Settings().FailFrom && To == Settings().FailTo &&
        !NT_SUCCESS(Settings().FailStatus)) {
        return Settings().FailStatus;
    }
    return STATUS_SUCCESS;
}

// clang-format off
const KSPIN_DISPATCH PinDispatch = {PinCreate,         PinClose, nullptr, nullptr, nullptr,
                                    PinSetDeviceState, nullptr,  nullptr, nullptr, nullptr};
// clang-format on

// ---- Intersection
// ---------------------------------------------------------------------------------

// Answers with the matching range's head as the format. A caller's SampleSize that is set and
// differs from the matching range's is no match.
NTSTATUS PinIntersect(PVOID Context, PIRP, PKSP_PIN Pin, PKSDATARANGE Caller, PKSDATARANGE Matching,
                      ULONG DataBufferSize, PVOID Data, PULONG DataSize) {
    {
        // Recorded before any check, so a range that this handler turns down still counts as
        // offered.
        std::lock_guard<std::mutex> Guard(Recorded().Lock);
        const auto* Bytes = reinterpret_cast<const uint8_t*>(Matching);
        Recorded().IntersectRanges.emplace_back(Bytes, Bytes + Matching->FormatSize);
        Recorded().IntersectContexts.push_back(Context);
        Recorded().IntersectPinIds.push_back(Pin->PinId);
    }
    // For a caller asking for 200, range A with 100 is turned down and range B with 200 is
    // accepted.
    if (Caller->SampleSize != 0 && Caller->SampleSize != Matching->SampleSize)
        return STATUS_NO_MATCH;
    // A zero-length buffer is a size query: the needed size is returned along with the overflow
    // status, and Data is not touched.
    if (DataBufferSize == 0) {
        *DataSize = sizeof(KSDATAFORMAT);
        return STATUS_BUFFER_OVERFLOW;
    }
    // Sizes from 1 to 63 end here without DataSize being written.
    if (DataBufferSize < sizeof(KSDATAFORMAT)) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(Data, Matching, sizeof(KSDATAFORMAT));
    // The copied head still carries the range's own FormatSize of 80, but only the 64-byte head is
    // returned, so the size must be corrected to match.
    static_cast<KSDATAFORMAT*>(Data)->FormatSize = sizeof(KSDATAFORMAT);
    *DataSize = sizeof(KSDATAFORMAT);
    return STATUS_SUCCESS;
}

// ---- Automation
// ---------------------------------------------------------------------------------------

void NoteHandler(PIRP Irp, PKSIDENTIFIER Request, PVOID Data) {
    std::lock_guard<std::mutex> Guard(Recorded().Lock);
    Recorded().Handlers.push_back(HandlerView{
        KsGetFilterFromIrp(Irp),
        IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength,
        Irp->IoStatus.Information, Data, Request->Id, Request->Flags});
}

// Serves both items, for get and set. A get reports its length through Information; a set only
// stores the value and leaves Information alone.
NTSTATUS PropertyHandler(PIRP Irp, PKSIDENTIFIER Request, PVOID Data) {
    NoteHandler(Irp, Request, Data);
    std::lock_guard<std::mutex> Guard(Recorded().Lock);
    if (Request->Id == kPropertyWide) {
        // Eight different bytes, so a truncated or misplaced copy shows up in a comparison.
        ULONGLONG Wide = 0x0102030405060708ULL;
        std::memcpy(Data, &Wide, sizeof(Wide));
        Irp->IoStatus.Information = sizeof(Wide);
    } else if (Request->Flags & KSPROPERTY_TYPE_GET) {
        std::memcpy(Data, &Recorded().PropertyValue, sizeof(ULONG));
        Irp->IoStatus.Information = sizeof(ULONG);
    } else {
        std::memcpy(&Recorded().PropertyValue, Data, sizeof(ULONG));
    }
    return STATUS_SUCCESS;
}

// Works in place on the data buffer according to the method's id. A kMethodNone request matches
// neither branch, so Data, which may hold nothing, is never touched.
NTSTATUS MethodHandler(PIRP Irp, PKSIDENTIFIER Request, PVOID Data) {
    NoteHandler(Irp, Request, Data);
    ULONG Length = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength;
    auto* Bytes = static_cast<uint8_t*>(Data);
    if (Request->Id == kMethodDouble) {
        // Arithmetic wraps within a byte: 0x81 becomes 0x02. The item declares a minimum of 8 data
        // bytes, which this loop relies on.
        for (int I = 0; I < 8; ++I) Bytes[I] = static_cast<uint8_t>(Bytes[I] * 2);
    } else if (Request->Id == kMethodRead) {
        ULONG Value = kMethodReadValue;
        std::memcpy(Bytes, &Value, sizeof(Value));
        // Fills the rest of the buffer so that a test can tell whether the host returns only the 4
        // bytes given in Information. A buffer of exactly 4 bytes leaves nothing to fill.
        for (ULONG I = sizeof(Value); I < Length; ++I) Bytes[I] = 0xEE;  // not returned
        Irp->IoStatus.Information = sizeof(Value);
    }
    return STATUS_SUCCESS;
}

// Both items share one handler. The second has a null set handler, which makes it read-only, and
// asks for a request longer than a bare KSPROPERTY.
const KSPROPERTY_ITEM PropertyItems[] = {
    {kPropertyValue,
     {PropertyHandler},
     sizeof(KSPROPERTY),
     sizeof(ULONG),
     {PropertyHandler},
     nullptr,
     0,
     nullptr,
     nullptr,
     0},
    {kPropertyWide,
     {PropertyHandler},
     kPropertyWideMinRequest,
     sizeof(ULONGLONG),
     {nullptr},
     nullptr,
     0,
     nullptr,
     nullptr,
     0},
};
// The count of 2 must be kept in step with PropertyItems, as nothing derives it from the array.
const KSPROPERTY_SET PropertySets[] = {{&kPropertySet, 2, PropertyItems, 0, nullptr}};

const KSMETHOD_ITEM MethodItems[] = {
    {kMethodDouble, {MethodHandler}, sizeof(KSMETHOD), 8, nullptr, KSMETHOD_TYPE_SOURCE},
    {kMethodRead, {MethodHandler}, sizeof(KSMETHOD), sizeof(ULONG), nullptr, KSMETHOD_TYPE_READ},
    {kMethodNone, {MethodHandler}, sizeof(KSMETHOD), 0, nullptr, KSMETHOD_TYPE_NONE},
};
// As with the properties, the 3 has to change whenever a method item is added or removed.
const KSMETHOD_SET MethodSets[] = {{&kMethodSet, 3, MethodItems, 0, nullptr}};

// The item sizes are the strides for walking the item arrays. The zeroed table has no event sets;
// only their item size is filled in.
const KSAUTOMATION_TABLE FilterAutomation = [] {
    KSAUTOMATION_TABLE T{};
    T.PropertySetsCount = 1;
    T.PropertyItemSize = sizeof(KSPROPERTY_ITEM);
    T.PropertySets = PropertySets;
    T.MethodSetsCount = 1;
    T.MethodItemSize = sizeof(KSMETHOD_ITEM);
    T.MethodSets = MethodSets;
    T.EventItemSize = sizeof(KSEVENT_ITEM);
    return T;
}();

// ---- Descriptors
// -----------------------------------------------------------------------------------------

const KSALLOCATOR_FRAMING_EX Framing = [] {
    KSALLOCATOR_FRAMING_EX F{};
    F.CountItems = 1;
    F.OutputCompression = {1, 1, 0};
    F.FramingItem[0].Frames = 2;
    F.FramingItem[0].FileAlignment = FILE_WORD_ALIGNMENT;
    F.FramingItem[0].PhysicalRange = {0, 0xFFFFFFFF, 1};
    F.FramingItem[0].FramingRange.Range = {8192, 8192, 1};
    return F;
}();

// The one pin type: an output with a single possible instance. By default arriving buffers do not
// start processing, and PinCreate can alter these flags for one pin through the knobs.
// DataRangesCount must match Ranges.
const KSPIN_DESCRIPTOR_EX Pins[] = {[] {
    KSPIN_DESCRIPTOR_EX P{};
    P.Dispatch = &PinDispatch;
    P.PinDescriptor.DataRangesCount = 2;
    P.PinDescriptor.DataRanges = Ranges;
    P.PinDescriptor.DataFlow = KSPIN_DATAFLOW_OUT;
    P.PinDescriptor.Communication = KSPIN_COMMUNICATION_BOTH;
    P.Flags = KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING |
              KSPIN_FLAG_FRAMES_NOT_REQUIRED_FOR_PROCESSING | KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY;
    P.InstancesPossible = 1;
    P.InstancesNecessary = 1;
    P.AllocatorFraming = &Framing;
    P.IntersectHandler = PinIntersect;
    return P;
}()};

// Ties the dispatch, automation and pin tables together. PinDescriptorSize is the stride of the
// extended pin descriptor, and the flag lets Process run at dispatch level, which is why its view
// records the IRQL.
const KSFILTER_DESCRIPTOR Filter = [] {
    KSFILTER_DESCRIPTOR F{};
    F.Dispatch = &FilterDispatch;
    F.AutomationTable = &FilterAutomation;
    F.Version = KSFILTER_DESCRIPTOR_VERSION;
    F.Flags = KSFILTER_FLAG_DISPATCH_LEVEL_PROCESSING;
    F.PinDescriptorsCount = 1;
    F.PinDescriptorSize = sizeof(KSPIN_DESCRIPTOR_EX);
    F.PinDescriptors = Pins;
    return F;
}();
const KSFILTER_DESCRIPTOR* const Filters[] = {&Filter};

NTSTATUS DeviceAdd(PKSDEVICE) {
    Note("DeviceAdd");
    return STATUS_SUCCESS;
}
NTSTATUS DeviceStart(PKSDEVICE, PIRP, PCM_RESOURCE_LIST, PCM_RESOURCE_LIST) {
    Note("DeviceStart");
    // The note is made before the status is returned, so a failed start is still listed.
    return Settings().DeviceStartStatus;
}
void DeviceStop(PKSDEVICE, PIRP) {
    Note("DeviceStop");
}
void DeviceRemove(PKSDEVICE, PIRP) {
    Note("DeviceRemove");
}

// clang-format off
const KSDEVICE_DISPATCH DeviceDispatch = {DeviceAdd, DeviceStart,  nullptr, nullptr, nullptr, DeviceStop, nullptr,
                                          nullptr,   DeviceRemove, nullptr, nullptr, nullptr, nullptr,    nullptr};
const KSDEVICE_DESCRIPTOR Device = {nullptr, 1, Filters, 0, 0};
// Same filters as Device, but with the device callbacks, so that tests not concerned with them get
// shorter call lists.
const KSDEVICE_DESCRIPTOR DeviceWithDispatch = {&DeviceDispatch, 1, Filters, 0, 0};
// clang-format on

void DriverUnload(PDRIVER_OBJECT) {
    Note("DriverUnload");
}

}  // namespace

// The vector is never shorter than a KSDATARANGE, whatever FormatSize claims: 32 gives 64 bytes
// whose head still says 32. This lets a test build a head that misstates its own length.
std::vector<uint8_t> MakeRange(const GUID& Major, const GUID& Sub, const GUID& Specifier,
                               ULONG FormatSize, ULONG SampleSize) {
    std::vector<uint8_t> Bytes(std::max<ULONG>(FormatSize, sizeof(KSDATARANGE)), 0);
    KSDATARANGE Head{};
    Head.FormatSize = FormatSize;
    Head.SampleSize = SampleSize;
    Head.MajorFormat = Major;
    Head.SubFormat = Sub;
    Head.Specifier = Specifier;
    std::memcpy(Bytes.data(), &Head, sizeof(Head));
    // Bytes after the head hold their own index, 64 to 79 for an 80-byte range, so a comparison
    // also covers the part after the head.
    for (size_t I = sizeof(Head); I < Bytes.size(); ++I) Bytes[I] = static_cast<uint8_t>(I);
    return Bytes;
}

// A single instance created on first use and read by the callbacks without a lock, so it should be
// changed only while no callback is running.
Knobs& Settings() {
    static Knobs Instance;
    return Instance;
}

// One shared record for the callbacks and the tests. Outside the atomics, hold Lock while touching
// it.
Record& Recorded() {
    static Record Instance;
    return Instance;
}

// The record holds a mutex and atomics and cannot be assigned as a whole, unlike the knobs, so
// each field is cleared by hand. A new field has to be added here, or its value leaks into the
// next case.
void Reset() {
    Settings() = Knobs{};
    Record& R = Recorded();
    std::lock_guard<std::mutex> Guard(R.Lock);
    R.Calls.clear();
    R.Processes.clear();
    R.PinCreates.clear();
    R.Handlers.clear();
    R.IntersectRanges.clear();
    R.IntersectContexts.clear();
    R.IntersectPinIds.clear();
    R.LastFilter = nullptr;
    R.LastPin = nullptr;
    R.RegistryPath = nullptr;
    R.UnloadAfterInitialize = nullptr;
    R.Inside = 0;
    R.MostInside = 0;
    R.ProcessCalls = 0;
    R.PropertyValue = 0;
}

// Returns a copy made under the lock, so the caller can compare it while callbacks may still add
// to the original.
std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> Guard(Recorded().Lock);
    return Recorded().Calls;
}

// Depending on the knobs, sets the unload routine before or after registering. It returns early
// with the status of a failed KsInitializeDriver; EntryStatus applies only when registering
// succeeded or was skipped.
NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    Note("DriverEntry");
    {
        std::lock_guard<std::mutex> Guard(Recorded().Lock);
        Recorded().RegistryPath = RegistryPath;
    }
    if (Settings().UnloadBeforeInitialize) DriverObject->DriverUnload = DriverUnload;
    if (Settings().RegisterDevice) {
        NTSTATUS Status =
            KsInitializeDriver(DriverObject, RegistryPath,
                               Settings().UseDeviceDispatch ? &DeviceWithDispatch : &Device);
        {
            std::lock_guard<std::mutex> Guard(Recorded().Lock);
            // Read before the assignment below, which would otherwise hide what KsInitializeDriver
            // installed.
            Recorded().UnloadAfterInitialize = DriverObject->DriverUnload;
        }
        if (!NT_SUCCESS(Status)) return Status;
    }
    // The usual order: set last, the driver's routine replaces the default and is the one called
    // at unload.
    if (!Settings().UnloadBeforeInitialize) DriverObject->DriverUnload = DriverUnload;
    return Settings().EntryStatus;
}

const KSFILTER_DESCRIPTOR& FilterDescriptor() {
    return Filter;
}
const KSPIN_DESCRIPTOR_EX& PinDescriptor() {
    return Pins[0];
}

}  // namespace fake_driver
