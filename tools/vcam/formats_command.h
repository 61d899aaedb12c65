// `vcam formats`: the offered ranges in order, as a new filter publishes them.
#pragma once

#include <string>

namespace vcam {

// Prints one line per offered range (position, subtype, size, rates, image size) to standard
// output, after applying RegistryFile when given. Returns the exit status; throws InputError
// and RunError.
int RunFormatsCommand(const std::string& RegistryFile, bool Json);

}  // namespace vcam
