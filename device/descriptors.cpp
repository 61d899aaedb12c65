// The capture device's descriptors, dispatch tables and automation tables, as constant data.
#include "device/descriptors.h"

#include "device/capture_pin.h"
#include "device/data_ranges.h"
#include "device/filter_lifecycle.h"
#include "device/frame_delivery.h"
#include "device/video_properties.h"

// ---- Filter automation: the standard property sets ---------------------------------------------
// The table that names them with the feeder's sets is assembled in control/, which sees both.

constinit const KSPROPERTY_ITEM VideoCompressionProperties[kVideoCompressionPropertyCount] = {
    {
        .PropertyId = KSPROPERTY_VIDEOCOMPRESSION_GETINFO,
        .GetPropertyHandler = CompressionInfoGet,
        .MinProperty = sizeof(KSPROPERTY_VIDEOCOMPRESSION_GETINFO_S),
        .MinData = sizeof(KSPROPERTY_VIDEOCOMPRESSION_GETINFO_S),
        .SetPropertyHandler = nullptr,
        .Values = nullptr,
        .RelationsCount = 0,
        .Relations = nullptr,
        .SupportHandler = nullptr,
        .SerializedSize = 0,
    },
    {
        .PropertyId = KSPROPERTY_VIDEOCOMPRESSION_QUALITY,
        .GetPropertyHandler = CompressionQualityHandler,
        .MinProperty = sizeof(KSPROPERTY_VIDEOCOMPRESSION_S),
        .MinData = sizeof(KSPROPERTY_VIDEOCOMPRESSION_S),
        .SetPropertyHandler = CompressionQualityHandler,
        .Values = nullptr,
        .RelationsCount = 0,
        .Relations = nullptr,
        .SupportHandler = nullptr,
        .SerializedSize = 0,
    },
};

// Read only: with no set handler, an attempt to write the count is refused by the framework.
// DroppedFramesPropertySet points at this one array for both the filter's and the pin's tables, so
// a change here shows in both.
constinit const KSPROPERTY_ITEM DroppedFramesProperties[kDroppedFramesPropertyCount] = {
    {
        .PropertyId = KSPROPERTY_DROPPEDFRAMES_CURRENT,
        .GetPropertyHandler = DroppedFramesGet,
        .MinProperty = sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S),
        .MinData = sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S),
        .SetPropertyHandler = nullptr,
        .Values = nullptr,
        .RelationsCount = 0,
        .Relations = nullptr,
        .SupportHandler = nullptr,
        .SerializedSize = 0,
    },
};

// ---- Pin ----------------------------------------------------------------------------------------

namespace {

// With Process null the pin does no work of its own when buffers arrive; frames are produced by
// the filter's Process. State changes reach PinSetDeviceState, and the null Clock and Allocator
// mean that the pin offers neither.
constexpr KSPIN_DISPATCH CapturePinDispatch = {
    .Create = PinCreate,
    .Close = PinClose,
    .Process = nullptr,
    .Reset = nullptr,
    .SetDataFormat = nullptr,  // the format is judged at creation; an unknown size cannot start
    .SetDeviceState = PinSetDeviceState,
    .Connect = nullptr,
    .Disconnect = nullptr,
    .Clock = nullptr,
    .Allocator = nullptr,
};

// One helper serves both arrays below because the platform defines KSPIN_INTERFACE and
// KSPIN_MEDIUM as the same identifier structure. Being constexpr, it lets both arrays be built at
// compile time, so no start-up code has to run before the descriptors are used.
constexpr KSPIN_INTERFACE MakeIdentifier(const GUID& Set, ULONG Id) {
    KSPIN_INTERFACE identifier{};
    identifier.Set = Set;
    identifier.Id = Id;
    identifier.Flags = 0;
    return identifier;
}

constexpr KSPIN_INTERFACE CapturePinInterfaces[] = {
    MakeIdentifier(KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING),
};

// The any-instance medium ties the pin to no particular hardware connection, so it can join any
// pin that accepts the standard medium.
constexpr KSPIN_MEDIUM CapturePinMediums[] = {
    MakeIdentifier(KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE),
};

}  // namespace

// Constant defaults; each pin gets a copy whose frame sizes are exactly its image size.
constinit const KSALLOCATOR_FRAMING_EX CaptureAllocatorFraming = {
    .CountItems = 1,
    .PinFlags = 0,
    .OutputCompression = {1, 1, 0},
    .PinWeight = 0,
    .FramingItem = {{
        .MemoryType = KSMEMORY_TYPE_KERNEL_NONPAGED,
        .BusType = GUID_NULL,
        .MemoryFlags = 0,
        .BusFlags = 0,
        .Flags = KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY | KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY,
        .Frames = 2,
        .FileAlignment = FILE_WORD_ALIGNMENT,
        .MemoryTypeWeight = 0,
        .PhysicalRange = {0, 0xFFFFFFFF, 1},
        .FramingRange = {{8192, 8192, 1}, 0, 0},
    }},
};

// Processing starts only from the filter's timer, may run with no buffer queued, and only in RUN.
constexpr ULONG kCapturePinFlags = KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING |
                                   KSPIN_FLAG_FRAMES_NOT_REQUIRED_FOR_PROCESSING |
                                   KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY;
// Pins the combined value: 0x10 (do not initiate) + 0x40 (frames not required) + 0x10000 (run
// state only) = 0x10050. Adding or dropping a flag stops the build here until this number is
// changed as well.
static_assert(kCapturePinFlags == 0x00010050);

// The pin answers the dropped-frames property too: capture programs ask the pin for it.
constexpr KSPROPERTY_SET CapturePinPropertySets[] = {DroppedFramesPropertySet};

// The item sizes are the strides used to walk each item array, and are filled in even for the
// empty method and event sets. The Alignment member is initialised only on 32-bit x86, hence the
// condition.
constinit const KSAUTOMATION_TABLE CapturePinAutomation = {
    .PropertySetsCount = RTL_NUMBER_OF(CapturePinPropertySets),
    .PropertyItemSize = sizeof(KSPROPERTY_ITEM),
    .PropertySets = CapturePinPropertySets,
    .MethodSetsCount = 0,
    .MethodItemSize = sizeof(KSMETHOD_ITEM),
    .MethodSets = nullptr,
    .EventSetsCount = 0,
    .EventItemSize = sizeof(KSEVENT_ITEM),
    .EventSets = nullptr,
#if defined(__i386__)
    .Alignment = nullptr,
#endif
};

// Shared by every filter, so it must never be edited in place. FilterCreate makes a KsEdit copy
// and replaces DataRangesCount and DataRanges there with the filter's own list: with three RGB24
// sizes enabled the copy offers 3 + 5 = 8 ranges instead of 25. The full static list here is what
// a filter offers when an edit fails. One instance is both the most a filter allows and the least
// it needs to process.
const KSPIN_DESCRIPTOR_EX CapturePinDescriptor = {
    .Dispatch = &CapturePinDispatch,
    .AutomationTable = &CapturePinAutomation,
    .PinDescriptor =
        {
            .InterfacesCount = RTL_NUMBER_OF(CapturePinInterfaces),
            .Interfaces = CapturePinInterfaces,
            .MediumsCount = RTL_NUMBER_OF(CapturePinMediums),
            .Mediums = CapturePinMediums,
            .DataRangesCount = kRangeCount,
            .DataRanges = StaticRangeList,
            .DataFlow = KSPIN_DATAFLOW_OUT,
            .Communication = KSPIN_COMMUNICATION_BOTH,
            .Category = &PINNAME_VIDEO_CAPTURE,
            // Named by the video category; PINNAME_VIDEO_CAPTURE is its category, not its name.
            .Name = &KSCATEGORY_VIDEO,
            .Reserved = 0,  // no constrained ranges
        },
    .Flags = kCapturePinFlags,
    .InstancesPossible = 1,
    .InstancesNecessary = 1,
    .AllocatorFraming = &CaptureAllocatorFraming,
    .IntersectHandler = PinIntersect,
};

// ---- Filter -------------------------------------------------------------------------------------

namespace {

// FilterCreate stores the record in the filter's Context and FilterClose frees it. Between them,
// FrameTimerTick raises the tick count and then calls KsFilterAttemptProcessing, which leads to
// FilterProcess; the pin flags above keep arriving buffers from starting it.
constexpr KSFILTER_DISPATCH CaptureFilterDispatch = {
    .Create = FilterCreate,
    .Close = FilterClose,
    .Process = FilterProcess,
    .Reset = nullptr,
};

// Interface classes under which the filter is registered, so programs that enumerate either one
// find it. Removing an entry hides the device from those that search only that class.
constexpr GUID CaptureFilterCategories[] = {
    KSCATEGORY_VIDEO,
    KSCATEGORY_CAPTURE,
};

}  // namespace

// FilterCreate copies this descriptor first and its pin descriptor second, because the second edit
// writes the new pin pointer into the first copy. Processing at DISPATCH_LEVEL means that whatever
// FilterProcess touches must be nonpaged and that it must not wait; the filter record comes from
// NonPagedPool for this reason.
const KSFILTER_DESCRIPTOR CaptureFilterDescriptor = {
    .Dispatch = &CaptureFilterDispatch,
    .AutomationTable = &CaptureFilterAutomation,
    .Version = KSFILTER_DESCRIPTOR_VERSION,
    .Flags = KSFILTER_FLAG_DISPATCH_LEVEL_PROCESSING,  // Process runs inside the timer's DPC
    .ReferenceGuid = &KSNAME_Filter,
    .PinDescriptorsCount = 1,
    .PinDescriptorSize = sizeof(KSPIN_DESCRIPTOR_EX),
    .PinDescriptors = &CapturePinDescriptor,
    .CategoriesCount = RTL_NUMBER_OF(CaptureFilterCategories),
    .Categories = CaptureFilterCategories,
    .NodeDescriptorsCount = 0,
    .NodeDescriptorSize = sizeof(KSNODE_DESCRIPTOR),
    .NodeDescriptors = nullptr,
    .ConnectionsCount = 0,
    .Connections = nullptr,
    .ComponentId = nullptr,
};

// ---- Device -------------------------------------------------------------------------------------

namespace {

// Reached from DriverEntry through CaptureDeviceDescriptor. The count there is taken from this
// array, so a further filter type needs only another entry here.
const KSFILTER_DESCRIPTOR* const CaptureFilterDescriptors[] = {
    &CaptureFilterDescriptor,
};

}  // namespace

// No device-level callbacks: no add, start, stop or remove handlers.
const KSDEVICE_DESCRIPTOR CaptureDeviceDescriptor = {
    .Dispatch = nullptr,
    .FilterDescriptorsCount = RTL_NUMBER_OF(CaptureFilterDescriptors),
    .FilterDescriptors = CaptureFilterDescriptors,
    .Version = 0,
    .Flags = 0,
};
