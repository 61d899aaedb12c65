// Allocation, construction and destruction of the per-filter record.
#include "device/capture_filter.h"

#include "platform/strings.h"

// Every field takes its default from its initialiser; the zero fill before construction also
// leaves the padding between fields zero.
CaptureFilter::CaptureFilter() = default;

// Destroys the member's Copier and nothing else. The timer is not cancelled here: a pin reaches
// STOP only after its clock has stopped, and the pin is closed before its filter.
CaptureFilter::~CaptureFilter() = default;

void* CaptureFilter::AllocateZeroed(size_t Size, POOL_TYPE PoolType, ULONG Tag) noexcept {
    void* block = ExAllocatePoolWithTag(PoolType, Size, Tag);
    if (block == nullptr) {
        return nullptr;
    }
    memset(block, 0, Size);
    return block;
}

void CaptureFilter::operator delete(void* Block) noexcept {
    if (Block != nullptr) {
        ExFreePool(Block);
    }
}

void CaptureFilter::operator delete(void* Block, POOL_TYPE PoolType, ULONG Tag) noexcept {
    UNREFERENCED_PARAMETER(PoolType);
    UNREFERENCED_PARAMETER(Tag);
    operator delete(Block);
}
