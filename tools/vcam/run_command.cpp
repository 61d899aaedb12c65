// Placeholder until the feeder and capture libraries land.
#include "tools/vcam/run_command.h"

#include "tools/vcam/tool_errors.h"

namespace vcam {

int RunRunCommand(RunOptions) {
    throw RunError("run is not built yet");
}

}  // namespace vcam
