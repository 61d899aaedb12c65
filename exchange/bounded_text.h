// The bounded text copy of the kernel's safe-string library.
#pragma once

#include "platform/nt_types.h"

// RtlStringCchCopyA semantics: copies Source into Destination (Capacity characters, its NUL
// included). STATUS_INVALID_PARAMETER for a capacity of 0 or above 2147483647 (nothing written);
// STATUS_BUFFER_OVERFLOW when Source does not fit, with the cut text NUL-terminated.
NTSTATUS CopyBoundedText(CHAR* Destination, SIZE_T Capacity, const CHAR* Source);
