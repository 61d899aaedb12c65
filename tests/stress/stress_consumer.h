// A stress consumer: filters opened and closed again, random formats, rates, states, channels and
// qualities, and every delivered frame checked.
#pragma once

#include <cstdint>

#include "tests/stress/stress_run.h"

namespace stress {

// Until Run.StopConsuming, opens a filter, negotiates one of the 25 offered formats at a rate up
// to the range's fastest, creates the pin (now and then a second one on the same filter), walks
// it through its states (up to RUN and back, sometimes part way), keeps buffers queued, switches
// channels (and tries invalid ones), sets qualities, reads the dropped-frame figures, the channel
// and slot names, and closes pin and filter in one of three orders. Every frame taken back is
// checked: its stamps rise within the pin's run, and its bytes are the idle picture or what the
// feeder of its channel pushed (see CheckFrame).
void RunConsumer(StressRun& Run, unsigned Index, uint32_t Seed, Worker& Self);

// Opens a filter with a pin of Format (RGB24), steps it to ACQUIRE and back to STOP and closes
// it: a release of Format, which frees the format's stores left unused on every channel.
void ReleaseFormat(StressRun& Run, ULONG Format);

}  // namespace stress
