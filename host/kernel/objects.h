// Type codes the host writes into the Type byte of the objects it initialises.
#pragma once

#include <atomic>

#include "platform/nt_types.h"

namespace host::impl {

// Nonzero and unlike the pool's fill pattern, so that an object used without its
// initialisation call (in zeroed or fresh pool memory) is recognised.
constexpr UCHAR kTypeNotificationEvent = 0x60;
constexpr UCHAR kTypeSynchronizationEvent = 0x61;
constexpr UCHAR kTypeMutex = 0x62;
constexpr UCHAR kTypeNotificationTimer = 0x68;
constexpr UCHAR kTypeSynchronizationTimer = 0x69;
constexpr UCHAR kTypeDpc = 0x73;

inline bool IsTimerType(UCHAR Type) {
    return Type == kTypeNotificationTimer || Type == kTypeSynchronizationTimer;
}

// Atomic access to a field the platform declares volatile.
template <typename T>
std::atomic_ref<T> AtomicField(volatile T& Field) {
    return std::atomic_ref<T>(const_cast<T&>(Field));
}

}  // namespace host::impl
