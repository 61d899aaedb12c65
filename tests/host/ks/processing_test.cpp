// Processing: from the pins' minimum state, when attempted, serialised, while Process asks for
// more.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "tests/host/ks/ks_test_fixture.h"
#include "tests/support/verifier_expect.h"

// Checks when the host calls the driver's Process, what each call sees and what becomes of the
// buffers. SetUp leaves a loaded driver with one filter and one stopped pin; a test raises the
// pin's state, queues buffers and calls Attempt, then reads the recorded views and the completed
// buffers. Settings that shape a pin apply when it is created, so tests that change them open a
// further filter and pin, while settings such as Terminate and BytesUsed act on the next Process
// call.
class ProcessingTest : public KsHostTest {
protected:
    void SetUp() override {
        KsHostTest::SetUp();
        Load();
        Filter = OpenFilter();
        Pin = CreatePin(Filter);
        Object = LastFilter();
    }

    // FALSE asks for processing on the calling thread, so its effects can be checked as soon as
    // the call returns.
    void Attempt() const { KsFilterAttemptProcessing(Object, FALSE); }

    std::vector<host::ks::CompletedBuffer> Given() const {
        std::vector<host::ks::CompletedBuffer> Buffers;
        EXPECT_EQ(host::ks::TakeCompletedBuffers(Pin, &Buffers), STATUS_SUCCESS);
        return Buffers;
    }

    host::ks::Handle Filter = host::ks::kNoHandle;
    host::ks::Handle Pin = host::ks::kNoHandle;
    PKSFILTER Object = nullptr;
};

TEST_F(ProcessingTest, ProcessRunsOnlyInRunAndOnlyWhenAttempted) {
    EXPECT_EQ(host::ks::QueueBuffer(Pin, 16),
              STATUS_INVALID_DEVICE_STATE);  // a stopped pin takes none
    for (KSSTATE S : {KSSTATE_ACQUIRE, KSSTATE_PAUSE}) {
        ASSERT_EQ(host::ks::SetPinState(Pin, S), STATUS_SUCCESS);
        ASSERT_EQ(host::ks::QueueBuffer(Pin, 16), STATUS_SUCCESS);
        Attempt();
        EXPECT_EQ(fake_driver::Recorded().ProcessCalls.load(), 0u) << S;
    }
    ASSERT_EQ(host::ks::SetPinState(Pin, KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(fake_driver::Recorded().ProcessCalls.load(), 0u);  // queued buffers start nothing
    Attempt();
    EXPECT_EQ(fake_driver::Recorded().ProcessCalls.load(), 1u);
    ASSERT_EQ(host::ks::SetPinState(Pin, KSSTATE_PAUSE), STATUS_SUCCESS);
    Attempt();
    // Back in PAUSE the attempt adds no call, so the count stays at one.
    EXPECT_EQ(fake_driver::Recorded().ProcessCalls.load(), 1u);
    // The two buffers waited for RUN; the one call completed the first.
    EXPECT_EQ(Given().size(), 1u);
    size_t Queued = 0;
    ASSERT_EQ(host::ks::GetQueuedBufferCount(Pin, &Queued), STATUS_SUCCESS);
    EXPECT_EQ(Queued, 1u);
}

TEST_F(ProcessingTest, LeadingEdgeIsTheFirstQueuedBufferWithAFreshHeader) {
    ASSERT_EQ(host::ks::SetPinState(Pin, KSSTATE_RUN), STATUS_SUCCESS);
    Attempt();  // no buffer yet
    ASSERT_EQ(host::ks::QueueBuffer(Pin, 100), STATUS_SUCCESS);
    ASSERT_EQ(host::ks::QueueBuffer(Pin, 200), STATUS_SUCCESS);
    // Without termination the buffer isn't completed, so the next two attempts both see the buffer
    // of 100 bytes.
    fake_driver::Settings().Terminate = false;
    fake_driver::Settings().BytesUsed = 60;
    Attempt();
    Attempt();

    std::vector<fake_driver::ProcessView> Seen = Processes();
    ASSERT_EQ(Seen.size(), 3u);
    EXPECT_EQ(Seen[0].IndexCount, 1u);
    // The attempt made before any buffer was queued still reached Process, because the pin doesn't
    // require frames. It saw its pin in the index, but no data and no stream pointer.
    EXPECT_EQ(Seen[0].Data, nullptr);
    EXPECT_EQ(Seen[0].BytesAvailable, 0u);
    EXPECT_FALSE(Seen[0].HasStreamPointer);
    for (size_t I = 1; I < 3; ++I) {
        SCOPED_TRACE(I);
        EXPECT_NE(Seen[I].Data, nullptr);
        EXPECT_EQ(Seen[I].BytesAvailable, 100u);
        // The third call still finds 0 here although the second reported 60 for the same buffer:
        // the count starts afresh for each call.
        EXPECT_EQ(Seen[I].BytesUsed, 0u);
        EXPECT_FALSE(Seen[I].Terminate);
        ASSERT_TRUE(Seen[I].HasStreamPointer);
        EXPECT_EQ(Seen[I].HeaderSize, fake_driver::kFullStreamHeaderSize);
        EXPECT_EQ(Seen[I].ExtendedHeaderSize, sizeof(KS_FRAME_INFO));
        EXPECT_EQ(Seen[I].FrameExtent, 100u);
    }
    // Not terminated: the same buffer stays at the leading edge.
    EXPECT_EQ(Seen[1].Data, Seen[2].Data);
    EXPECT_TRUE(Given().empty());

    // The fourth call completes the buffer: the first had none, and the second and third kept it.
    fake_driver::Settings().Terminate = true;
    Attempt();
    std::vector<host::ks::CompletedBuffer> Done = Given();
    ASSERT_EQ(Done.size(), 1u);
    EXPECT_EQ(Done[0].Data.size(), 100u);
    EXPECT_EQ(Done[0].DataUsed, 60u);
    EXPECT_FALSE(Done[0].Cancelled);
    EXPECT_EQ(Done[0].Data[0], 4);      // filled by the fourth call
    EXPECT_EQ(Done[0].Data[60], 0xA5);  // beyond BytesUsed: as queued
    ASSERT_EQ(Done[0].Header.size(), fake_driver::kFullStreamHeaderSize);
    KSSTREAM_HEADER Header;
    KS_FRAME_INFO Info;
    // The header bytes hold KSSTREAM_HEADER with KS_FRAME_INFO right behind it. Both are copied
    // into real objects, since a byte vector holds neither type.
    std::memcpy(&Header, Done[0].Header.data(), sizeof(Header));
    std::memcpy(&Info, Done[0].Header.data() + sizeof(Header), sizeof(Info));
    EXPECT_EQ(Header.DataUsed, 60u);
    EXPECT_EQ(Header.PresentationTime.Time, 4000);
    EXPECT_EQ(Header.OptionsFlags, 0x111u);
    EXPECT_EQ(Info.PictureNumber, 4);
    EXPECT_EQ(Info.ExtendedHeaderSize, sizeof(KS_FRAME_INFO));

    Attempt();
    EXPECT_EQ(Processes().back().BytesAvailable, 200u);  // the next buffer moved up
}

TEST_F(ProcessingTest, PlainHeaderWhenTheDriverAsksForNoExtension) {
    // The header size is settled when a pin is created, so the pin from SetUp wouldn't show the
    // change. A new filter is needed as well, because each filter takes one pin.
    fake_driver::Settings().StreamHeaderSize = 0;
    host::ks::Handle Other = OpenFilter();
    host::ks::Handle Plain = CreatePin(Other);
    ASSERT_EQ(host::ks::SetPinState(Plain, KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(host::ks::QueueBuffer(Plain, 8), STATUS_SUCCESS);
    // LastFilter means Other by now, while Object still points to the filter from SetUp.
    KsFilterAttemptProcessing(LastFilter(), FALSE);
    std::vector<host::ks::CompletedBuffer> Done;
    ASSERT_EQ(host::ks::TakeCompletedBuffers(Plain, &Done), STATUS_SUCCESS);
    ASSERT_EQ(Done.size(), 1u);
    EXPECT_EQ(Done[0].Header.size(), sizeof(KSSTREAM_HEADER));
    EXPECT_EQ(Processes().back().HeaderSize, sizeof(KSSTREAM_HEADER));
}

TEST_F(ProcessingTest, ProcessRunsAtDispatchLevelEvenWhenAttemptedFromPassive) {
    ASSERT_EQ(host::ks::SetPinState(Pin, KSSTATE_RUN), STATUS_SUCCESS);
    Attempt();
    ASSERT_EQ(Processes().size(), 1u);
    EXPECT_EQ(Processes()[0].Irql, DISPATCH_LEVEL);
    // The host raises the level for Process, and the caller is back at PASSIVE_LEVEL afterwards.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(ProcessingTest, AttemptsFromManyThreadsNeverOverlap) {
    ASSERT_EQ(host::ks::SetPinState(Pin, KSSTATE_RUN), STATUS_SUCCESS);
    fake_driver::Settings().ProcessSpins = 50;
    constexpr int kThreads = 4;
    constexpr int kAttempts = 200;
    std::vector<std::thread> Threads;
    for (int T = 0; T < kThreads; ++T) {
        Threads.emplace_back([this] {
            for (int I = 0; I < kAttempts; ++I) {
                // Every tenth attempt queues a buffer first, giving 20 per thread and 80 in all.
                // Each is followed by an attempt of the same thread, which leaves enough calls to
                // complete them all.
                if (I % 10 == 0) host::ks::QueueBuffer(Pin, 16);
                Attempt();
            }
        });
    }
    for (std::thread& T : Threads) T.join();
    EXPECT_EQ(fake_driver::Recorded().MostInside.load(), 1);
    // 4 threads times 200 attempts give 800 calls: an attempt that meets another thread's
    // processing is carried out later and not dropped.
    EXPECT_EQ(fake_driver::Recorded().ProcessCalls.load(), unsigned{kThreads * kAttempts});
    EXPECT_EQ(Given().size(), size_t{kThreads * kAttempts / 10});
}

TEST_F(ProcessingTest, ArrivalInitiatesProcessingWhenThePinAllowsIt) {
    // Set before the new pin is created, as the pin takes its flags then; the pin from SetUp stays
    // without it.
    fake_driver::Settings().InitiateOnArrival = true;
    host::ks::Handle Other = OpenFilter();
    host::ks::Handle Eager = CreatePin(Other);
    ASSERT_EQ(host::ks::SetPinState(Eager, KSSTATE_RUN), STATUS_SUCCESS);
    // Keeps the first buffer in the queue. If Process completed it, the second would also arrive
    // at an empty queue and the count would be 2.
    fake_driver::Settings().Terminate = false;
    ASSERT_EQ(host::ks::QueueBuffer(Eager, 8), STATUS_SUCCESS);  // arrives at an empty queue
    ASSERT_EQ(host::ks::QueueBuffer(Eager, 8), STATUS_SUCCESS);  // queue not empty: nothing
    EXPECT_EQ(fake_driver::Recorded().ProcessCalls.load(), 1u);
}

TEST_F(ProcessingTest, BytesUsedBeyondTheBufferIsAFinding) {
    ASSERT_EQ(host::ks::SetPinState(Pin, KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(host::ks::QueueBuffer(Pin, 8), STATUS_SUCCESS);
    // One byte more than the buffer holds; the host reports it and caps DataUsed at 8.
    fake_driver::Settings().BytesUsed = 9;
    {
        test_support::ExpectVerifierFailure Expect("KS_FRAME_OVERRUN");
        Attempt();
    }
    std::vector<host::ks::CompletedBuffer> Done = Given();
    ASSERT_EQ(Done.size(), 1u);
    EXPECT_EQ(Done[0].DataUsed, 8u);
}

TEST_F(ProcessingTest, AttemptOnAnUnknownFilterIsAFinding) {
    // Not opened through the host, so its address matches no live filter.
    KSFILTER Stranger{};
    test_support::ExpectVerifierFailure Expect("KS_INVALID_OBJECT");
    KsFilterAttemptProcessing(&Stranger, FALSE);
}

// The host used to process only in RUN whatever the pin asked for; the class driver processes
// from PAUSE unless the pin restricts it to RUN.
TEST_F(ProcessingTest, TheMinimumProcessingStateComesFromThePinFlags) {
    struct Case {
        const char* Name;
        ULONG Cleared;
        ULONG Set;
        KSSTATE State;
        bool Processes;
    };
    // Cleared and Set change the fake driver's own pin flags, which restrict processing to RUN.
    // Without that flag PAUSE (2) is enough and ACQUIRE (1) is not, while the any-in-run flag puts
    // the minimum back at RUN (3) for this single pin.
    const Case Cases[] = {
        {"run-only pin in PAUSE", 0, 0, KSSTATE_PAUSE, false},
        {"run-only pin in RUN", 0, 0, KSSTATE_RUN, true},
        {"plain pin in ACQUIRE", KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY, 0, KSSTATE_ACQUIRE, false},
        {"plain pin in PAUSE", KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY, 0, KSSTATE_PAUSE, true},
        {"any-in-run pin in PAUSE", KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY,
         KSPIN_FLAG_PROCESS_IF_ANY_IN_RUN_STATE, KSSTATE_PAUSE, false},
        {"any-in-run pin in RUN", KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY,
         KSPIN_FLAG_PROCESS_IF_ANY_IN_RUN_STATE, KSSTATE_RUN, true},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        fake_driver::Settings().PinFlagsCleared = C.Cleared;
        fake_driver::Settings().PinFlagsSet = C.Set;
        host::ks::Handle Other = OpenFilter();
        host::ks::Handle Flagged = CreatePin(Other);
        // Hides the fixture's Object, which belongs to the filter opened in SetUp.
        PKSFILTER Object = LastFilter();
        ASSERT_EQ(host::ks::SetPinState(Flagged, C.State), STATUS_SUCCESS);
        // The counter runs on through all cases, so each case compares the increase.
        const unsigned Before = fake_driver::Recorded().ProcessCalls.load();
        // No buffer is queued: the pin doesn't require frames, so the state alone decides whether
        // Process runs.
        KsFilterAttemptProcessing(Object, FALSE);
        EXPECT_EQ(fake_driver::Recorded().ProcessCalls.load() - Before, C.Processes ? 1u : 0u);
        EXPECT_EQ(host::ks::CloseHandle(Flagged), STATUS_SUCCESS);
        EXPECT_EQ(host::ks::CloseHandle(Other), STATUS_SUCCESS);
    }
}

// The host used to call Process once per attempt whatever it returned. STATUS_SUCCESS asks for
// the next call at once while frames are there; STATUS_PENDING and errors wait for an attempt.
TEST_F(ProcessingTest, ProcessReturnDecidesWhetherProcessingGoesOn) {
    struct Case {
        NTSTATUS Returned;
        unsigned Calls;
    };
    // Three buffers are queued in each case. STATUS_SUCCESS repeats until the queue is empty,
    // which takes 3 calls; the other results stop after 1 call and leave two buffers waiting.
    const Case Cases[] = {
        {STATUS_SUCCESS, 3},
        {STATUS_PENDING, 1},
        {STATUS_UNSUCCESSFUL, 1},
        {STATUS_INSUFFICIENT_RESOURCES, 1},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Returned);
        // With frames required, an empty queue ends the repeats after STATUS_SUCCESS. With the
        // flag left set, Process could be called again without a buffer.
        fake_driver::Settings().PinFlagsCleared = KSPIN_FLAG_FRAMES_NOT_REQUIRED_FOR_PROCESSING;
        fake_driver::Settings().ProcessStatus = C.Returned;
        host::ks::Handle Other = OpenFilter();
        host::ks::Handle Framed = CreatePin(Other);
        PKSFILTER Object = LastFilter();
        ASSERT_EQ(host::ks::SetPinState(Framed, KSSTATE_RUN), STATUS_SUCCESS);
        for (int I = 0; I < 3; ++I) ASSERT_EQ(host::ks::QueueBuffer(Framed, 16), STATUS_SUCCESS);
        const unsigned Before = fake_driver::Recorded().ProcessCalls.load();
        KsFilterAttemptProcessing(Object, FALSE);
        EXPECT_EQ(fake_driver::Recorded().ProcessCalls.load() - Before, C.Calls);
        std::vector<host::ks::CompletedBuffer> Done;
        ASSERT_EQ(host::ks::TakeCompletedBuffers(Framed, &Done), STATUS_SUCCESS);
        // Each call completes one buffer whatever it returns, so the status governs the repeats
        // and not the completion. The buffers are taken before the close, as the handle is refused
        // afterwards.
        EXPECT_EQ(Done.size(), C.Calls);
        EXPECT_EQ(host::ks::CloseHandle(Framed), STATUS_SUCCESS);
        EXPECT_EQ(host::ks::CloseHandle(Other), STATUS_SUCCESS);
    }
}

// A Process that returns STATUS_SUCCESS without completing anything would be called forever by
// the class driver; the host reports it instead of hanging.
TEST_F(ProcessingTest, SuccessWithoutProgressIsAFinding) {
    // Nothing is queued, so no call can complete a buffer, and the pin's flags let Process run
    // without frames.
    ASSERT_EQ(host::ks::SetPinState(Pin, KSSTATE_RUN), STATUS_SUCCESS);
    fake_driver::Settings().ProcessStatus = STATUS_SUCCESS;
    {
        test_support::ExpectVerifierFailure Expect("KS_PROCESS_LOOP");
        Attempt();
    }
    // The number of repeats the host allows is left open; more than one shows that it did repeat
    // before reporting.
    EXPECT_GT(fake_driver::Recorded().ProcessCalls.load(), 1u);
}
