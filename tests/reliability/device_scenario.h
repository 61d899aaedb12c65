// One pass over every allocating path of the device, for fault injection: load, a feeder, two
// consumers with the custom picture, pushes, idle, a channel switch, closes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/nt_types.h"

namespace reliability {

// The picture file, the settings and the drive the scenario reads; made once per test.
class ScenarioFiles {
public:
    ScenarioFiles();
    ~ScenarioFiles();
    ScenarioFiles(const ScenarioFiles&) = delete;
    ScenarioFiles& operator=(const ScenarioFiles&) = delete;

    // Maps the drive and writes the settings (again after a host reset).
    void Install() const;

private:
    std::filesystem::path Root_;
};

// A step whose status was not STATUS_SUCCESS.
struct StepFailure {
    std::string Step;
    NTSTATUS Status;
};

struct ScenarioResult {
    bool Loaded = false;                // the driver is still loaded at the end
    std::vector<StepFailure> Failures;  // refusals, in order
    std::vector<std::string> Problems;  // broken promises: a status outside the allowed set, a
                                        // partial or unknown frame
    size_t FramesChecked = 0;
    // FNV-1a of every whole frame each consumer saw, when asked to collect them.
    std::set<uint64_t> Frames[2];
};

// The frames each consumer may show: those a run without faults showed (the custom idle picture
// among them), the built-in idle picture (a custom picture that could not be loaded) and every
// frame the scenario pushes, on any channel (a switch that could not be made).
struct AcceptedFrames {
    std::set<uint64_t> Frames[2];
};

// Runs the scenario on the virtual clock. Each request must answer STATUS_SUCCESS or
// STATUS_INSUFFICIENT_RESOURCES; a refused step skips what depends on it. Every delivered buffer
// must be empty or whole and one of Accepted's frames (unless Accepted is null, when the frames are
// collected into the result instead). Closes everything it opened; leaves the driver loaded when
// it loaded it.
ScenarioResult RunScenario(const AcceptedFrames* Accepted);

// The built-in idle picture and the pushed frames in each consumer's format.
AcceptedFrames KnownFrames();

// With no faults: the device works (a new feeder's frame reaches a new consumer whole), its
// exchange is back to no consumer, and unloading it leaves nothing. Returns the problems found.
std::vector<std::string> ProbeAndUnload();

uint64_t Fnv1a(const std::vector<uint8_t>& Bytes);

}  // namespace reliability
