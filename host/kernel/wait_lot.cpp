// The fixed table of wait buckets.
#include "host/kernel/wait_lot.h"

#include <cstdint>

namespace host::impl {
namespace {

constexpr size_t kBuckets = 64;
WaitBucket g_buckets[kBuckets];

}  // namespace

WaitBucket& BucketFor(const void* Object) {
    const auto address = reinterpret_cast<uintptr_t>(Object);
    return g_buckets[(address >> 4) % kBuckets];
}

}  // namespace host::impl
