// Kernel pools: tagged allocation from non-paged and paged memory.
#pragma once

#include "platform/nt_types.h"

extern "C" {

typedef enum _POOL_TYPE {
    NonPagedPool = 0,  // resident; may be touched at DISPATCH_LEVEL
    PagedPool = 1,     // pageable; PASSIVE_LEVEL (and APC_LEVEL) only
} POOL_TYPE;

// A pool tag from its four characters in memory order: PoolTag("ShCp") stores 'S' in the
// lowest byte, as the platform's multi-character constants do on a little-endian machine.
constexpr ULONG PoolTag(const char (&Chars)[5]) {
    return static_cast<ULONG>(static_cast<UCHAR>(Chars[0])) |
           static_cast<ULONG>(static_cast<UCHAR>(Chars[1])) << 8 |
           static_cast<ULONG>(static_cast<UCHAR>(Chars[2])) << 16 |
           static_cast<ULONG>(static_cast<UCHAR>(Chars[3])) << 24;
}

// A block of at least NumberOfBytes bytes, or nullptr. Non-paged requests are allowed up to
// DISPATCH_LEVEL, paged requests only below it.
PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
void NTAPI ExFreePool(PVOID P);
void NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag);

}  // extern "C"
