// The processor's vector and system instructions as the compiler exposes them (SSE2 to
// AVX-512, XGETBV). A function may use a vector instruction only between a save and a restore
// of the state it touches (platform/fpu.h).
#pragma once

#include "platform/nt_types.h"

// The compiler's aligned-heap helpers (_mm_malloc) sit over the C library's heap, which the
// kernel image has not: their header is left out.
#if defined(VCAM_NATIVE_TARGET)
#define _MM_MALLOC_H_INCLUDED
#endif
#include <immintrin.h>
