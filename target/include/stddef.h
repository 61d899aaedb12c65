// The freestanding definitions the kernel image takes from the compiler itself. The cross
// compiler's own stddef.h first includes the C library's, which the image does not use.
#pragma once

typedef __SIZE_TYPE__ size_t;
typedef __PTRDIFF_TYPE__ ptrdiff_t;

#define NULL __null
#define offsetof(Type, Member) __builtin_offsetof(Type, Member)
