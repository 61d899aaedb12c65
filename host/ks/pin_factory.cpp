// Pin creation with a connection format, pin close, and what a pin's descriptor copy tells.
#include <cstring>

#include "host/kernel/host_kernel.h"
#include "host/ks/ks_objects.h"

namespace host::ks {
namespace impl {
namespace {

// Takes one instance of pin type PinId, unless InstancesPossible are taken already.
bool ReserveInstance(FilterRecord& Filter, const KSPIN_DESCRIPTOR_EX& Descriptor, ULONG PinId) {
    std::lock_guard<std::mutex> Guard(Filter.PinsLock);
    // The counters grow on demand: the first pin of type 3 on a new filter makes four entries, all
    // zero.
    if (Filter.Instances.size() <= PinId) Filter.Instances.resize(size_t{PinId} + 1, 0);
    // Check and increment share one lock, so with InstancesPossible 1 two simultaneous CreatePin
    // calls cannot both succeed.
    if (Filter.Instances[PinId] >= Descriptor.InstancesPossible) return false;
    ++Filter.Instances[PinId];
    return true;
}

// Undoes ReserveInstance when CreatePin fails before a PinRecord exists. After that DestroyPin
// gives the instance back, and calling both would count it twice.
void ReleaseInstance(FilterRecord& Filter, ULONG PinId) {
    std::lock_guard<std::mutex> Guard(Filter.PinsLock);
    if (Filter.Instances.size() > PinId && Filter.Instances[PinId] > 0) --Filter.Instances[PinId];
}

// Frees what the pin owns and takes it off its filter; the record is destroyed.
void DestroyPin(PinRecord& Pin) {
    FilterRecord& Filter = *Pin.Filter;
    // The filter and the id are copied out now, because the platform object is freed below and
    // erasing the list entry destroys Pin itself.
    ULONG PinId = Pin.Pin->Id;
    Pin.Bag.FreeAll();
    if (Pin.Pin->ConnectionFormat) ExFreePool(Pin.Pin->ConnectionFormat);
    ExFreePool(Pin.Pin);
    std::lock_guard<std::mutex> Guard(Filter.PinsLock);
    if (Filter.Instances.size() > PinId && Filter.Instances[PinId] > 0) --Filter.Instances[PinId];
    for (auto It = Filter.Pins.begin(); It != Filter.Pins.end(); ++It) {
        if (It->get() == &Pin) {
            Filter.Pins.erase(It);
            break;
        }
    }
    // Signalled with PinsLock still held and the list already shortened, so a thread waiting on
    // PinsGone sees the new state when it wakes.
    Filter.PinsGone.notify_all();
}

}  // namespace

// The order matters: stop the pin, take it out of processing, let the driver close it, then
// unregister and free it. Pin is gone on return, whatever the status.
NTSTATUS ClosePinRecord(PinRecord& Pin) {
    NTSTATUS Status;
    {
        std::lock_guard<std::mutex> Guard(Pin.StateLock);
        // The forced walk goes on to STOP even when the driver fails a step, since the pin is
        // destroyed in any case.
        Status = WalkPinState(Pin, KSSTATE_STOP, true, nullptr);
    }
    // Waits for ProcessLock, which RunProcessing holds during Process, so no Process call can
    // still be using the pin when Close runs.
    DetachPin(Pin);
    const KSPIN_DESCRIPTOR_EX* Descriptor = Pin.Pin->Descriptor;
    if (Descriptor && Descriptor->Dispatch && Descriptor->Dispatch->Close) {
        HostIrp Irp(Pin.Filter, &Pin);
        NTSTATUS CloseStatus = Descriptor->Dispatch->Close(Pin.Pin, &Irp.Irp);
        CheckCallbackReturn("pin Close", PASSIVE_LEVEL);
        // The first failure wins: the Close status is returned only if the walk to STOP succeeded.
        if (NT_SUCCESS(Status)) Status = CloseStatus;
    }
    // Must come before DestroyPin, which frees the platform object whose address is the table key.
    UnregisterPinObject(&Pin);
    DestroyPin(Pin);
    return Status;
}

}  // namespace impl

NTSTATUS CreatePin(Handle Filter, ULONG PinId, const void* Format, size_t FormatSize, Handle* Pin) {
    impl::RequirePassiveLevel("CreatePin");
    *Pin = kNoHandle;
    impl::FilterRecord* Record = impl::ReferenceFilter(Filter);
    if (!Record) return STATUS_INVALID_HANDLE;
    // Gives the filter reference back on each return below. Until then a closer waiting on
    // References cannot finish, so the filter outlives the driver's Create call.
    struct Release {
        impl::FilterRecord* Filter;
        ~Release() { Filter->References.Release(); }
    } FilterReference{Record};

    const KSPIN_DESCRIPTOR_EX* Descriptor =
        impl::PinDescriptorAt(Record->Filter->Descriptor, PinId);
    if (!Descriptor || !Format) return STATUS_INVALID_PARAMETER;
    KSDATAFORMAT Head;
    if (FormatSize < sizeof(KSDATAFORMAT)) return STATUS_INVALID_PARAMETER;
    // The head is copied because Format may not be aligned for KSDATAFORMAT; the size check before
    // it keeps the read inside the caller's buffer.
    std::memcpy(&Head, Format, sizeof(Head));
    // The size must match exactly: a head that says 152 in a 160-byte buffer is refused.
    if (Head.FormatSize != FormatSize) return STATUS_INVALID_PARAMETER;
    if (!impl::FitsPinRanges(Descriptor, Head)) return STATUS_NO_MATCH;
    if (!impl::ReserveInstance(*Record, *Descriptor, PinId)) return STATUS_INVALID_DEVICE_REQUEST;

    auto* Object =
        static_cast<KSPIN*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KSPIN), kPinObjectTag));
    auto* Connection = static_cast<KSDATAFORMAT*>(
        Object ? ExAllocatePoolWithTag(NonPagedPool, FormatSize, kConnectionFormatTag) : nullptr);
    if (!Object || !Connection) {
        if (Object) ExFreePool(Object);
        impl::ReleaseInstance(*Record, PinId);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(Connection, Format, FormatSize);

    auto Owned = std::make_unique<impl::PinRecord>();
    // New stays valid after Owned moves into the filter's list, because moving a unique_ptr does
    // not move the record.
    impl::PinRecord& New = *Owned;
    *Object = KSPIN{};
    Object->Descriptor = Descriptor;
    Object->Bag = New.Bag.AsHandle();
    Object->Context = Record->Filter->Context;  // a new pin starts with its filter's context
    Object->Id = PinId;
    Object->Communication = Descriptor->PinDescriptor.Communication;
    if (Descriptor->PinDescriptor.InterfacesCount && Descriptor->PinDescriptor.Interfaces) {
        Object->ConnectionInterface = Descriptor->PinDescriptor.Interfaces[0];
    }
    if (Descriptor->PinDescriptor.MediumsCount && Descriptor->PinDescriptor.Mediums) {
        Object->ConnectionMedium = Descriptor->PinDescriptor.Mediums[0];
    }
    Object->ConnectionFormat = Connection;
    Object->StreamHeaderSize = 0;
    Object->DataFlow = Descriptor->PinDescriptor.DataFlow;
    Object->DeviceState = KSSTATE_STOP;
    Object->ResetState = KSRESET_END;
    Object->ClientState = KSSTATE_STOP;
    New.Pin = Object;
    New.Filter = Record;
    {
        std::lock_guard<std::mutex> Guard(Record->PinsLock);
        Record->Pins.push_back(std::move(Owned));
    }
    // Registered before Create so that the driver can already call KsPinGetParentFilter on the new
    // pin there.
    impl::RegisterPinObject(&New);

    NTSTATUS Status = STATUS_SUCCESS;
    if (Descriptor->Dispatch && Descriptor->Dispatch->Create) {
        impl::HostIrp Irp(Record, &New);
        Status = Descriptor->Dispatch->Create(Object, &Irp.Irp);
        impl::CheckCallbackReturn("pin Create", PASSIVE_LEVEL);
    }
    if (!NT_SUCCESS(Status)) {
        // A pin whose Create failed gets no Close call, and it was not yet attached, so only these
        // two steps are undone.
        impl::UnregisterPinObject(&New);
        impl::DestroyPin(New);
        return Status;
    }
    // Attached only after Create succeeded, and before the handle exists, so no buffer can be
    // queued on a pin that processing does not know.
    impl::AttachPin(New);
    *Pin = impl::AddPinHandle(&New);
    return STATUS_SUCCESS;
}

NTSTATUS GetAllocatorFraming(Handle Pin, std::vector<uint8_t>* Framing) {
    Framing->clear();
    impl::PinRecord* Record = impl::ReferencePin(Pin);
    if (!Record) return STATUS_INVALID_HANDLE;
    const KSPIN_DESCRIPTOR_EX* Descriptor = Record->Pin->Descriptor;
    if (Descriptor && Descriptor->AllocatorFraming) {
        const KSALLOCATOR_FRAMING_EX* Head = Descriptor->AllocatorFraming;
        // The size is counted from where the items start, not from sizeof the structure, which
        // already includes item storage. Three items give the leading part plus 3 *
        // sizeof(KS_FRAMING_ITEM).
        size_t Size = offsetof(KSALLOCATOR_FRAMING_EX, FramingItem) +
                      size_t{Head->CountItems} * sizeof(KS_FRAMING_ITEM);
        const auto* Bytes = reinterpret_cast<const uint8_t*>(Head);
        Framing->assign(Bytes, Bytes + Size);
    }
    Record->References.Release();
    return STATUS_SUCCESS;
}

NTSTATUS GetConnectionFormat(Handle Pin, std::vector<uint8_t>* Format) {
    Format->clear();
    impl::PinRecord* Record = impl::ReferencePin(Pin);
    if (!Record) return STATUS_INVALID_HANDLE;
    const auto* Bytes = reinterpret_cast<const uint8_t*>(Record->Pin->ConnectionFormat);
    Format->assign(Bytes, Bytes + Record->Pin->ConnectionFormat->FormatSize);
    Record->References.Release();
    return STATUS_SUCCESS;
}

}  // namespace host::ks
