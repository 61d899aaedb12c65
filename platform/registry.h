// The configuration registry: value types, key opens, value queries and query tables.
#pragma once

#include "platform/io.h"
#include "platform/nt_types.h"
#include "platform/strings.h"

extern "C" {

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7
#define REG_QWORD 11

#define KEY_QUERY_VALUE 0x0001
#define KEY_READ 0x20019

typedef enum _KEY_VALUE_INFORMATION_CLASS {
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    KeyValuePartialInformation = 2,
} KEY_VALUE_INFORMATION_CLASS;

typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];  // DataLength bytes
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;

// Opens a key by its full name ("\Registry\Machine\..."); PASSIVE_LEVEL only.
NTSTATUS NTAPI ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                         POBJECT_ATTRIBUTES ObjectAttributes);
// Reads one value. With a buffer too small for the whole answer the status is
// STATUS_BUFFER_TOO_SMALL (not even the fixed part fits) or STATUS_BUFFER_OVERFLOW (only part
// fits), and *ResultLength is the length needed. An absent value gives
// STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS NTAPI ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                               KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                               PVOID KeyValueInformation, ULONG Length, PULONG ResultLength);

typedef NTSTATUS NTAPI RTL_QUERY_REGISTRY_ROUTINE(PWSTR ValueName, ULONG ValueType, PVOID ValueData,
                                                  ULONG ValueLength, PVOID Context,
                                                  PVOID EntryContext);
typedef RTL_QUERY_REGISTRY_ROUTINE* PRTL_QUERY_REGISTRY_ROUTINE;

#define RTL_QUERY_REGISTRY_SUBKEY 0x00000001
#define RTL_QUERY_REGISTRY_TOPKEY 0x00000002
#define RTL_QUERY_REGISTRY_REQUIRED 0x00000004
#define RTL_QUERY_REGISTRY_NOVALUE 0x00000008
#define RTL_QUERY_REGISTRY_NOEXPAND 0x00000010
#define RTL_QUERY_REGISTRY_DIRECT 0x00000020
#define RTL_QUERY_REGISTRY_DELETE 0x00000040
#define RTL_QUERY_REGISTRY_TYPECHECK 0x00000100
// With RTL_QUERY_REGISTRY_TYPECHECK, the type a direct entry expects sits in DefaultType's high
// byte; the low bytes keep the type of the default.
#define RTL_QUERY_REGISTRY_TYPECHECK_SHIFT 24

#define RTL_REGISTRY_ABSOLUTE 0
#define RTL_REGISTRY_SERVICES 1
#define RTL_REGISTRY_OPTIONAL 0x80000000

typedef struct _RTL_QUERY_REGISTRY_TABLE {
    PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
    ULONG Flags;
    PWSTR Name;
    PVOID EntryContext;
    ULONG DefaultType;
    PVOID DefaultData;
    ULONG DefaultLength;
} RTL_QUERY_REGISTRY_TABLE, *PRTL_QUERY_REGISTRY_TABLE;

// Reads the values the table names from the key at Path. A direct entry stores its value at
// EntryContext by the value's type, whatever the caller meant it for: a string (REG_SZ,
// REG_EXPAND_SZ, REG_MULTI_SZ) into the UNICODE_STRING there (allocating its Buffer from paged
// pool when it is null); other data of at most 4 bytes into the ULONG there; longer data into a
// buffer whose first LONG gives its size (negative: data only; positive: length, type, data).
// With RTL_QUERY_REGISTRY_TYPECHECK a value of another type than the one in DefaultType's high
// byte fails the query with STATUS_OBJECT_TYPE_MISMATCH instead. An absent value takes the
// entry's default. With RTL_REGISTRY_OPTIONAL a missing key is not an error. PASSIVE_LEVEL only.
NTSTATUS NTAPI RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path,
                                      PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context,
                                      PVOID Environment);

}  // extern "C"
