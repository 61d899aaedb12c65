// Per-thread state of platform threads and their small ids.
#include "host/kernel/thread_state.h"

#include <atomic>

namespace host::impl {
namespace {

// Keeps one ThreadState per thread in thread-local storage and draws ids from a process-wide
// counter that starts at 1, which leaves 0 free to mean "no id yet".
std::atomic<ULONG_PTR> g_nextThreadId{1};
thread_local ThreadState t_state;

}  // namespace

ThreadState& CurrentThread() {
    return t_state;
}

ULONG_PTR CurrentThreadId() {
    // Relaxed order is enough because only the number's uniqueness matters; t_state belongs to the
    // calling thread, so testing it needs no lock.
    if (t_state.Id == 0) t_state.Id = g_nextThreadId.fetch_add(1, std::memory_order_relaxed);
    return t_state.Id;
}

const char* IrqlName(KIRQL Irql) {
    switch (Irql) {
        case PASSIVE_LEVEL: return "PASSIVE_LEVEL";
        case APC_LEVEL: return "APC_LEVEL";
        case DISPATCH_LEVEL: return "DISPATCH_LEVEL";
        default: return "an IRQL above DISPATCH_LEVEL";
    }
}

}  // namespace host::impl
