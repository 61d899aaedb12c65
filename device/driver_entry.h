// The driver's entry and unload routines.
#pragma once

#include "platform/kernel.h"

// Prepares the built-in picture's I420 form and the filter creation mutex, registers the
// capture device and returns KsInitializeDriver's status unchanged. PASSIVE_LEVEL.
extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// Gives back what lives from load to unload: every frame store and the custom picture.
// Called when no filter exists any more. PASSIVE_LEVEL.
DRIVER_UNLOAD DriverUnload;
