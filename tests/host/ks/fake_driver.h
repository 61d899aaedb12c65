// A small driver of the tests' own: one filter, one pin with two ranges, a property and method set.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "host/ks/ks_host.h"

namespace fake_driver {

// Identifiers of the fake device.
inline constexpr GUID kMajor{0x11111111, 0x0001, 0x0001, {1, 2, 3, 4, 5, 6, 7, 8}};
inline constexpr GUID kSubA{0x22222222, 0x0002, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};
inline constexpr GUID kSubB{0x33333333, 0x0003, 0x0003, {1, 2, 3, 4, 5, 6, 7, 8}};
inline constexpr GUID kSpecifier{0x44444444, 0x0004, 0x0004, {1, 2, 3, 4, 5, 6, 7, 8}};
inline constexpr GUID kOther{0x55555555, 0x0005, 0x0005, {1, 2, 3, 4, 5, 6, 7, 8}};
inline constexpr GUID kPropertySet{0x66666666, 0x0006, 0x0006, {1, 2, 3, 4, 5, 6, 7, 8}};
inline constexpr GUID kMethodSet{0x77777777, 0x0007, 0x0007, {1, 2, 3, 4, 5, 6, 7, 8}};

inline constexpr ULONG kCopyTag = PoolTag("FkCp");     // descriptor copies
inline constexpr ULONG kContextTag = PoolTag("FkCx");  // the filter's context

// The two ranges: 80 bytes each (a KSDATARANGE and 16 bytes of its own), SampleSize 100 and 200.
inline constexpr ULONG kRangeSize = 80;
inline constexpr ULONG kSampleSizeA = 100;
inline constexpr ULONG kSampleSizeB = 200;
// The framing the pin's copy gets: Frames and a frame size of the format's SampleSize.
inline constexpr ULONG kFramingFrames = 3;
inline constexpr ULONG kFullStreamHeaderSize = sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO);

// Property items: 0 get and set (MinData 4), 1 get only (MinProperty 32, MinData 8).
inline constexpr ULONG kPropertyValue = 0;
inline constexpr ULONG kPropertyWide = 1;
inline constexpr ULONG kPropertyWideMinRequest = 32;
// Method items: 0 SOURCE (MinData 8, doubles the first 8 bytes in place), 1 READ (MinData 4,
// writes 0xC0FFEE01 with Information 4 and scribbles after it), 2 NONE (no data).
inline constexpr ULONG kMethodDouble = 0;
inline constexpr ULONG kMethodRead = 1;
inline constexpr ULONG kMethodNone = 2;
inline constexpr ULONG kMethodReadValue = 0xC0FFEE01;

// A range or format head with the fake device's GUIDs (or others), FormatSize bytes long.
std::vector<uint8_t> MakeRange(const GUID& Major, const GUID& Sub, const GUID& Specifier,
                               ULONG FormatSize = kRangeSize, ULONG SampleSize = 0);

// How the driver behaves; tests set these before acting.
struct Knobs {
    bool EditInFilterCreate = true;  // KsEdit the filter descriptor and its pin descriptors
    bool OfferOnlyRangeB = false;    // the filter's pin copy offers range B alone
    NTSTATUS FilterCreateStatus = STATUS_SUCCESS;
    NTSTATUS PinCreateStatus = STATUS_SUCCESS;  // returned after the pin's edits
    bool LeakFilterContext = false;             // forget to free the context at filter close
    bool InitiateOnArrival = false;  // the pin's copy drops KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING
    ULONG StreamHeaderSize = kFullStreamHeaderSize;
    KSSTATE FailFrom = KSSTATE_STOP;  // the step FailFrom -> FailTo fails with FailStatus
    KSSTATE FailTo = KSSTATE_STOP;
    NTSTATUS FailStatus = STATUS_SUCCESS;
    ULONG PinFlagsCleared = 0;                // KSPIN_FLAG_* the pin's copy drops
    ULONG PinFlagsSet = 0;                    // and those it adds
    bool Terminate = true;                    // Process completes the leading buffer
    NTSTATUS ProcessStatus = STATUS_PENDING;  // what Process returns
    bool UnloadBeforeInitialize = false;    // the entry sets DriverUnload before KsInitializeDriver
    LONG BytesUsed = -1;                    // -1: all of it
    unsigned ProcessSpins = 0;              // yields inside Process, to widen overlaps
    bool RegisterDevice = true;             // the entry calls KsInitializeDriver
    NTSTATUS EntryStatus = STATUS_SUCCESS;  // returned by the entry after registering
    bool UseDeviceDispatch = false;         // the device descriptor has Add/Start/Stop/Remove
    NTSTATUS DeviceStartStatus = STATUS_SUCCESS;
};

// What Process saw of Pins[0] on entry.
struct ProcessView {
    ULONG IndexCount;  // Count of entry 0
    PVOID Data;
    ULONG BytesAvailable;
    ULONG BytesUsed;
    BOOLEAN Terminate;
    bool HasStreamPointer;
    ULONG HeaderSize;          // StreamHeader->Size
    ULONG ExtendedHeaderSize;  // the KS_FRAME_INFO's, when the header has room
    ULONG FrameExtent;
    KIRQL Irql;
};

// What pin Create saw.
struct PinCreateView {
    const KSPIN_DESCRIPTOR_EX* Descriptor;
    PVOID Context;
    ULONG StreamHeaderSize;
    KSSTATE DeviceState;
    std::vector<uint8_t> Format;
    ULONG Id;
};

// What a property or method handler saw.
struct HandlerView {
    PKSFILTER Filter;  // KsGetFilterFromIrp
    ULONG OutputBufferLength;
    ULONG_PTR InformationOnEntry;
    PVOID Data;
    ULONG Id;
    ULONG Flags;
};

// Everything the driver records; guarded by Lock except the atomics.
struct Record {
    std::mutex Lock;
    std::vector<std::string> Calls;  // "FilterCreate", "PinClose", "Step 3->2", "DriverUnload" ...
    std::vector<ProcessView> Processes;
    std::vector<PinCreateView> PinCreates;
    std::vector<HandlerView> Handlers;
    std::vector<std::vector<uint8_t>> IntersectRanges;  // the matching ranges offered, in order
    std::vector<PVOID> IntersectContexts;
    std::vector<ULONG> IntersectPinIds;
    PKSFILTER LastFilter = nullptr;
    PKSPIN LastPin = nullptr;
    PUNICODE_STRING RegistryPath = nullptr;
    DRIVER_UNLOAD* UnloadAfterInitialize = nullptr;  // DriverUnload as KsInitializeDriver left it
    std::atomic<int> Inside{0};
    std::atomic<int> MostInside{0};
    std::atomic<unsigned> ProcessCalls{0};
    ULONG PropertyValue = 0;
};

Knobs& Settings();
Record& Recorded();
// Back to the defaults, with nothing recorded.
void Reset();
std::vector<std::string> Calls();

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// The constant descriptors, for checking what the copies came from.
const KSFILTER_DESCRIPTOR& FilterDescriptor();
const KSPIN_DESCRIPTOR_EX& PinDescriptor();

}  // namespace fake_driver
