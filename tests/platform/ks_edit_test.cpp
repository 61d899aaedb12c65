// What the KsEdit macro hands to the class driver's _KsEdit.
#include <gtest/gtest.h>

#include "platform/ks.h"
#include "platform/pool.h"

namespace {

struct EditCall {
    KSOBJECT_BAG Bag;
    PVOID* Item;
    ULONG NewSize;
    ULONG OldSize;
    ULONG Tag;
};
EditCall g_LastEdit;

}  // namespace

// Stands in for the class driver: records the call and changes nothing.
NTSTATUS _KsEdit(KSOBJECT_BAG ObjectBag, PVOID* PointerToPointerToItem, ULONG NewSize,
                 ULONG OldSize, ULONG Tag) {
    g_LastEdit = {ObjectBag, PointerToPointerToItem, NewSize, OldSize, Tag};
    return STATUS_INSUFFICIENT_RESOURCES;
}

namespace {

TEST(KsEditTest, PassesTheObjectsBagThePointersAddressAndTheItemsSize) {
    int bag = 0;
    KSPIN_DESCRIPTOR_EX descriptor{};
    KSPIN pin{};
    pin.Bag = &bag;
    pin.Descriptor = &descriptor;

    EXPECT_EQ(KsEdit(&pin, &pin.Descriptor, PoolTag("ShCa")), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(g_LastEdit.Bag, &bag);
    EXPECT_EQ(static_cast<void*>(g_LastEdit.Item), static_cast<void*>(&pin.Descriptor));
    EXPECT_EQ(g_LastEdit.NewSize, sizeof(KSPIN_DESCRIPTOR_EX));
    EXPECT_EQ(g_LastEdit.OldSize, sizeof(KSPIN_DESCRIPTOR_EX));
    EXPECT_EQ(g_LastEdit.Tag, PoolTag("ShCa"));

    // The framing reached through the descriptor: the size is that of the framing with its item.
    KSPIN_DESCRIPTOR_EX* copy = &descriptor;
    EXPECT_EQ(KsEdit(&pin, &copy->AllocatorFraming, PoolTag("ShCa")),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(static_cast<void*>(g_LastEdit.Item), static_cast<void*>(&copy->AllocatorFraming));
    EXPECT_EQ(g_LastEdit.NewSize, sizeof(KSALLOCATOR_FRAMING_EX));
    EXPECT_EQ(g_LastEdit.NewSize, 112u);

    KSFILTER filter{};
    filter.Bag = &bag;
    EXPECT_EQ(KsEditSized(&filter, &filter.Descriptor, 200, 104, 7), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(g_LastEdit.NewSize, 200u);
    EXPECT_EQ(g_LastEdit.OldSize, 104u);
    EXPECT_EQ(g_LastEdit.Tag, 7u);
}

}  // namespace
