// Filter instances: creation through the filter dispatch, and closing a filter or pin handle.
#include "host/kernel/host_kernel.h"
#include "host/ks/ks_objects.h"

namespace host::ks {
namespace impl {

NTSTATUS CloseFilterRecord(std::unique_ptr<FilterRecord> Filter) {
    // Refuses new requests and drains those in flight, so none of them is still using the filter
    // while its pins are taken down.
    Filter->References.CloseAndWait();

    // Close the pins whose handles this close takes; a pin another thread is closing right now
    // is waited for below.
    std::vector<PinRecord*> Pins;
    {
        // The lock covers only the gathering. Closing a pin takes it out of Pins under this same
        // lock, so closing inside the loop would deadlock and upset the iteration.
        std::lock_guard<std::mutex> Guard(Filter->PinsLock);
        for (const auto& Pin : Filter->Pins) {
            // A null result means another thread has removed the handle and owns that pin's close;
            // taking the pin here too would close it twice.
            if (RemovePinHandle(Pin->Self)) Pins.push_back(Pin.get());
        }
    }
    NTSTATUS Status = STATUS_SUCCESS;
    for (PinRecord* Pin : Pins) {
        Pin->References.CloseAndWait();
        NTSTATUS PinStatus = ClosePinRecord(*Pin);
        // Keeps the first failure but closes the remaining pins all the same.
        if (NT_SUCCESS(Status)) Status = PinStatus;
    }
    {
        std::unique_lock<std::mutex> Guard(Filter->PinsLock);
        // The condition is tested before sleeping, so a filter without pins passes straight
        // through. After this no pin refers to the filter.
        Filter->PinsGone.wait(Guard, [&] { return Filter->Pins.empty(); });
    }

    const KSFILTER_DESCRIPTOR* Descriptor = Filter->Filter->Descriptor;
    if (Descriptor && Descriptor->Dispatch && Descriptor->Dispatch->Close) {
        HostIrp Irp(Filter.get(), nullptr);
        NTSTATUS CloseStatus = Descriptor->Dispatch->Close(Filter->Filter, &Irp.Irp);
        CheckCallbackReturn("filter Close", PASSIVE_LEVEL);
        if (NT_SUCCESS(Status)) Status = CloseStatus;
    }
    // Done after Close, so the driver's object is still known during that callback, and before the
    // block is freed, so a new filter at the same address can't clash with a stale entry.
    UnregisterFilterObject(Filter.get());
    Filter->Bag.FreeAll();
    ExFreePool(Filter->Filter);
    return Status;
}

}  // namespace impl

NTSTATUS OpenFilter(ULONG FilterType, Handle* Filter) {
    impl::RequirePassiveLevel("OpenFilter");
    *Filter = kNoHandle;
    impl::DeviceRecord* Device = impl::ReferenceDevice();
    if (!Device) return STATUS_INVALID_DEVICE_STATE;
    // Held until the function returns, past AddFilterHandle. RemoveDevice waits for it before
    // listing the open handles, so a filter being created now is either in that list or already
    // destroyed.
    struct Release {
        impl::DeviceRecord* Device;
        ~Release() { Device->References.Release(); }
    } DeviceReference{Device};

    const KSDEVICE_DESCRIPTOR* DeviceDescriptor = Device->Descriptor;
    // The index is checked before the array is read: with a count of 2, types 0 and 1 pass and 2
    // is refused.
    if (FilterType >= DeviceDescriptor->FilterDescriptorsCount ||
        !DeviceDescriptor->FilterDescriptors || !DeviceDescriptor->FilterDescriptors[FilterType]) {
        return STATUS_INVALID_PARAMETER;
    }
    const KSFILTER_DESCRIPTOR* Descriptor = DeviceDescriptor->FilterDescriptors[FilterType];

    auto* Object = static_cast<KSFILTER*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(KSFILTER), kFilterObjectTag));
    if (!Object) return STATUS_INSUFFICIENT_RESOURCES;
    auto Record = std::make_unique<impl::FilterRecord>();
    *Object = KSFILTER{};
    Object->Descriptor = Descriptor;
    Object->Bag = Record->Bag.AsHandle();
    Object->Context = Device->Device->Context;  // a new filter starts with its device's context
    Record->Filter = Object;
    Record->Device = Device;
    Record->Type = FilterType;
    // Registered before Create, so that calls the driver makes with this KSFILTER from inside
    // Create can find its record.
    impl::RegisterFilterObject(Record.get());

    NTSTATUS Status = STATUS_SUCCESS;
    if (Descriptor->Dispatch && Descriptor->Dispatch->Create) {
        impl::HostIrp Irp(Record.get(), nullptr);
        Status = Descriptor->Dispatch->Create(Object, &Irp.Irp);
        impl::CheckCallbackReturn("filter Create", PASSIVE_LEVEL);
    }
    if (!NT_SUCCESS(Status)) {
        // Wait out processing attempts the driver may have made on the half-made filter.
        Record->References.CloseAndWait();
        impl::UnregisterFilterObject(Record.get());
        Record->Bag.FreeAll();
        ExFreePool(Object);
        return Status;
    }
    *Filter = impl::AddFilterHandle(std::move(Record));
    return STATUS_SUCCESS;
}

NTSTATUS CloseHandle(Handle Object) {
    impl::RequirePassiveLevel("CloseHandle");
    // A filter handle yields null here and falls through to the filter lookup. Removing the handle
    // decides who closes: of two threads closing the same one, the second gets
    // STATUS_INVALID_HANDLE.
    if (impl::PinRecord* Pin = impl::RemovePinHandle(Object)) {
        // With the handle gone no new request can reach the pin by it, so only those already in
        // flight have to drain. The record still belongs to its filter's Pins, hence the plain
        // pointer.
        Pin->References.CloseAndWait();
        return impl::ClosePinRecord(*Pin);
    }
    std::unique_ptr<impl::FilterRecord> Filter = impl::RemoveFilterHandle(Object);
    if (!Filter) return STATUS_INVALID_HANDLE;
    return impl::CloseFilterRecord(std::move(Filter));
}

}  // namespace host::ks
