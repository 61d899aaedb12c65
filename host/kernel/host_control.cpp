// Reset between tests and the leak check at driver unload.
#include <string>

#include "host/kernel/clock.h"
#include "host/kernel/handles.h"
#include "host/kernel/host_kernel.h"
#include "host/kernel/reset.h"
#include "host/kernel/thread_state.h"

namespace host {

void ResetHost() {
    // The clock goes first: no DPC may run, and no timer may fire into a block, while the
    // blocks are released.
    UseVirtualClock();
    impl::ResetPool();
    impl::CloseAllHandles();
    ClearRegistry();
    ClearDrives();
    impl::ResetFloatingPoint();
    ClearCpuidControls();
    impl::ThreadState& thread = impl::CurrentThread();
    thread.Irql = PASSIVE_LEVEL;
    thread.SpinLocksHeld = 0;
    thread.FloatingPointSaves = 0;
}

UnloadReport HostCheckUnload() {
    UnloadReport report;
    report.Pool = OutstandingPool();
    report.Handles = DescribeOpenHandles();
    report.PendingTimers = PendingTimerCount();
    for (const PoolTagUsage& usage : report.Pool) {
        ReportVerifierFailure("POOL_LEAK", "tag=" + PoolTagText(usage.Tag) + ": " +
                                               std::to_string(usage.Blocks) + " block(s), " +
                                               std::to_string(usage.Bytes) +
                                               " bytes still allocated at unload");
    }
    for (const std::string& handle : report.Handles) {
        ReportVerifierFailure("HANDLE_LEAK", handle + " still open at unload");
    }
    if (report.PendingTimers != 0) {
        ReportVerifierFailure("TIMER_PENDING_AT_UNLOAD", std::to_string(report.PendingTimers) +
                                                             " timer(s) still set at unload");
    }
    return report;
}

}  // namespace host
