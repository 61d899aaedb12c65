// Automation tables: property, method and event items, their sets, and the handlers they name.
#pragma once

#include "platform/ks_types.h"

// A property, method or support handler: Request is the caller's KSPROPERTY or KSMETHOD (at
// least the item's MinProperty or MinMethod bytes), Data its data buffer (at least MinData
// bytes; null when MinData is 0 and the caller passed none). Called at PASSIVE_LEVEL.
typedef NTSTATUS(NTAPI* PFNKSHANDLER)(PIRP Irp, PKSIDENTIFIER Request, PVOID Data);

struct _KSEVENTDATA;
typedef struct _KSEVENTDATA KSEVENTDATA, *PKSEVENTDATA;
struct _KSEVENT_ENTRY;
typedef struct _KSEVENT_ENTRY KSEVENT_ENTRY, *PKSEVENT_ENTRY;
struct _FILE_OBJECT;
typedef NTSTATUS(NTAPI* PFNKSADDEVENT)(PIRP Irp, PKSEVENTDATA EventData, PKSEVENT_ENTRY EventEntry);
typedef void(NTAPI* PFNKSREMOVEEVENT)(struct _FILE_OBJECT* FileObject, PKSEVENT_ENTRY EventEntry);

// Value ranges and fast-I/O entries: never used by this device, declared for the set layouts.
struct _KSPROPERTY_VALUES;
typedef struct _KSPROPERTY_VALUES KSPROPERTY_VALUES, *PKSPROPERTY_VALUES;
struct _KSFASTPROPERTY_ITEM;
typedef struct _KSFASTPROPERTY_ITEM KSFASTPROPERTY_ITEM, *PKSFASTPROPERTY_ITEM;
struct _KSFASTMETHOD_ITEM;
typedef struct _KSFASTMETHOD_ITEM KSFASTMETHOD_ITEM, *PKSFASTMETHOD_ITEM;

typedef struct _KSPROPERTY_ITEM {
    ULONG PropertyId;
    union {
        PFNKSHANDLER GetPropertyHandler;
        BOOLEAN GetSupported;
    };
    ULONG MinProperty;  // smallest request a get or set may carry
    ULONG MinData;      // smallest data buffer a get or set may carry
    union {
        PFNKSHANDLER SetPropertyHandler;
        BOOLEAN SetSupported;
    };
    const KSPROPERTY_VALUES* Values;
    ULONG RelationsCount;
    const KSPROPERTY* Relations;
    PFNKSHANDLER SupportHandler;
    ULONG SerializedSize;
} KSPROPERTY_ITEM, *PKSPROPERTY_ITEM;

typedef struct _KSPROPERTY_SET {
    const GUID* Set;
    ULONG PropertiesCount;
    const KSPROPERTY_ITEM* PropertyItem;
    ULONG FastIoCount;
    const KSFASTPROPERTY_ITEM* FastIoTable;
} KSPROPERTY_SET, *PKSPROPERTY_SET;

typedef struct _KSMETHOD_ITEM {
    ULONG MethodId;
    union {
        PFNKSHANDLER MethodHandler;
        BOOLEAN MethodSupported;
    };
    ULONG MinMethod;  // smallest request the method may carry
    ULONG MinData;    // smallest data buffer the method may carry
    PFNKSHANDLER SupportHandler;
    ULONG Flags;  // KSMETHOD_TYPE_*
} KSMETHOD_ITEM, *PKSMETHOD_ITEM;

typedef struct _KSMETHOD_SET {
    const GUID* Set;
    ULONG MethodsCount;
    const KSMETHOD_ITEM* MethodItem;
    ULONG FastIoCount;
    const KSFASTMETHOD_ITEM* FastIoTable;
} KSMETHOD_SET, *PKSMETHOD_SET;

typedef struct _KSEVENT_ITEM {
    ULONG EventId;
    ULONG DataInput;
    ULONG ExtraEntryData;
    PFNKSADDEVENT AddHandler;
    PFNKSREMOVEEVENT RemoveHandler;
    PFNKSHANDLER SupportHandler;
} KSEVENT_ITEM, *PKSEVENT_ITEM;

typedef struct _KSEVENT_SET {
    const GUID* Set;
    ULONG EventsCount;
    const KSEVENT_ITEM* EventItem;
} KSEVENT_SET, *PKSEVENT_SET;

// The properties, methods and events of one object. The item sizes let a table carry items
// larger than the platform's own; this device uses exactly the platform's item sizes.
typedef struct _KSAUTOMATION_TABLE {
    ULONG PropertySetsCount;
    ULONG PropertyItemSize;
    const KSPROPERTY_SET* PropertySets;
    ULONG MethodSetsCount;
    ULONG MethodItemSize;
    const KSMETHOD_SET* MethodSets;
    ULONG EventSetsCount;
    ULONG EventItemSize;
    const KSEVENT_SET* EventSets;
#if defined(__i386__)
    PVOID Alignment;  // pads the table to a multiple of 8 bytes in the 32-bit layout
#endif
} KSAUTOMATION_TABLE, *PKSAUTOMATION_TABLE;

#if defined(__i386__)
static_assert(sizeof(KSPROPERTY_ITEM) == 40, "KSPROPERTY_ITEM is 40 bytes on x86");
static_assert(sizeof(KSMETHOD_ITEM) == 24, "KSMETHOD_ITEM is 24 bytes on x86");
static_assert(sizeof(KSEVENT_ITEM) == 24, "KSEVENT_ITEM is 24 bytes on x86");
static_assert(sizeof(KSAUTOMATION_TABLE) == 40, "KSAUTOMATION_TABLE is 40 bytes on x86");
#else
static_assert(sizeof(KSPROPERTY_ITEM) == 72, "KSPROPERTY_ITEM is 72 bytes on x86-64");
static_assert(sizeof(KSMETHOD_ITEM) == 40, "KSMETHOD_ITEM is 40 bytes on x86-64");
static_assert(sizeof(KSEVENT_ITEM) == 40, "KSEVENT_ITEM is 40 bytes on x86-64");
static_assert(sizeof(KSAUTOMATION_TABLE) == 48, "KSAUTOMATION_TABLE is 48 bytes on x86-64");
#endif
