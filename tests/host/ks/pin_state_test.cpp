// Pin states: one step at a time, a failing step leaves the former state, STOP cancels buffers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/host/ks/ks_test_fixture.h"

using ::testing::ElementsAre;

// Checks how SetPinState moves a pin between STOP, ACQUIRE, PAUSE and RUN, numbered 0 to 3. SetUp
// leaves one stopped pin and an empty call list, so the list holds just the steps a test causes.
// The walks are compared in three views: the driver's calls, the steps the host reports and the
// state read back. The last test follows queued buffers as the pin falls to STOP.
class PinStateTest : public KsHostTest {
protected:
    void SetUp() override {
        KsHostTest::SetUp();
        Load();
        Filter = OpenFilter();
        Pin = CreatePin(Filter);
        fake_driver::Reset();
    }

    KSSTATE State() const {
        // Starts from RUN so that a call that fills in nothing can't pass for STOP.
        KSSTATE S = KSSTATE_RUN;
        EXPECT_EQ(host::ks::GetPinState(Pin, &S), STATUS_SUCCESS);
        return S;
    }

    host::ks::Handle Filter = host::ks::kNoHandle;
    host::ks::Handle Pin = host::ks::kNoHandle;
};

TEST_F(PinStateTest, DistantStatesAreWalkedOneStepAtATime) {
    std::vector<host::ks::StateStep> Steps;
    EXPECT_EQ(host::ks::SetPinState(Pin, KSSTATE_RUN, &Steps), STATUS_SUCCESS);
    EXPECT_EQ(State(), KSSTATE_RUN);
    EXPECT_EQ(host::ks::SetPinState(Pin, KSSTATE_ACQUIRE, &Steps), STATUS_SUCCESS);
    EXPECT_EQ(host::ks::SetPinState(Pin, KSSTATE_ACQUIRE, &Steps), STATUS_SUCCESS);  // no step
    EXPECT_EQ(host::ks::SetPinState(Pin, KSSTATE_STOP, &Steps), STATUS_SUCCESS);
    EXPECT_THAT(fake_driver::Calls(), ElementsAre("Step 0->1", "Step 1->2", "Step 2->3",
                                                  "Step 3->2", "Step 2->1", "Step 1->0"));
    // SetPinState appends to Steps and doesn't clear it: 3 steps up, 2 down, none for the repeated
    // state and 1 to STOP make 6.
    ASSERT_EQ(Steps.size(), 6u);
    EXPECT_EQ(Steps[2].From, KSSTATE_PAUSE);
    EXPECT_EQ(Steps[2].To, KSSTATE_RUN);
    EXPECT_EQ(Steps[2].Status, STATUS_SUCCESS);
}

TEST_F(PinStateTest, FailingStepLeavesTheFormerStateAndEndsTheWalk) {
    struct Case {
        KSSTATE Start, Target, FailFrom, FailTo, Left;
        std::vector<std::string> Calls;
    };
    // Left is the state before the failing step. In the last case the walk from RUN takes 3->2 and
    // 2->1, then 1->0 fails, so the pin stays in ACQUIRE. The failed step is still in the call
    // list, because the driver was asked for it.
    const Case Cases[] = {
        {KSSTATE_STOP, KSSTATE_RUN, KSSTATE_STOP, KSSTATE_ACQUIRE, KSSTATE_STOP, {"Step 0->1"}},
        {KSSTATE_STOP,
         KSSTATE_RUN,
         KSSTATE_ACQUIRE,
         KSSTATE_PAUSE,
         KSSTATE_ACQUIRE,
         {"Step 0->1", "Step 1->2"}},
        {KSSTATE_STOP,
         KSSTATE_RUN,
         KSSTATE_PAUSE,
         KSSTATE_RUN,
         KSSTATE_PAUSE,
         {"Step 0->1", "Step 1->2", "Step 2->3"}},
        {KSSTATE_RUN,
         KSSTATE_STOP,
         KSSTATE_ACQUIRE,
         KSSTATE_STOP,
         KSSTATE_ACQUIRE,
         {"Step 3->2", "Step 2->1", "Step 1->0"}},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(testing::Message() << C.FailFrom << "->" << C.FailTo);
        fake_driver::Reset();
        ASSERT_EQ(host::ks::SetPinState(Pin, C.Start), STATUS_SUCCESS);
        // Removes the steps taken to reach Start, which are 0->1, 1->2 and 2->3 in the last case,
        // from the list compared below.
        fake_driver::Reset();
        fake_driver::Settings().FailFrom = C.FailFrom;
        fake_driver::Settings().FailTo = C.FailTo;
        fake_driver::Settings().FailStatus = STATUS_INSUFFICIENT_RESOURCES;
        std::vector<host::ks::StateStep> Steps;
        EXPECT_EQ(host::ks::SetPinState(Pin, C.Target, &Steps), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(State(), C.Left);
        EXPECT_EQ(fake_driver::Calls(), C.Calls);
        EXPECT_EQ(Steps.back().Status, STATUS_INSUFFICIENT_RESOURCES);
        // Must come before the return to STOP: in the last case that return repeats the failing
        // 1->0 step. The pin is shared by the cases, so each has to hand it on stopped.
        fake_driver::Settings().FailStatus = STATUS_SUCCESS;
        ASSERT_EQ(host::ks::SetPinState(Pin, KSSTATE_STOP), STATUS_SUCCESS);
    }
}

TEST_F(PinStateTest, StatesOutsideTheFourAreRefused) {
    EXPECT_EQ(host::ks::SetPinState(Pin, static_cast<KSSTATE>(4)), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(host::ks::SetPinState(Pin, static_cast<KSSTATE>(-1)), STATUS_INVALID_PARAMETER);
    // The values just outside 0 to 3 are refused before any step, so the driver sees nothing.
    EXPECT_TRUE(fake_driver::Calls().empty());
}

TEST_F(PinStateTest, ReachingStopCancelsQueuedBuffers) {
    // A stopped pin refuses buffers, so it is raised to PAUSE first.
    ASSERT_EQ(host::ks::SetPinState(Pin, KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(host::ks::QueueBuffer(Pin, 32), STATUS_SUCCESS);
    ASSERT_EQ(host::ks::QueueBuffer(Pin, 48), STATUS_SUCCESS);
    ASSERT_EQ(host::ks::SetPinState(Pin, KSSTATE_ACQUIRE), STATUS_SUCCESS);
    size_t Queued = 0;
    ASSERT_EQ(host::ks::GetQueuedBufferCount(Pin, &Queued), STATUS_SUCCESS);
    EXPECT_EQ(Queued, 2u);  // still waiting in ACQUIRE

    ASSERT_EQ(host::ks::SetPinState(Pin, KSSTATE_STOP), STATUS_SUCCESS);
    ASSERT_EQ(host::ks::GetQueuedBufferCount(Pin, &Queued), STATUS_SUCCESS);
    EXPECT_EQ(Queued, 0u);
    std::vector<host::ks::CompletedBuffer> Given;
    ASSERT_EQ(host::ks::TakeCompletedBuffers(Pin, &Given), STATUS_SUCCESS);
    ASSERT_EQ(Given.size(), 2u);
    EXPECT_TRUE(Given[0].Cancelled);
    EXPECT_EQ(Given[0].Data.size(), 32u);
    EXPECT_EQ(Given[1].Data.size(), 48u);
    EXPECT_EQ(Given[1].DataUsed, 0u);
    // Process had no part in completing them: the pin never reached RUN, and the cancelled buffers
    // come back at their full sizes.
    EXPECT_TRUE(Processes().empty());
}
