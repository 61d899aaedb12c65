// The pin's state steps: registration on the exchange, the counts, and the clock.
#include "tests/conformance/device_fixture.h"

namespace conformance {
namespace {

// Blocks of one pool tag now outstanding: the frame stores show whether a consumer is registered.
size_t Blocks(const char (&Tag)[5]) {
    for (const host::PoolTagUsage& usage : host::OutstandingPool()) {
        if (usage.Tag == PoolTag(Tag)) return usage.Blocks;
    }
    return 0;
}

size_t Bytes(const char (&Tag)[5]) {
    for (const host::PoolTagUsage& usage : host::OutstandingPool()) {
        if (usage.Tag == PoolTag(Tag)) return usage.Bytes;
    }
    return 0;
}

class PinStatesTest : public DeviceTest {
protected:
    KSSTATE StateOf(const Pin& P) {
        KSSTATE state = KSSTATE_RUN;
        EXPECT_EQ(P.GetState(&state), STATUS_SUCCESS);
        return state;
    }
};

// STOP->ACQUIRE registers (the store appears), ACQUIRE->PAUSE starts the clock, PAUSE->ACQUIRE
// waits for one more tick and stops it, ACQUIRE->STOP releases (the store goes).
TEST_F(PinStatesTest, EachStepDoesItsPart) {
    Filter filter = OpenFilter();
    Pin pin = CreatePin(filter, MakeFormat(true, 640, 480, k30FramesPerSecond));
    EXPECT_EQ(Blocks("BGRA"), 0u);

    ASSERT_EQ(pin.SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
    EXPECT_EQ(Blocks("BGRA"), 1u);
    EXPECT_EQ(Bytes("BGRA"), 921600u);
    EXPECT_EQ(host::PendingTimerCount(), 0u);

    const LONGLONG start = Now();
    ASSERT_EQ(pin.SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(host::PendingTimerCount(), 1u);
    EXPECT_EQ(host::NextTimerDue(), start + k30FramesPerSecond);

    ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(host::NextTimerDue(), start + k30FramesPerSecond);  // RUN changes nothing
    host::AdvanceTime(2 * k30FramesPerSecond);
    ASSERT_EQ(pin.SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_EQ(host::NextTimerDue(), start + 3 * k30FramesPerSecond);

    // The stop is honoured by the next tick: the step returns once it has run.
    ASSERT_EQ(pin.SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
    EXPECT_EQ(Now(), start + 3 * k30FramesPerSecond);
    EXPECT_EQ(host::PendingTimerCount(), 0u);
    // 3 ticks, 2 of them dropped in RUN with no buffer: 3 (it used to read 3 + 2).
    EXPECT_EQ(GetDroppedFrames(filter).PictureNumber, 3);
    EXPECT_EQ(Blocks("BGRA"), 1u);

    ASSERT_EQ(pin.SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(Blocks("BGRA"), 0u);
    EXPECT_EQ(StateOf(pin), KSSTATE_STOP);
}

// An I420 consumer has the RGB24 store of its size and its own I420 store.
TEST_F(PinStatesTest, I420ConsumerHoldsBothStores) {
    Filter filter = OpenFilter();
    Pin pin = CreatePin(filter, MakeFormat(false, 320, 240, k30FramesPerSecond));
    ASSERT_EQ(pin.SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
    EXPECT_EQ(Bytes("BGRA"), 230400u);
    EXPECT_EQ(Bytes("VUYI"), 115200u);
    ASSERT_EQ(pin.SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(Blocks("BGRA") + Blocks("VUYI"), 0u);
}

// Consumers of one size share its store; the last release frees it.
TEST_F(PinStatesTest, ConsumersOfOneSizeShareTheStore) {
    Filter first = OpenFilter();
    Filter second = OpenFilter();
    Pin a = CreatePin(first, MakeFormat(true, 160, 120, k30FramesPerSecond));
    Pin b = CreatePin(second, MakeFormat(true, 160, 120, k15FramesPerSecond));
    ASSERT_EQ(a.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(b.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(Blocks("BGRA"), 1u);
    ASSERT_EQ(a.SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(Blocks("BGRA"), 1u);
    ASSERT_EQ(b.SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(Blocks("BGRA"), 0u);
}

// A registration that cannot have its store fails the step: the pin stays in STOP, with both
// counts restarted from 0.
TEST_F(PinStatesTest, RegistrationWithoutStoreFailsTheStep) {
    Filter filter = OpenFilter();
    Pin pin = CreatePin(filter, MakeFormat(true, 640, 480, k30FramesPerSecond));
    ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    host::AdvanceTime(5 * k30FramesPerSecond);
    ASSERT_EQ(pin.SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(GetDroppedFrames(filter).PictureNumber, 6);  // counts stay after the stop

    host::FailAllocationsWithTag(PoolTag("BGRA"));
    std::vector<host::ks::StateStep> steps;
    EXPECT_EQ(pin.SetState(KSSTATE_RUN, &steps), STATUS_INSUFFICIENT_RESOURCES);
    host::ClearPoolFaults();
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].To, KSSTATE_ACQUIRE);
    EXPECT_EQ(StateOf(pin), KSSTATE_STOP);
    const DroppedFrames counts = GetDroppedFrames(filter);
    EXPECT_EQ(counts.PictureNumber, 0);
    EXPECT_EQ(counts.DropCount, 0);
    EXPECT_EQ(host::PendingTimerCount(), 0u);

    // The next attempt, with memory, streams.
    EXPECT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
}

// The counts restart at every step from STOP to ACQUIRE, and at no other step.
TEST_F(PinStatesTest, CountsRestartOnlyFromStop) {
    Filter filter = OpenFilter();
    Pin pin = CreatePin(filter, MakeFormat(true, 160, 120, k30FramesPerSecond));
    ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    host::AdvanceTime(4 * k30FramesPerSecond);
    ASSERT_EQ(pin.SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);  // one more tick, in PAUSE
    EXPECT_EQ(GetDroppedFrames(filter).PictureNumber, 5);
    ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    host::AdvanceTime(k30FramesPerSecond);
    EXPECT_EQ(GetDroppedFrames(filter).PictureNumber, 6);

    ASSERT_EQ(pin.SetState(KSSTATE_STOP), STATUS_SUCCESS);
    ASSERT_EQ(pin.SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
    EXPECT_EQ(GetDroppedFrames(filter).PictureNumber, 0);
}

// Closing a running pin steps it down first: the clock stops and the registration goes.
TEST_F(PinStatesTest, ClosingARunningPinStopsEverything) {
    Filter filter = OpenFilter();
    Pin pin = CreatePin(filter, MakeFormat(true, 640, 480, k30FramesPerSecond));
    ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    host::AdvanceTime(3 * k30FramesPerSecond);
    EXPECT_EQ(pin.Close(), STATUS_SUCCESS);
    EXPECT_EQ(host::PendingTimerCount(), 0u);
    EXPECT_EQ(Blocks("BGRA"), 0u);
    EXPECT_EQ(filter.Close(), STATUS_SUCCESS);
    EXPECT_EQ(Blocks("ShCp"), 0u);
}

}  // namespace
}  // namespace conformance
