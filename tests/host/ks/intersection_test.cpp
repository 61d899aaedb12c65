// Data intersection: which of the pin's ranges reach the handler, and what comes back.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/host/ks/ks_test_fixture.h"

using fake_driver::kMajor;
using fake_driver::kOther;
using fake_driver::kSpecifier;
using fake_driver::kSubA;
using fake_driver::kSubB;
using fake_driver::MakeRange;

// Comparing vectors of GUIDs, as the tests do with the offered subformats, needs an equality
// operator for the element type.
static bool operator==(const GUID& A, const GUID& B) {
    return IsEqualGUID(A, B);
}

// Each test starts with a loaded driver and one filter opened under the default knobs. Knobs that
// FilterCreate reads therefore affect only filters a test opens itself.
class IntersectionTest : public KsHostTest {
protected:
    void SetUp() override {
        KsHostTest::SetUp();
        Load();
        Filter = OpenFilter();
    }

    // The subformats of the ranges handed to the handler, in order.
    static std::vector<GUID> Offered() {
        std::lock_guard<std::mutex> Guard(fake_driver::Recorded().Lock);
        std::vector<GUID> Subs;
        for (const auto& Range : fake_driver::Recorded().IntersectRanges) {
            KSDATARANGE Head;
            std::memcpy(&Head, Range.data(), sizeof(Head));
            Subs.push_back(Head.SubFormat);
        }
        return Subs;
    }

    host::ks::Handle Filter = host::ks::kNoHandle;
};

// Matching happens in two stages. The host compares the three GUIDs, with GUID_NULL as a wildcard,
// and only ranges that pass reach the handler; the handler may then refuse one because of its
// SampleSize. An empty Offered list means the host found no match by itself, a filled one with
// STATUS_NO_MATCH that the handler refused each range.
TEST_F(IntersectionTest, RangesThatFitReachTheHandlerInOrder) {
    const GUID Wild = GUID_NULL;
    struct Case {
        const char* Name;
        GUID Major, Sub, Specifier;
        ULONG SampleSize;  // the fake handler answers no match unless 0 or the range's
        NTSTATUS Status;
        std::vector<GUID> Offered;
        ULONG AnswerSampleSize;
    };
    const Case Cases[] = {
        {"exact A",
         kMajor,
         kSubA,
         kSpecifier,
         0,
         STATUS_SUCCESS,
         {kSubA},
         fake_driver::kSampleSizeA},
        {"exact B",
         kMajor,
         kSubB,
         kSpecifier,
         0,
         STATUS_SUCCESS,
         {kSubB},
         fake_driver::kSampleSizeB},
        {"all wildcards, first fits",
         Wild,
         Wild,
         Wild,
         0,
         STATUS_SUCCESS,
         {kSubA},
         fake_driver::kSampleSizeA},
        {"A says no match, B answers",
         kMajor,
         Wild,
         kSpecifier,
         fake_driver::kSampleSizeB,
         STATUS_SUCCESS,
         {kSubA, kSubB},
         fake_driver::kSampleSizeB},
        {"both say no match", Wild, Wild, Wild, 999, STATUS_NO_MATCH, {kSubA, kSubB}, 0},
        {"other major", kOther, Wild, Wild, 0, STATUS_NO_MATCH, {}, 0},
        {"other subformat", kMajor, kOther, kSpecifier, 0, STATUS_NO_MATCH, {}, 0},
        {"other specifier", kMajor, kSubA, kOther, 0, STATUS_NO_MATCH, {}, 0},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        // Clears the offered ranges so that each case sees only its own. The filter opened in
        // SetUp stays usable, since this touches only the fake driver's state.
        fake_driver::Reset();
        std::vector<uint8_t> Caller =
            MakeRange(C.Major, C.Sub, C.Specifier, fake_driver::kRangeSize, C.SampleSize);
        // 256 bytes is more than the 64 of the answer, so no case here fails for lack of room.
        host::ks::IntersectResult Result =
            host::ks::Intersect(Filter, 0, Caller.data(), Caller.size(), 256);
        EXPECT_EQ(Result.Status, C.Status);
        // For a caller with a wild subformat and SampleSize 200 the list is A then B: A's 100 is
        // refused and the search goes on. With SampleSize 0 it stops at A, and B is never offered.
        EXPECT_EQ(Offered(), C.Offered);
        if (C.Status == STATUS_SUCCESS) {
            // Asserted and not just expected, because the copy below reads that many bytes.
            ASSERT_EQ(Result.Data.size(), sizeof(KSDATAFORMAT));
            EXPECT_EQ(Result.DataSize, sizeof(KSDATAFORMAT));
            KSDATAFORMAT Answer;
            std::memcpy(&Answer, Result.Data.data(), sizeof(Answer));
            EXPECT_EQ(Answer.SampleSize, C.AnswerSampleSize);
            // The matching range is 80 bytes long, but the handler returns only the head and
            // corrects its FormatSize to 64.
            EXPECT_EQ(Answer.FormatSize, sizeof(KSDATAFORMAT));
        } else {
            EXPECT_TRUE(Result.Data.empty());
        }
    }
}

TEST_F(IntersectionTest, HandlerGetsTheFilterAndThePinIdAndAnswersSizes) {
    std::vector<uint8_t> Caller = MakeRange(kMajor, kSubA, kSpecifier);
    // A zero output size asks only how much room is needed.
    host::ks::IntersectResult Query =
        host::ks::Intersect(Filter, 0, Caller.data(), Caller.size(), 0);
    EXPECT_EQ(Query.Status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Query.DataSize, sizeof(KSDATAFORMAT));
    EXPECT_TRUE(Query.Data.empty());

    host::ks::IntersectResult Short =
        host::ks::Intersect(Filter, 0, Caller.data(), Caller.size(), 63);
    EXPECT_EQ(Short.Status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Short.DataSize, 0u);

    PKSFILTER Object = LastFilter();
    std::lock_guard<std::mutex> Guard(fake_driver::Recorded().Lock);
    // Both requests above reached the handler, even though neither returned any data.
    EXPECT_EQ(fake_driver::Recorded().IntersectContexts.size(), 2u);
    // The handler's context is expected to be the filter object itself, not the FilterContext that
    // the driver hangs on it.
    for (PVOID Context : fake_driver::Recorded().IntersectContexts) EXPECT_EQ(Context, Object);
    for (ULONG PinId : fake_driver::Recorded().IntersectPinIds) EXPECT_EQ(PinId, 0u);
}

// These requests must be rejected by the host's own checks. No Reset() is made between the cases,
// so the final check on Offered() covers all of them.
TEST_F(IntersectionTest, MalformedCallerRangesAreRefusedBeforeAnyHandler) {
    struct Case {
        const char* Name;
        size_t Bytes;      // given
        ULONG FormatSize;  // claimed
        ULONG PinId;
    };
    const Case Cases[] = {
        {"shorter than KSDATARANGE", 63, 63, 0},
        {"FormatSize beyond the bytes given", 80, 81, 0},
        {"FormatSize below KSDATARANGE", 80, 32, 0},
        {"unknown pin type", 80, 80, 1},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        std::vector<uint8_t> Caller = MakeRange(kMajor, kSubA, kSpecifier, C.FormatSize);
        // MakeRange ties the length to FormatSize, so the length is set separately here. For a
        // claim of 81 the 81 bytes are cut to 80, one short of the claim; for 32 the 64 bytes grow
        // to 80.
        Caller.resize(C.Bytes);
        host::ks::IntersectResult Result =
            host::ks::Intersect(Filter, C.PinId, Caller.data(), Caller.size(), 256);
        EXPECT_EQ(Result.Status, STATUS_INVALID_PARAMETER);
    }
    EXPECT_TRUE(Offered().empty());
}

TEST_F(IntersectionTest, RangesComeFromTheFiltersCurrentDescriptor) {
    // Set after SetUp has opened Filter, so only Narrow, opened next, gets the reduced list.
    fake_driver::Settings().OfferOnlyRangeB = true;
    host::ks::Handle Narrow = OpenFilter();

    std::vector<std::vector<uint8_t>> Ranges;
    ASSERT_EQ(host::ks::GetPinDataRanges(Narrow, 0, &Ranges), STATUS_SUCCESS);
    ASSERT_EQ(Ranges.size(), 1u);
    // Compares all 80 bytes, including the 16 after the head.
    EXPECT_EQ(Ranges[0], MakeRange(kMajor, kSubB, kSpecifier, fake_driver::kRangeSize,
                                   fake_driver::kSampleSizeB));

    std::vector<uint8_t> Caller = MakeRange(GUID_NULL, GUID_NULL, GUID_NULL);
    // A caller of wildcards alone would be offered range A first on an unedited filter, so getting
    // B shows that Narrow's own descriptor was used.
    EXPECT_EQ(host::ks::Intersect(Narrow, 0, Caller.data(), Caller.size(), 256).Status,
              STATUS_SUCCESS);
    EXPECT_EQ(Offered(), std::vector<GUID>{kSubB});

    // The first filter keeps offering both, byte for byte.
    ASSERT_EQ(host::ks::GetPinDataRanges(Filter, 0, &Ranges), STATUS_SUCCESS);
    // The same vector is passed again, and a size of 2 shows that the earlier entry was replaced
    // and not added to.
    ASSERT_EQ(Ranges.size(), 2u);
    EXPECT_EQ(Ranges[0], MakeRange(kMajor, kSubA, kSpecifier, fake_driver::kRangeSize,
                                   fake_driver::kSampleSizeA));
}
