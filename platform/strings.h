// Counted UTF-16 strings and the run-time library's memory helpers.
#pragma once

#include "platform/nt_types.h"

// The only C run-time routines the driver calls. The kernel exports them itself; on the host
// they are the C library's.
#if defined(VCAM_NATIVE_TARGET)
extern "C" {
void* CDECL memcpy(void* Destination, const void* Source, size_t Length);
void* CDECL memset(void* Destination, int Value, size_t Length);
}
#else
#include <string.h>
#endif

extern "C" {

typedef struct _UNICODE_STRING {
    USHORT Length;         // bytes in use, without any terminating zero
    USHORT MaximumLength;  // bytes of Buffer
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

// Points Destination at Source (which must be zero-terminated); no copy is made.
void NTAPI RtlInitUnicodeString(PUNICODE_STRING Destination, PCWSTR Source);
// Appends a zero-terminated text. When it does not fit, Destination is unchanged and the
// result is STATUS_BUFFER_TOO_SMALL.
NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
// Appends a counted string, with the same rule.
NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
// The number of leading bytes that are equal.
SIZE_T NTAPI RtlCompareMemory(const void* Source1, const void* Source2, SIZE_T Length);

// A counted string over a literal, for constant names: RTL_CONSTANT_STRING(u"PATH").
#define RTL_CONSTANT_STRING(s)                                                           \
    {                                                                                    \
        static_cast<USHORT>(sizeof(s) - sizeof((s)[0])), static_cast<USHORT>(sizeof(s)), \
            const_cast<PWSTR>(s)                                                         \
    }

}  // extern "C"
