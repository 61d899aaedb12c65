// Dispatcher objects: events, mutexes and the wait for them.
#pragma once

#include "platform/nt_types.h"

extern "C" {

typedef LONG KPRIORITY;
#define IO_NO_INCREMENT 0

typedef enum _EVENT_TYPE {
    NotificationEvent = 0,
    SynchronizationEvent = 1,
} EVENT_TYPE;

typedef enum _KWAIT_REASON {
    Executive = 0,
    Suspended = 5,
    UserRequest = 6,
} KWAIT_REASON;

typedef CHAR KPROCESSOR_MODE;
#define KernelMode 0
#define UserMode 1

// The common head of every object a thread can wait for.
typedef struct _DISPATCHER_HEADER {
    UCHAR Type;
    UCHAR Reserved[3];
    volatile LONG SignalState;
    LIST_ENTRY WaitListHead;  // the platform's waiters; the host keeps its own
} DISPATCHER_HEADER;

typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

typedef struct _KMUTEX {
    DISPATCHER_HEADER Header;  // SignalState 1 when free
    volatile ULONG_PTR OwnerThread;
    volatile LONG RecursionCount;
    PVOID PlatformReserved[2];
} KMUTEX, *PKMUTEX, *PRKMUTEX;

#if defined(__i386__)
// The driver embeds these in its own records; the platform's 32-bit kernel fills this much.
static_assert(sizeof(KEVENT) == 16, "KEVENT is 16 bytes on x86");
static_assert(sizeof(KMUTEX) == 32, "KMUTEX is 32 bytes on x86");
#endif

void NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
// Signals the event; returns its former signal state.
LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
void NTAPI KeClearEvent(PRKEVENT Event);
LONG NTAPI KeResetEvent(PRKEVENT Event);
LONG NTAPI KeReadStateEvent(PRKEVENT Event);

void NTAPI KeInitializeMutex(PRKMUTEX Mutex, ULONG Level);
LONG NTAPI KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait);

// Waits for an event or a mutex. A wait of no time-out (Timeout null) is allowed only below
// DISPATCH_LEVEL. Returns STATUS_SUCCESS when the object was signalled, STATUS_TIMEOUT when a
// time-out ran out first.
NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason,
                                     KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                     PLARGE_INTEGER Timeout);

}  // extern "C"
