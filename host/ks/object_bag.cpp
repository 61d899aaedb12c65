// Object bags and _KsEdit: descriptor copies owned by an object and freed with it.
#include "host/ks/object_bag.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>

#include "host/kernel/host_kernel.h"

namespace host::ks::impl {
namespace {

// Every live bag, so that a bag value from the driver can be checked before it is used.
std::mutex LiveBagsLock;
// The function-local set is built on first use, so an ObjectBag constructed during static
// initialisation elsewhere still finds it ready.
std::unordered_set<const ObjectBag*>& LiveBags() {  // guarded by LiveBagsLock
    static std::unordered_set<const ObjectBag*> Bags;
    return Bags;
}

}  // namespace

ObjectBag::ObjectBag() {
    std::lock_guard<std::mutex> Guard(LiveBagsLock);
    LiveBags().insert(this);
}

ObjectBag::~ObjectBag() {
    {
        std::lock_guard<std::mutex> Guard(LiveBagsLock);
        // The bag leaves the live set before its blocks are freed, so FromHandle already answers
        // null for it while FreeAll runs.
        LiveBags().erase(this);
    }
    FreeAll();
}

// The value is compared as an address and not dereferenced, so one that is not in the set just
// yields null. The lock ends with the call: the caller must keep the bag alive while using the
// result.
ObjectBag* ObjectBag::FromHandle(KSOBJECT_BAG Bag) {
    std::lock_guard<std::mutex> Guard(LiveBagsLock);
    auto* Candidate = static_cast<ObjectBag*>(Bag);
    return LiveBags().count(Candidate) != 0 ? Candidate : nullptr;
}

NTSTATUS ObjectBag::Edit(PVOID* PointerToPointerToItem, ULONG NewSize, ULONG OldSize, ULONG Tag) {
    std::lock_guard<std::mutex> Guard(Lock);
    void* Old = *PointerToPointerToItem;
    auto Existing = std::find_if(Items.begin(), Items.end(),
                                 [Old](const Item& I) { return Old && I.Block == Old; });
    // The recorded Size does not shrink with the request: a 64-byte item edited to 32 and later
    // back to 64 keeps its block both times.
    if (Existing != Items.end() && NewSize <= Existing->Size) return STATUS_SUCCESS;

    // Non-paged: the host reads descriptor copies while it processes at DISPATCH_LEVEL.
    void* Block = ExAllocatePoolWithTag(NonPagedPool, NewSize == 0 ? 1 : NewSize, Tag);
    if (!Block) return STATUS_INSUFFICIENT_RESOURCES;
    ULONG Copy = std::min(OldSize, NewSize);
    // For an item of the bag the recorded Size also caps the copy. With OldSize 100, Size 64 and
    // NewSize 128, 64 bytes are copied and the other 64 are zeroed.
    if (Existing != Items.end()) Copy = std::min(Copy, Existing->Size);
    if (!Old) Copy = 0;
    if (Copy) std::memcpy(Block, Old, Copy);
    if (NewSize > Copy) std::memset(static_cast<uint8_t*>(Block) + Copy, 0, NewSize - Copy);

    if (Existing != Items.end()) {
        // Only a block the bag owns is freed, and only after its bytes were copied. An Old from
        // elsewhere is left alone, and the copy becomes a further item.
        ExFreePool(Existing->Block);
        *Existing = Item{Block, NewSize};
    } else {
        Items.push_back(Item{Block, NewSize});
    }
    *PointerToPointerToItem = Block;
    return STATUS_SUCCESS;
}

bool ObjectBag::Contains(const void* Block) {
    std::lock_guard<std::mutex> Guard(Lock);
    return std::any_of(Items.begin(), Items.end(),
                       [Block](const Item& I) { return I.Block == Block; });
}

size_t ObjectBag::ItemCount() {
    std::lock_guard<std::mutex> Guard(Lock);
    return Items.size();
}

void ObjectBag::FreeAll() {
    std::vector<Item> Freed;
    {
        std::lock_guard<std::mutex> Guard(Lock);
        // Swapping under the lock empties the bag first, so a second FreeAll, such as the
        // destructor's, finds nothing to free twice.
        Freed.swap(Items);
    }
    for (const Item& I : Freed) ExFreePool(I.Block);
}

}  // namespace host::ks::impl

NTSTATUS _KsEdit(KSOBJECT_BAG ObjectBag, PVOID* PointerToPointerToItem, ULONG NewSize,
                 ULONG OldSize, ULONG Tag) {
    auto* Bag = host::ks::impl::ObjectBag::FromHandle(ObjectBag);
    if (!Bag || !PointerToPointerToItem) {
        host::ReportVerifierFailure(
            "KS_INVALID_OBJECT_BAG",
            Bag ? "_KsEdit without a pointer to edit" : "_KsEdit on a bag that is not live");
        return STATUS_INVALID_PARAMETER;
    }
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        host::ReportVerifierFailure("IRQL_NOT_LESS_OR_EQUAL", "_KsEdit above PASSIVE_LEVEL");
    }
    return Bag->Edit(PointerToPointerToItem, NewSize, OldSize, Tag);
}
