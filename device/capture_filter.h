// The per-filter record: everything the driver keeps for one open filter instance.
#pragma once

#include "device/data_ranges.h"
#include "exchange/exchange_member.h"
#include "platform/kernel.h"
#include "platform/ks.h"

// One per filter instance, from FilterCreate to FilterClose. It is the KSFILTER's Context, and
// so also the Context of the filter's pin. Timer ticks and processing read it at
// DISPATCH_LEVEL, so it lives in NonPagedPool (tag kPoolTagCaptureFilter), obtained through the
// class-specific new below and freed by delete.
struct CaptureFilter {
    // ---- Frame clock. The kernel objects are prepared once by PrepareFrameClock, right after
    // construction; after that they belong to the platform's timer, DPC and event services.
    KTIMER Timer{};      // notification timer, always set with absolute due times
    KDPC TimerDpc{};     // FrameTimerTick, context this record
    KEVENT StopEvent{};  // synchronization event, signalled by the tick that honours a stop
    // No lock: written 1 by StopFrameTimer, read and cleared by the next tick. Accessed with
    // relaxed __atomic loads and stores, which are the plain byte moves of the target.
    UCHAR StopRequested{0};
    // 100-ns interrupt time the clock started at; written by StartFrameTimer while the clock is
    // idle, read by the ticks.
    LONGLONG StartTime{0};
    // No lock: 1 while the pin is in RUN, written by its state steps, read by the ticks (relaxed
    // __atomic byte accesses). The ticks a stall skips count as dropped frames only in RUN.
    UCHAR Running{0};

    // ---- Connection. Written at pin creation, before the clock can run for this filter.
    // The connection's video info header, at most its first 88 bytes; its AvgTimePerFrame is
    // copied into the member's FrameInterval, which everything paces by.
    KS_VIDEOINFOHEADER VideoInfo{};

    // The ranges this filter's pin offers, as the registry said at the filter's creation, and
    // how many. Written once by FilterCreate under the creation mutex, before the filter is
    // visible; constant afterwards, so the class driver reads them without a lock.
    PKSDATARANGE Ranges[kRangeCount]{};
    ULONG RangeCount{0};

    // The owning filter; not owned. Set at filter creation, handed to KsFilterAttemptProcessing.
    PKSFILTER Filter{nullptr};

    // Raised only by the tick, zeroed only while the clock is idle (at the pin's step from
    // STOP to ACQUIRE). The dropped-frames property reads them without a lock: each with one
    // aligned 32-bit load (a relaxed __atomic load), possibly from different ticks.
    ULONG TickCount{0};
    // Processing calls that delivered nothing, and in RUN the ticks a stall skipped; raised by
    // the processing and the tick.
    ULONG DroppedCount{0};

    // ---- What the exchange keeps and reads for this filter: its format key (written at pin
    // creation), quality level, copier, slot, channel, name and registration. Each field says
    // which lock guards it; every exchange operation takes this member.
    ExchangeMember Member;

    CaptureFilter();
    ~CaptureFilter();
    CaptureFilter(const CaptureFilter&) = delete;
    CaptureFilter& operator=(const CaptureFilter&) = delete;

    // A block of Size bytes from PoolType with Tag, every byte zero, or nullptr. Up to
    // DISPATCH_LEVEL for NonPagedPool.
    static void* AllocateZeroed(size_t Size, POOL_TYPE PoolType, ULONG Tag) noexcept;

    // new (NonPagedPool, kPoolTagCaptureFilter) CaptureFilter: a zero-filled block, then the
    // constructor; when the pool has nothing, the expression yields nullptr and no constructor
    // runs.
    static void* operator new(size_t Size, POOL_TYPE PoolType, ULONG Tag) noexcept {
        return AllocateZeroed(Size, PoolType, Tag);
    }
    // delete: the destructor, then the block goes back with ExFreePool.
    static void operator delete(void* Block) noexcept;
    // Pairs with the new above; the platform's build has no exceptions, so it is never called.
    static void operator delete(void* Block, POOL_TYPE PoolType, ULONG Tag) noexcept;
};

// The record of the filter a property or method request was sent to, or nullptr when the
// request names no filter (or one without a record). PASSIVE_LEVEL.
inline CaptureFilter* FilterOfRequest(PIRP Irp) {
    PKSFILTER filter = KsGetFilterFromIrp(Irp);
    return filter == nullptr ? nullptr : static_cast<CaptureFilter*>(filter->Context);
}
