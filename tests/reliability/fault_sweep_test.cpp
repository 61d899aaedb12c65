// Low resources everywhere: each allocation of the device's life failed once, each kind of block
// failed always, seeded random failures, and a floating-point save that never succeeds.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "host/kernel/host_kernel.h"
#include "tests/reliability/device_scenario.h"

namespace {

using reliability::AcceptedFrames;
using reliability::ScenarioResult;

size_t AllocationsSoFar() {
    size_t calls = 0;
    for (const host::PoolCallSite& site : host::PoolCallSites()) calls += site.Calls;
    return calls;
}

std::string Join(const std::vector<std::string>& Lines) {
    std::string text;
    for (const std::string& line : Lines) text += "\n  " + line;
    return text;
}

class FaultSweepTest : public ::testing::Test {
protected:
    void SetUp() override {
        files_.Install();
        // A run without faults gives the frames every faulted run may show, besides the
        // built-in idle picture that a run without the custom picture shows.
        const size_t before = AllocationsSoFar();
        const ScenarioResult clean = reliability::RunScenario(nullptr);
        cleanAllocations_ = AllocationsSoFar() - before;
        ASSERT_TRUE(clean.Failures.empty()) << clean.Failures.front().Step;
        ASSERT_TRUE(clean.Problems.empty()) << Join(clean.Problems);
        ASSERT_GT(clean.FramesChecked, 0u);
        accepted_ = reliability::KnownFrames();
        for (size_t c = 0; c < 2; ++c)
            accepted_.Frames[c].insert(clean.Frames[c].begin(), clean.Frames[c].end());
        const std::vector<std::string> problems = reliability::ProbeAndUnload();
        ASSERT_TRUE(problems.empty()) << Join(problems);
        for (const host::PoolCallSite& site : host::PoolCallSites()) tags_.insert(site.Tag);
    }

    // Runs the scenario under the fault plan armed by Arm, then the probe without faults.
    // Returns the scenario's result; problems of either fail the test.
    template <typename ArmFaults>
    ScenarioResult RunFaulted(ArmFaults Arm) {
        Arm();
        ScenarioResult result = reliability::RunScenario(&accepted_);
        host::ClearPoolFaults();
        EXPECT_TRUE(result.Problems.empty()) << Join(result.Problems);
        const std::vector<std::string> problems = reliability::ProbeAndUnload();
        EXPECT_TRUE(problems.empty()) << Join(problems);
        return result;
    }

    reliability::ScenarioFiles files_;
    AcceptedFrames accepted_;
    size_t cleanAllocations_ = 0;
    std::set<ULONG> tags_;
};

// Every allocation the scenario makes is failed once, in turn. Each is refused cleanly (or
// absorbed by a fallback), nothing is corrupted or left behind, and the device works afterwards.
TEST_F(FaultSweepTest, EachAllocationFailedOnce) {
    ASSERT_GT(cleanAllocations_, 10u);
    std::set<std::pair<const void*, ULONG>> sitesFailed;
    std::map<std::string, size_t> refusals;  // the step a failure surfaced at -> how often
    for (size_t n = 1; n <= cleanAllocations_; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of " +
                     std::to_string(cleanAllocations_));
        const size_t logged = host::InjectedPoolFailureLog().size();
        const ScenarioResult result =
            RunFaulted([n] { host::FailNthAllocation(static_cast<unsigned>(n)); });
        const std::vector<host::InjectedPoolFailure> log = host::InjectedPoolFailureLog();
        ASSERT_EQ(log.size(), logged + 1) << "the scenario no longer reaches allocation " << n;
        sitesFailed.insert({log.back().Site, log.back().Tag});
        refusals[result.Failures.empty() ? "(absorbed)" : result.Failures.front().Step]++;
    }
    std::string summary;
    for (const auto& [step, count] : refusals)
        summary += " " + step + " x" + std::to_string(count) + ";";
    std::map<ULONG, size_t> sitesPerTag;
    for (const auto& site : sitesFailed) sitesPerTag[site.second]++;
    std::string kinds;
    for (const auto& [tag, sites] : sitesPerTag)
        kinds += " " + host::PoolTagText(tag) + " x" + std::to_string(sites);
    std::printf(
        "fault sweep: %zu allocations failed one at a time, at %zu call sites (tag x sites:%s); "
        "first refusal:%s\n",
        cleanAllocations_, sitesFailed.size(), kinds.c_str(), summary.c_str());
    // Every kind of block the scenario allocates was failed at least once.
    std::set<ULONG> tagsFailed;
    for (const auto& entry : sitesPerTag) tagsFailed.insert(entry.first);
    EXPECT_EQ(tagsFailed, tags_);
}

// A kind of block that can never be had: every allocation with that tag fails for the whole run.
TEST_F(FaultSweepTest, EachKindOfBlockAlwaysFails) {
    for (ULONG tag : tags_) {
        SCOPED_TRACE("tag " + host::PoolTagText(tag));
        RunFaulted([tag] { host::FailAllocationsWithTag(tag); });
    }
}

// Seeded random failures, one allocation in four. VCAM_FAULT_SEED replays one seed;
// VCAM_FAULT_SEEDS sets how many seeds run (default 64).
TEST_F(FaultSweepTest, SeededRandomFailures) {
    uint64_t first = 1;
    uint64_t count = 64;
    if (const char* seed = std::getenv("VCAM_FAULT_SEED")) {
        first = std::strtoull(seed, nullptr, 10);
        count = 1;
    } else if (const char* seeds = std::getenv("VCAM_FAULT_SEEDS")) {
        count = std::strtoull(seeds, nullptr, 10);
    }
    for (uint64_t seed = first; seed < first + count; ++seed) {
        SCOPED_TRACE("VCAM_FAULT_SEED=" + std::to_string(seed));
        RunFaulted([seed] { host::FailAllocationsAtRandom(seed, 4); });
    }
}

// Without the floating-point save the copies and conversions take their plain paths: every
// frame still arrives whole and equal to a frame of the run with saves.
TEST_F(FaultSweepTest, FloatingPointSaveNeverSucceeds) {
    const size_t failedBefore = host::FloatingPointCounters().FailedSaves;
    host::SetFloatingPointSaveFailure(true);
    const ScenarioResult result = RunFaulted([] {});
    host::SetFloatingPointSaveFailure(false);
    EXPECT_TRUE(result.Failures.empty()) << result.Failures.front().Step;
    EXPECT_GT(result.FramesChecked, 10u);
    EXPECT_GT(host::FloatingPointCounters().FailedSaves, failedBefore);
}

}  // namespace
