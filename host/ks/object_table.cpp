// The host's tables: the loaded device, the handle table, the objects by platform address.
#include <map>
#include <string>
#include <unordered_map>

#include "host/kernel/host_kernel.h"
#include "host/ks/ks_objects.h"

namespace host::ks::impl {
namespace {

// An entry holds either a filter or a pin: AddFilterHandle and AddPinHandle each set one member.
// The lookups test the member they need, so a pin handle passed as a filter handle counts as not
// found.
struct HandleEntry {
    std::unique_ptr<FilterRecord> Filter;  // owned while the handle is open
    PinRecord* Pin = nullptr;              // owned by its filter
};

struct Tables {
    std::mutex Lock;  // guards every member
    std::unique_ptr<DeviceRecord> Device;
    std::map<Handle, HandleEntry> Handles;  // ordered: handles grow, so oldest first
    Handle NextHandle = 1;
    std::unordered_map<const KSFILTER*, FilterRecord*> Filters;
    std::unordered_map<const KSPIN*, PinRecord*> Pins;
};

// The mutex inside is not recursive, so a function here that holds it must not call another one
// that takes it.
Tables& HostTables() {
    static Tables Instance;
    return Instance;
}

}  // namespace

// Succeeds until CloseAndWait has set Closing. Each true result must be paired with one Release; a
// false result must not be.
bool Rundown::Acquire() {
    std::lock_guard<std::mutex> Guard(Lock);
    if (Closing) return false;
    ++Active;
    return true;
}

void Rundown::Release() {
    std::lock_guard<std::mutex> Guard(Lock);
    // Notifying under the lock keeps the waiter in CloseAndWait from returning, and its caller
    // from destroying this object, while notify_all still runs.
    if (--Active == 0) Drained.notify_all();
}

// Closing is set first so that Active can only fall from here on, and it is not reset afterwards.
// A thread that calls this while holding a reference of its own waits for itself forever.
void Rundown::CloseAndWait() {
    std::unique_lock<std::mutex> Guard(Lock);
    Closing = true;
    Drained.wait(Guard, [this] { return Active == 0; });
}

DeviceRecord* ReferenceDevice() {
    Tables& T = HostTables();
    std::lock_guard<std::mutex> Guard(T.Lock);
    // Lookup and Acquire happen under one table lock, so TakeDevice cannot remove the device
    // between them. Null means that no device is installed or that it is closing; otherwise the
    // caller owes a References.Release.
    return T.Device && T.Device->References.Acquire() ? T.Device.get() : nullptr;
}

bool DeviceInstalled() {
    Tables& T = HostTables();
    std::lock_guard<std::mutex> Guard(T.Lock);
    return T.Device != nullptr;
}

void InstallDevice(std::unique_ptr<DeviceRecord> Device) {
    Tables& T = HostTables();
    std::lock_guard<std::mutex> Guard(T.Lock);
    // A device already in the table would be destroyed by this assignment, with the table lock
    // held.
    T.Device = std::move(Device);
}

std::unique_ptr<DeviceRecord> TakeDevice() {
    Tables& T = HostTables();
    std::lock_guard<std::mutex> Guard(T.Lock);
    // The moved-from pointer is null, so later ReferenceDevice calls fail. References handed out
    // earlier stay valid only as long as the new owner keeps the record.
    return std::move(T.Device);
}

Handle AddFilterHandle(std::unique_ptr<FilterRecord> Filter) {
    Tables& T = HostTables();
    std::lock_guard<std::mutex> Guard(T.Lock);
    Handle H = T.NextHandle++;
    // Self is written before the lock is released, so whoever finds the record through the table
    // sees its handle already set.
    Filter->Self = H;
    T.Handles[H].Filter = std::move(Filter);
    return H;
}

Handle AddPinHandle(PinRecord* Pin) {
    Tables& T = HostTables();
    std::lock_guard<std::mutex> Guard(T.Lock);
    Handle H = T.NextHandle++;
    Pin->Self = H;
    T.Handles[H].Pin = Pin;
    return H;
}

FilterRecord* ReferenceFilter(Handle Filter) {
    Tables& T = HostTables();
    std::lock_guard<std::mutex> Guard(T.Lock);
    auto It = T.Handles.find(Filter);
    if (It == T.Handles.end() || !It->second.Filter) return nullptr;
    FilterRecord* Record = It->second.Filter.get();
    // Acquiring under the table lock closes the gap in which RemoveFilterHandle could hand the
    // record to a closer that destroys it. A filter that is already closing gives null, just like
    // an unknown handle.
    return Record->References.Acquire() ? Record : nullptr;
}

PinRecord* ReferencePin(Handle Pin) {
    Tables& T = HostTables();
    std::lock_guard<std::mutex> Guard(T.Lock);
    auto It = T.Handles.find(Pin);
    if (It == T.Handles.end() || !It->second.Pin) return nullptr;
    PinRecord* Record = It->second.Pin;
    return Record->References.Acquire() ? Record : nullptr;
}

std::unique_ptr<FilterRecord> RemoveFilterHandle(Handle Filter) {
    Tables& T = HostTables();
    std::lock_guard<std::mutex> Guard(T.Lock);
    auto It = T.Handles.find(Filter);
    if (It == T.Handles.end() || !It->second.Filter) return nullptr;
    // Ownership moves out before the erase, which would otherwise destroy the record. Of two
    // concurrent closes only one gets it; the other finds no entry and gets null.
    std::unique_ptr<FilterRecord> Record = std::move(It->second.Filter);
    T.Handles.erase(It);
    return Record;
}

PinRecord* RemovePinHandle(Handle Pin) {
    Tables& T = HostTables();
    std::lock_guard<std::mutex> Guard(T.Lock);
    auto It = T.Handles.find(Pin);
    if (It == T.Handles.end() || !It->second.Pin) return nullptr;
    PinRecord* Record = It->second.Pin;
    // Only the handle goes away; the record still belongs to its filter's pin list until
    // DestroyPin erases it there.
    T.Handles.erase(It);
    return Record;
}

bool IsPinHandle(Handle Object) {
    Tables& T = HostTables();
    std::lock_guard<std::mutex> Guard(T.Lock);
    auto It = T.Handles.find(Object);
    return It != T.Handles.end() && It->second.Pin;
}

std::vector<Handle> OpenFilterHandles() {
    Tables& T = HostTables();
    std::lock_guard<std::mutex> Guard(T.Lock);
    // The result is a snapshot: the caller can close the filters without the table lock, but a
    // listed handle may have been closed meanwhile.
    std::vector<Handle> Result;
    for (const auto& [H, Entry] : T.Handles) {
        if (Entry.Filter) Result.push_back(H);
    }
    return Result;
}

void RegisterFilterObject(FilterRecord* Filter) {
    Tables& T = HostTables();
    std::lock_guard<std::mutex> Guard(T.Lock);
    T.Filters[Filter->Filter] = Filter;
}

void UnregisterFilterObject(FilterRecord* Filter) {
    Tables& T = HostTables();
    std::lock_guard<std::mutex> Guard(T.Lock);
    // The key is read from the record, so this must run while the record still holds the platform
    // pointer it was registered with.
    T.Filters.erase(Filter->Filter);
}

void RegisterPinObject(PinRecord* Pin) {
    Tables& T = HostTables();
    std::lock_guard<std::mutex> Guard(T.Lock);
    T.Pins[Pin->Pin] = Pin;
}

void UnregisterPinObject(PinRecord* Pin) {
    Tables& T = HostTables();
    std::lock_guard<std::mutex> Guard(T.Lock);
    T.Pins.erase(Pin->Pin);
}

FilterRecord* ReferenceFilterObject(PKSFILTER Filter, bool* Unknown) {
    Tables& T = HostTables();
    std::lock_guard<std::mutex> Guard(T.Lock);
    auto It = T.Filters.find(Filter);
    *Unknown = It == T.Filters.end();
    // Unknown separates the two null results: true when the address was never registered or is
    // gone, false when the filter is known but closing. KsFilterAttemptProcessing reports only the
    // first.
    if (*Unknown) return nullptr;
    return It->second->References.Acquire() ? It->second : nullptr;
}

// Unlike ReferencePin this takes no reference, so the result is good only while something else
// keeps the pin open, such as the driver callback that is using it.
PinRecord* FindPinObject(PKSPIN Pin) {
    Tables& T = HostTables();
    std::lock_guard<std::mutex> Guard(T.Lock);
    auto It = T.Pins.find(Pin);
    return It == T.Pins.end() ? nullptr : It->second;
}

HostIrp::HostIrp(FilterRecord* Filter, PinRecord* Pin, bool NamesNoFilter) {
    // Irp points into this same object, at Stack and Context, so a HostIrp must stay where it was
    // built and outlive the callback that receives it.
    Irp.Tail.Overlay.CurrentStackLocation = &Stack;
    Irp.IoStatus.Status = STATUS_SUCCESS;
    Irp.IoStatus.Information = 0;
    Context = IrpContext{kIrpContextMagic, Filter, Pin};
    Irp.PlatformContext = NamesNoFilter ? nullptr : &Context;
}

void RequirePassiveLevel(const char* What) {
    KIRQL Irql = KeGetCurrentIrql();
    if (Irql != PASSIVE_LEVEL) {
        host::ReportVerifierFailure(
            "IRQL_NOT_LESS_OR_EQUAL",
            std::string(What) + " at IRQL " + std::to_string(Irql) + ", not PASSIVE_LEVEL");
    }
}

void CheckCallbackReturn(const char* Callback, KIRQL Expected) {
    KIRQL Irql = KeGetCurrentIrql();
    if (Irql != Expected) {
        host::ReportVerifierFailure("IRQL_NOT_RESTORED",
                                    std::string(Callback) + " returned at IRQL " +
                                        std::to_string(Irql) + ", entered at " +
                                        std::to_string(Expected));
    }
}

const KSPIN_DESCRIPTOR_EX* PinDescriptorAt(const KSFILTER_DESCRIPTOR* Descriptor, ULONG PinId) {
    if (!Descriptor || PinId >= Descriptor->PinDescriptorsCount || !Descriptor->PinDescriptors)
        return nullptr;
    // A size of 0 is taken as the platform's own descriptor size.
    ULONG Stride =
        Descriptor->PinDescriptorSize ? Descriptor->PinDescriptorSize : sizeof(KSPIN_DESCRIPTOR_EX);
    // Steps by the descriptor's own stride, not by array indexing, because a driver may use larger
    // entries: with a stride of 200, PinId 2 lies at byte 400. Widening PinId first keeps the
    // product from wrapping at 32 bits where size_t is wider.
    return reinterpret_cast<const KSPIN_DESCRIPTOR_EX*>(
        reinterpret_cast<const uint8_t*>(Descriptor->PinDescriptors) + size_t{PinId} * Stride);
}

}  // namespace host::ks::impl

using host::ks::impl::IrpContext;
using host::ks::impl::kIrpContextMagic;

PKSFILTER KsGetFilterFromIrp(PIRP Irp) {
    if (!Irp || !Irp->PlatformContext) return nullptr;
    const auto* Context = static_cast<const IrpContext*>(Irp->PlatformContext);
    if (Context->Magic != kIrpContextMagic) {
        host::ReportVerifierFailure("KS_INVALID_IRP",
                                    "KsGetFilterFromIrp on an IRP the class driver did not build");
        return nullptr;
    }
    // The context may name no filter; null is then a valid answer and nothing is reported.
    return Context->Filter ? Context->Filter->Filter : nullptr;
}

PKSFILTER KsPinGetParentFilter(PKSPIN Pin) {
    host::ks::impl::PinRecord* Record = host::ks::impl::FindPinObject(Pin);
    if (!Record) {
        host::ReportVerifierFailure("KS_INVALID_OBJECT", "KsPinGetParentFilter on an unknown pin");
        return nullptr;
    }
    return Record->Filter->Filter;
}
