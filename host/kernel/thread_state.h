// Per-thread state of platform threads: IRQL, spin locks held, saved FP states, small id.
#pragma once

#include "platform/irql.h"

namespace host::impl {

struct ThreadState {
    KIRQL Irql = PASSIVE_LEVEL;
    int SpinLocksHeld = 0;       // acquired and not yet released by this thread
    int FloatingPointSaves = 0;  // legacy and extended saves not yet restored
    ULONG_PTR Id = 0;            // assigned at first use, never 0, never reused
};

ThreadState& CurrentThread();
// The calling thread's small nonzero id, as stored in spin lock words and mutex owners.
ULONG_PTR CurrentThreadId();
const char* IrqlName(KIRQL Irql);

}  // namespace host::impl
