// Registry calls of the driver: ZwOpenKey, ZwQueryValueKey and RtlQueryRegistryValues.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/kernel/handles.h"
#include "host/kernel/host_kernel.h"
#include "host/kernel/registry_hive.h"
#include "host/kernel/text.h"

using namespace host::impl;

namespace {

constexpr std::string_view kServicesKey =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";

class KeyObject final : public HandleObject {
public:
    explicit KeyObject(std::string Path) : Path(std::move(Path)) {}
    std::string Describe() const override { return "key " + Path; }
    const std::string Path;
};

// A handle that is not open is a fault of the caller; one of another kind is a plain error.
std::shared_ptr<KeyObject> KeyFromHandle(HANDLE Handle, const char* Operation, NTSTATUS& Status) {
    auto object = LookupHandle(Handle);
    auto key = std::dynamic_pointer_cast<KeyObject>(object);
    if (key) return key;
    if (object) {
        Status = STATUS_OBJECT_TYPE_MISMATCH;
    } else {
        host::ReportVerifierFailure("INVALID_HANDLE",
                                    std::string(Operation) + " with a handle that is not open");
        Status = STATUS_INVALID_HANDLE;
    }
    return nullptr;
}

// The type of an entry's default: with a type check, DefaultType's high byte is the expected type.
ULONG DefaultTypeOf(const RTL_QUERY_REGISTRY_TABLE& entry) {
    if (entry.Flags & RTL_QUERY_REGISTRY_TYPECHECK)
        return entry.DefaultType & ((1u << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) - 1);
    return entry.DefaultType;
}

// Length in bytes of a default's data when the table gives 0: the text and its terminator(s).
ULONG DefaultLengthOf(const RTL_QUERY_REGISTRY_TABLE& entry) {
    if (entry.DefaultLength != 0 || !entry.DefaultData) return entry.DefaultLength;
    const auto* text = static_cast<const WCHAR*>(entry.DefaultData);
    size_t units = 0;
    switch (DefaultTypeOf(entry)) {
        case REG_SZ:
        case REG_EXPAND_SZ:
            while (text[units] != 0) ++units;
            return static_cast<ULONG>((units + 1) * sizeof(WCHAR));
        case REG_MULTI_SZ:
            while (text[units] != 0 || text[units + 1] != 0) ++units;
            return static_cast<ULONG>((units + 2) * sizeof(WCHAR));
        case REG_DWORD: return sizeof(ULONG);  // a DWORD default of length 0 is its 4 bytes
        default: return 0;
    }
}

// Copies a value's bytes out; empty data has no buffer behind it (data() may be null), and
// memcpy may not be handed a null pointer even for no bytes.
void CopyData(void* To, const std::vector<uint8_t>& Data, size_t Count) {
    if (Count != 0) std::memcpy(To, Data.data(), Count);
}

NTSTATUS CallRoutine(const RTL_QUERY_REGISTRY_TABLE& entry, PWSTR Name, ULONG Type,
                     std::vector<uint8_t>& Data, PVOID Context) {
    if (Type == REG_MULTI_SZ && !(entry.Flags & RTL_QUERY_REGISTRY_NOEXPAND)) {
        // One call per string, each as REG_SZ with its terminator, as the platform does.
        const size_t units = Data.size() / sizeof(WCHAR);
        std::vector<WCHAR> text(units + 1, 0);
        CopyData(text.data(), Data, units * sizeof(WCHAR));
        for (size_t start = 0; start < units && text[start] != 0;) {
            size_t end = start;
            while (end < units && text[end] != 0) ++end;
            const NTSTATUS status = entry.QueryRoutine(
                Name, REG_SZ, &text[start], static_cast<ULONG>((end - start + 1) * sizeof(WCHAR)),
                Context, entry.EntryContext);
            if (!NT_SUCCESS(status)) return status;
            start = end + 1;
        }
        return STATUS_SUCCESS;
    }
    return entry.QueryRoutine(Name, Type, Data.empty() ? nullptr : Data.data(),
                              static_cast<ULONG>(Data.size()), Context, entry.EntryContext);
}

// Tag of the string buffers the query allocates for direct string entries.
constexpr ULONG kQueryStringTag = PoolTag("RtlQ");
// Where the platform would raise an access violation, the query fails with its status.
constexpr NTSTATUS kStatusAccessViolation = static_cast<NTSTATUS>(0xC0000005L);
// No valid buffer lies in the first 64 KiB: a pointer there is a small integer taken for one.
constexpr uintptr_t kLowestValidAddress = 0x10000;

// Stores Data at a direct entry's EntryContext as the platform does: by the value's type, not
// by what the caller meant the memory for. Copies go through memcpy, since EntryContext need not
// be aligned for the structure it is taken as.
NTSTATUS StoreDirect(const RTL_QUERY_REGISTRY_TABLE& entry, ULONG Type,
                     const std::vector<uint8_t>& Data) {
    auto* context = static_cast<uint8_t*>(entry.EntryContext);
    const auto length = static_cast<ULONG>(Data.size());
    if (Type == REG_SZ || Type == REG_EXPAND_SZ || Type == REG_MULTI_SZ) {
        // A counted string: EntryContext is taken as a UNICODE_STRING.
        UNICODE_STRING text;
        std::memcpy(&text, context, sizeof(text));
        const ULONG terminated =
            length >= sizeof(WCHAR) && Data[length - 1] == 0 && Data[length - 2] == 0
                ? length
                : length + sizeof(WCHAR);
        if (terminated > 0xFFFF) return STATUS_BUFFER_TOO_SMALL;
        if (text.Buffer == nullptr) {
            text.Buffer =
                static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, terminated, kQueryStringTag));
            if (!text.Buffer) return STATUS_INSUFFICIENT_RESOURCES;
            text.MaximumLength = static_cast<USHORT>(terminated);
        } else if (terminated > text.MaximumLength) {
            return STATUS_BUFFER_TOO_SMALL;
        } else if (reinterpret_cast<uintptr_t>(text.Buffer) < kLowestValidAddress) {
            host::ReportVerifierFailure(
                "REGISTRY_DIRECT_STRING",
                "a string value stored through a direct entry whose UNICODE_STRING Buffer is " +
                    std::to_string(reinterpret_cast<uintptr_t>(text.Buffer)));
            return kStatusAccessViolation;
        }
        auto* buffer = reinterpret_cast<uint8_t*>(text.Buffer);
        CopyData(buffer, Data, length);
        std::memset(buffer + length, 0, terminated - length);
        text.Length = static_cast<USHORT>(terminated - sizeof(WCHAR));
        std::memcpy(context, &text, sizeof(text));
        return STATUS_SUCCESS;
    }
    if (length <= sizeof(ULONG)) {
        CopyData(context, Data, length);
        return STATUS_SUCCESS;
    }
    // Longer data: the first LONG at EntryContext is the buffer's size in bytes.
    LONG size;
    std::memcpy(&size, context, sizeof(size));
    if (size < 0) {
        if (static_cast<ULONGLONG>(-static_cast<LONGLONG>(size)) < length)
            return STATUS_BUFFER_TOO_SMALL;
        CopyData(context, Data, length);
        return STATUS_SUCCESS;
    }
    if (static_cast<ULONGLONG>(size) < static_cast<ULONGLONG>(length) + 2 * sizeof(ULONG))
        return STATUS_BUFFER_TOO_SMALL;
    const ULONG header[2] = {length, Type};
    std::memcpy(context, header, sizeof(header));
    CopyData(context + sizeof(header), Data, length);
    return STATUS_SUCCESS;
}

// One named entry of a query table against the key at Key.
NTSTATUS QueryNamedEntry(const RTL_QUERY_REGISTRY_TABLE& entry, const std::string& Key,
                         PVOID Context) {
    const std::string name = TerminatedToUtf8(entry.Name);
    ULONG type;
    std::vector<uint8_t> data;
    if (auto value = TheHive().GetValue(Key, name)) {
        type = value->Type;
        data = std::move(value->Data);
    } else if (DefaultTypeOf(entry) != REG_NONE) {
        type = DefaultTypeOf(entry);
        const ULONG length = DefaultLengthOf(entry);
        const auto* bytes = static_cast<const uint8_t*>(entry.DefaultData);
        if (bytes) data.assign(bytes, bytes + length);
    } else {
        return (entry.Flags & RTL_QUERY_REGISTRY_REQUIRED) ? STATUS_OBJECT_NAME_NOT_FOUND
                                                           : STATUS_SUCCESS;
    }

    NTSTATUS status = STATUS_SUCCESS;
    if (entry.Flags & RTL_QUERY_REGISTRY_DIRECT) {
        if (!entry.EntryContext) return STATUS_INVALID_PARAMETER;
        if ((entry.Flags & RTL_QUERY_REGISTRY_TYPECHECK) &&
            type != entry.DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT)
            return STATUS_OBJECT_TYPE_MISMATCH;
        status = StoreDirect(entry, type, data);
        if (!NT_SUCCESS(status)) return status;
    } else if (entry.QueryRoutine) {
        status = CallRoutine(entry, entry.Name, type, data, Context);
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    if (NT_SUCCESS(status) && (entry.Flags & RTL_QUERY_REGISTRY_DELETE))
        TheHive().DeleteValue(Key, name);
    return status;
}

// An entry with a routine and no name: the routine sees every value of the key.
NTSTATUS QueryAllValues(const RTL_QUERY_REGISTRY_TABLE& entry, const std::string& Key,
                        PVOID Context) {
    const auto values = TheHive().Values(Key);
    if (values.empty()) {
        if (entry.Flags & RTL_QUERY_REGISTRY_REQUIRED) return STATUS_OBJECT_NAME_NOT_FOUND;
        if (entry.Flags & RTL_QUERY_REGISTRY_NOVALUE) {
            return entry.QueryRoutine(nullptr, REG_NONE, nullptr, 0, Context, entry.EntryContext);
        }
        return STATUS_SUCCESS;
    }
    for (const HiveValue& value : values) {
        std::u16string name = Utf8ToUtf16(value.Name);
        std::vector<uint8_t> data = value.Data;
        const NTSTATUS status = CallRoutine(entry, name.data(), value.Type, data, Context);
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                   POBJECT_ATTRIBUTES ObjectAttributes) {
    (void)DesiredAccess;  // the host's hive is readable by everyone
    RequirePassive("ZwOpenKey");
    if (!KeyHandle || !ObjectAttributes || !ObjectAttributes->ObjectName)
        return STATUS_INVALID_PARAMETER;
    std::string name = CountedToUtf8(ObjectAttributes->ObjectName);
    if (ObjectAttributes->RootDirectory) {
        NTSTATUS status = STATUS_SUCCESS;
        auto root = KeyFromHandle(ObjectAttributes->RootDirectory, "ZwOpenKey", status);
        if (!root) return status;
        name = root->Path + "\\" + name;
    } else if (name.empty() || name.front() != '\\') {
        return STATUS_OBJECT_NAME_INVALID;
    }
    auto path = NormaliseKeyPath(name);
    if (!path) return STATUS_OBJECT_NAME_INVALID;
    if (!TheHive().KeyExists(*path)) return STATUS_OBJECT_NAME_NOT_FOUND;
    *KeyHandle = InsertHandle(std::make_shared<KeyObject>(*path));
    return STATUS_SUCCESS;
}

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                         PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
    RequirePassive("ZwQueryValueKey");
    NTSTATUS status = STATUS_SUCCESS;
    auto key = KeyFromHandle(KeyHandle, "ZwQueryValueKey", status);
    if (!key) return status;
    if (!ResultLength || KeyValueInformationClass != KeyValuePartialInformation)
        return STATUS_INVALID_PARAMETER;
    auto value = TheHive().GetValue(key->Path, CountedToUtf8(ValueName));
    if (!value) return STATUS_OBJECT_NAME_NOT_FOUND;

    // The fixed part is the three ULONGs before Data.
    constexpr ULONG kFixed = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
    const auto dataLength = static_cast<ULONG>(value->Data.size());
    *ResultLength = kFixed + dataLength;
    if (Length < kFixed || !KeyValueInformation) return STATUS_BUFFER_TOO_SMALL;
    auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(KeyValueInformation);
    info->TitleIndex = 0;
    info->Type = value->Type;
    info->DataLength = dataLength;
    const ULONG room = Length - kFixed;
    if (dataLength != 0)
        std::memcpy(info->Data, value->Data.data(), room < dataLength ? room : dataLength);
    return room < dataLength ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// A missing key with RTL_REGISTRY_OPTIONAL is a success that reads nothing: no entry is
// touched, no default applied and no routine called. Without the flag it is
// STATUS_OBJECT_NAME_NOT_FOUND. REG_EXPAND_SZ data is passed on unexpanded.
NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                PVOID Context, PVOID Environment) {
    (void)Environment;
    RequirePassive("RtlQueryRegistryValues");
    if (!QueryTable) return STATUS_INVALID_PARAMETER;
    const bool optional = (RelativeTo & RTL_REGISTRY_OPTIONAL) != 0;
    std::string name = TerminatedToUtf8(Path);
    switch (RelativeTo & ~static_cast<ULONG>(RTL_REGISTRY_OPTIONAL)) {
        case RTL_REGISTRY_ABSOLUTE: break;
        case RTL_REGISTRY_SERVICES: name = std::string(kServicesKey) + name; break;
        default: return STATUS_INVALID_PARAMETER;
    }
    const auto top = NormaliseKeyPath(name);
    if (!top) return STATUS_OBJECT_NAME_INVALID;
    if (!TheHive().KeyExists(*top)) return optional ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;

    std::string current = *top;
    for (PRTL_QUERY_REGISTRY_TABLE entry = QueryTable; entry->QueryRoutine || entry->Name;
         ++entry) {
        if (entry->Flags & RTL_QUERY_REGISTRY_TOPKEY) current = *top;
        if (entry->Flags & RTL_QUERY_REGISTRY_SUBKEY) {
            auto subkey = NormaliseKeyPath(*top + "\\" + TerminatedToUtf8(entry->Name));
            if (!subkey) return STATUS_OBJECT_NAME_INVALID;
            if (!TheHive().KeyExists(*subkey) && (entry->Flags & RTL_QUERY_REGISTRY_REQUIRED)) {
                return STATUS_OBJECT_NAME_NOT_FOUND;
            }
            current = *subkey;
            if (!entry->QueryRoutine) continue;
            const NTSTATUS status = QueryAllValues(*entry, current, Context);
            if (!NT_SUCCESS(status)) return status;
            continue;
        }
        NTSTATUS status;
        if (entry->Name) {
            status = QueryNamedEntry(*entry, current, Context);
        } else if (entry->Flags & RTL_QUERY_REGISTRY_DIRECT) {
            status = STATUS_INVALID_PARAMETER;
        } else {
            status = QueryAllValues(*entry, current, Context);
        }
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}
