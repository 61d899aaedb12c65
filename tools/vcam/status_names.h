// Names of the status values the device and the host report, shared by every vcam command.
#pragma once

#include <string>

#include "platform/nt_types.h"

namespace vcam {

// "STATUS_NO_MATCH"; a value without a name reads "STATUS_0xC0000999".
std::string StatusName(NTSTATUS Status);

}  // namespace vcam
