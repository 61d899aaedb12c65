// I/O manager objects: the driver object, request packets, object attributes and files.
#pragma once

#include "platform/nt_types.h"
#include "platform/strings.h"

typedef struct _IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;  // bytes returned or transferred
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

// The part of a stack location that device-control requests use.
typedef struct _IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    union {
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
    } Parameters;
    PVOID DeviceObject;
    PVOID FileObject;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;

// A request packet. The host builds one per request, with a single stack location.
typedef struct _IRP {
    IO_STATUS_BLOCK IoStatus;
    PVOID UserBuffer;
    PIO_STACK_LOCATION CurrentStackLocation;
    PVOID PlatformContext;  // the platform's own reference to the target object
} IRP, *PIRP;

inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp) {
    return Irp->CurrentStackLocation;
}

struct _DRIVER_OBJECT;
typedef void DRIVER_UNLOAD(struct _DRIVER_OBJECT* DriverObject);

typedef struct _DRIVER_OBJECT {
    SHORT Type;
    SHORT Size;
    PVOID DeviceObject;
    ULONG Flags;
    PVOID DriverExtension;
    UNICODE_STRING DriverName;
    DRIVER_UNLOAD* DriverUnload;
} DRIVER_OBJECT, *PDRIVER_OBJECT;

// Object attributes, naming the key or file an open refers to.
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_KERNEL_HANDLE 0x00000200L

typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

inline void InitializeObjectAttributes(POBJECT_ATTRIBUTES Attributes, PUNICODE_STRING Name,
                                       ULONG Flags, HANDLE Root, PVOID SecurityDescriptor) {
    Attributes->Length = sizeof(OBJECT_ATTRIBUTES);
    Attributes->RootDirectory = Root;
    Attributes->ObjectName = Name;
    Attributes->Attributes = Flags;
    Attributes->SecurityDescriptor = SecurityDescriptor;
    Attributes->SecurityQualityOfService = nullptr;
}

// Access rights, dispositions and options of file opens.
#define SYNCHRONIZE 0x00100000L
#define GENERIC_READ 0x80000000L
#define FILE_READ_DATA 0x0001
#define FILE_OPEN 0x00000001
#define FILE_SYNCHRONOUS_IO_NONALERT 0x00000020
#define FILE_NON_DIRECTORY_FILE 0x00000040
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_SHARE_READ 0x00000001

typedef void IO_APC_ROUTINE(PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG Reserved);
typedef IO_APC_ROUTINE* PIO_APC_ROUTINE;

// Opens a file by its object name ("\DosDevices\X:\..."); PASSIVE_LEVEL only.
NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                      POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                      PLARGE_INTEGER AllocationSize, ULONG FileAttributes, ULONG ShareAccess,
                      ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength);
// Reads up to Length bytes. With ByteOffset null a synchronous handle reads from, and
// advances, its current position. IoStatusBlock->Information receives the bytes read; at the
// end of the file the status is STATUS_END_OF_FILE.
NTSTATUS ZwReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                    PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                    PLARGE_INTEGER ByteOffset, PULONG Key);
// Closes a key or file handle; PASSIVE_LEVEL only.
NTSTATUS ZwClose(HANDLE Handle);
