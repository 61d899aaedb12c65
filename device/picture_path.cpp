// Reading "PATH" from the settings key and building the picture file's name on it.
#include "device/picture_path.h"

#include "device/filter_lifecycle.h"
#include "platform/pool_tags.h"
#include "platform/strings.h"

namespace {

// The data of a KEY_VALUE_PARTIAL_INFORMATION answer starts here.
constexpr ULONG kPartialHeaderSize = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);

bool IsStringType(ULONG Type) {
    return Type == REG_SZ || Type == REG_EXPAND_SZ || Type == REG_MULTI_SZ;
}

// The folder text of a queried value: DataLength + 2 zeroed bytes with the whole code units of
// the data at the start. The odd byte of an odd length is left out, so the text always ends at
// a zero unit within the block. nullptr for another type or when no block can be had.
PWSTR CopyFolderText(const KEY_VALUE_PARTIAL_INFORMATION* Value, ULONG Available) {
    if (!IsStringType(Value->Type) || Value->DataLength > Available ||
        Value->DataLength > 0xFFFFFFFFu - sizeof(WCHAR)) {
        return nullptr;
    }
    const ULONG size = Value->DataLength + sizeof(WCHAR);
    auto* text = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, size, kPoolTagPicturePath));
    if (text == nullptr) {
        return nullptr;
    }
    memset(text, 0, size);
    memcpy(text, Value->Data, Value->DataLength & ~static_cast<ULONG>(1));
    return text;
}

}  // namespace

PWSTR ReadPicturePath() {
    UNICODE_STRING keyName = RTL_CONSTANT_STRING(kSettingsKeyPath);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               nullptr, nullptr);
    HANDLE key = nullptr;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_QUERY_VALUE, &attributes))) {
        return nullptr;
    }

    PWSTR text = nullptr;
    UNICODE_STRING valueName = RTL_CONSTANT_STRING(u"PATH");
    ULONG needed = 0;
    // The size query; an absent value answers otherwise and ends the read.
    const NTSTATUS sizeStatus =
        ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, nullptr, 0, &needed);
    if ((sizeStatus == STATUS_BUFFER_TOO_SMALL || sizeStatus == STATUS_BUFFER_OVERFLOW) &&
        needed >= kPartialHeaderSize) {
        auto* value = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(
            ExAllocatePoolWithTag(NonPagedPool, needed, kPoolTagPicturePath));
        if (value != nullptr) {
            ULONG returned = 0;
            if (NT_SUCCESS(ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, value,
                                           needed, &returned))) {
                text = CopyFolderText(value, needed - kPartialHeaderSize);
            }
            ExFreePool(value);
        }
    }
    ZwClose(key);
    return text;
}

BOOLEAN BuildPictureFilePath(PCWSTR Folder, PUNICODE_STRING Path) {
    Path->Length = 0;
    // An append that does not fit changes nothing and fails.
    return NT_SUCCESS(RtlAppendUnicodeToString(Path, u"\\DosDevices\\")) &&
           NT_SUCCESS(RtlAppendUnicodeToString(Path, Folder)) &&
           NT_SUCCESS(RtlAppendUnicodeToString(Path, u"\\RazAzi\\pelquin.bmp"));
}
