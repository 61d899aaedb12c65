// Error lines on standard error.
#include "tools/vcam/tool_errors.h"

#include <cstdio>

#include "tools/vcam/text_parsing.h"

namespace vcam {

void ReportError(const std::string& Message) {
    std::fprintf(stderr, "vcam: error: %s\n", Printable(Message).c_str());
    std::fflush(stderr);
}

}  // namespace vcam
