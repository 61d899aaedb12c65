// Feeders, consumers and a DISPATCH_LEVEL delivery loop on the exchange at once, on real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "exchange_fixture.h"

// A push copies the feeder's bytes into its store outside the exchange lock (its source may be
// pageable), holding a usage count so the store cannot be freed. A delivery or an idle repaint of
// the same store meanwhile reads or writes the same bytes under the lock: the consumer then gets
// a frame mixed from two pushes, which the design accepts. Only races whose one side is that copy
// are suppressed; every table access must still be race-free.
extern "C" const char* __tsan_default_suppressions() {
    return "race:CopyPushedFrame\n";
}

namespace exchange_test {
namespace {

using ExchangeConcurrencyTest = ExchangeTest;

// A consumer filter with the stand-in for its pin clock: the delivery loop processes it only
// while Running, and the owner steps it down to STOP only once the loop has let go of it, as the
// pin's clock stop waits for the last tick before the release.
struct ConsumerPin {
    ExchangeMember* Filter = nullptr;
    std::atomic<bool> Running{false};
    std::atomic<bool> Busy{false};
    std::atomic<unsigned> Ticks{0};  // processing calls while running
    std::vector<UCHAR> Buffer;
    size_t Delivered = 0;  // delivery thread only

    void Start() { Running.store(true); }

    // Lets the pin run for Count more processing calls.
    void RunFor(unsigned Count) {
        const unsigned start = Ticks.load();
        while (Ticks.load() - start < Count) {
            std::this_thread::yield();
        }
    }

    void Stop() {
        Running.store(false);
        while (Busy.load()) {
            std::this_thread::yield();
        }
    }
};

// Deterministic per-thread choices.
struct Choice {
    uint32_t State;
    uint32_t Next(uint32_t Bound) {
        State = State * 1664525u + 1013904223u;
        return (State >> 8) % Bound;
    }
};

constexpr ULONG kFeederFormats[] = {0, 10, 1, 11};  // the four smallest sizes with an I420 form
constexpr int kFeederRounds = 30;
constexpr int kConsumerCycles = 12;

TEST_F(ExchangeConcurrencyTest, FeedersConsumersAndDeliveryLeaveNothingBehind) {
    // Feeders: one per slot.
    ExchangeMember* feeders[kSlotCount];
    for (ULONG slot = 0; slot < kSlotCount; ++slot) {
        feeders[slot] = &Feeder(slot);
    }
    std::vector<Bytes> frames;
    for (ULONG format : kFeederFormats) {
        frames.push_back(PushedFrame(format, format));
    }

    // Consumers: every feeder size in RGB24 and in I420, at several rates and qualities.
    std::vector<std::unique_ptr<ConsumerPin>> pins;
    for (ULONG k = 0; k < 4; ++k) {
        const LONGLONG interval = k30Fps * (k + 1);
        auto rgb24 = std::make_unique<ConsumerPin>();
        rgb24->Filter = &Rgb24Filter(kFeederFormats[k], static_cast<LONG>(k), interval,
                                     static_cast<LONG>(k % 4));
        rgb24->Buffer.resize(Rgb24Size(kFeederFormats[k]));
        pins.push_back(std::move(rgb24));
        auto i420 = std::make_unique<ConsumerPin>();
        i420->Filter =
            &I420Filter(k, static_cast<LONG>(3 - k), interval, static_cast<LONG>((k + 1) % 4));
        i420->Buffer.resize(I420Size(k));
        pins.push_back(std::move(i420));
    }

    std::atomic<int> working{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;

    for (ULONG slot = 0; slot < kSlotCount; ++slot) {
        working.fetch_add(1);
        threads.emplace_back([&, slot] {
            Choice choice{slot + 1};
            ExchangeMember* feeder = feeders[slot];
            for (int round = 0; round < kFeederRounds; ++round) {
                for (size_t k = 0; k < frames.size(); ++k) {
                    if (PushFrame(feeder, kFeederFormats[k], frames[k].data()) != STATUS_SUCCESS) {
                        failed = true;
                    }
                }
                if (choice.Next(4) == 0) {
                    ShowIdle(feeder);
                }
                Heartbeat(feeder, static_cast<LONG>(choice.Next(5)));
                BuildStatusWord(feeder);
            }
            working.fetch_sub(1);
        });
    }

    for (size_t owner = 0; owner < 2; ++owner) {
        working.fetch_add(1);
        threads.emplace_back([&, owner] {
            Choice choice{static_cast<uint32_t>(100 + owner)};
            for (int cycle = 0; cycle < kConsumerCycles; ++cycle) {
                for (size_t p = owner; p < pins.size(); p += 2) {
                    ConsumerPin& pin = *pins[p];
                    if (RegisterConsumer(pin.Filter) != STATUS_SUCCESS) {
                        failed = true;
                        continue;
                    }
                    pin.Start();
                    pin.RunFor(1 + choice.Next(2));
                    // A channel switch and a quality change while the pin runs.
                    if (SwitchChannel(pin.Filter, static_cast<LONG>(choice.Next(4))) !=
                        STATUS_SUCCESS) {
                        failed = true;
                    }
                    pin.Filter->QualityLevel = static_cast<LONG>(choice.Next(4));
                    pin.RunFor(1 + choice.Next(2));
                    pin.Stop();
                    if (ReleaseConsumer(pin.Filter) != STATUS_SUCCESS) {
                        failed = true;
                    }
                    // A second step to STOP must take nothing.
                    if (choice.Next(4) == 0) {
                        ReleaseConsumer(pin.Filter);
                    }
                }
            }
            working.fetch_sub(1);
        });
    }

    threads.emplace_back([&] {
        KIRQL oldIrql;
        KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
        while (working.load() > 0) {
            for (std::unique_ptr<ConsumerPin>& pin : pins) {
                pin->Busy.store(true);
                if (pin->Running.load()) {
                    if (DeliverDueFrame(pin->Filter, pin->Buffer.data())) {
                        ++pin->Delivered;
                    }
                    pin->Ticks.fetch_add(1);
                }
                pin->Busy.store(false);
            }
            // One pass stands for one tick of every pin; let the other threads at the lock.
            std::this_thread::yield();
        }
        KeLowerIrql(oldIrql);
    });

    for (std::thread& thread : threads) {
        thread.join();
    }

    EXPECT_FALSE(failed.load());
    size_t delivered = 0;
    for (const std::unique_ptr<ConsumerPin>& pin : pins) {
        delivered += pin->Delivered;
    }
    EXPECT_GT(delivered, 0u);
    for (ULONG c = 0; c < kChannelCount; ++c) {
        for (ULONG f = 0; f < kFormatCount; ++f) {
            EXPECT_EQ(Exchange.UsageCount[f][c], 0) << "format " << f << " channel " << c;
        }
        for (ULONG r = 0; r < kHighestFrameRate; ++r) {
            EXPECT_EQ(Exchange.RateTally[r][c], 0) << "rate " << r + 1 << " channel " << c;
        }
        for (ULONG q = 0; q < kQualityLevelCount; ++q) {
            EXPECT_EQ(Exchange.QualityTally[q][c], 0) << "quality " << q << " channel " << c;
        }
    }
    EXPECT_TRUE(NoConsumerLeft());
    ReleaseExchange();
    EXPECT_EQ(host::OutstandingPoolBlocks(), 0u) << host::DescribeOutstandingPool();
}

}  // namespace
}  // namespace exchange_test
