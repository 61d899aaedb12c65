// Pin state changes, one neighbouring state at a time through the pin's SetDeviceState.
#include "host/kernel/host_kernel.h"
#include "host/ks/ks_objects.h"

namespace host::ks {
namespace impl {

// The caller holds StateLock, so walks on one pin do not interleave. If Target is already the
// current state, the driver is not called.
NTSTATUS WalkPinState(PinRecord& Pin, KSSTATE Target, bool Force, std::vector<StateStep>* Steps) {
    NTSTATUS First = STATUS_SUCCESS;
    Pin.Pin->ClientState = Target;
    KSSTATE Current = Pin.Pin->DeviceState;
    while (Current != Target) {
        // From STOP to RUN the driver sees ACQUIRE, PAUSE and RUN in turn; going down it sees the
        // reverse.
        KSSTATE Next = static_cast<KSSTATE>(Current < Target ? Current + 1 : Current - 1);
        const KSPIN_DESCRIPTOR_EX* Descriptor = Pin.Pin->Descriptor;
        NTSTATUS Status = STATUS_SUCCESS;
        if (Descriptor && Descriptor->Dispatch && Descriptor->Dispatch->SetDeviceState) {
            Status = Descriptor->Dispatch->SetDeviceState(Pin.Pin, Next, Current);
            CheckCallbackReturn("SetDeviceState", PASSIVE_LEVEL);
        }
        if (Steps) Steps->push_back(StateStep{Current, Next, Status});
        if (!NT_SUCCESS(Status)) {
            // The first error is what the caller gets. Unforced, the pin stays in Current; forced,
            // the walk continues as if the step had worked.
            if (NT_SUCCESS(First)) First = Status;
            if (!Force) break;
        }
        {
            // Taken only after the driver callback returned, so SetDeviceState may itself attempt
            // processing, which needs this lock. State and queue change together: once STOP is
            // visible, QueueStreamBuffer refuses new buffers and the old ones are cancelled.
            std::lock_guard<std::mutex> Guard(Pin.Filter->ProcessLock);
            Pin.Pin->DeviceState = Next;
            if (Next == KSSTATE_STOP) CancelQueuedBuffersLocked(Pin);
        }
        Current = Next;
    }
    return First;
}

}  // namespace impl

NTSTATUS SetPinState(Handle Pin, KSSTATE Target, std::vector<StateStep>* Steps) {
    impl::RequirePassiveLevel("SetPinState");
    // Rejects values outside the range, which the one-step walk would otherwise pass on to the
    // driver.
    if (Target < KSSTATE_STOP || Target > KSSTATE_RUN) return STATUS_INVALID_PARAMETER;
    impl::PinRecord* Record = impl::ReferencePin(Pin);
    if (!Record) return STATUS_INVALID_HANDLE;
    NTSTATUS Status;
    {
        std::lock_guard<std::mutex> Guard(Record->StateLock);
        Status = impl::WalkPinState(*Record, Target, false, Steps);
    }
    Record->References.Release();
    return Status;
}

NTSTATUS GetPinState(Handle Pin, KSSTATE* State) {
    impl::PinRecord* Record = impl::ReferencePin(Pin);
    if (!Record) return STATUS_INVALID_HANDLE;
    {
        std::lock_guard<std::mutex> Guard(Record->Filter->ProcessLock);
        *State = Record->Pin->DeviceState;
    }
    Record->References.Release();
    return STATUS_SUCCESS;
}

}  // namespace host::ks
