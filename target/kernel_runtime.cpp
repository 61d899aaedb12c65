// What the driver's C++ needs from a run-time library, defined over the kernel's exports.
#include "platform/pool.h"

// The driver allocates every object with its own pool type and tag (class operator new); a
// global delete is reached only through a virtual destructor's deleting form, which the driver
// never calls on a pool block of its own making, so a block that comes here came from the pool.
void operator delete(void* Block) noexcept {
    if (Block != nullptr) ExFreePool(Block);
}

void operator delete(void* Block, size_t Size) noexcept {
    UNREFERENCED_PARAMETER(Size);
    if (Block != nullptr) ExFreePool(Block);
}

// 64-bit division on 32-bit x86: the compiler calls a helper, which the kernel exports under
// the platform compiler's name and convention (both operands on the stack, popped by the
// callee, the result in EDX:EAX). Each helper the driver's code needs is defined here.
extern "C" {
LONGLONG NTAPI _alldiv(LONGLONG Dividend, LONGLONG Divisor);

LONGLONG __divdi3(LONGLONG Dividend, LONGLONG Divisor) {
    return _alldiv(Dividend, Divisor);
}
}
