// The object bag: pool blocks that belong to one device, filter or pin and are freed with it.
#pragma once

#include <mutex>
#include <vector>

#include "platform/ks.h"

namespace host::ks::impl {

class ObjectBag {
public:
    ObjectBag();
    // Frees every item still in the bag.
    ~ObjectBag();
    ObjectBag(const ObjectBag&) = delete;
    ObjectBag& operator=(const ObjectBag&) = delete;

    // The value the platform object's Bag member carries, and the way back from it. FromHandle
    // answers null for anything that is not a live bag.
    KSOBJECT_BAG AsHandle() { return this; }
    static ObjectBag* FromHandle(KSOBJECT_BAG Bag);

    // _KsEdit on this bag: see KsEdit in platform/ks_objects.h. An item already in the bag is
    // reallocated only when NewSize exceeds its size; anything else gets a new NonPagedPool
    // block of NewSize bytes with Tag (the first min(OldSize, NewSize) bytes copied, the rest
    // zero), which joins the bag. STATUS_INSUFFICIENT_RESOURCES leaves the pointer unchanged.
    NTSTATUS Edit(PVOID* PointerToPointerToItem, ULONG NewSize, ULONG OldSize, ULONG Tag);

    bool Contains(const void* Item);
    size_t ItemCount();
    // Frees every item (ExFreePool); PASSIVE_LEVEL.
    void FreeAll();

private:
    struct Item {
        void* Block;
        ULONG Size;
    };
    std::mutex Lock;          // guards Items (the platform leaves this to the object's mutex)
    std::vector<Item> Items;  // guarded by Lock
};

}  // namespace host::ks::impl
