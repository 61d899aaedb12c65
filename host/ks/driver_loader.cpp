// Loading and unloading the driver, and the device it registers with KsInitializeDriver.
#include <atomic>
#include <cstring>

#include "host/kernel/host_kernel.h"
#include "host/ks/ks_objects.h"

namespace host::ks {
namespace {

using impl::CheckCallbackReturn;
using impl::DeviceRecord;
using impl::HostIrp;

std::mutex LoaderLock;  // serialises loads and unloads

// Guarded by LoaderLock.
DRIVER_OBJECT Driver{};
// One element per character of the path, terminator included. The copy is needed because
// UNICODE_STRING holds a plain WCHAR pointer, while the constant is const char16_t.
WCHAR RegistryPathText[sizeof(kDriverRegistryPath) / sizeof(char16_t)];
UNICODE_STRING RegistryPath{};
// Set only once the device has started. DeviceInstalled() turns true earlier, inside the entry, so
// the two differ while a load is in progress.
bool Loaded = false;

// The driver object whose entry is running, the only one KsInitializeDriver accepts.
std::atomic<PDRIVER_OBJECT> EntryRunning{nullptr};

// Starts every load from a blank object, so a DriverUnload left by an earlier driver can't be
// called for this one.
void PrepareDriverObject() {
    Driver = DRIVER_OBJECT{};
    Driver.Type = 4;
    Driver.Size = sizeof(DRIVER_OBJECT);
    std::memcpy(RegistryPathText, kDriverRegistryPath, sizeof(kDriverRegistryPath));
    RegistryPath.Buffer = RegistryPathText;
    // Both lengths count bytes, and only MaximumLength covers the terminator: a path of 3
    // characters would give 6 and 8.
    RegistryPath.Length = static_cast<USHORT>(sizeof(kDriverRegistryPath) - sizeof(char16_t));
    RegistryPath.MaximumLength = static_cast<USHORT>(sizeof(kDriverRegistryPath));
}

// Runs with LoaderLock held. The pointer is null only if the entry set no routine and its
// KsInitializeDriver call, if it made one, was refused before installing KsNullDriverUnload.
void CallDriverUnload() {
    if (!Driver.DriverUnload) return;
    Driver.DriverUnload(&Driver);
    CheckCallbackReturn("DriverUnload", PASSIVE_LEVEL);
}

const KSDEVICE_DISPATCH* DeviceDispatch(const DeviceRecord& Device) {
    return Device.Descriptor ? Device.Descriptor->Dispatch : nullptr;
}

// Waits out filter creations in flight, closes every filter, and frees the device.
void RemoveDevice(bool Started, bool Added) {
    // The device leaves the table before the wait, so OpenFilter can't find it any more. Once the
    // references have drained, no filter can be added behind the handle list taken next.
    std::unique_ptr<DeviceRecord> Device = impl::TakeDevice();
    if (!Device) return;
    Device->References.CloseAndWait();
    for (Handle Filter : impl::OpenFilterHandles()) CloseHandle(Filter);

    const KSDEVICE_DISPATCH* Dispatch = DeviceDispatch(*Device);
    // The flags undo just what was done: a failed Add gets neither callback, a failed Start gets
    // Remove alone, and a failed PostStart gets Stop and then Remove.
    if (Dispatch && Started && Dispatch->Stop) {
        HostIrp Irp(nullptr, nullptr);
        Dispatch->Stop(Device->Device, &Irp.Irp);
        CheckCallbackReturn("device Stop", PASSIVE_LEVEL);
    }
    if (Dispatch && Added && Dispatch->Remove) {
        HostIrp Irp(nullptr, nullptr);
        Dispatch->Remove(Device->Device, &Irp.Irp);
        CheckCallbackReturn("device Remove", PASSIVE_LEVEL);
    }
    // Freed last, since Stop and Remove still receive the KSDEVICE and may use what its bag holds.
    // The record itself goes when Device leaves scope.
    Device->Bag.FreeAll();
    ExFreePool(Device->Device);
}

// Add, Start and PostStart of a device with a dispatch table; on failure the device is removed
// again with the callbacks that its progress calls for.
NTSTATUS StartDevice() {
    // This reference keeps the record in place while the callbacks run, and counts like a filter
    // creation in flight.
    DeviceRecord* Device = impl::ReferenceDevice();
    if (!Device) return STATUS_INVALID_DEVICE_STATE;
    const KSDEVICE_DISPATCH* Dispatch = DeviceDispatch(*Device);
    NTSTATUS Status = STATUS_SUCCESS;
    bool Added = false;
    bool Started = false;
    if (Dispatch && Dispatch->Add) {
        Status = Dispatch->Add(Device->Device);
        CheckCallbackReturn("device Add", PASSIVE_LEVEL);
    }
    // Status is still STATUS_SUCCESS when there is no dispatch table or no Add, so a missing
    // callback counts as a step that succeeded. The same holds for Started below.
    Added = NT_SUCCESS(Status);
    if (NT_SUCCESS(Status) && Dispatch && Dispatch->Start) {
        HostIrp Irp(nullptr, nullptr);
        Status = Dispatch->Start(Device->Device, &Irp.Irp, nullptr, nullptr);
        CheckCallbackReturn("device Start", PASSIVE_LEVEL);
    }
    Started = NT_SUCCESS(Status);
    // Set before PostStart, so the driver already sees a started device there.
    if (Started) Device->Device->Started = TRUE;
    if (NT_SUCCESS(Status) && Dispatch && Dispatch->PostStart) {
        Status = Dispatch->PostStart(Device->Device);
        CheckCallbackReturn("device PostStart", PASSIVE_LEVEL);
    }
    // Must come before RemoveDevice, whose CloseAndWait would otherwise wait forever for the
    // reference this thread holds.
    Device->References.Release();
    if (!NT_SUCCESS(Status)) RemoveDevice(Started, Added);
    return Status;
}

}  // namespace

NTSTATUS LoadDriver(DriverEntryRoutine Entry) {
    std::lock_guard<std::mutex> Guard(LoaderLock);
    impl::RequirePassiveLevel("LoadDriver");
    if (Loaded || impl::DeviceInstalled() || !Entry) return STATUS_INVALID_DEVICE_STATE;
    PrepareDriverObject();

    // Opens the window in which KsInitializeDriver accepts this driver object; it closes again as
    // soon as the entry has returned, whatever its status.
    EntryRunning.store(&Driver);
    NTSTATUS Status = Entry(&Driver, &RegistryPath);
    CheckCallbackReturn("DriverEntry", PASSIVE_LEVEL);
    EntryRunning.store(nullptr);

    if (!NT_SUCCESS(Status)) {
        // A failed entry is not unloaded; a device it registered goes with it.
        RemoveDevice(false, false);
        return Status;
    }
    if (!impl::DeviceInstalled()) {
        CallDriverUnload();
        return STATUS_INVALID_DEVICE_STATE;
    }
    Status = StartDevice();
    if (!NT_SUCCESS(Status)) {
        // StartDevice has already removed the device here, so only the driver's own unload routine
        // is left to run.
        CallDriverUnload();
        return Status;
    }
    Loaded = true;
    return STATUS_SUCCESS;
}

host::UnloadReport UnloadDriver() {
    std::lock_guard<std::mutex> Guard(LoaderLock);
    impl::RequirePassiveLevel("UnloadDriver");
    if (Loaded) {
        // The device goes first, because closing filters and stopping the device call into driver
        // code that must not have been unloaded yet.
        RemoveDevice(true, true);
        CallDriverUnload();
        Loaded = false;
    }
    return host::HostCheckUnload();
}

bool IsDriverLoaded() {
    std::lock_guard<std::mutex> Guard(LoaderLock);
    return Loaded;
}

}  // namespace host::ks

NTSTATUS KsInitializeDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                            const KSDEVICE_DESCRIPTOR* Descriptor) {
    UNREFERENCED_PARAMETER(RegistryPathName);
    host::ks::impl::RequirePassiveLevel("KsInitializeDriver");
    // The null test matters by itself: EntryRunning is null outside an entry, so a null
    // DriverObject would compare equal to it.
    if (!DriverObject || DriverObject != host::ks::EntryRunning.load()) {
        host::ReportVerifierFailure("KS_INVALID_CALL",
                                    "KsInitializeDriver outside the driver's entry");
        return STATUS_INVALID_DEVICE_STATE;
    }
    // The class driver takes the unload routine first; one the driver set before this call is
    // gone, as on the platform.
    DriverObject->DriverUnload = KsNullDriverUnload;
    if (!Descriptor) return STATUS_INVALID_PARAMETER;
    if (host::ks::impl::DeviceInstalled()) return STATUS_INVALID_DEVICE_STATE;

    // The KSDEVICE is a pool block under its own tag, separate from the host's record.
    // RemoveDevice frees it with ExFreePool.
    auto* Device = static_cast<KSDEVICE*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(KSDEVICE), host::ks::kDeviceObjectTag));
    if (!Device) return STATUS_INSUFFICIENT_RESOURCES;
    auto Record = std::make_unique<host::ks::impl::DeviceRecord>();
    *Device = KSDEVICE{};
    Device->Descriptor = Descriptor;
    Device->Bag = Record->Bag.AsHandle();
    Device->SystemPowerState = PowerSystemWorking;
    Device->DevicePowerState = PowerDeviceD0;
    Record->Device = Device;
    Record->Descriptor = Descriptor;
    // From here the table owns the record. Add and Start don't run yet; LoadDriver calls them
    // after the entry has returned.
    host::ks::impl::InstallDevice(std::move(Record));
    return STATUS_SUCCESS;
}

void KsNullDriverUnload(PDRIVER_OBJECT DriverObject) {
    UNREFERENCED_PARAMETER(DriverObject);
}
