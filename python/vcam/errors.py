"""Exceptions of the vcam package: each device refusal carries the status the device answered."""

# Every NTSTATUS the device answers with, by value, so that errors read as the device's own.
STATUS_NAMES = {
    0x00000000: "STATUS_SUCCESS",
    0x00000102: "STATUS_TIMEOUT",
    0x00000103: "STATUS_PENDING",
    0x80000005: "STATUS_BUFFER_OVERFLOW",
    0x8000001A: "STATUS_NO_MORE_ENTRIES",
    0xC0000001: "STATUS_UNSUCCESSFUL",
    0xC0000002: "STATUS_NOT_IMPLEMENTED",
    0xC0000008: "STATUS_INVALID_HANDLE",
    0xC000000D: "STATUS_INVALID_PARAMETER",
    0xC000000F: "STATUS_NO_SUCH_FILE",
    0xC0000010: "STATUS_INVALID_DEVICE_REQUEST",
    0xC0000011: "STATUS_END_OF_FILE",
    0xC0000017: "STATUS_NO_MEMORY",
    0xC0000022: "STATUS_ACCESS_DENIED",
    0xC0000023: "STATUS_BUFFER_TOO_SMALL",
    0xC0000024: "STATUS_OBJECT_TYPE_MISMATCH",
    0xC0000033: "STATUS_OBJECT_NAME_INVALID",
    0xC0000034: "STATUS_OBJECT_NAME_NOT_FOUND",
    0xC0000035: "STATUS_OBJECT_NAME_COLLISION",
    0xC000003A: "STATUS_OBJECT_PATH_NOT_FOUND",
    0xC0000043: "STATUS_SHARING_VIOLATION",
    0xC000009A: "STATUS_INSUFFICIENT_RESOURCES",
    0xC00000BB: "STATUS_NOT_SUPPORTED",
    0xC00000E5: "STATUS_INTERNAL_ERROR",
    0xC0000184: "STATUS_INVALID_DEVICE_STATE",
    0xC0000225: "STATUS_NOT_FOUND",
    0xC0000272: "STATUS_NO_MATCH",
    0xC000009D: "STATUS_DEVICE_NOT_CONNECTED",
}


STATUS_NO_MORE_ENTRIES = 0x8000001A
STATUS_UNSUCCESSFUL = 0xC0000001
STATUS_NOT_FOUND = 0xC0000225


def status_name(status):
    """The name of an NTSTATUS value (given signed or unsigned), or STATUS_0x... when unnamed."""
    status &= 0xFFFFFFFF
    return STATUS_NAMES.get(status, "STATUS_0x%08X" % status)


def is_success(status):
    """Success and informational values (the top bit clear), as NT_SUCCESS tests them."""
    return (status & 0x80000000) == 0


class VcamError(Exception):
    """Base class of everything the package raises about the device or the service."""


class DeviceError(VcamError):
    """The device refused a request: `status` is the NTSTATUS, `status_name` its name."""

    def __init__(self, what, status):
        self.status = status & 0xFFFFFFFF
        self.status_name = status_name(status)
        self.what = what
        super().__init__("%s: %s" % (what, self.status_name))


class ServiceUnavailable(VcamError, ConnectionError):
    """No server answers on the socket (is `vcam serve` running?)."""


class ServiceGone(VcamError, ConnectionError):
    """The server closed the connection or went away while it was in use."""


class ServiceTimeout(VcamError, TimeoutError):
    """The server did not answer within the timeout: it is stalled or overloaded."""
