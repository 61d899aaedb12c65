// Kernel-streaming basics: identifiers of properties, methods and events, states, time stamps.
#pragma once

#include "platform/io.h"
#include "platform/nt_types.h"

// A set GUID with an item id and request flags. The union with a 64-bit member makes it
// 8-byte aligned, so a 24-byte request followed by its data keeps that data aligned.
typedef struct _KSIDENTIFIER {
    union {
        struct {
            GUID Set;
            ULONG Id;
            ULONG Flags;
        };
        LONGLONG Alignment;
    };
} KSIDENTIFIER, *PKSIDENTIFIER;

typedef KSIDENTIFIER KSPROPERTY, *PKSPROPERTY;
typedef KSIDENTIFIER KSMETHOD, *PKSMETHOD;
typedef KSIDENTIFIER KSEVENT, *PKSEVENT;
typedef KSIDENTIFIER KSPIN_INTERFACE, *PKSPIN_INTERFACE;
typedef KSIDENTIFIER KSPIN_MEDIUM, *PKSPIN_MEDIUM;

static_assert(sizeof(KSIDENTIFIER) == 24, "KSPROPERTY and KSMETHOD are 24 bytes");
static_assert(alignof(KSIDENTIFIER) == 8, "requests are 8-byte aligned");

// Flags of a property request.
#define KSPROPERTY_TYPE_GET 0x00000001
#define KSPROPERTY_TYPE_SET 0x00000002
#define KSPROPERTY_TYPE_SETSUPPORT 0x00000100
#define KSPROPERTY_TYPE_BASICSUPPORT 0x00000200
#define KSPROPERTY_TYPE_RELATIONS 0x00000400
#define KSPROPERTY_TYPE_SERIALIZESET 0x00000800
#define KSPROPERTY_TYPE_UNSERIALIZESET 0x00001000
#define KSPROPERTY_TYPE_SERIALIZERAW 0x00002000
#define KSPROPERTY_TYPE_UNSERIALIZERAW 0x00004000
#define KSPROPERTY_TYPE_SERIALIZESIZE 0x00008000
#define KSPROPERTY_TYPE_DEFAULTVALUES 0x00010000
#define KSPROPERTY_TYPE_TOPOLOGY 0x10000000

// Flags of a method item and of a method request. READ: the caller's data buffer is written
// by the handler and returned; WRITE: it is read by the handler; SOURCE: the handler works
// on the caller's buffer in place.
#define KSMETHOD_TYPE_NONE 0x00000000
#define KSMETHOD_TYPE_READ 0x00000001
#define KSMETHOD_TYPE_WRITE 0x00000002
#define KSMETHOD_TYPE_MODIFY 0x00000003
#define KSMETHOD_TYPE_SOURCE 0x00000004
#define KSMETHOD_TYPE_SEND 0x00000001
#define KSMETHOD_TYPE_SETSUPPORT 0x00000100
#define KSMETHOD_TYPE_BASICSUPPORT 0x00000200
#define KSMETHOD_TYPE_TOPOLOGY 0x10000000

// A property request addressed to one pin type of a filter (pin properties, intersection).
typedef struct _KSP_PIN {
    KSPROPERTY Property;
    ULONG PinId;
    union {
        ULONG Reserved;
        ULONG Flags;
    };
} KSP_PIN, *PKSP_PIN;

// The states a pin steps through, one at a time.
typedef enum _KSSTATE {
    KSSTATE_STOP = 0,
    KSSTATE_ACQUIRE = 1,
    KSSTATE_PAUSE = 2,
    KSSTATE_RUN = 3,
} KSSTATE,
    *PKSSTATE;

typedef enum _KSRESET {
    KSRESET_BEGIN = 0,
    KSRESET_END = 1,
} KSRESET;

typedef enum _KSPIN_DATAFLOW {
    KSPIN_DATAFLOW_IN = 1,
    KSPIN_DATAFLOW_OUT = 2,
} KSPIN_DATAFLOW,
    *PKSPIN_DATAFLOW;

typedef enum _KSPIN_COMMUNICATION {
    KSPIN_COMMUNICATION_NONE = 0,
    KSPIN_COMMUNICATION_SINK = 1,
    KSPIN_COMMUNICATION_SOURCE = 2,
    KSPIN_COMMUNICATION_BOTH = 3,
    KSPIN_COMMUNICATION_BRIDGE = 4,
} KSPIN_COMMUNICATION,
    *PKSPIN_COMMUNICATION;

// Ids within KSINTERFACESETID_Standard and KSMEDIUMSETID_Standard.
#define KSINTERFACE_STANDARD_STREAMING 0
#define KSINTERFACE_STANDARD_LOOPED_STREAMING 1
#define KSINTERFACE_STANDARD_CONTROL 2
#define KSMEDIUM_TYPE_ANYINSTANCE 0

// Time in 100-ns units.
typedef LONGLONG REFERENCE_TIME;

// A time stamp: Time scaled by Numerator / Denominator gives 100-ns units.
typedef struct _KSTIME {
    LONGLONG Time;
    ULONG Numerator;
    ULONG Denominator;
} KSTIME, *PKSTIME;

typedef struct _KSPRIORITY {
    ULONG PriorityClass;
    ULONG PrioritySubClass;
} KSPRIORITY, *PKSPRIORITY;

// Head of a counted list of variable-sized items; Size includes this header.
typedef struct _KSMULTIPLE_ITEM {
    ULONG Size;
    ULONG Count;
} KSMULTIPLE_ITEM, *PKSMULTIPLE_ITEM;

// The class driver's list of blocks that belong to an object and are freed with it.
typedef PVOID KSOBJECT_BAG;

static_assert(sizeof(KSP_PIN) == 32, "KSP_PIN is 32 bytes");
static_assert(sizeof(KSTIME) == 16, "KSTIME is 16 bytes");
