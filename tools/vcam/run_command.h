// `vcam run`: feeders and consumers streaming through the device for a duration or a frame count.
#pragma once

#include "tools/vcam/run_options.h"

namespace vcam {

// Runs the job Options describes (the demo when it names no feed and no capture). Returns the
// exit status; throws InputError before anything runs and RunError when the run fails.
int RunRunCommand(RunOptions Options);

}  // namespace vcam
