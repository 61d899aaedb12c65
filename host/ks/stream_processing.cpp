// Frame buffers on pins and filter-centric processing with the leading-edge buffer.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <string>

#include "host/kernel/host_kernel.h"
#include "host/ks/ks_objects.h"

namespace host::ks {
namespace impl {
namespace {

// What a fresh buffer holds before the driver writes it: not zero, so that a frame that was
// never filled does not pass for a black one.
constexpr uint8_t kFreshBufferFill = 0xA5;

std::atomic<bool> FillQueuedBuffers{true};

int64_t SteadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void NotifyCompletionLocked(PinRecord& Pin) {
    Pin.Filter->BuffersCompleted.notify_all();
    if (Pin.CompletionNotify) Pin.CompletionNotify();
}

ULONG PinFlags(const PinRecord& Pin) {
    return Pin.Pin->Descriptor ? Pin.Pin->Descriptor->Flags : 0;
}

ULONG HeaderSizeOf(const PinRecord& Pin) {
    return std::max<ULONG>(Pin.Pin->StreamHeaderSize, sizeof(KSSTREAM_HEADER));
}

// Back-to-back Process calls that returned STATUS_SUCCESS yet completed no frame. The class
// driver would call such a Process again forever; the host reports it after this many.
constexpr unsigned kMaxIdleSuccessRounds = 1024;

// The lowest state a pin takes part in processing from: PAUSE, unless its descriptor asks for
// RUN (KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY).
KSSTATE MinimumProcessingState(const PinRecord& Pin) {
    return (PinFlags(Pin) & KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY) ? KSSTATE_RUN : KSSTATE_PAUSE;
}

// Processing runs when every pin type has its necessary instances, at least one pin exists,
// every pin is at its minimum processing state, at least one pin flagged
// KSPIN_FLAG_PROCESS_IF_ANY_IN_RUN_STATE (if any is) is in RUN, and every pin that needs frames
// for processing has one.
bool ReadyLocked(FilterRecord& Filter, const KSFILTER_DESCRIPTOR& Descriptor) {
    if (Filter.ProcessPins.empty()) return false;
    for (ULONG Id = 0; Id < Descriptor.PinDescriptorsCount; ++Id) {
        const KSPIN_DESCRIPTOR_EX* Pin = PinDescriptorAt(&Descriptor, Id);
        ULONG Count = static_cast<ULONG>(
            std::count_if(Filter.ProcessPins.begin(), Filter.ProcessPins.end(),
                          [Id](const PinRecord* P) { return P->Pin->Id == Id; }));
        if (Pin && Count < Pin->InstancesNecessary) return false;
    }
    bool AnyFlagged = false;
    bool AnyFlaggedRunning = false;
    for (const PinRecord* Pin : Filter.ProcessPins) {
        const ULONG Flags = PinFlags(*Pin);
        const KSSTATE State = Pin->Pin->DeviceState;
        if (State < MinimumProcessingState(*Pin)) return false;
        if (Flags & KSPIN_FLAG_PROCESS_IF_ANY_IN_RUN_STATE) {
            AnyFlagged = true;
            AnyFlaggedRunning = AnyFlaggedRunning || State == KSSTATE_RUN;
        }
        if (!(Flags & KSPIN_FLAG_FRAMES_NOT_REQUIRED_FOR_PROCESSING) && Pin->Queued.empty())
            return false;
    }
    return !AnyFlagged || AnyFlaggedRunning;
}

// Points each pin's process view at its leading-edge buffer and groups the views by pin type.
void PrepareIndexLocked(FilterRecord& Filter, const KSFILTER_DESCRIPTOR& Descriptor) {
    Filter.IndexPins.clear();
    Filter.Index.assign(Descriptor.PinDescriptorsCount, KSPROCESSPIN_INDEXENTRY{});
    for (PinRecord* Pin : Filter.ProcessPins) {
        KSPROCESSPIN& View = Pin->ProcessPin;
        View = KSPROCESSPIN{};
        View.Pin = Pin->Pin;
        if (!Pin->Queued.empty()) {
            StreamBuffer& Buffer = Pin->Queued.front();
            KSSTREAM_POINTER& Pointer = Pin->StreamPointer;
            Pointer = KSSTREAM_POINTER{};
            Pointer.Pin = Pin->Pin;
            Pointer.StreamHeader = Buffer.Header();
            KSSTREAM_POINTER_OFFSET& Offset =
                Pin->Pin->DataFlow == KSPIN_DATAFLOW_IN ? Pointer.OffsetIn : Pointer.OffsetOut;
            Offset.Data = Buffer.Data;
            Offset.Count = Buffer.Size;
            Offset.Remaining = Offset.Count;
            Pointer.Offset = &Offset;
            View.StreamPointer = &Pointer;
            View.Data = Buffer.Data;
            View.BytesAvailable = Buffer.Size;
        }
    }
    for (ULONG Id = 0; Id < Descriptor.PinDescriptorsCount; ++Id) {
        size_t First = Filter.IndexPins.size();
        for (PinRecord* Pin : Filter.ProcessPins) {
            if (Pin->Pin->Id == Id) Filter.IndexPins.push_back(&Pin->ProcessPin);
        }
        Filter.Index[Id].Count = static_cast<ULONG>(Filter.IndexPins.size() - First);
    }
    size_t Next = 0;
    for (KSPROCESSPIN_INDEXENTRY& Entry : Filter.Index) {
        Entry.Pins = Entry.Count ? Filter.IndexPins.data() + Next : nullptr;
        Next += Entry.Count;
    }
}

// Gives back the leading-edge buffer of every pin whose Terminate the driver set; returns how
// many it gave back.
size_t CompleteTerminatedLocked(FilterRecord& Filter) {
    size_t Completed = 0;
    for (PinRecord* Pin : Filter.ProcessPins) {
        KSPROCESSPIN& View = Pin->ProcessPin;
        if (!View.Terminate || Pin->Queued.empty()) continue;
        StreamBuffer Buffer = std::move(Pin->Queued.front());
        Pin->Queued.pop_front();
        ULONG Used = View.BytesUsed;
        if (Used > Buffer.Size) {
            host::ReportVerifierFailure("KS_FRAME_OVERRUN",
                                        "Process used " + std::to_string(Used) + " bytes of a " +
                                            std::to_string(Buffer.Size) + "-byte frame");
            Used = Buffer.Size;
        }
        Buffer.DataUsed = Used;
        Buffer.Header()->DataUsed = Used;
        Buffer.CompletedAt = SteadyNanoseconds();
        Pin->Completed.push_back(std::move(Buffer));
        NotifyCompletionLocked(*Pin);
        ++Completed;
    }
    return Completed;
}

// Makes the buffer's stream header as a capture program fills it and queues the buffer.
NTSTATUS QueueStreamBuffer(Handle Pin, StreamBuffer&& Buffer) {
    PinRecord* Record = ReferencePin(Pin);
    if (!Record) return STATUS_INVALID_HANDLE;

    ULONG HeaderSize = HeaderSizeOf(*Record);
    Buffer.HeaderStorage = AlignedBytes(HeaderSize);
    KSSTREAM_HEADER* Header = new (Buffer.HeaderStorage.Data()) KSSTREAM_HEADER{};
    Header->Size = HeaderSize;
    Header->FrameExtent = Buffer.Size;
    Header->Data = Buffer.Data;
    if (HeaderSize >= sizeof(KSSTREAM_HEADER) + sizeof(ULONG)) {
        // The first member of the extension (KS_FRAME_INFO.ExtendedHeaderSize) is its size.
        ULONG Extension = HeaderSize - sizeof(KSSTREAM_HEADER);
        std::memcpy(reinterpret_cast<uint8_t*>(Header) + sizeof(KSSTREAM_HEADER), &Extension,
                    sizeof(Extension));
    }

    ULONG Flags = PinFlags(*Record);
    bool Initiate;
    {
        std::lock_guard<std::mutex> Guard(Record->Filter->ProcessLock);
        if (Record->Pin->DeviceState == KSSTATE_STOP) {
            Record->References.Release();
            return STATUS_INVALID_DEVICE_STATE;
        }
        Initiate =
            !(Flags & KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING) &&
            (Record->Queued.empty() || (Flags & KSPIN_FLAG_INITIATE_PROCESSING_ON_EVERY_ARRIVAL));
        Record->Queued.push_back(std::move(Buffer));
    }
    if (Initiate && Record->Filter->References.Acquire()) {
        RunProcessing(*Record->Filter);
        Record->Filter->References.Release();
    }
    Record->References.Release();
    return STATUS_SUCCESS;
}

}  // namespace

void AttachPin(PinRecord& Pin) {
    std::lock_guard<std::mutex> Guard(Pin.Filter->ProcessLock);
    Pin.Attached = true;
    Pin.Filter->ProcessPins.push_back(&Pin);
}

void DetachPin(PinRecord& Pin) {
    FilterRecord& Filter = *Pin.Filter;
    std::lock_guard<std::mutex> Guard(Filter.ProcessLock);
    if (!Pin.Attached) return;
    Pin.Attached = false;
    Filter.ProcessPins.erase(
        std::remove(Filter.ProcessPins.begin(), Filter.ProcessPins.end(), &Pin),
        Filter.ProcessPins.end());
    Pin.Queued.clear();
    Pin.Completed.clear();
    Filter.BuffersCompleted.notify_all();
}

void CancelQueuedBuffersLocked(PinRecord& Pin) {
    if (Pin.Queued.empty()) return;
    while (!Pin.Queued.empty()) {
        StreamBuffer Buffer = std::move(Pin.Queued.front());
        Pin.Queued.pop_front();
        Buffer.Cancelled = true;
        Buffer.DataUsed = 0;
        Buffer.CompletedAt = SteadyNanoseconds();
        Pin.Completed.push_back(std::move(Buffer));
    }
    NotifyCompletionLocked(Pin);
}

void RunProcessing(FilterRecord& Filter) {
    std::lock_guard<std::mutex> Guard(Filter.ProcessLock);
    const KSFILTER_DESCRIPTOR* Descriptor = Filter.Filter->Descriptor;
    if (!Descriptor || !Descriptor->Dispatch || !Descriptor->Dispatch->Process) return;

    // STATUS_SUCCESS asks for another call at once while the filter is still ready;
    // STATUS_PENDING, and any error alike, ends processing until the next attempt.
    unsigned IdleSuccessRounds = 0;
    while (ReadyLocked(Filter, *Descriptor)) {
        PrepareIndexLocked(Filter, *Descriptor);

        // A filter that asks for dispatch-level processing gets it also when the attempt comes
        // from PASSIVE_LEVEL, so a wait inside Process is caught wherever it is attempted from.
        KIRQL Former = KeGetCurrentIrql();
        bool Raised = (Descriptor->Flags & KSFILTER_FLAG_DISPATCH_LEVEL_PROCESSING) &&
                      Former < DISPATCH_LEVEL;
        if (Raised) KeRaiseIrql(DISPATCH_LEVEL, &Former);
        KIRQL Entered = KeGetCurrentIrql();
        const NTSTATUS Status = Descriptor->Dispatch->Process(Filter.Filter, Filter.Index.data());
        CheckCallbackReturn("Process", Entered);
        if (Raised) KeLowerIrql(Former);

        const size_t Completed = CompleteTerminatedLocked(Filter);
        if (Status != STATUS_SUCCESS) return;
        IdleSuccessRounds = Completed ? 0 : IdleSuccessRounds + 1;
        if (IdleSuccessRounds == kMaxIdleSuccessRounds) {
            host::ReportVerifierFailure("KS_PROCESS_LOOP",
                                        "Process returned STATUS_SUCCESS " +
                                            std::to_string(kMaxIdleSuccessRounds) +
                                            " times in a row without completing a frame");
            return;
        }
    }
}

}  // namespace impl

NTSTATUS QueueBuffer(Handle Pin, ULONG Size) {
    if (Size == 0) return STATUS_INVALID_PARAMETER;
    impl::StreamBuffer Buffer(sizeof(KSSTREAM_HEADER));
    Buffer.Owned.assign(Size, impl::kFreshBufferFill);
    Buffer.Data = Buffer.Owned.data();
    Buffer.Size = Size;
    return impl::QueueStreamBuffer(Pin, std::move(Buffer));
}

NTSTATUS QueueBufferAt(Handle Pin, uint8_t* Data, ULONG Size, uint64_t Cookie) {
    if (Size == 0 || Data == nullptr) return STATUS_INVALID_PARAMETER;
    if (impl::FillQueuedBuffers.load(std::memory_order_relaxed))
        std::memset(Data, impl::kFreshBufferFill, Size);
    impl::StreamBuffer Buffer(sizeof(KSSTREAM_HEADER));
    Buffer.Data = Data;
    Buffer.Size = Size;
    Buffer.External = true;
    Buffer.Cookie = Cookie;
    return impl::QueueStreamBuffer(Pin, std::move(Buffer));
}

void SetQueuedBufferFill(bool Fill) {
    impl::FillQueuedBuffers.store(Fill);
}

bool QueuedBufferFill() {
    return impl::FillQueuedBuffers.load();
}

NTSTATUS TakeCompletedBuffers(Handle Pin, std::vector<CompletedBuffer>* Buffers) {
    impl::PinRecord* Record = impl::ReferencePin(Pin);
    if (!Record) return STATUS_INVALID_HANDLE;
    {
        std::lock_guard<std::mutex> Guard(Record->Filter->ProcessLock);
        for (impl::StreamBuffer& Buffer : Record->Completed) {
            CompletedBuffer Out;
            const uint8_t* Header = Buffer.HeaderStorage.Data();
            Out.Header.assign(Header, Header + Buffer.HeaderStorage.Size());
            Out.Data = std::move(Buffer.Owned);
            Out.DataUsed = Buffer.DataUsed;
            Out.Cancelled = Buffer.Cancelled;
            Out.External = Buffer.External;
            Out.Cookie = Buffer.Cookie;
            Out.CompletedAt = Buffer.CompletedAt;
            Buffers->push_back(std::move(Out));
        }
        Record->Completed.clear();
    }
    Record->References.Release();
    return STATUS_SUCCESS;
}

bool WaitForCompletedBuffers(Handle Pin, size_t Count, std::chrono::milliseconds Timeout) {
    impl::PinRecord* Record = impl::ReferencePin(Pin);
    if (!Record) return false;
    bool There;
    {
        std::unique_lock<std::mutex> Guard(Record->Filter->ProcessLock);
        There = Record->Filter->BuffersCompleted.wait_for(
            Guard, Timeout, [&] { return Record->Completed.size() >= Count || !Record->Attached; });
        There = There && Record->Completed.size() >= Count;
    }
    Record->References.Release();
    return There;
}

NTSTATUS SetCompletionNotify(Handle Pin, std::function<void()> Notify) {
    impl::PinRecord* Record = impl::ReferencePin(Pin);
    if (!Record) return STATUS_INVALID_HANDLE;
    {
        std::lock_guard<std::mutex> Guard(Record->Filter->ProcessLock);
        Record->CompletionNotify = std::move(Notify);
    }
    Record->References.Release();
    return STATUS_SUCCESS;
}

NTSTATUS GetQueuedBufferCount(Handle Pin, size_t* Count) {
    impl::PinRecord* Record = impl::ReferencePin(Pin);
    if (!Record) return STATUS_INVALID_HANDLE;
    {
        std::lock_guard<std::mutex> Guard(Record->Filter->ProcessLock);
        *Count = Record->Queued.size();
    }
    Record->References.Release();
    return STATUS_SUCCESS;
}

}  // namespace host::ks

void KsFilterAttemptProcessing(PKSFILTER Filter, BOOLEAN Asynchronous) {
    // Both forms run in the caller's context: the host has no worker to hand an attempt to.
    UNREFERENCED_PARAMETER(Asynchronous);
    bool Unknown = false;
    host::ks::impl::FilterRecord* Record = host::ks::impl::ReferenceFilterObject(Filter, &Unknown);
    if (!Record) {
        // A filter that is closing takes no more processing; an unknown one is a driver fault.
        if (Unknown)
            host::ReportVerifierFailure("KS_INVALID_OBJECT",
                                        "KsFilterAttemptProcessing on an unknown filter");
        return;
    }
    host::ks::impl::RunProcessing(*Record);
    Record->References.Release();
}
