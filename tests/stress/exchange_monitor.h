// Checks of the exchange tables during and after the stress run, read under the exchange lock as
// the driver reads them.
#pragma once

#include <cstddef>
#include <vector>

#include "tests/stress/stress_run.h"

namespace stress {

// What holds at every moment, with one feeder per slot pushing one frame at a time:
// - no count or tally below 0;
// - on each channel the rate tally and the quality tally count the same consumers, and the usage
//   counts exceed them by at most the one push in flight on that slot;
// - no more consumers counted than MaxConsumers;
// - a format with users on a channel has its RGB24 store there, and an I420 store exists only
//   with the RGB24 store of its linked format;
// - each slot table entry is free or the slot's own index, the attention flag 0 or 1, and a
//   published slot name is that slot's feeder's.
// Each finding goes to Run.Fail.
void CheckExchangeNow(StressRun& Run, size_t MaxConsumers);

// After the consumers have closed and no push runs: every count and tally 0.
void CheckNoConsumerCounted(StressRun& Run);
// The format indexes whose RGB24 stores are still allocated (left unused by a release that met
// a push, until the next release of their format).
std::vector<ULONG> FormatsWithStores();
// After those releases: no RGB24 or I420 store left.
void CheckNoStoreLeft(StressRun& Run);
// After the feeders have closed: every slot free and no name published.
void CheckSlotsReleased(StressRun& Run);

}  // namespace stress
