"""One connection to `vcam serve`: the socket, requests and their replies, shared regions and the
buffer events of pins. The layouts are those of docs/service-protocol.md."""

import array
import collections
import fcntl
import mmap
import os
import select
import socket
import struct
import threading
import time

from .errors import (DeviceError, ServiceGone, ServiceTimeout, ServiceUnavailable, is_success,
                     status_name)

MAGIC = 0x4D414356  # "VCAM" in memory order
VERSION = 1
REPLY_BIT = 0x80000000
MAX_MESSAGE = 128 * 1024

HELLO, OPEN_FILTER, CLOSE, GET_RANGES, INTERSECT, CREATE_PIN, SET_STATE, GET_STATE = range(1, 9)
PROPERTY, METHOD, MAP_REGION, UNMAP_REGION, QUEUE_BUFFER, QUEUED_COUNT = range(9, 15)
GET_FRAMING, GET_FORMAT, STATUS = 15, 16, 17
BUFFER_DONE = 0x40000001

HEADER = struct.Struct("<IIQII")  # Type, Sequence, Handle, BodySize, reserved
REPLY_HEAD = struct.Struct("<iIQ")  # Status, reserved, Information
AUTOMATION = struct.Struct("<IIIIQ")  # RequestSize, DataSize, Region, Flags, DataOffset
# Cookie, DataUsed, Flags, PresentationTime, Duration, OptionsFlags, HeaderSize, PictureNumber,
# DropCount, FrameFlags, reserved, CompletedAt
BUFFER_DONE_EVENT = struct.Struct("<QIIqqIIqqIIq")
BUFFER_CANCELLED = 1
BUFFER_HAS_FRAME_INFO = 2

BufferDone = collections.namedtuple(
    "BufferDone", "cookie data_used cancelled pts duration options_flags picture_number "
    "drop_count frame_flags completed_at")

Reply = collections.namedtuple("Reply", "status information rest")


def default_socket_path():
    """Where `vcam serve` listens unless told otherwise."""
    runtime = os.environ.get("XDG_RUNTIME_DIR", "")
    if runtime.startswith("/"):
        return runtime + "/vcam/device"
    if os.geteuid() == 0:
        return "/run/vcam/device"
    return "/tmp/vcam-%d/device" % os.geteuid()


class Region:
    """Memory shared with the server: a sealed memfd mapped here and, once sent, there."""

    def __init__(self, size):
        fd = os.memfd_create("vcam-buffers", os.MFD_CLOEXEC | os.MFD_ALLOW_SEALING)
        try:
            os.ftruncate(fd, size)
            # The server maps only a memfd that cannot shrink under it.
            fcntl.fcntl(fd, fcntl.F_ADD_SEALS,
                        fcntl.F_SEAL_SHRINK | fcntl.F_SEAL_GROW | fcntl.F_SEAL_SEAL)
            self.memory = mmap.mmap(fd, size)
        except BaseException:
            os.close(fd)
            raise
        self.fd = fd
        self.size = size
        self.number = 0  # the server's region number once mapped there


class Connection:
    """Requests are answered in order, one reply each; a lock keeps one request in flight, so
    that a heartbeat thread and the caller's thread can share the connection. Buffer events that
    arrive while a reply is awaited are kept per pin for `next_buffer`."""

    def __init__(self, path=None, timeout=5.0):
        self.path = path or default_socket_path()
        self.timeout = timeout
        self._lock = threading.Lock()  # one request in flight; guards the fields below
        self._sequence = 0
        self._events = collections.defaultdict(collections.deque)  # pin handle -> BufferDone
        self._broken = None  # why the connection is unusable, once it is
        self._regions = {}
        # Datagrams are received into one buffer and only their own bytes copied out.
        self._receive_buffer = bytearray(MAX_MESSAGE)
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET | socket.SOCK_CLOEXEC)
        try:
            self._sock.connect(self.path)
        except OSError as error:
            self._sock.close()
            raise ServiceUnavailable("cannot connect to '%s': %s (is `vcam serve` running?)"
                                     % (self.path, error.strerror or error)) from None
        try:
            reply = self.call(HELLO, body=struct.pack("<II", MAGIC, VERSION))
        except ServiceGone:
            self.close()
            raise ServiceUnavailable("the server at '%s' closed the connection (refused, or too "
                                     "many clients)" % self.path) from None
        except BaseException:
            self.close()
            raise
        if not is_success(reply.status):
            self.close()
            raise ServiceUnavailable("the server at '%s' speaks another protocol version: %s"
                                     % (self.path, status_name(reply.status)))
        (_version, self.server_pid, _max_message, _handles, _regions, _queued, _shared,
         self.pointer_size, _) = struct.unpack_from("<IIIIIIQII", reply.rest)

    # ---- Messages

    def close(self):
        with self._lock:
            if self._sock is not None:
                self._sock.close()
                self._sock = None
            self._broken = self._broken or "the connection was closed"
            for region in self._regions.values():
                try:
                    region.memory.close()
                except BufferError:
                    pass  # a caller still holds a view of it; the mapping goes with the view
            self._regions.clear()

    def _fail(self, error_type, why):
        self._broken = why
        raise error_type(why)

    def _check_usable(self):
        if self._broken:
            raise ServiceGone(self._broken)

    def _receive(self, deadline, what):
        """One datagram, or ServiceTimeout at the deadline, or ServiceGone when the server
        went. Called with the lock held."""
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([self._sock], [], [], left)[0]:
            raise ServiceTimeout("the server at '%s' %s" % (self.path, what))
        try:
            size, ancillary, _flags, _address = self._sock.recvmsg_into(
                [self._receive_buffer], socket.CMSG_SPACE(4 * array.array("i").itemsize))
        except OSError as error:
            self._fail(ServiceGone, "the server at '%s' went away: %s" % (self.path, error))
        for level, kind, payload in ancillary:
            if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                # The server sends none; never keep one by accident.
                fds = array.array("i")
                fds.frombytes(payload[:len(payload) - len(payload) % fds.itemsize])
                for fd in fds:
                    os.close(fd)
        if not size:
            self._fail(ServiceGone, "the server at '%s' went away" % self.path)
        return bytes(memoryview(self._receive_buffer)[:size])

    def _dispatch_event(self, data):
        kind, _sequence, handle, _size, _ = HEADER.unpack_from(data)
        if kind != BUFFER_DONE or len(data) < HEADER.size + BUFFER_DONE_EVENT.size:
            return
        (cookie, data_used, flags, pts, duration, options, _header_size, picture, drops,
         frame_flags, _, completed) = BUFFER_DONE_EVENT.unpack_from(data, HEADER.size)
        has_info = bool(flags & BUFFER_HAS_FRAME_INFO)
        self._events[handle].append(BufferDone(
            cookie, data_used, bool(flags & BUFFER_CANCELLED), pts, duration, options,
            picture if has_info else None, drops if has_info else None, frame_flags,
            completed))

    def call(self, kind, handle=0, body=b"", fd=None):
        """Sends one request and returns its Reply (status, information, the rest of the body)."""
        with self._lock:
            self._check_usable()
            self._sequence = (self._sequence % 0xFFFFFFFF) + 1
            sequence = self._sequence
            message = HEADER.pack(kind, sequence, handle, len(body), 0) + body
            try:
                if fd is None:
                    self._sock.sendmsg([message])
                else:
                    self._sock.sendmsg([message], [(socket.SOL_SOCKET, socket.SCM_RIGHTS,
                                                     array.array("i", [fd]))])
            except OSError as error:
                self._fail(ServiceGone, "the server at '%s' went away: %s" % (self.path, error))
            deadline = time.monotonic() + self.timeout
            while True:
                try:
                    data = self._receive(deadline, "did not answer within %.3g s" % self.timeout)
                except ServiceTimeout as error:
                    # A reply that may still come would answer the wrong request.
                    self._broken = str(error)
                    raise
                if len(data) < HEADER.size:
                    continue
                reply_kind, reply_sequence = struct.unpack_from("<II", data)
                if reply_kind & REPLY_BIT and reply_sequence == sequence:
                    break
                self._dispatch_event(data)
        if len(data) < HEADER.size + REPLY_HEAD.size:
            raise ServiceGone("the server at '%s' sent a reply without its head" % self.path)
        status, _, information = REPLY_HEAD.unpack_from(data, HEADER.size)
        return Reply(status & 0xFFFFFFFF, information,
                     memoryview(data)[HEADER.size + REPLY_HEAD.size:])

    def request(self, what, kind, handle=0, body=b"", fd=None):
        """As call, raising DeviceError (named What) for an error status."""
        reply = self.call(kind, handle, body, fd)
        if not is_success(reply.status):
            raise DeviceError(what, reply.status)
        return reply

    # ---- Automation requests

    def automation(self, what, kind, handle, request, data=b"", region=None, offset=0,
                   size=None):
        """A property or method request: Request is the KSPROPERTY/KSMETHOD bytes and what
        follows; the data goes inline (and comes back in the reply), or lies in a region."""
        if region is None:
            body = AUTOMATION.pack(len(request), len(data), 0, 0, 0) + request + data
        else:
            body = AUTOMATION.pack(len(request), size, region.number, 0, offset) + request
        return self.request(what, kind, handle, body)

    # ---- Regions and buffers

    def map_region(self, size):
        """A new region of Size bytes, mapped here and at the server."""
        region = Region(size)
        try:
            reply = self.request("mapping %d bytes of shared memory" % size, MAP_REGION,
                                 body=struct.pack("<Q", size), fd=region.fd)
        except BaseException:
            region.memory.close()
            raise
        finally:
            os.close(region.fd)  # the mapping keeps the pages
        region.number = reply.information
        self._regions[region.number] = region
        return region

    def next_buffer(self, pin, deadline):
        """The next buffer the pin gave back, waiting for it until Deadline (monotonic)."""
        with self._lock:
            queue = self._events[pin]
            while not queue:
                self._check_usable()
                data = self._receive(deadline, "gave no buffer back in time")
                if len(data) >= HEADER.size and not (
                        struct.unpack_from("<I", data)[0] & REPLY_BIT):
                    self._dispatch_event(data)
            return queue.popleft()

    def forget_pin(self, pin):
        with self._lock:
            self._events.pop(pin, None)
