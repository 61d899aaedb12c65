// The client API over the fake driver: handles that close with their holders, streams of frames.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "host/client/filter_handle.h"
#include "tests/host/ks/ks_test_fixture.h"

using host::client::Filter;
using host::client::Frame;
using host::client::Pin;
using ::testing::ElementsAre;

// Starts each test with the driver loaded and one filter open. Tests may close Capture themselves,
// since closing a holder that has nothing left succeeds.
class ClientTest : public KsHostTest {
protected:
    void SetUp() override {
        // The base sets up the host before the driver is loaded, and the filter can be opened only
        // once the driver is there.
        KsHostTest::SetUp();
        Load();
        ASSERT_EQ(Capture.Open(), STATUS_SUCCESS);
    }
    void TearDown() override {
        // Capture is a member, so its destructor runs after TearDown. Closing it here ends the
        // handle while the host and the driver are still up.
        Capture.Close();
        KsHostTest::TearDown();
    }

    Filter Capture;
};

TEST_F(ClientTest, HandlesCloseWithTheirHolders) {
    {
        // The inner block ends the lifetimes before the calls are checked. Locals are destroyed in
        // reverse order, so the pin goes before its filter.
        Filter Feeder;
        ASSERT_EQ(Feeder.Open(), STATUS_SUCCESS);
        Pin Stream;
        ASSERT_EQ(Feeder.CreatePin(0, FormatA(), &Stream), STATUS_SUCCESS);
        ASSERT_EQ(Stream.SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        // The move leaves Stream empty, so two Pin objects go out of scope but the driver sees a
        // single PinClose.
        Pin Moved = std::move(Stream);
        EXPECT_FALSE(Stream.IsOpen());
        EXPECT_TRUE(Moved.IsOpen());
        // Clears the calls recorded by opening and starting, leaving just those made by the
        // destructors.
        fake_driver::Reset();
    }
    // The paused pin is taken down one state at a time, from 2 (pause) through 1 (acquire) to 0
    // (stop), before it closes, and the filter closes last.
    EXPECT_THAT(fake_driver::Calls(),
                ElementsAre("Step 2->1", "Step 1->0", "PinClose in 0", "FilterClose"));
}

TEST_F(ClientTest, PinClosedWithItsFilterIsNoLongerOpenOnTheHost) {
    Pin Stream;
    ASSERT_EQ(Capture.CreatePin(0, FormatA(), &Stream), STATUS_SUCCESS);
    EXPECT_EQ(Capture.Close(), STATUS_SUCCESS);
    // Closing the filter closed the pin on the host, but Stream still holds the old handle value.
    // The first Close reports it as invalid and also forgets it, which is why the second has
    // nothing to do and succeeds.
    EXPECT_EQ(Stream.QueueBuffer(8), STATUS_INVALID_HANDLE);
    EXPECT_EQ(Stream.Close(), STATUS_INVALID_HANDLE);
    EXPECT_EQ(Stream.Close(), STATUS_SUCCESS);  // nothing held any more
}

TEST_F(ClientTest, NegotiatesWithRangesIntersectionAndCreation) {
    std::vector<std::vector<uint8_t>> Ranges;
    ASSERT_EQ(Capture.GetDataRanges(0, &Ranges), STATUS_SUCCESS);
    ASSERT_EQ(Ranges.size(), 2u);
    EXPECT_EQ(Ranges[1], FormatB());

    // A data size of 0 asks how much room the answer needs. The overflow status is the expected
    // reply here, and DataSize carries the size for the second call.
    host::client::IntersectResult Size = Capture.Intersect(0, Ranges[1], 0);
    EXPECT_EQ(Size.Status, STATUS_BUFFER_OVERFLOW);
    host::client::IntersectResult Answer = Capture.Intersect(0, Ranges[1], Size.DataSize);
    ASSERT_EQ(Answer.Status, STATUS_SUCCESS);
    EXPECT_EQ(Answer.Data.size(), Size.DataSize);

    Pin Stream;
    // The intersection's answer is used unchanged as the connection format, and the pin must
    // report the same bytes back.
    ASSERT_EQ(Capture.CreatePin(0, Answer.Data, &Stream), STATUS_SUCCESS);
    std::vector<uint8_t> Connection;
    ASSERT_EQ(Stream.GetConnectionFormat(&Connection), STATUS_SUCCESS);
    EXPECT_EQ(Connection, Answer.Data);

    host::client::AllocatorFraming Framing;
    ASSERT_EQ(Stream.GetAllocatorFraming(&Framing), STATUS_SUCCESS);
    EXPECT_EQ(Framing.CountItems, 1u);
    ASSERT_EQ(Framing.Items.size(), 1u);
    EXPECT_EQ(Framing.Items[0].Frames, fake_driver::kFramingFrames);  // the pin's copy
    // The frame size follows the format the pin was created with, which came from the second
    // range.
    EXPECT_EQ(Framing.Items[0].FramingRange.Range.MinFrameSize, fake_driver::kSampleSizeB);
    EXPECT_EQ(Framing.Items[0].FileAlignment, ULONG{FILE_WORD_ALIGNMENT});
    EXPECT_EQ(Framing.OutputCompression.RatioNumerator, 1u);
}

TEST_F(ClientTest, FramesComeBackWithHeaderFrameInfoAndBytes) {
    Pin Stream;
    ASSERT_EQ(Capture.CreatePin(0, FormatA(), &Stream), STATUS_SUCCESS);
    std::vector<host::ks::StateStep> Steps;
    ASSERT_EQ(Stream.SetState(KSSTATE_RUN, &Steps), STATUS_SUCCESS);
    // Stop to run passes through acquire and pause: three steps for one request.
    EXPECT_EQ(Steps.size(), 3u);
    ASSERT_EQ(Stream.QueueBuffers(32, 3), STATUS_SUCCESS);
    EXPECT_EQ(Stream.QueuedBufferCount(), 3u);

    // Fewer bytes than the 32 queued, so that the used length can be told from the buffer size
    // below.
    fake_driver::Settings().BytesUsed = 20;
    // Each call completes one buffer, so two of the three come back and one remains queued for the
    // stop further down.
    KsFilterAttemptProcessing(LastFilter(), FALSE);
    KsFilterAttemptProcessing(LastFilter(), FALSE);
    std::vector<Frame> Frames = Stream.ReadFrames();
    ASSERT_EQ(Frames.size(), 2u);
    for (size_t I = 0; I < Frames.size(); ++I) {
        SCOPED_TRACE(I);
        const Frame& F = Frames[I];
        EXPECT_FALSE(F.Cancelled);
        ASSERT_TRUE(F.HasFrameInfo);
        // The first frame has time 1000, picture number 1 and bytes of value 1; the second has
        // 2000, 2 and 2. Frames out of order or mixed up would fail.
        EXPECT_EQ(F.PresentationTime(), LONGLONG(1000 * (I + 1)));
        EXPECT_EQ(F.Duration(), 1000);
        EXPECT_EQ(F.OptionsFlags(), 0x111u);
        EXPECT_EQ(F.DataUsed(), 20u);
        EXPECT_EQ(F.PictureNumber(), LONGLONG(I + 1));
        EXPECT_EQ(F.DropCount(), 7);
        EXPECT_EQ(F.FrameInfo.ExtendedHeaderSize, sizeof(KS_FRAME_INFO));
        EXPECT_EQ(F.Bytes, std::vector<uint8_t>(20, static_cast<uint8_t>(I + 1)));
        EXPECT_EQ(F.HeaderBytes.size(), fake_driver::kFullStreamHeaderSize);
    }
    // Reading hands completed frames over once; the buffer still queued is not a frame yet.
    EXPECT_TRUE(Stream.ReadFrames().empty());

    // Stopping returns the third buffer as cancelled and without data, so a reader must check
    // Cancelled before using a frame.
    ASSERT_EQ(Stream.SetState(KSSTATE_STOP), STATUS_SUCCESS);
    Frames = Stream.ReadFrames();
    ASSERT_EQ(Frames.size(), 1u);
    EXPECT_TRUE(Frames[0].Cancelled);
    EXPECT_TRUE(Frames[0].Bytes.empty());
}

TEST_F(ClientTest, RequestsWithRawBytes) {
    std::vector<uint8_t> Value = {9, 0, 0, 0};
    EXPECT_EQ(
        Capture.SetProperty(fake_driver::kPropertySet, fake_driver::kPropertyValue, Value).Status,
        STATUS_SUCCESS);
    std::vector<uint8_t> Read(4);
    // Read supplies the output size and receives the answer, so it needs its 4 bytes before the
    // call.
    host::client::RequestResult Got =
        Capture.GetProperty(fake_driver::kPropertySet, fake_driver::kPropertyValue, Read);
    EXPECT_EQ(Got.Status, STATUS_SUCCESS);
    EXPECT_EQ(Got.Information, 4u);
    EXPECT_EQ(Read, Value);

    std::vector<uint8_t> Request = Filter::MakeRequest(
        fake_driver::kPropertySet, fake_driver::kPropertyWide, KSPROPERTY_TYPE_GET);
    std::vector<uint8_t> Wide(8);
    EXPECT_EQ(Capture.RawProperty(Request, Wide).Status,
              STATUS_BUFFER_TOO_SMALL);  // below MinProperty
    // Growing the request appends zeros. Its identifying fields stay the same, so the length alone
    // turns the refusal into success.
    Request.resize(fake_driver::kPropertyWideMinRequest);
    EXPECT_EQ(Capture.RawProperty(Request, Wide).Status, STATUS_SUCCESS);

    // The method works in place: the same 8 bytes go in as ones and come back doubled.
    std::vector<uint8_t> Frame = {1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(
        Capture
            .Method(fake_driver::kMethodSet, fake_driver::kMethodDouble, KSMETHOD_TYPE_SEND, Frame)
            .Status,
        STATUS_SUCCESS);
    EXPECT_EQ(Frame, std::vector<uint8_t>(8, 2));

    host::client::RequestOptions Orphan;
    Orphan.IrpNamesNoFilter = true;
    // The status is left unchecked because the point is what the handler saw: the latest record
    // must have no filter.
    Capture.GetProperty(fake_driver::kPropertySet, fake_driver::kPropertyValue, Read, Orphan);
    EXPECT_EQ(Handlers().back().Filter, nullptr);
}

// Real time: a reader waits for frames that another thread's processing completes.
TEST_F(ClientTest, WaitForFramesWakesWhenProcessingCompletesThem) {
    Pin Stream;
    ASSERT_EQ(Capture.CreatePin(0, FormatA(), &Stream), STATUS_SUCCESS);
    ASSERT_EQ(Stream.SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(Stream.QueueBuffers(16, 2), STATUS_SUCCESS);
    // Queued buffers do not count as frames. Nothing has been processed yet, so this wait runs out
    // and returns false.
    EXPECT_FALSE(Stream.WaitForFrames(1, std::chrono::milliseconds(1)));

    // Fetched before the thread starts and captured by value, so the producer does not touch the
    // fixture.
    PKSFILTER Object = LastFilter();
    std::thread Producer([Object] {
        for (int I = 0; I < 2; ++I) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            KsFilterAttemptProcessing(Object, FALSE);
        }
    });
    // The frames should arrive after roughly 10 ms; 30 seconds is just a ceiling for a loaded
    // machine. A fatal assertion here would return past the join and destroy a joinable thread,
    // which terminates the process.
    EXPECT_TRUE(Stream.WaitForFrames(2, std::chrono::seconds(30)));
    Producer.join();
    EXPECT_EQ(Stream.ReadFrames().size(), 2u);
}
