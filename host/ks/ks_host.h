// The class-driver host: loads a driver, owns its device, filters and pins, and serves requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "host/kernel/host_kernel.h"
#include "platform/ks.h"

namespace host::ks {

// The driver's entry routine, as the loader calls it.
using DriverEntryRoutine = NTSTATUS (*)(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// The registry path handed to the driver entry.
inline constexpr char16_t kDriverRegistryPath[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\vcam";

// Pool tags of the class driver's own blocks (the device, filter and pin objects and the
// pins' connection formats), so that a fault sweep can tell them from the driver's.
inline constexpr ULONG kDeviceObjectTag = PoolTag("KsDv");
inline constexpr ULONG kFilterObjectTag = PoolTag("KsFi");
inline constexpr ULONG kPinObjectTag = PoolTag("KsPi");
inline constexpr ULONG kConnectionFormatTag = PoolTag("KsFm");

// ---- Loading --------------------------------------------------------------------------------

// Calls Entry at PASSIVE_LEVEL with a fresh driver object and kDriverRegistryPath. The entry
// must register its device with KsInitializeDriver. A failing entry leaves nothing loaded and
// returns its status; an entry that succeeds without registering a device is unloaded again
// (its DriverUnload called) and the result is STATUS_INVALID_DEVICE_STATE. Devices with a
// dispatch table get Add, Start and PostStart here, in that order; a failure unloads.
// STATUS_INVALID_DEVICE_STATE while a driver is loaded.
NTSTATUS LoadDriver(DriverEntryRoutine Entry);

// Closes every open filter (each running pin stepped down to KSSTATE_STOP one state at a time,
// then closed, then the filter closed), stops and removes the device, calls the driver's
// DriverUnload if it set one, and then asks the kernel host what was left behind: pool by tag,
// open handles and set timers (each leak is also raised as a verifier finding). Without a
// loaded driver only the check runs. PASSIVE_LEVEL.
host::UnloadReport UnloadDriver();

bool IsDriverLoaded();

// ---- Handles ----------------------------------------------------------------------------------

// An open filter or pin. 0 is never a handle. A handle stays invalid once closed.
using Handle = uint64_t;
inline constexpr Handle kNoHandle = 0;

// Creates a filter of the device's filter descriptor FilterType through the filter dispatch's
// Create. STATUS_INVALID_DEVICE_STATE without a loaded driver, STATUS_INVALID_PARAMETER for an
// unknown type, STATUS_INSUFFICIENT_RESOURCES when the filter object cannot be allocated, or
// the status of the driver's Create (the filter is then destroyed and its bag freed).
NTSTATUS OpenFilter(ULONG FilterType, Handle* Filter);

// Closes a filter (its pins first, as UnloadDriver does) or a pin (stepped down to KSSTATE_STOP,
// then its Close dispatch, then its bag and format freed). Waits for the requests in flight on
// the object. A step or Close that fails does not stop the close: the handle is gone, so the
// object goes too; the first failing status is returned. STATUS_INVALID_HANDLE for a handle
// that is not open.
NTSTATUS CloseHandle(Handle Object);

// ---- Pin factory: ranges, intersection, creation ------------------------------------------------

// The data ranges pin type PinId offers now (the filter's current descriptor, so the driver's
// copy when it made one): one byte string of FormatSize bytes per range, in order.
NTSTATUS GetPinDataRanges(Handle Filter, ULONG PinId, std::vector<std::vector<uint8_t>>* Ranges);

// The data intersection of a caller's range with pin type PinId: the pin's IntersectHandler is
// called for each of the pin's ranges whose MajorFormat, SubFormat and Specifier fit the
// caller's (the wildcard GUIDs on the caller's side fit anything), with the filter as Context,
// until one answers other than STATUS_NO_MATCH. No range fits: STATUS_NO_MATCH. A caller's
// range shorter than KSDATARANGE (or longer than 1 MiB), or whose FormatSize is below that or
// above the bytes given, is refused with STATUS_INVALID_PARAMETER before any handler runs; so is
// an unknown PinId.
// A pin type without an IntersectHandler answers STATUS_NOT_IMPLEMENTED.
// DataBufferSize 0 is a size query. *DataSize is what the handler wrote there (0 if it wrote
// nothing); *Data receives the first *DataSize bytes of the buffer on success.
struct IntersectResult {
    NTSTATUS Status = STATUS_UNSUCCESSFUL;
    ULONG DataSize = 0;
    std::vector<uint8_t> Data;
};
IntersectResult Intersect(Handle Filter, ULONG PinId, const void* CallerRange,
                          size_t CallerRangeSize, ULONG DataBufferSize);

// Creates a pin of type PinId with a connection format of FormatSize bytes. Refusals before the
// driver is called: STATUS_INVALID_PARAMETER (unknown PinId, format shorter than KSDATAFORMAT
// or FormatSize not equal to the bytes given), STATUS_NO_MATCH (major format, subformat and
// specifier fit none of the pin's ranges), STATUS_INVALID_DEVICE_REQUEST (InstancesPossible
// pins of that type exist already). Otherwise the status of the pin dispatch's Create.
NTSTATUS CreatePin(Handle Filter, ULONG PinId, const void* Format, size_t FormatSize, Handle* Pin);

// ---- Pin states --------------------------------------------------------------------------------

struct StateStep {
    KSSTATE From;
    KSSTATE To;
    NTSTATUS Status;
};
// Walks the pin to Target one state at a time through its SetDeviceState dispatch. A failing
// step ends the walk with the pin in the state before that step, and its status is returned.
// Reaching KSSTATE_STOP cancels the buffers still queued (they complete with Cancelled set).
// Steps (optional) receives each step taken. STATUS_INVALID_PARAMETER for a Target that is no
// KSSTATE.
NTSTATUS SetPinState(Handle Pin, KSSTATE Target, std::vector<StateStep>* Steps = nullptr);
NTSTATUS GetPinState(Handle Pin, KSSTATE* State);

// ---- Streaming ---------------------------------------------------------------------------------

// Queues an empty frame buffer of Size bytes (Size > 0) behind those already queued. A pin in
// KSSTATE_STOP takes none (STATUS_INVALID_DEVICE_STATE), as the platform refuses streaming
// requests to a stopped pin. The buffer's stream header is made now: StreamHeaderSize bytes (at
// least a KSSTREAM_HEADER) of zeros, with Size, FrameExtent and Data filled in as a capture
// program fills them, and, when the header has an extension, its first 32 bits (a
// KS_FRAME_INFO's ExtendedHeaderSize) set to the extension's size. A pin without
// KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING attempts processing when the buffer arrives at an empty
// queue (or at every arrival with KSPIN_FLAG_INITIATE_PROCESSING_ON_EVERY_ARRIVAL).
NTSTATUS QueueBuffer(Handle Pin, ULONG Size);
// Queues a buffer the caller owns, as a capture program queues its own: Size bytes at Data,
// which must stay valid until the buffer has been given back and taken, or the pin is closed.
// Cookie comes back with it. Filled with the fresh-buffer pattern when QueuedBufferFill() is
// on; otherwise it keeps what it held. Else as QueueBuffer.
NTSTATUS QueueBufferAt(Handle Pin, uint8_t* Data, ULONG Size, uint64_t Cookie);

// Whether queued buffers are filled with a pattern (0xA5) before the driver sees them, so that
// a frame the driver never wrote does not pass for a picture. On by default; a program that
// reuses its buffers and trusts the driver can turn it off to save a fill per frame.
void SetQueuedBufferFill(bool Fill);
bool QueuedBufferFill();

// A buffer the pin has given back: completed by processing (Terminate) or cancelled at STOP.
struct CompletedBuffer {
    std::vector<uint8_t> Header;  // the stream header and its extension, StreamHeaderSize bytes
    std::vector<uint8_t> Data;    // the whole buffer as queued; empty for an External one
    ULONG DataUsed = 0;           // BytesUsed of the completing call; 0 when cancelled
    bool Cancelled = false;
    bool External = false;  // queued with QueueBufferAt: the bytes are in the caller's memory
    uint64_t Cookie = 0;    // QueueBufferAt's cookie
    // When the pin gave it back: nanoseconds of the steady clock (CLOCK_MONOTONIC, the same in
    // every process of the machine), so that a reader can tell how long delivery took.
    int64_t CompletedAt = 0;
};
// Moves every buffer given back so far, oldest first, into *Buffers (appended).
NTSTATUS TakeCompletedBuffers(Handle Pin, std::vector<CompletedBuffer>* Buffers);
// Waits until at least Count buffers are waiting to be taken, or Timeout passes (real time).
// Returns whether they are there.
bool WaitForCompletedBuffers(Handle Pin, size_t Count, std::chrono::milliseconds Timeout);
// Buffers queued and not yet given back.
NTSTATUS GetQueuedBufferCount(Handle Pin, size_t* Count);
// Notify is called whenever the pin gives buffers back, on the thread that gives them back and
// with the filter's processing lock held: it may only wake someone (signal an event, write an
// eventfd), never call into the host. An empty Notify removes it.
NTSTATUS SetCompletionNotify(Handle Pin, std::function<void()> Notify);

// The allocator framing of the pin's current descriptor (its copy when the driver made one):
// the KSALLOCATOR_FRAMING_EX head with its CountItems framing items, as bytes. An empty
// vector when the descriptor names no framing.
NTSTATUS GetAllocatorFraming(Handle Pin, std::vector<uint8_t>* Framing);
// The pin's connection format, FormatSize bytes.
NTSTATUS GetConnectionFormat(Handle Pin, std::vector<uint8_t>* Format);

// ---- Property and method requests
// ----------------------------------------------------------------

struct RequestResult {
    NTSTATUS Status = STATUS_UNSUCCESSFUL;
    ULONG_PTR Information = 0;
};
struct RequestOptions {
    // The request's IRP names no object, so KsGetFilterFromIrp answers null: how a handler
    // meets a request whose filter cannot be found. The checks against the automation table
    // still run.
    bool IrpNamesNoFilter = false;
};

// A property (KSPROPERTY and whatever follows it, RequestSize bytes) or method (KSMETHOD ...)
// request to a filter or pin, checked against that object's automation table (from its
// current descriptor) before any handler runs:
//   - RequestSize below a KSIDENTIFIER: STATUS_BUFFER_TOO_SMALL; above 1 MiB:
//     STATUS_INVALID_PARAMETER;
//   - no table, set not declared, id not declared, or no handler for the operation asked
//     (properties: KSPROPERTY_TYPE_GET or _SET; methods: MethodHandler): STATUS_NOT_FOUND;
//   - GET and SET together, or neither (and no support query): STATUS_INVALID_PARAMETER;
//   - RequestSize below MinProperty / MinMethod: STATUS_BUFFER_TOO_SMALL;
//   - a property get with no data buffer while MinData > 0 is a size query:
//     STATUS_BUFFER_OVERFLOW with Information = MinData;
//   - otherwise DataSize below MinData: STATUS_BUFFER_TOO_SMALL, Information 0.
// A support query (KSPROPERTY_TYPE_SETSUPPORT / KSMETHOD_TYPE_SETSUPPORT) answers
// STATUS_SUCCESS for a declared set; a basic-support query goes to the item's SupportHandler.
// The handler receives an IRP whose current stack location carries OutputBufferLength =
// DataSize and InputBufferLength = RequestSize, with IoStatus.Information 0, a copy of the
// request, and a system copy of the data (null when DataSize is 0). The bytes returned
// (Information, at most DataSize) are copied back for property gets and for methods of type
// READ or MODIFY. A KSMETHOD_TYPE_SOURCE method works on Data itself, in place.
RequestResult SendProperty(Handle Object, const void* Request, size_t RequestSize, void* Data,
                           ULONG DataSize, const RequestOptions& Options = {});
RequestResult SendMethod(Handle Object, const void* Request, size_t RequestSize, void* Data,
                         ULONG DataSize, const RequestOptions& Options = {});

}  // namespace host::ks
