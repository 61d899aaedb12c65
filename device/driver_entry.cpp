// DriverEntry and DriverUnload of the capture driver.
#include "device/driver_entry.h"

#include "device/descriptors.h"
#include "device/filter_lifecycle.h"
#include "exchange/exchange_tables.h"
#include "exchange/idle_pictures.h"
#include "platform/ks.h"

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    // Before any filter can exist, so that the idle picture has both forms from the first one.
    PrepareBuiltInPicture();
    InitializeFilterCreation();
    const NTSTATUS status =
        KsInitializeDriver(DriverObject, RegistryPath, &CaptureDeviceDescriptor);
    if (NT_SUCCESS(status)) {
        // Frame stores and the custom picture outlive every filter; without an unload routine
        // they would still be in pool when the driver goes.
        DriverObject->DriverUnload = DriverUnload;
    }
    return status;
}

void NTAPI DriverUnload(PDRIVER_OBJECT DriverObject) {
    UNREFERENCED_PARAMETER(DriverObject);
    ReleaseExchange();
    ReleaseCustomPicture();
}
