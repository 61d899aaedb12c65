// Where threads block while waiting for an object: a fixed table of buckets keyed by address.
#pragma once

#include <condition_variable>
#include <mutex>

namespace host::impl {

// The object's own fields hold its state; a bucket only lends a mutex and a condition
// variable, so no host allocation is tied to an object (objects live inside pool blocks and
// are never destroyed explicitly). The bucket's mutex guards every change of the state of the
// objects that hash to it.
struct WaitBucket {
    std::mutex Lock;
    std::condition_variable Wake;
};

WaitBucket& BucketFor(const void* Object);

}  // namespace host::impl
