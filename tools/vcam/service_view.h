// The service's status as `vcam serve` shows it live and `vcam list` prints it.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "host/server/service_status.h"

namespace vcam {

// The table: the server line, the four slots (name, status word, pushes, feeder process) and
// every consumer (process, format, channel, delivered, dropped, rate).
std::vector<std::string> ServiceTable(const host::server::ServiceStatus& Status);
// One plain line of the same, for a log.
std::string ServiceLine(const host::server::ServiceStatus& Status);

// Redraws a table in place on a terminal.
class LiveTable {
public:
    explicit LiveTable(std::FILE* Out) : out_(Out) {}
    void Draw(const std::vector<std::string>& Lines);

private:
    std::FILE* out_;
    int linesDrawn_ = 0;
};

}  // namespace vcam
