// The bounded text copy of the kernel's safe-string library (RtlStringCchCopyA semantics).
#include "exchange/bounded_text.h"

namespace {

// The largest character count the safe-string functions accept.
constexpr SIZE_T kMaxCharacters = 2147483647;

}  // namespace

NTSTATUS CopyBoundedText(CHAR* Destination, SIZE_T Capacity, const CHAR* Source) {
    if (Capacity == 0 || Capacity > kMaxCharacters) {
        return STATUS_INVALID_PARAMETER;
    }
    SIZE_T copied = 0;
    while (copied < Capacity && Source[copied] != 0) {
        Destination[copied] = Source[copied];
        ++copied;
    }
    if (copied < Capacity) {
        Destination[copied] = 0;
        return STATUS_SUCCESS;
    }
    // Capacity characters and no NUL: the last one gives way to it.
    Destination[Capacity - 1] = 0;
    return STATUS_BUFFER_OVERFLOW;
}
