// The shared run state: operation names, failures and the watchdog's board.
#include "tests/stress/stress_run.h"

#include <cstdio>

namespace stress {
namespace {

// Collects what the threads of a run report and turns it into text and totals for whoever watches
// it. Counters are atomic and need no lock, while the failure messages and the worker list share
// one mutex. The constant caps the kept messages, so a run that fails constantly does not grow
// memory.
constexpr size_t kKeptFailures = 20;

}  // namespace

const char* OpName(Op Kind) {
    switch (Kind) {
        case Op::FilterOpen: return "open";
        case Op::FilterClose: return "close";
        case Op::Intersect: return "intersect";
        case Op::PinCreate: return "pin";
        case Op::PinClose: return "pin-close";
        case Op::StateStep: return "state";
        case Op::BufferQueue: return "queue";
        case Op::FrameRead: return "read";
        case Op::ChannelSwitch: return "channel";
        case Op::QualitySet: return "quality";
        case Op::PropertyGet: return "get";
        case Op::SlotClaim: return "claim";
        case Op::SlotRelease: return "release";
        case Op::SlotQuery: return "slots";
        case Op::Heartbeat: return "heartbeat";
        case Op::Rename: return "rename";
        case Op::Publish: return "publish";
        case Op::NameRead: return "name";
        case Op::StatusRead: return "status";
        case Op::Push: return "push";
        case Op::ShowIdle: return "idle";
        case Op::MonitorCheck: return "monitor";
        // Count is the length of the counter array, not an operation, so it falls through to the
        // question mark, as does a value outside the enum.
        case Op::Count: break;
    }
    return "?";
}

// Counters are loaded one by one, so while threads still work the sum is approximate.
uint64_t StressRun::TotalOperations() const {
    uint64_t total = 0;
    for (const std::atomic<uint64_t>& count : Ops_) total += count.load();
    return total;
}

void StressRun::Fail(const std::string& Message) {
    // Counted before the cap applies: 25 failures give a count of 25 and the first 20 messages.
    Failures_.fetch_add(1);
    std::lock_guard<std::mutex> hold(Lock_);
    if (FailureMessages_.size() < kKeptFailures) FailureMessages_.push_back(Message);
}

std::vector<std::string> StressRun::FailureMessages() const {
    std::lock_guard<std::mutex> hold(Lock_);
    return FailureMessages_;
}

Worker& StressRun::AddWorker(std::string Name) {
    std::lock_guard<std::mutex> hold(Lock_);
    // Each worker has its own allocation, so the returned reference stays valid when the vector
    // grows.
    Workers_.push_back(std::make_unique<Worker>(std::move(Name)));
    return *Workers_.back();
}

std::string StressRun::StuckWorkers(Clock::duration Limit) const {
    const Clock::time_point now = Clock::now();
    std::string stuck;
    std::lock_guard<std::mutex> hold(Lock_);
    for (const std::unique_ptr<Worker>& worker : Workers_) {
        if (worker->Done()) continue;
        const Clock::duration busy = now - worker->Since();
        // A worker that began an operation after now was taken gets a negative time and is passed
        // over.
        if (busy <= Limit) continue;
        char line[256];
        std::snprintf(line, sizeof(line), "  %s: %s for %.1f s\n", worker->Name().c_str(),
                      worker->What(), std::chrono::duration<double>(busy).count());
        stuck += line;
    }
    return stuck;
}

}  // namespace stress
