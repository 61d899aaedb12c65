// The per-filter record: everything the driver keeps for one open filter instance.
#pragma once

#include <cstddef>

#include "exchange/exchange_registration.h"
#include "exchange/source_slots.h"
#include "image/format_table.h"
#include "image/frame_copier.h"
#include "platform/kernel.h"
#include "platform/ks.h"

// I420Index of a filter that never had an I420 connection.
constexpr UCHAR kNoI420Index = 255;

// One per filter instance, from FilterCreate to FilterClose. It is the KSFILTER's Context, and
// so also the Context of the filter's pin. Timer ticks and processing read it at
// DISPATCH_LEVEL, so it lives in NonPagedPool (tag kPoolTagCaptureFilter), obtained through the
// class-specific new below and freed by delete.
//
// FormatIndex, I420Index and Slot hold 255 (and FormatIndex 20) as "none"; every user tests
// them before indexing a table.
struct CaptureFilter {
    // ---- Frame clock. The kernel objects are prepared once by PrepareFrameClock, right after
    // construction; after that they belong to the platform's timer, DPC and event services.
    KTIMER Timer{};      // notification timer, always set with absolute due times
    KDPC TimerDpc{};     // FrameTimerTick, context this record
    KEVENT StopEvent{};  // synchronization event, signalled by the tick that honours a stop
    // No lock: written 1 by StopFrameTimer, read and cleared by the next tick. Accessed with
    // relaxed __atomic loads and stores, which are the plain byte moves of the target.
    UCHAR StopRequested{0};
    // 100-ns system time the clock started at; written by StartFrameTimer while the clock is
    // idle, read by the ticks.
    LONGLONG StartTime{0};

    // ---- Connection. Written at pin creation, before the clock can run for this filter;
    // read by the ticks, the processing and the exchange.
    ULONG IsRgb24{1};  // 1 RGB24, 0 I420
    // The connection's video info header, at most its first 88 bytes; AvgTimePerFrame is the
    // frame interval of the clock, the delivery and the rate tally.
    KS_VIDEOINFOHEADER VideoInfo{};

    // The owning filter; not owned. Set at filter creation, handed to KsFilterAttemptProcessing.
    PKSFILTER Filter{nullptr};

    // No lock: written only by the quality property, read by RegisterConsumer and
    // ReleaseConsumer on the pin's state-change thread. 0..3.
    LONG QualityLevel{1};

    UCHAR FormatIndex{static_cast<UCHAR>(kNoFormat)};  // 0..19; kNoFormat, or kUnmatchedFormat
    UCHAR I420Index{kNoI420Index};                     // 0..4 for an I420 connection

    // Raised only by the tick, zeroed only while the clock is idle (at the pin's step from
    // STOP to ACQUIRE). The dropped-frames property reads both without a lock: each with one
    // aligned 32-bit load (a relaxed __atomic load), the two possibly from different ticks.
    ULONG TickCount{0};
    ULONG DroppedCount{0};  // processing calls that delivered nothing; raised by the processing

    // Exchange lock: how far this filter has delivered its store's pushed frames.
    ULONG DeliveredMarker{0};

    // Unchanged after construction; Copy() may run on any processor.
    FrameCopier Copier;

    // Exchange lock: the name a feeder filter sets and publishes for its slot, NUL-terminated.
    CHAR NameText[kNameTextSize]{};
    // Exchange lock: the claimed source slot 0..3, or kNoSlot.
    LONG Slot{kNoSlot};
    // Exchange lock: the source slot this filter's pin draws from, 0..3.
    LONG Channel{0};
    // Exchange lock: which slot's published name the name property returns.
    UCHAR NameSelect{0};

    // Exchange lock: what RegisterConsumer counted for this filter, so that the release takes
    // back exactly that.
    ExchangeRegistration Registration{};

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
