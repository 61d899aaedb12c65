// The whole device under four feeders, sixteen consumers and a monitor on the real clock, for
// VCAM_STRESS_SECONDS (default 6): every frame checked, the exchange checked while it runs and
// left empty, no verifier finding, nothing left in the pools at unload.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clients/feeder/feeder.h"
#include "device/driver_entry.h"
#include "host/kernel/host_kernel.h"
#include "host/ks/ks_host.h"
#include "tests/stress/exchange_monitor.h"
#include "tests/stress/stress_consumer.h"
#include "tests/stress/stress_feeder.h"
#include "tests/stress/stress_run.h"
#include "tests/support/verifier_expect.h"

// A push copies the feeder's bytes into its store outside the exchange lock (its source may be
// pageable), holding a usage count so the store cannot be freed. A delivery or an idle repaint of
// the same store meanwhile reads or writes the same bytes under the lock: the consumer then gets
// a frame mixed from two pictures, which the design accepts and the frame check allows. Only
// races whose one side is that copy are suppressed; every table access must still be race-free.
extern "C" const char* __tsan_default_suppressions() {
    return "race:CopyPushedFrame\n";
}

namespace stress {
namespace {

constexpr unsigned kProcessors = 3;
constexpr unsigned kConsumers = 16;
constexpr ULONG kFeederRates[kFeedSlotCount] = {30, 24, 15, 8};
constexpr char kSettingsKey[] = "\\Registry\\Machine\\SOFTWARE\\Corvalen\\Tavirel";

double SecondsFromEnvironment(const char* Name, double Default) {
    const char* text = std::getenv(Name);
    if (text == nullptr || *text == '\0') return Default;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    return end != text && value > 0 ? value : Default;
}

// Records verifier findings from any thread for the duration of the run, then hands the job
// back to the test harness's handler.
class FindingRecorder {
public:
    FindingRecorder() {
        host::SetVerifierHandler([this](const host::VerifierFinding& Finding) {
            std::lock_guard<std::mutex> hold(Lock_);
            Findings_.push_back(Finding.Message());
        });
    }
    ~FindingRecorder() { host::SetVerifierHandler(&test_support::RouteFinding); }

    std::vector<std::string> Findings() const {
        std::lock_guard<std::mutex> hold(Lock_);
        return Findings_;
    }

private:
    mutable std::mutex Lock_;  // guards Findings_
    std::vector<std::string> Findings_;
};

// Fails the run loudly when a thread stays in one operation longer than the limit: a deadlock
// would otherwise hang the test until the harness kills it, without saying where.
class Watchdog {
public:
    Watchdog(const StressRun& Run, double LimitSeconds) : Run_(Run), Limit_(LimitSeconds) {
        Thread_ = std::thread([this] { Watch(); });
    }
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> hold(Lock_);
            Stop_ = true;
        }
        Wake_.notify_all();
        Thread_.join();
    }

private:
    void Watch() {
        const auto limit =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(Limit_));
        std::unique_lock<std::mutex> hold(Lock_);
        while (!Wake_.wait_for(hold, std::chrono::milliseconds(250), [this] { return Stop_; })) {
            const std::string stuck = Run_.StuckWorkers(limit);
            if (stuck.empty()) continue;
            std::fprintf(stderr, "stress watchdog: no progress for %.0f s, stuck:\n%s", Limit_,
                         stuck.c_str());
            std::fflush(stderr);
            std::abort();
        }
    }

    const StressRun& Run_;
    const double Limit_;
    std::mutex Lock_;  // guards Stop_
    std::condition_variable Wake_;
    bool Stop_ = false;
    std::thread Thread_;
};

std::string Summary(const StressRun& Run, double Seconds, size_t Findings) {
    std::string ops;
    for (size_t k = 0; k < static_cast<size_t>(Op::Count); ++k) {
        const Op kind = static_cast<Op>(k);
        if (!ops.empty()) ops += ", ";
        ops += std::string(OpName(kind)) + " " + std::to_string(Run.Operations(kind));
    }
    char head[128];
    std::snprintf(head, sizeof(head), "stress: %.1f s, %u processors, operations %llu (", Seconds,
                  kProcessors, static_cast<unsigned long long>(Run.TotalOperations()));
    const uint64_t delivered = Run.FramesDelivered.load();
    return std::string(head) + ops + "), frames delivered " + std::to_string(delivered) +
           " checked " + std::to_string(delivered) + " (idle " +
           std::to_string(Run.FramesIdle.load()) + ", pushed " +
           std::to_string(Run.FramesPushed.load()) + ", mixed " +
           std::to_string(Run.FramesMixed.load()) + "), buffers cancelled " +
           std::to_string(Run.BuffersCancelled.load()) + ", frames pushed " +
           std::to_string(Run.Pushes.Total()) + ", idle resets " +
           std::to_string(Run.IdleResets.load()) + ", check failures " +
           std::to_string(Run.Failures()) + ", verifier findings " + std::to_string(Findings);
}

TEST(DeviceStressTest, FeedersAndConsumersOnTheRealClock) {
    const double seconds = SecondsFromEnvironment("VCAM_STRESS_SECONDS", 6.0);
    const double watchdogSeconds = SecondsFromEnvironment("VCAM_STRESS_WATCHDOG_SECONDS", 30.0);
    FindingRecorder recorder;
    StressRun run;
    Watchdog watchdog(run, watchdogSeconds);
    Worker& main = run.AddWorker("main");

    // Every size offered, so that a consumer may pick any of the 25 formats.
    for (const FeedFrameSize& size : kFeedFrameSizes) {
        host::SetRegistryDword(kSettingsKey,
                               std::to_string(size.Width) + "x" + std::to_string(size.Height), 1);
    }
    host::UseRealClock(kProcessors);
    main.Doing("load driver");
    ASSERT_EQ(host::ks::LoadDriver(DriverEntry), STATUS_SUCCESS);

    // Every feeder exists before the first thread starts: the threads hold references into
    // the list, which must not grow under them.
    std::vector<std::unique_ptr<clients::Feeder>> feeders;
    for (ULONG slot = 0; slot < kFeedSlotCount; ++slot) {
        clients::Feeder::Options options;
        options.HeartbeatPeriod = std::chrono::milliseconds(250);
        feeders.push_back(std::make_unique<clients::Feeder>(options));
    }
    std::vector<std::thread> feeding;
    for (ULONG slot = 0; slot < kFeedSlotCount; ++slot) {
        Worker& self = run.AddWorker("feeder " + std::to_string(slot));
        clients::Feeder& feeder = *feeders[slot];
        feeding.emplace_back([&run, &feeder, &self, slot] {
            RunFeeder(run, feeder, {slot, kFeederRates[slot], 11 + slot}, self);
            self.Finish();
        });
    }
    std::vector<std::thread> consuming;
    for (unsigned k = 0; k < kConsumers; ++k) {
        Worker& self = run.AddWorker("consumer " + std::to_string(k));
        consuming.emplace_back([&run, &self, k] {
            RunConsumer(run, k, 101 + k, self);
            self.Finish();
        });
    }
    std::atomic<bool> monitoring{true};
    Worker& monitorSelf = run.AddWorker("monitor");
    std::thread monitor([&] {
        while (monitoring.load()) {
            monitorSelf.Doing("check exchange");
            CheckExchangeNow(run, kConsumers);
            monitorSelf.Doing("sleep");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        monitorSelf.Finish();
    });

    main.Doing("running");
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(seconds));
    while (Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        main.Doing("running");
    }
    // Pushes end first, so that no push holds a store while the consumers make their releases.
    main.Doing("joining feeders");
    run.StopFeeding = true;
    for (std::thread& thread : feeding) thread.join();
    main.Doing("joining consumers");
    run.StopConsuming = true;
    for (std::thread& thread : consuming) thread.join();
    main.Doing("joining monitor");
    monitoring = false;
    monitor.join();

    main.Doing("final checks");
    CheckExchangeNow(run, 0);
    CheckNoConsumerCounted(run);
    // A release that met a push leaves that format's unused stores until the next release of the
    // format; make that release now, then nothing may be left.
    const std::vector<ULONG> leftover = FormatsWithStores();
    for (ULONG format : leftover) ReleaseFormat(run, format);
    CheckNoStoreLeft(run);
    main.Doing("closing feeders");
    for (std::unique_ptr<clients::Feeder>& feeder : feeders) {
        if (feeder->Close() != STATUS_SUCCESS) run.Fail("feeder close failed");
    }
    CheckSlotsReleased(run);
    main.Doing("unload driver");
    const host::UnloadReport unload = host::ks::UnloadDriver();
    main.Finish();

    const std::vector<std::string> findings = recorder.Findings();
    std::printf("%s, formats released after the run %zu\n",
                Summary(run, seconds, findings.size()).c_str(), leftover.size());
    std::fflush(stdout);
    EXPECT_TRUE(unload.Clean()) << host::DescribeOutstandingPool();
    for (const std::string& message : run.FailureMessages()) ADD_FAILURE() << message;
    EXPECT_EQ(run.Failures(), 0u);
    for (const std::string& finding : findings) ADD_FAILURE() << "verifier: " << finding;
    // The run did reach both kinds of frame.
    EXPECT_GT(run.FramesIdle.load(), 0u);
    EXPECT_GT(run.FramesPushed.load() + run.FramesMixed.load(), 0u);
}

}  // namespace
}  // namespace stress
