// Property and method requests, checked against the object's automation table before any handler.
#include <cstring>
#include <memory>
#include <string>

#include "host/kernel/host_kernel.h"
#include "host/ks/ks_objects.h"

namespace host::ks {
namespace {

// The device-control codes of the two request kinds (device type 0x2F, METHOD_NEITHER).
constexpr ULONG IOCTL_KS_PROPERTY = 0x002F0003;
constexpr ULONG IOCTL_KS_METHOD = 0x002F000F;

enum class RequestKind { Property, Method };

// The item a request names in Table, or null. Items are ItemSize apart (0: the platform's size).
template <typename Set, typename Item>
const Item* FindItem(const Set* Sets, ULONG SetsCount, ULONG ItemSize, const Item* Set::*Items,
                     ULONG Set::*ItemsCount, ULONG Item::*IdMember, const KSIDENTIFIER& Request,
                     const Set** Found) {
    *Found = nullptr;
    // Sets is tested on every pass so that a null table counts as empty.
    for (ULONG S = 0; Sets && S < SetsCount; ++S) {
        // An entry without a GUID is skipped, not treated as the end of the table.
        if (!Sets[S].Set || !IsEqualGUID(*Sets[S].Set, Request.Set)) continue;
        *Found = &Sets[S];
        // The stride may exceed sizeof(Item) when the table's items are embedded in larger
        // structures, which is why the walk below goes by bytes and not by Item pointers.
        ULONG Stride = ItemSize ? ItemSize : sizeof(Item);
        const auto* Base = reinterpret_cast<const uint8_t*>(Sets[S].*Items);
        for (ULONG I = 0; Base && I < Sets[S].*ItemsCount; ++I) {
            const auto* Candidate = reinterpret_cast<const Item*>(Base + size_t{I} * Stride);
            if (Candidate->*IdMember == Request.Id) return Candidate;
        }
        // The first set with the right GUID ends the search, even if a later entry repeats that
        // GUID. Found stays set here, which lets the caller tell an unknown item from an unknown
        // set.
        return nullptr;
    }
    return nullptr;
}

// What the checks decided: refuse with Status/Information, or call Handler.
struct Decision {
    // Null means that no handler is to be called, and Send then answers with Status and
    // Information.
    PFNKSHANDLER Handler = nullptr;
    NTSTATUS Status = STATUS_SUCCESS;
    ULONG_PTR Information = 0;
    // Smallest request and data sizes, in bytes, that Send accepts before it calls Handler; 0
    // demands nothing.
    ULONG MinRequest = 0;
    ULONG MinData = 0;
    bool SizeQueryAllowed = false;  // a property get: no data buffer asks for MinData
    bool InPlace = false;           // the handler works on the caller's buffer
    bool CopyBack = false;          // the bytes returned go back to the caller
};

// Leaves Handler null, which is what marks the decision as final. The status may still be a
// success, as for a set-support request.
Decision Refuse(NTSTATUS Status, ULONG_PTR Information = 0) {
    Decision D;
    D.Status = Status;
    D.Information = Information;
    return D;
}

// Picks the handler and size limits for one property request. The order matters: set support needs
// only the set, so it is answered before the item is required, and basic support is tested before
// the get and set flags.
Decision CheckProperty(const KSAUTOMATION_TABLE* Table, const KSIDENTIFIER& Request) {
    if (!Table) return Refuse(STATUS_NOT_FOUND);
    const KSPROPERTY_SET* Set = nullptr;
    const KSPROPERTY_ITEM* Item =
        FindItem(Table->PropertySets, Table->PropertySetsCount, Table->PropertyItemSize,
                 &KSPROPERTY_SET::PropertyItem, &KSPROPERTY_SET::PropertiesCount,
                 &KSPROPERTY_ITEM::PropertyId, Request, &Set);
    if (!Set) return Refuse(STATUS_NOT_FOUND);
    // Success without a handler: finding the set is the whole answer, and Request.Id plays no
    // part.
    if (Request.Flags & KSPROPERTY_TYPE_SETSUPPORT) return Refuse(STATUS_SUCCESS);
    if (!Item) return Refuse(STATUS_NOT_FOUND);
    Decision D;
    bool Get = Request.Flags & KSPROPERTY_TYPE_GET;
    bool Put = Request.Flags & KSPROPERTY_TYPE_SET;
    // MinData stays 0 on this path, so a support request may come with a data buffer of any size
    // or none.
    if (Request.Flags & KSPROPERTY_TYPE_BASICSUPPORT) {
        D.Handler = Item->SupportHandler;
        D.CopyBack = true;
    } else if (Get == Put) {
        // Equal flags mean that both or neither of get and set were asked for, and neither case
        // names one handler.
        return Refuse(STATUS_INVALID_PARAMETER);
    } else if (Get) {
        D.Handler = Item->GetPropertyHandler;
        D.MinData = Item->MinData;
        D.SizeQueryAllowed = true;
        D.CopyBack = true;
    } else {
        D.Handler = Item->SetPropertyHandler;
        // CopyBack stays false: data flows only towards the handler, and the caller's buffer is
        // left as it was.
        D.MinData = Item->MinData;
    }
    // An item may exist without supporting the requested operation; that is answered like an
    // unknown item.
    if (!D.Handler) return Refuse(STATUS_NOT_FOUND);
    D.MinRequest = Item->MinProperty;
    return D;
}

// Follows the steps of CheckProperty, but the direction of the data comes from the flags of the
// table's item and not from those of the request.
Decision CheckMethod(const KSAUTOMATION_TABLE* Table, const KSIDENTIFIER& Request) {
    if (!Table) return Refuse(STATUS_NOT_FOUND);
    const KSMETHOD_SET* Set = nullptr;
    const KSMETHOD_ITEM* Item = FindItem(
        Table->MethodSets, Table->MethodSetsCount, Table->MethodItemSize, &KSMETHOD_SET::MethodItem,
        &KSMETHOD_SET::MethodsCount, &KSMETHOD_ITEM::MethodId, Request, &Set);
    if (!Set) return Refuse(STATUS_NOT_FOUND);
    if (Request.Flags & KSMETHOD_TYPE_SETSUPPORT) return Refuse(STATUS_SUCCESS);
    if (!Item) return Refuse(STATUS_NOT_FOUND);
    Decision D;
    if (Request.Flags & KSMETHOD_TYPE_BASICSUPPORT) {
        D.Handler = Item->SupportHandler;
        D.CopyBack = true;
    } else {
        D.Handler = Item->MethodHandler;
        // SizeQueryAllowed stays false, so a method called without data while MinData is nonzero
        // is refused as too small.
        D.MinData = Item->MinData;
        // Keeps only the direction bits, so other flags on the item cannot upset the equality
        // tests below.
        ULONG Type = Item->Flags & (KSMETHOD_TYPE_SOURCE | KSMETHOD_TYPE_MODIFY);
        D.InPlace = Type & KSMETHOD_TYPE_SOURCE;
        // A method that only takes input has nothing to return. An in-place method needs no copy
        // either, as its handler writes to the caller's buffer directly.
        D.CopyBack = Type == KSMETHOD_TYPE_READ || Type == KSMETHOD_TYPE_MODIFY;
    }
    if (!D.Handler) return Refuse(STATUS_NOT_FOUND);
    D.MinRequest = Item->MinMethod;
    return D;
}

// Carries a request through its stages: reference the object, copy the request, decide on a
// handler, check the sizes, call the handler with a built IRP, and copy the result back. Each
// refusal returns before the handler runs, with the reason in Result.Status.
RequestResult Send(RequestKind Kind, Handle Object, const void* Request, size_t RequestSize,
                   void* Data, ULONG DataSize, const RequestOptions& Options) {
    impl::RequirePassiveLevel(Kind == RequestKind::Property ? "property request"
                                                            : "method request");
    RequestResult Result;
    // A null Data is fine as long as DataSize is 0.
    if (!Request || (DataSize && !Data)) {
        Result.Status = STATUS_INVALID_PARAMETER;
        return Result;
    }

    // The object and its automation table: a pin's own, or its filter's.
    impl::FilterRecord* Filter = nullptr;
    // The handle is tried as a pin first and as a filter second; if it is neither, it is invalid.
    impl::PinRecord* Pin = impl::ReferencePin(Object);
    if (Pin) {
        Filter = Pin->Filter;
    } else {
        Filter = impl::ReferenceFilter(Object);
        if (!Filter) {
            Result.Status = STATUS_INVALID_HANDLE;
            return Result;
        }
    }
    // Gives the reference back on every return below, including the early ones. Only one was
    // taken: for a pin, Filter is merely read from the pin's record and must not be released here.
    struct Release {
        impl::FilterRecord* Filter;
        impl::PinRecord* Pin;
        ~Release() { Pin ? Pin->References.Release() : Filter->References.Release(); }
    } Reference{Filter, Pin};
    // A missing descriptor leaves this null, and the checks then answer STATUS_NOT_FOUND.
    const KSAUTOMATION_TABLE* Table = nullptr;
    if (Pin) {
        Table = Pin->Pin->Descriptor ? Pin->Pin->Descriptor->AutomationTable : nullptr;
    } else {
        Table = Filter->Filter->Descriptor ? Filter->Filter->Descriptor->AutomationTable : nullptr;
    }

    // Must come before the copy: the identifier is read from it below, and the upper limit bounds
    // the allocation.
    if (RequestSize < sizeof(KSIDENTIFIER) || RequestSize > impl::kLargestRequest) {
        Result.Status =
            RequestSize < sizeof(KSIDENTIFIER) ? STATUS_BUFFER_TOO_SMALL : STATUS_INVALID_PARAMETER;
        return Result;
    }
    // Checks and handler both work on this copy, so a caller that changes its request meanwhile
    // cannot alter what was checked, and writes by the handler do not reach the caller's request.
    impl::AlignedBytes RequestCopy(RequestSize);
    std::memcpy(RequestCopy.Data(), Request, RequestSize);
    auto* Identifier = reinterpret_cast<KSIDENTIFIER*>(RequestCopy.Data());

    Decision D = Kind == RequestKind::Property ? CheckProperty(Table, *Identifier)
                                               : CheckMethod(Table, *Identifier);
    // Also taken by a successful set-support request, whose status is STATUS_SUCCESS.
    if (!D.Handler) {
        Result.Status = D.Status;
        Result.Information = D.Information;
        return Result;
    }
    // An item's minimum request is never below the identifier itself.
    if (RequestSize < D.MinRequest) {
        Result.Status = STATUS_BUFFER_TOO_SMALL;
        return Result;
    }
    // Tells the caller how large a buffer to bring: with MinData 16 and no data, the answer is
    // STATUS_BUFFER_OVERFLOW with Information 16. It has to precede the next test, which would
    // refuse the same request as too small.
    if (DataSize == 0 && D.MinData > 0 && D.SizeQueryAllowed) {
        Result.Status = STATUS_BUFFER_OVERFLOW;
        Result.Information = D.MinData;
        return Result;
    }
    if (DataSize < D.MinData) {
        Result.Status = STATUS_BUFFER_TOO_SMALL;
        return Result;
    }

    // The system's copy of the data, exactly DataSize bytes so that an overrun is caught;
    // a SOURCE method gets the caller's own buffer.
    std::unique_ptr<uint8_t[]> SystemBuffer;
    // Stays null when DataSize is 0, so a handler whose item has MinData 0 can receive no buffer.
    void* HandlerData = nullptr;
    if (DataSize) {
        if (D.InPlace) {
            HandlerData = Data;
        } else {
            SystemBuffer.reset(new uint8_t[DataSize]);
            // Copied in for gets as well, so the handler sees the caller's bytes and not
            // uninitialised memory.
            std::memcpy(SystemBuffer.get(), Data, DataSize);
            HandlerData = SystemBuffer.get();
        }
    }

    impl::HostIrp Irp(Filter, Pin, Options.IrpNamesNoFilter);
    Irp.Stack.Parameters.DeviceIoControl.OutputBufferLength = DataSize;
    Irp.Stack.Parameters.DeviceIoControl.InputBufferLength = static_cast<ULONG>(RequestSize);
    Irp.Stack.Parameters.DeviceIoControl.IoControlCode =
        Kind == RequestKind::Property ? IOCTL_KS_PROPERTY : IOCTL_KS_METHOD;
    // Points to the copy, the same address the handler receives as its request argument.
    Irp.Stack.Parameters.DeviceIoControl.Type3InputBuffer = Identifier;
    // The caller's own buffer, even where the handler is given the system's copy as its data
    // argument.
    Irp.Irp.UserBuffer = Data;

    Result.Status = D.Handler(&Irp.Irp, Identifier, HandlerData);
    impl::CheckCallbackReturn(Kind == RequestKind::Property ? "property handler" : "method handler",
                              PASSIVE_LEVEL);
    Result.Information = Irp.Irp.IoStatus.Information;
    // Checked on success only, since just then is Information used as a count of bytes to copy.
    if (Result.Information > DataSize && NT_SUCCESS(Result.Status)) {
        host::ReportVerifierFailure("KS_INFORMATION_OVERRUN",
                                    "handler returned " + std::to_string(Result.Information) +
                                        " bytes from a " + std::to_string(DataSize) +
                                        "-byte buffer");
    }
    if (SystemBuffer && D.CopyBack && NT_SUCCESS(Result.Status)) {
        // Copies what the handler claims to have returned, limited to the buffer: of 16 bytes, a
        // claim of 12 copies 12 and a claim of 20 copies 16. The limit is still needed after the
        // report above, because that call may return.
        std::memcpy(Data, SystemBuffer.get(), std::min<ULONG_PTR>(Result.Information, DataSize));
    }
    return Result;
}

}  // namespace

RequestResult SendProperty(Handle Object, const void* Request, size_t RequestSize, void* Data,
                           ULONG DataSize, const RequestOptions& Options) {
    return Send(RequestKind::Property, Object, Request, RequestSize, Data, DataSize, Options);
}

// Shares every step with SendProperty except the choice of table and the size query, which is
// answered for property gets only.
RequestResult SendMethod(Handle Object, const void* Request, size_t RequestSize, void* Data,
                         ULONG DataSize, const RequestOptions& Options) {
    return Send(RequestKind::Method, Object, Request, RequestSize, Data, DataSize, Options);
}

}  // namespace host::ks
