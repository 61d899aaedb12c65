// Counted UTF-16 strings and RtlCompareMemory.
#include <cstring>

#include "platform/strings.h"

namespace {

// The longest Length a counted string can describe with room for its terminator.
constexpr size_t kMaxLength = 0xFFFC;

// Shared by both append calls. Sizes are in bytes, and a result of STATUS_BUFFER_TOO_SMALL leaves
// Destination as it was.
NTSTATUS Append(PUNICODE_STRING Destination, const WCHAR* Source, size_t SourceBytes) {
    // Returning early means an empty Source may have a null Buffer.
    if (SourceBytes == 0) return STATUS_SUCCESS;
    const size_t length = Destination->Length;
    // Added as size_t, so the sum cannot wrap as a USHORT would. With Length 4 and MaximumLength
    // 10, 6 bytes fit exactly but leave no room for a terminator; 4 bytes leave room for one.
    if (length + SourceBytes > Destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    auto* end = reinterpret_cast<unsigned char*>(Destination->Buffer) + length;
    // memmove, because a string may be appended to itself or to a buffer it overlaps.
    std::memmove(end, Source, SourceBytes);
    Destination->Length = static_cast<USHORT>(length + SourceBytes);
    // A terminator is added when there is room for one, as the platform does.
    if (Destination->Length + sizeof(WCHAR) <= Destination->MaximumLength) {
        Destination->Buffer[Destination->Length / sizeof(WCHAR)] = 0;
    }
    return STATUS_SUCCESS;
}

}  // namespace

void RtlInitUnicodeString(PUNICODE_STRING Destination, PCWSTR Source) {
    size_t bytes = 0;
    if (Source) {
        while (Source[bytes / sizeof(WCHAR)] != 0) bytes += sizeof(WCHAR);
        // Keeps bytes plus the terminator within a USHORT: at the cap, Length is 0xFFFC and
        // MaximumLength 0xFFFE.
        if (bytes > kMaxLength) bytes = kMaxLength;
    }
    // The string refers to Source and copies nothing, so Source must outlive it. A null Source
    // gives a null Buffer and both lengths 0.
    Destination->Buffer = const_cast<PWSTR>(Source);
    Destination->Length = static_cast<USHORT>(bytes);
    Destination->MaximumLength = static_cast<USHORT>(Source ? bytes + sizeof(WCHAR) : 0);
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
    if (!Source) return STATUS_SUCCESS;
    size_t units = 0;
    while (Source[units] != 0) ++units;
    return Append(Destination, Source, units * sizeof(WCHAR));
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source) {
    return Append(Destination, Source->Buffer, Source->Length);
}

SIZE_T RtlCompareMemory(const void* Source1, const void* Source2, SIZE_T Length) {
    const auto* a = static_cast<const unsigned char*>(Source1);
    const auto* b = static_cast<const unsigned char*>(Source2);
    SIZE_T equal = 0;
    while (equal < Length && a[equal] == b[equal]) ++equal;
    // The count of leading bytes that match, not an ordering: Length means the blocks are equal,
    // and 0 that the first byte differs or Length is 0.
    return equal;
}
