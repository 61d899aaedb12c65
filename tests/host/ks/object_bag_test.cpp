// Object bags and KsEdit: copies owned by the object, resizing, fault injection, freeing.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/host/ks/ks_test_fixture.h"
#include "tests/support/verifier_expect.h"

using ObjectBagTest = KsHostTest;

// Checks _KsEdit through the filters that the fake driver opens and through direct calls on a
// filter's bag. An edit replaces the caller's pointer with a block the bag owns, later edits reuse
// or grow that block, and closing the filter frees it. Counts by pool tag show copies being made,
// replaced and freed.
TEST_F(ObjectBagTest, EditCopiesTheDescriptorIntoTheBagAndCloseFreesIt) {
    Load();
    host::ks::Handle Filter = OpenFilter();
    PKSFILTER Object = LastFilter();
    const KSFILTER_DESCRIPTOR& Constant = fake_driver::FilterDescriptor();

    ASSERT_NE(Object->Descriptor, &Constant);
    // The comparison stops at PinDescriptors, because that member points to the filter's own copy
    // and differs from the constant's.
    EXPECT_EQ(
        std::memcmp(Object->Descriptor, &Constant, offsetof(KSFILTER_DESCRIPTOR, PinDescriptors)),
        0);
    ASSERT_NE(Object->Descriptor->PinDescriptors, Constant.PinDescriptors);
    EXPECT_EQ(std::memcmp(Object->Descriptor->PinDescriptors, Constant.PinDescriptors,
                          sizeof(KSPIN_DESCRIPTOR_EX)),
              0);
    // One block for the filter descriptor and one for its pin descriptors; the second filter makes
    // it four.
    EXPECT_EQ(OutstandingWithTag(fake_driver::kCopyTag), 2u);

    // A second filter has copies of its own.
    host::ks::Handle Second = OpenFilter();
    EXPECT_NE(LastFilter()->Descriptor, Object->Descriptor);
    EXPECT_EQ(OutstandingWithTag(fake_driver::kCopyTag), 4u);

    EXPECT_EQ(host::ks::CloseHandle(Filter), STATUS_SUCCESS);
    EXPECT_EQ(host::ks::CloseHandle(Second), STATUS_SUCCESS);
    EXPECT_EQ(OutstandingWithTag(fake_driver::kCopyTag), 0u);
    EXPECT_EQ(OutstandingWithTag(host::ks::kFilterObjectTag), 0u);
}

TEST_F(ObjectBagTest, SecondEditReallocatesOnlyWhenTheItemGrows) {
    Load();
    OpenFilter();
    KSOBJECT_BAG Bag = LastFilter()->Bag;
    const ULONG Tag = PoolTag("BgEd");

    uint8_t Original[16];
    // Values 1 to 16 hold no zero, so copied bytes can't be mistaken for the zeroed tail checked
    // at the end.
    for (int I = 0; I < 16; ++I) Original[I] = static_cast<uint8_t>(I + 1);
    PVOID Item = Original;
    ASSERT_EQ(_KsEdit(Bag, &Item, 16, 16, Tag), STATUS_SUCCESS);
    PVOID First = Item;
    ASSERT_NE(First, static_cast<PVOID>(Original));
    EXPECT_EQ(std::memcmp(First, Original, 16), 0);
    static_cast<uint8_t*>(First)[0] = 0x77;  // the copy is writable and now the driver's

    struct Case {
        ULONG NewSize;
        bool Moves;
    };
    // The block holds 16 bytes, so 16 and 8 leave it in place, 40 moves it, and 40 again stays
    // because the block has already grown. The request for 8 must not cut the item: all 16 bytes
    // are compared after the growth.
    for (Case C : {Case{16, false}, Case{8, false}, Case{40, true}, Case{40, false}}) {
        SCOPED_TRACE(C.NewSize);
        PVOID Before = Item;
        ASSERT_EQ(_KsEdit(Bag, &Item, C.NewSize, 16, Tag), STATUS_SUCCESS);
        EXPECT_EQ(Item != Before, C.Moves);
        EXPECT_EQ(OutstandingWithTag(Tag), 1u);  // the old block went when the new one came
    }
    const auto* Grown = static_cast<const uint8_t*>(Item);
    // 0x77 was written to the first copy alone, so finding it here shows that growth copies from
    // the bag's block and not from Original.
    EXPECT_EQ(Grown[0], 0x77);
    EXPECT_EQ(std::memcmp(Grown + 1, Original + 1, 15), 0);
    for (int I = 16; I < 40; ++I) EXPECT_EQ(Grown[I], 0) << I;
}

TEST_F(ObjectBagTest, FailedEditLeavesThePointerAndTheFilterOffersTheConstantRanges) {
    Load();
    fake_driver::Settings().OfferOnlyRangeB = true;
    // Allocations with the copy tag fail, yet opening must still succeed, with the filter left on
    // the constant descriptor.
    host::FailAllocationsWithTag(fake_driver::kCopyTag);
    host::ks::Handle Filter = OpenFilter();
    host::ClearPoolFaults();
    EXPECT_EQ(LastFilter()->Descriptor, &fake_driver::FilterDescriptor());

    std::vector<std::vector<uint8_t>> Ranges;
    ASSERT_EQ(host::ks::GetPinDataRanges(Filter, 0, &Ranges), STATUS_SUCCESS);
    // The fake driver was set to offer range B alone; two ranges show that the constant descriptor
    // answers.
    EXPECT_EQ(Ranges.size(), 2u);

    PVOID Item = nullptr;
    host::FailNthAllocation(1);
    EXPECT_EQ(_KsEdit(LastFilter()->Bag, &Item, 8, 0, PoolTag("BgEd")),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Item, nullptr);
}

TEST_F(ObjectBagTest, EditOnABagThatIsNotLiveIsAFinding) {
    Load();
    OpenFilter();
    // Taken before the unload, since the filter that holds it goes away with the driver.
    KSOBJECT_BAG Stale = LastFilter()->Bag;
    host::ks::UnloadDriver();
    PVOID Item = nullptr;
    test_support::ExpectVerifierFailure Expect("KS_INVALID_OBJECT_BAG");
    EXPECT_EQ(_KsEdit(Stale, &Item, 8, 0, PoolTag("BgEd")), STATUS_INVALID_PARAMETER);
}
