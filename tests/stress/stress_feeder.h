// A stress feeder: holds one slot and pushes tagged frames of every watched size at its rate.
#pragma once

#include <cstdint>

#include "clients/feeder/feeder.h"
#include "tests/stress/stress_run.h"

namespace stress {

struct FeederSettings {
    ULONG Slot = 0;
    ULONG FramesPerSecond = 30;
    uint32_t Seed = 1;
};

// Opens Feeder, claims Settings.Slot and names it; then, until Run.StopFeeding, reads the status
// word and pushes every watched size once per frame period, and between pushes now and then shows
// idle, renames, withdraws or publishes its name, asks for attention, reads the active slots and
// the free slot, or releases and claims its slot again. Only this feeder pushes to its slot, so
// the pushes of one (format, slot) never overlap. Leaves Feeder open; the caller closes it.
void RunFeeder(StressRun& Run, clients::Feeder& Feeder, const FeederSettings& Settings,
               Worker& Self);

}  // namespace stress
