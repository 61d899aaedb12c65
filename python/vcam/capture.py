"""A capture program's side: a negotiated format, a running pin and its frames as numpy arrays."""

import struct
import time

import numpy as np

from . import device as dev
from .connection import (CLOSE, CREATE_PIN, GET_RANGES, INTERSECT, OPEN_FILTER, PROPERTY,
                         QUEUE_BUFFER, QUEUED_COUNT, SET_STATE, Connection)
from .errors import (STATUS_NOT_FOUND, STATUS_UNSUCCESSFUL, DeviceError, ServiceTimeout,
                     VcamError, is_success)

KINDS = {"rgb24": dev.KSDATAFORMAT_SUBTYPE_RGB24, "i420": dev.KSDATAFORMAT_SUBTYPE_I420}


class Frame(np.ndarray):
    """An RGB24 frame: a height x width x 3 uint8 array, top-down, with the stamps the device
    gave it: `pts` and `duration` (100-ns units of the device's clock), `picture_number` and
    `drop_count` (frames the filter's clock asked for, and of those the ones not delivered)."""

    pts = duration = picture_number = drop_count = None

    def __array_finalize__(self, other):
        for name in ("pts", "duration", "picture_number", "drop_count"):
            setattr(self, name, getattr(other, name, None))


class I420Frame:
    """An I420 frame: the planes `y` (height x width), `u` and `v` (each half as high and wide),
    top-down, with the stamps of Frame. Unpacks as `y, u, v = frame`."""

    def __init__(self, y, u, v):
        self.y, self.u, self.v = y, u, v
        self.pts = self.duration = self.picture_number = self.drop_count = None

    def __iter__(self):
        return iter((self.y, self.u, self.v))

    def __repr__(self):
        return "<vcam.I420Frame %dx%d picture %s pts %s>" % (
            self.y.shape[1], self.y.shape[0], self.picture_number, self.pts)


class Capture:
    """Frames of the device as a capture program sees them::

        with vcam.Capture("rgb24", (640, 480), 30) as cap:
            for frame in cap:           # HxWx3 uint8, top-down, RGB (fmt="bgr": BGR)
                print(frame.picture_number, frame.pts, frame.drop_count)

    `channel` is the slot whose feeder is shown (0..3). Each frame is a fresh array
    (`copy=False`: a view of the shared buffer it arrived in, valid until the next frame is
    asked for). The device gives a frame for each picture the feeder pushes (the idle picture
    at every tick while nothing was pushed), so a paused feeder pauses the frames; a server
    that goes away raises ServiceGone, one that does not answer for `timeout` seconds
    ServiceTimeout.
    """

    def __init__(self, kind, size, fps=30, channel=0, fmt="rgb", copy=True, buffers=4,
                 quality=None, socket=None, timeout=5.0):
        if kind not in KINDS:
            raise ValueError("kind must be 'rgb24' or 'i420', not %r" % (kind,))
        width, height = size
        if not all(isinstance(n, int) and n > 0 for n in size):
            raise ValueError("size must be (width, height) in pixels, not %r" % (size,))
        if not isinstance(fps, int) or fps <= 0:
            raise ValueError("fps must be a whole number of frames per second, not %r" % (fps,))
        if fmt not in ("rgb", "bgr"):
            raise ValueError("fmt must be 'rgb' or 'bgr', not %r" % (fmt,))
        if channel not in range(dev.SLOT_COUNT):
            raise ValueError("channel must be a slot number, 0 to %d, not %r"
                             % (dev.SLOT_COUNT - 1, channel))
        if not 1 <= buffers <= 64:
            raise ValueError("buffers must be 1 to 64, not %r" % (buffers,))
        self.kind, self.size, self.fps, self.channel = kind, (width, height), fps, channel
        self.fmt, self.copy = fmt, copy
        self._filter = self._pin = 0
        self._held = None
        self._views = {}
        self._conn = Connection(socket, timeout)
        try:
            self._open(buffers, quality)
        except BaseException:
            self.close()
            raise

    # ---- Opening

    def _offered_range(self):
        reply = self._conn.request("reading the offered ranges", GET_RANGES, self._filter,
                                   struct.pack("<II", 0, 0))
        rest, at = reply.rest, 8
        count = struct.unpack_from("<I", rest)[0]
        offered = []
        for _ in range(count):
            size = struct.unpack_from("<I", rest, at)[0]
            blob = bytes(rest[at + 4:at + 4 + size])
            at += 4 + size
            if len(blob) < dev.RANGE_SIZE:
                continue
            w, h = dev.BITMAP_WIDTH_HEIGHT.unpack_from(blob, dev.RANGE_BITMAP + 4)
            subformat = blob[dev.RANGE_SUBFORMAT:dev.RANGE_SUBFORMAT + 16]
            if subformat == KINDS[self.kind]:
                if (w, h) == self.size:
                    self._check_rate(blob)
                    return blob
                offered.append("%dx%d" % (w, h))
        raise DeviceError("no %s range of %dx%d is offered (offered: %s)"
                          % (self.kind.upper(), self.size[0], self.size[1],
                             ", ".join(offered) or "none"), STATUS_NOT_FOUND)

    def _check_rate(self, blob):
        shortest, longest = struct.unpack_from("<qq", blob, dev.RANGE_MIN_MAX_FRAME_INTERVAL)
        slowest, fastest = dev.rate_of_interval(longest), dev.rate_of_interval(shortest)
        if not slowest <= self.fps <= fastest:
            raise ValueError("%s %dx%d is offered at %d to %d fps, not %d"
                             % (self.kind.upper(), *self.size, slowest, fastest, self.fps))

    def _open(self, buffers, quality):
        conn = self._conn
        self._filter = conn.request("opening a filter", OPEN_FILTER,
                                    body=struct.pack("<II", 0, 0)).information
        # The offered range as the caller's range, asking for the rate's frame interval.
        caller = bytearray(self._offered_range())
        struct.pack_into("<q", caller, dev.RANGE_AVG_TIME_PER_FRAME,
                         dev.interval_of_rate(self.fps))
        what = "negotiating %s %dx%d at %d fps" % (self.kind.upper(), *self.size, self.fps)
        probe = conn.call(INTERSECT, self._filter, struct.pack("<II", 0, 0) + caller)
        if probe.status != dev.STATUS_BUFFER_OVERFLOW or not probe.information:
            raise DeviceError(what, STATUS_UNSUCCESSFUL if is_success(probe.status)
                              else probe.status)
        fmt = bytes(conn.request(what, INTERSECT, self._filter,
                                 struct.pack("<II", 0, probe.information) + caller).rest)
        self.image_size = struct.unpack_from(
            "<I", fmt, dev.FORMAT_BITMAP + dev.BITMAP_SIZE_IMAGE)[0]
        self.interval = struct.unpack_from("<q", fmt, dev.FORMAT_AVG_TIME_PER_FRAME)[0]
        self._pin = conn.request("creating the pin", CREATE_PIN, self._filter,
                                 struct.pack("<II", 0, 0) + fmt).information
        if self.channel != 0:
            self._feed_property("selecting channel %r" % (self.channel,), dev.FEED_CHANNEL,
                                struct.pack("<i", self.channel))
        if quality is not None:
            self.set_quality(quality)
        conn.request("running the pin", SET_STATE, self._pin,
                     struct.pack("<II", dev.KSSTATE_RUN, 0))
        # One region holds the ring of buffers; each offset is a multiple of 8.
        stride = (self.image_size + 7) & ~7
        self._stride = stride
        self._region = conn.map_region(stride * buffers)
        for cookie in range(buffers):
            self._queue(cookie)

    def _feed_property(self, what, item, data):
        request = dev.identifier(dev.PROPSETID_FEED_CONTROL, item, dev.KSPROPERTY_TYPE_SET)
        self._conn.automation(what, PROPERTY, self._filter, request, data)

    def _queue(self, cookie):
        self._conn.request("queueing a buffer", QUEUE_BUFFER, self._pin, struct.pack(
            "<IIQQ", self._region.number, self.image_size, cookie * self._stride, cookie))

    # ---- Properties

    def set_quality(self, value):
        """The compression quality asked for (0..10000); the feeder sees the highest level of
        its consumers in its status word."""
        request = dev.identifier(dev.PROPSETID_VIDCAP_VIDEOCOMPRESSION,
                                 dev.VIDEOCOMPRESSION_QUALITY, dev.KSPROPERTY_TYPE_SET)
        request += struct.pack("<Ii", 0, value)
        self._conn.automation("setting the quality to %r" % (value,), PROPERTY, self._filter,
                              request, request)

    def _dropped_frames(self):
        request = dev.identifier(dev.PROPSETID_VIDCAP_DROPPEDFRAMES, dev.DROPPEDFRAMES_CURRENT,
                                 dev.KSPROPERTY_TYPE_GET) + bytes(24)
        rest = self._conn.automation("reading the dropped frames", PROPERTY, self._filter,
                                     request, bytes(48)).rest
        return struct.unpack_from("<qq", rest, 24)

    @property
    def timeout(self):
        """Seconds the server has to answer a request (settable)."""
        return self._conn.timeout

    @timeout.setter
    def timeout(self, seconds):
        self._conn.timeout = seconds

    @property
    def dropped(self):
        """Frames the filter's clock asked for that delivered nothing, read from the device."""
        return self._dropped_frames()[1]

    @property
    def picture_count(self):
        """Frames the filter's clock asked for, delivered or not, read from the device."""
        return self._dropped_frames()[0]

    # ---- Frames

    def _view(self, cookie):
        view = self._views.get(cookie)
        if view is None:
            data = np.frombuffer(self._region.memory, np.uint8, self.image_size,
                                 cookie * self._stride)
            w, h = self.size
            if self.kind == "rgb24":
                # Delivered bottom-up BGR: seen top-down (and RGB) through strides.
                view = data.reshape(h, w, 3)[::-1]
                view = (view[:, :, ::-1] if self.fmt == "rgb" else view).view(Frame)
            else:
                view = (data[:w * h].reshape(h, w),
                        data[w * h:w * h * 5 // 4].reshape(h // 2, w // 2),
                        data[w * h * 5 // 4:w * h * 3 // 2].reshape(h // 2, w // 2))
            self._views[cookie] = view
        return view

    def read(self, timeout=None):
        """The next frame. Waits for it as long as `timeout` seconds (None: as long as it
        takes, since a feeder may pause), asking the server every `self.timeout` seconds
        without a frame whether it still answers: a server that went away or stalled raises
        ServiceGone or ServiceTimeout instead of a wait that never ends."""
        give_up = None if timeout is None else time.monotonic() + timeout
        if self._held is not None:
            held, self._held = self._held, None
            self._queue(held)
        while True:
            wait = time.monotonic() + self._conn.timeout
            try:
                done = self._conn.next_buffer(self._pin, wait if give_up is None
                                              else min(wait, give_up))
            except ServiceTimeout:
                if give_up is not None and time.monotonic() >= give_up:
                    raise ServiceTimeout("no frame within %.3g s" % timeout) from None
                self._conn.call(QUEUED_COUNT, self._pin)  # raises when the server is gone
                continue
            if done.cancelled:
                continue
            if done.data_used == 0:  # a tick with nothing for this buffer
                self._queue(done.cookie)
                continue
            view = self._view(done.cookie)
            if self.kind == "rgb24":
                frame = np.array(view).view(Frame) if self.copy else view.view(Frame)
            else:
                frame = I420Frame(*(np.array(p) if self.copy else p for p in view))
            frame.pts, frame.duration = done.pts, done.duration
            frame.picture_number, frame.drop_count = done.picture_number, done.drop_count
            if self.copy:
                self._queue(done.cookie)
            else:
                self._held = done.cookie
            return frame

    def __iter__(self):
        return self

    def __next__(self):
        return self.read()

    # ---- Closing

    def close(self):
        """Stops and closes the pin and the filter, and the connection."""
        conn = self._conn
        try:
            # Closing a running pin steps it down to STOP; the filter goes after its pin.
            for handle in (self._pin, self._filter):
                if handle:
                    conn.request("closing", CLOSE, handle)
        except VcamError:
            pass  # a server that went away has closed everything already
        finally:
            self._pin = self._filter = 0
            self._views.clear()
            conn.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
