// What the threads of one stress run share: stop flags, the push log, operation and frame
// counts, check failures, and the watchdog's view of each thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/stress/push_log.h"

namespace stress {

// The name feeder s publishes for slot s begins with this, s and a space.
inline constexpr char kFeederNamePrefix[] = "stress feeder ";

// The kinds of operation counted in the summary.
enum class Op : size_t {
    FilterOpen,
    FilterClose,
    Intersect,
    PinCreate,
    PinClose,
    StateStep,
    BufferQueue,
    FrameRead,
    ChannelSwitch,
    QualitySet,
    PropertyGet,
    SlotClaim,
    SlotRelease,
    SlotQuery,
    Heartbeat,
    Rename,
    Publish,
    NameRead,
    StatusRead,
    Push,
    ShowIdle,
    MonitorCheck,
    Count,
};
const char* OpName(Op Kind);

// Deterministic choices of one thread (xorshift64*).
class Random {
public:
    explicit Random(uint64_t Seed) : State_(Seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint32_t Below(uint32_t Bound) {
        State_ ^= State_ >> 12;
        State_ ^= State_ << 25;
        State_ ^= State_ >> 27;
        return static_cast<uint32_t>(((State_ * 0x2545F4914F6CDD1Dull) >> 32) % Bound);
    }
    bool OneIn(uint32_t N) { return Below(N) == 0; }

private:
    uint64_t State_;
};

// One thread as the watchdog sees it: what it is doing and since when.
class Worker {
public:
    explicit Worker(std::string Name) : Name_(std::move(Name)) {}
    // Marks the start of an operation (a string literal).
    void Doing(const char* What) {
        What_.store(What, std::memory_order_relaxed);
        Since_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }
    void Finish() { Done_.store(true); }

    const std::string& Name() const { return Name_; }
    const char* What() const { return What_.load(std::memory_order_relaxed); }
    Clock::time_point Since() const {
        return Clock::time_point(Clock::duration(Since_.load(std::memory_order_relaxed)));
    }
    bool Done() const { return Done_.load(); }

private:
    std::string Name_;
    std::atomic<const char*> What_{"starting"};
    std::atomic<Clock::rep> Since_{Clock::now().time_since_epoch().count()};
    std::atomic<bool> Done_{false};
};

class StressRun {
public:
    // Pushing stops first, so that no push holds a store when the consumers close.
    std::atomic<bool> StopFeeding{false};
    std::atomic<bool> StopConsuming{false};
    PushLog Pushes;

    void Count(Op Kind, uint64_t Amount = 1) {
        Ops_[static_cast<size_t>(Kind)].fetch_add(Amount, std::memory_order_relaxed);
    }
    uint64_t Operations(Op Kind) const { return Ops_[static_cast<size_t>(Kind)].load(); }
    uint64_t TotalOperations() const;

    // Frames taken back from consumer pins, by what their check found.
    std::atomic<uint64_t> FramesDelivered{0};
    std::atomic<uint64_t> FramesIdle{0};
    std::atomic<uint64_t> FramesPushed{0};
    std::atomic<uint64_t> FramesMixed{0};
    std::atomic<uint64_t> BuffersCancelled{0};
    std::atomic<uint64_t> IdleResets{0};

    // A check that failed: counted, and the first few kept for the report.
    void Fail(const std::string& Message);
    uint64_t Failures() const { return Failures_.load(); }
    std::vector<std::string> FailureMessages() const;

    // Threads register for the watchdog; the board keeps them until the run ends.
    Worker& AddWorker(std::string Name);
    // A thread that has been in one operation longer than Limit, described; "" when none.
    std::string StuckWorkers(Clock::duration Limit) const;

private:
    std::array<std::atomic<uint64_t>, static_cast<size_t>(Op::Count)> Ops_{};
    std::atomic<uint64_t> Failures_{0};
    mutable std::mutex Lock_;                       // guards the two members below
    std::vector<std::string> FailureMessages_;      // the first kKeptFailures
    std::vector<std::unique_ptr<Worker>> Workers_;  // never shrinks during a run
};

}  // namespace stress
