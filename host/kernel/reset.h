// Resets of the host's state that ResetHost runs between tests.
#pragma once

namespace host::impl {

// Frees every live block without a report, and forgets call sites and injected faults.
void ResetPool();
// Clears the save-failure control and the counters.
void ResetFloatingPoint();

}  // namespace host::impl
