// The records the class-driver host keeps for the device, its filters and pins, and their locks.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "host/ks/ks_host.h"
#include "host/ks/object_bag.h"
#include "platform/ks.h"

namespace host::ks::impl {

// Requests in flight on one object. A close refuses new ones and waits for these to drain.
class Rundown {
public:
    bool Acquire();  // false once the close has begun
    void Release();
    void CloseAndWait();

private:
    std::mutex Lock;
    std::condition_variable Drained;
    unsigned Active = 0;   // guarded by Lock
    bool Closing = false;  // guarded by Lock
};

// The largest request (a KSPROPERTY or KSMETHOD with what follows it) or caller's data range
// the host accepts; no request of the platform's comes near it.
inline constexpr size_t kLargestRequest = size_t{1} << 20;

// Zeroed byte storage aligned for the 64-bit members of the platform's structures: requests,
// data ranges and stream headers are built or copied into it.
class AlignedBytes {
public:
    explicit AlignedBytes(size_t Size) : Chunks((Size + 7) / 8), Size_(Size) {}
    uint8_t* Data() { return Chunks.empty() ? nullptr : Chunks.front().Bytes; }
    const uint8_t* Data() const { return Chunks.empty() ? nullptr : Chunks.front().Bytes; }
    size_t Size() const { return Size_; }

private:
    struct alignas(8) Chunk {
        uint8_t Bytes[8];
    };
    std::vector<Chunk> Chunks;
    size_t Size_;
};

// One buffer a consumer queued on a pin, with its stream header. Its bytes are either the
// host's own (Owned) or the caller's memory (QueueBufferAt), which outlives the buffer.
struct StreamBuffer {
    explicit StreamBuffer(ULONG HeaderSize) : HeaderStorage(HeaderSize) {}
    AlignedBytes HeaderStorage;  // the stream header and its extension
    std::vector<uint8_t> Owned;
    uint8_t* Data = nullptr;  // Owned.data() or the caller's memory
    ULONG Size = 0;
    bool External = false;
    uint64_t Cookie = 0;  // the caller's name for an external buffer
    ULONG DataUsed = 0;
    bool Cancelled = false;
    int64_t CompletedAt = 0;  // steady-clock nanoseconds when the pin gave it back

    KSSTREAM_HEADER* Header() { return reinterpret_cast<KSSTREAM_HEADER*>(HeaderStorage.Data()); }
};

struct DeviceRecord;
struct FilterRecord;

struct PinRecord {
    KSPIN* Pin = nullptr;  // the driver's view, a kPinObjectTag block
    ObjectBag Bag;
    FilterRecord* Filter = nullptr;
    Handle Self = kNoHandle;
    Rundown References;    // requests on this pin
    std::mutex StateLock;  // serialises state walks and the close; held across SetDeviceState

    // Guarded by Filter->ProcessLock.
    std::deque<StreamBuffer> Queued;  // the leading edge first
    std::deque<StreamBuffer> Completed;
    std::function<void()> CompletionNotify;  // called when buffers are given back
    KSPROCESSPIN ProcessPin{};
    KSSTREAM_POINTER StreamPointer{};
    bool Attached = false;  // seen by processing
};

struct FilterRecord {
    KSFILTER* Filter = nullptr;  // the driver's view, a kFilterObjectTag block
    ObjectBag Bag;
    DeviceRecord* Device = nullptr;
    ULONG Type = 0;
    Handle Self = kNoHandle;
    Rundown References;  // requests and processing attempts on this filter

    std::mutex PinsLock;                           // guards Pins and Instances
    std::vector<std::unique_ptr<PinRecord>> Pins;  // guarded by PinsLock
    std::vector<ULONG> Instances;                  // per pin type, creations in progress included
    std::condition_variable PinsGone;  // signalled under PinsLock when a pin leaves Pins

    // Guards the pins' buffer queues and process views, their DeviceState as processing reads
    // it, and the members below. Held across the Process dispatch, which is how processing of
    // one filter is serialised.
    std::mutex ProcessLock;
    std::vector<PinRecord*> ProcessPins;  // attached pins, in creation order
    std::vector<KSPROCESSPIN_INDEXENTRY> Index;
    std::vector<PKSPROCESSPIN> IndexPins;
    std::condition_variable BuffersCompleted;  // signalled when a pin gives a buffer back
};

struct DeviceRecord {
    KSDEVICE* Device = nullptr;  // a kDeviceObjectTag block
    ObjectBag Bag;
    const KSDEVICE_DESCRIPTOR* Descriptor = nullptr;
    Rundown References;  // filter creations in flight
};

// ---- The host's tables (object_table.cpp) -------------------------------------------------------

// The loaded device with a reference taken, or null.
DeviceRecord* ReferenceDevice();
bool DeviceInstalled();
// Installs or takes away the device; done by the loader only.
void InstallDevice(std::unique_ptr<DeviceRecord> Device);
std::unique_ptr<DeviceRecord> TakeDevice();

Handle AddFilterHandle(std::unique_ptr<FilterRecord> Filter);
Handle AddPinHandle(PinRecord* Pin);
// Looks a handle up and takes a reference on its object (release it with the object's
// References.Release()); null for a handle that is not open or of the other kind.
FilterRecord* ReferenceFilter(Handle Filter);
PinRecord* ReferencePin(Handle Pin);
// Removes a handle; the filter's record passes to the caller.
std::unique_ptr<FilterRecord> RemoveFilterHandle(Handle Filter);
PinRecord* RemovePinHandle(Handle Pin);
bool IsPinHandle(Handle Object);
// Every open filter handle, oldest first.
std::vector<Handle> OpenFilterHandles();

// The driver's objects by their platform address, for the calls the driver makes.
void RegisterFilterObject(FilterRecord* Filter);
void UnregisterFilterObject(FilterRecord* Filter);
void RegisterPinObject(PinRecord* Pin);
void UnregisterPinObject(PinRecord* Pin);
// The record behind a KSFILTER with a reference taken, or null (Unknown tells an address that
// names no filter from a filter that is closing).
FilterRecord* ReferenceFilterObject(PKSFILTER Filter, bool* Unknown);
PinRecord* FindPinObject(PKSPIN Pin);

// ---- Requests as the driver sees them
// -------------------------------------------------------------

// What an IRP built by the host points at through PlatformContext.
struct IrpContext {
    ULONG Magic;
    FilterRecord* Filter;
    PinRecord* Pin;
};
inline constexpr ULONG kIrpContextMagic = 0x7072496B;  // "kIrp"

// An IRP with one stack location, naming Filter (and Pin) unless NamesNoFilter.
struct HostIrp {
    IRP Irp{};
    IO_STACK_LOCATION Stack{};
    IrpContext Context{};
    HostIrp(FilterRecord* Filter, PinRecord* Pin, bool NamesNoFilter = false);
    HostIrp(const HostIrp&) = delete;
    HostIrp& operator=(const HostIrp&) = delete;
};

// Requests enter at PASSIVE_LEVEL; anything else is a verifier finding naming What.
void RequirePassiveLevel(const char* What);
// A driver callback must return at the level it was called at; anything else is a finding.
void CheckCallbackReturn(const char* Callback, KIRQL Expected);

// ---- Pieces shared between the files of the host ------------------------------------------------

// The pin descriptor of type PinId in Descriptor, stepping by PinDescriptorSize.
const KSPIN_DESCRIPTOR_EX* PinDescriptorAt(const KSFILTER_DESCRIPTOR* Descriptor, ULONG PinId);
// Whether a format or range head fits one of Descriptor's data ranges by major format,
// subformat and specifier (a wildcard in the range fits anything).
bool FitsPinRanges(const KSPIN_DESCRIPTOR_EX* Descriptor, const KSDATAFORMAT& Format);

// Steps Pin to Target (pin_states.cpp). With Force, a failing step is recorded and the walk
// goes on as if it had succeeded (used by close). Caller holds Pin.StateLock.
NTSTATUS WalkPinState(PinRecord& Pin, KSSTATE Target, bool Force, std::vector<StateStep>* Steps);

// Processing (stream_processing.cpp).
void AttachPin(PinRecord& Pin);
// Takes the pin away from processing and drops its buffers.
void DetachPin(PinRecord& Pin);
// Gives back every queued buffer as cancelled. Caller holds Filter->ProcessLock.
void CancelQueuedBuffersLocked(PinRecord& Pin);
void RunProcessing(FilterRecord& Filter);

// Closing (filter_objects.cpp, pin_factory.cpp). The handles are already removed.
NTSTATUS CloseFilterRecord(std::unique_ptr<FilterRecord> Filter);
NTSTATUS ClosePinRecord(PinRecord& Pin);

}  // namespace host::ks::impl
