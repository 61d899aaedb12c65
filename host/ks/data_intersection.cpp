// The pin factory's data ranges and the data intersection through the pin's IntersectHandler.
#include <cstring>
#include <memory>
#include <string>

#include "host/kernel/host_kernel.h"
#include "host/ks/ks_objects.h"

namespace host::ks {
namespace {

// The pin property set and its intersection id, as the request names them to the handler.
constexpr GUID KSPROPSETID_Pin{
    0x8C134960, 0x51AD, 0x11CF, {0x87, 0x8A, 0x94, 0xF8, 0x01, 0xC1, 0x00, 0x00}};
constexpr ULONG KSPROPERTY_PIN_DATAINTERSECTION = 4;

// Entry I of a pin's range list. A driver may share one list between its filters and rewrite
// it when a newer filter is created, while requests on an older filter read it; each entry is
// read as one pointer-sized load, as the processor does.
KSDATARANGE* RangeAt(const KSPIN_DESCRIPTOR& Pin, ULONG I) {
    return __atomic_load_n(&Pin.DataRanges[I], __ATOMIC_RELAXED);
}

bool Fits(const GUID& Caller, const GUID& Own, const GUID& Wildcard) {
    return IsEqualGUID(Caller, Wildcard) || IsEqualGUID(Caller, Own);
}

}  // namespace

namespace impl {

bool FitsPinRanges(const KSPIN_DESCRIPTOR_EX* Descriptor, const KSDATAFORMAT& Format) {
    const KSPIN_DESCRIPTOR& Pin = Descriptor->PinDescriptor;
    for (ULONG I = 0; Pin.DataRanges && I < Pin.DataRangesCount; ++I) {
        const KSDATARANGE* Range = RangeAt(Pin, I);
        if (!Range) continue;
        if (Fits(Range->MajorFormat, Format.MajorFormat, KSDATAFORMAT_TYPE_WILDCARD) &&
            Fits(Range->SubFormat, Format.SubFormat, KSDATAFORMAT_SUBTYPE_WILDCARD) &&
            Fits(Range->Specifier, Format.Specifier, KSDATAFORMAT_SPECIFIER_WILDCARD)) {
            return true;
        }
    }
    return false;
}

}  // namespace impl

NTSTATUS GetPinDataRanges(Handle Filter, ULONG PinId, std::vector<std::vector<uint8_t>>* Ranges) {
    Ranges->clear();
    impl::FilterRecord* Record = impl::ReferenceFilter(Filter);
    if (!Record) return STATUS_INVALID_HANDLE;
    NTSTATUS Status = STATUS_SUCCESS;
    const KSPIN_DESCRIPTOR_EX* Descriptor =
        impl::PinDescriptorAt(Record->Filter->Descriptor, PinId);
    if (!Descriptor) {
        Status = STATUS_INVALID_PARAMETER;
    } else {
        const KSPIN_DESCRIPTOR& Pin = Descriptor->PinDescriptor;
        for (ULONG I = 0; Pin.DataRanges && I < Pin.DataRangesCount; ++I) {
            const KSDATARANGE* Range = RangeAt(Pin, I);
            if (!Range) continue;
            const auto* Bytes = reinterpret_cast<const uint8_t*>(Range);
            Ranges->emplace_back(Bytes, Bytes + Range->FormatSize);
        }
    }
    Record->References.Release();
    return Status;
}

IntersectResult Intersect(Handle Filter, ULONG PinId, const void* CallerRange,
                          size_t CallerRangeSize, ULONG DataBufferSize) {
    impl::RequirePassiveLevel("Intersect");
    IntersectResult Result;
    impl::FilterRecord* Record = impl::ReferenceFilter(Filter);
    if (!Record) {
        Result.Status = STATUS_INVALID_HANDLE;
        return Result;
    }
    struct Release {
        impl::FilterRecord* Filter;
        ~Release() { Filter->References.Release(); }
    } FilterReference{Record};

    const KSPIN_DESCRIPTOR_EX* Descriptor =
        impl::PinDescriptorAt(Record->Filter->Descriptor, PinId);
    KSDATARANGE Head;
    if (!Descriptor || !CallerRange || CallerRangeSize < sizeof(KSDATARANGE) ||
        CallerRangeSize > impl::kLargestRequest) {
        Result.Status = STATUS_INVALID_PARAMETER;
        return Result;
    }
    std::memcpy(&Head, CallerRange, sizeof(Head));
    if (Head.FormatSize < sizeof(KSDATARANGE) || Head.FormatSize > CallerRangeSize) {
        Result.Status = STATUS_INVALID_PARAMETER;
        return Result;
    }
    if (!Descriptor->IntersectHandler) {
        Result.Status = STATUS_NOT_IMPLEMENTED;
        return Result;
    }

    // The handler sees copies: the caller's range (aligned, as the platform's system buffer is)
    // and a data buffer of exactly the size given, so that a write beyond it is caught by the
    // address sanitizer.
    impl::AlignedBytes Caller(CallerRangeSize);
    std::memcpy(Caller.Data(), CallerRange, CallerRangeSize);
    std::unique_ptr<uint8_t[]> Data(DataBufferSize ? new uint8_t[DataBufferSize] : nullptr);
    if (DataBufferSize) std::memset(Data.get(), 0, DataBufferSize);

    KSP_PIN Property{};
    Property.Property.Set = KSPROPSETID_Pin;
    Property.Property.Id = KSPROPERTY_PIN_DATAINTERSECTION;
    Property.Property.Flags = KSPROPERTY_TYPE_GET;
    Property.PinId = PinId;

    Result.Status = STATUS_NO_MATCH;
    const KSPIN_DESCRIPTOR& Pin = Descriptor->PinDescriptor;
    for (ULONG I = 0; Pin.DataRanges && I < Pin.DataRangesCount; ++I) {
        KSDATARANGE* Own = RangeAt(Pin, I);
        if (!Own || !Fits(Head.MajorFormat, Own->MajorFormat, KSDATAFORMAT_TYPE_WILDCARD) ||
            !Fits(Head.SubFormat, Own->SubFormat, KSDATAFORMAT_SUBTYPE_WILDCARD) ||
            !Fits(Head.Specifier, Own->Specifier, KSDATAFORMAT_SPECIFIER_WILDCARD)) {
            continue;
        }
        impl::HostIrp Irp(Record, nullptr);
        Irp.Stack.Parameters.DeviceIoControl.OutputBufferLength = DataBufferSize;
        Irp.Stack.Parameters.DeviceIoControl.InputBufferLength =
            static_cast<ULONG>(CallerRangeSize);
        ULONG DataSize = 0;
        NTSTATUS Status = Descriptor->IntersectHandler(
            Record->Filter, &Irp.Irp, &Property, reinterpret_cast<PKSDATARANGE>(Caller.Data()), Own,
            DataBufferSize, Data.get(), &DataSize);
        impl::CheckCallbackReturn("IntersectHandler", PASSIVE_LEVEL);
        if (Status == STATUS_NO_MATCH) continue;
        Result.Status = Status;
        Result.DataSize = DataSize;
        if (NT_SUCCESS(Status)) {
            if (DataSize > DataBufferSize) {
                host::ReportVerifierFailure("KS_INTERSECTION_OVERRUN",
                                            "IntersectHandler reported " +
                                                std::to_string(DataSize) + " bytes in a " +
                                                std::to_string(DataBufferSize) + "-byte buffer");
                DataSize = DataBufferSize;
            }
            Result.Data.assign(Data.get(), Data.get() + DataSize);
        }
        break;
    }
    return Result;
}

}  // namespace host::ks
