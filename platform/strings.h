// Counted UTF-16 strings and the run-time library's memory helpers.
#pragma once

#include "platform/nt_types.h"

typedef struct _UNICODE_STRING {
    USHORT Length;         // bytes in use, without any terminating zero
    USHORT MaximumLength;  // bytes of Buffer
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

// Points Destination at Source (which must be zero-terminated); no copy is made.
void RtlInitUnicodeString(PUNICODE_STRING Destination, PCWSTR Source);
// Appends a zero-terminated text. When it does not fit, Destination is unchanged and the
// result is STATUS_BUFFER_TOO_SMALL.
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
// Appends a counted string, with the same rule.
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
// The number of leading bytes that are equal.
SIZE_T RtlCompareMemory(const void* Source1, const void* Source2, SIZE_T Length);

// A counted string over a literal, for constant names: RTL_CONSTANT_STRING(u"PATH").
#define RTL_CONSTANT_STRING(s)                                                           \
    {                                                                                    \
        static_cast<USHORT>(sizeof(s) - sizeof((s)[0])), static_cast<USHORT>(sizeof(s)), \
            const_cast<PWSTR>(s)                                                         \
    }
