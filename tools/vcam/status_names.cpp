// The status-name table: every NTSTATUS the platform declarations name.
#include "tools/vcam/status_names.h"

#include <cstdio>

namespace vcam {
namespace {

// Maps status values to their names by a linear search of a constant table, and falls back to the
// hexadecimal value for the rest. Each entry is written once through a macro that yields both the
// number and its spelling, so the two can't differ.
struct NamedStatus {
    NTSTATUS Value;
    const char* Name;
};

// The # operator takes the argument as spelled, without expanding it. The text is therefore the
// identifier even where the status constant is itself a macro.
#define VCAM_STATUS(name) \
    { name, #name }
constexpr NamedStatus kStatusNames[] = {
    VCAM_STATUS(STATUS_SUCCESS),
    VCAM_STATUS(STATUS_TIMEOUT),
    VCAM_STATUS(STATUS_PENDING),
    VCAM_STATUS(STATUS_BUFFER_OVERFLOW),
    VCAM_STATUS(STATUS_NO_MORE_ENTRIES),
    VCAM_STATUS(STATUS_UNSUCCESSFUL),
    VCAM_STATUS(STATUS_NOT_IMPLEMENTED),
    VCAM_STATUS(STATUS_INVALID_HANDLE),
    VCAM_STATUS(STATUS_INVALID_PARAMETER),
    VCAM_STATUS(STATUS_NO_SUCH_FILE),
    VCAM_STATUS(STATUS_INVALID_DEVICE_REQUEST),
    VCAM_STATUS(STATUS_END_OF_FILE),
    VCAM_STATUS(STATUS_NO_MEMORY),
    VCAM_STATUS(STATUS_ACCESS_DENIED),
    VCAM_STATUS(STATUS_BUFFER_TOO_SMALL),
    VCAM_STATUS(STATUS_OBJECT_TYPE_MISMATCH),
    VCAM_STATUS(STATUS_OBJECT_NAME_INVALID),
    VCAM_STATUS(STATUS_OBJECT_NAME_NOT_FOUND),
    VCAM_STATUS(STATUS_OBJECT_NAME_COLLISION),
    VCAM_STATUS(STATUS_OBJECT_PATH_NOT_FOUND),
    VCAM_STATUS(STATUS_SHARING_VIOLATION),
    VCAM_STATUS(STATUS_INSUFFICIENT_RESOURCES),
    VCAM_STATUS(STATUS_NOT_SUPPORTED),
    VCAM_STATUS(STATUS_INTERNAL_ERROR),
    VCAM_STATUS(STATUS_INVALID_DEVICE_STATE),
    VCAM_STATUS(STATUS_NOT_FOUND),
    VCAM_STATUS(STATUS_NO_MATCH),
};
#undef VCAM_STATUS

}  // namespace

// The first match wins, so if two entries had equal values, the later name would never be
// returned.
std::string StatusName(NTSTATUS Status) {
    for (const NamedStatus& Entry : kStatusNames) {
        if (Entry.Value == Status) return Entry.Name;
    }
    char Text[32];
    // The cast makes the value match %X, which takes an unsigned int. The result is 17 characters
    // long, well within the buffer.
    std::snprintf(Text, sizeof(Text), "STATUS_0x%08X", static_cast<unsigned>(Status));
    return Text;
}

}  // namespace vcam
