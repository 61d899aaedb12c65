"""Feed and capture the vcam virtual camera from Python, through `vcam serve`.

    import vcam
    with vcam.Camera(640, 480, 30, name="Python") as cam:   # a feeder
        cam.send(frame); cam.sleep_until_next_frame()
    with vcam.Capture("rgb24", (640, 480), 30) as cap:      # a capture program
        for frame in cap: ...
    vcam.list()                                              # the server's slots and consumers
"""

import json

from .camera import Camera
from .capture import Capture, Frame, I420Frame
from .connection import STATUS, Connection, default_socket_path
from .device import FORMAT_SIZES, I420_SIZES, Watched
from .errors import (DeviceError, ServiceGone, ServiceTimeout, ServiceUnavailable, VcamError,
                     status_name)

__all__ = ["Camera", "Capture", "Frame", "I420Frame", "Watched", "list", "default_socket_path",
           "FORMAT_SIZES", "I420_SIZES", "VcamError", "DeviceError", "ServiceUnavailable",
           "ServiceGone", "ServiceTimeout", "status_name"]


def list(socket=None, timeout=5.0):  # noqa: A001 - the name of the `vcam list` command
    """The server's status as `vcam list --json` prints it: its slots, consumers and counts."""
    conn = Connection(socket, timeout)
    try:
        reply = conn.request("reading the service's status", STATUS)
        return json.loads(bytes(reply.rest).decode("utf-8"))
    finally:
        conn.close()
