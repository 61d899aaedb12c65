"""A feeder: the pictures of a Python program become what the device's consumers see."""

import collections
import struct
import threading
import time

import numpy as np

from . import device as dev
from .connection import CLOSE, METHOD, OPEN_FILTER, PROPERTY, Connection
from .errors import STATUS_NO_MORE_ENTRIES, DeviceError, VcamError
from .scaling import MODES, Fit

HEARTBEAT_PERIOD = 1.0  # seconds; the device frees a slot whose heartbeats are 5 s overdue


class Camera:
    """A virtual camera fed from numpy pictures::

        with vcam.Camera(640, 480, 30, name="Python") as cam:
            while True:
                cam.send(frame)            # HxWx3 uint8, top-down, RGB (fmt="bgr": BGR)
                cam.sleep_until_next_frame()

    The camera claims a source slot of the device (the first free one, or `slot`), names it, and
    keeps it alive from a thread of its own. Each `send` scales the picture to every size the
    slot's consumers watch (`scale`: "letterbox", the default, keeps the picture's shape between
    black bars; "stretch" fills the frame; "crop" fills it and cuts the overhang), and pushes
    them no faster than the highest rate they asked for; nothing is pushed while nobody watches.
    """

    def __init__(self, width, height, fps, name="Python", slot=None, fmt="rgb",
                 scale="letterbox", socket=None, timeout=5.0):
        for label, value in (("width", width), ("height", height)):
            if not isinstance(value, int) or not 0 < value <= 16384:
                raise ValueError("%s must be a whole number of pixels from 1 to 16384, not %r"
                                 % (label, value))
        if not 0 < fps <= 1000:
            raise ValueError("fps must be above 0 and at most 1000, not %r" % (fps,))
        if fmt not in ("rgb", "bgr"):
            raise ValueError("fmt must be 'rgb' or 'bgr', not %r" % (fmt,))
        if scale not in MODES:
            raise ValueError("scale must be one of %s, not %r" % (", ".join(MODES), scale))
        if slot is not None and slot not in range(dev.SLOT_COUNT):
            raise ValueError("slot must be 0 to %d or None, not %r" % (dev.SLOT_COUNT - 1, slot))
        self.width, self.height, self.fps = width, height, fps
        self.fmt, self.scale = fmt, scale
        self._frames_sent = 0
        self._frames_pushed = 0
        self._send_times = collections.deque()
        self._next_push = None
        self._next_frame = None
        self._buffers = {}  # format index -> (region, top-down view of its frame, Fit)
        self._slot = None
        self._filter = 0
        self._heartbeat_error = None
        self._stop = threading.Event()
        self._heartbeat = None
        self._conn = Connection(socket, timeout)
        self.device = self._conn.path
        try:
            self._filter = self._conn.request(
                "opening a filter", OPEN_FILTER, body=struct.pack("<II", 0, 0)).information
            self._claim(slot)
            self.name = self._set_name(name)
            self._heartbeat = threading.Thread(target=self._beat, name="vcam-heartbeat",
                                               daemon=True)
            self._heartbeat.start()
        except BaseException:
            self.close()
            raise

    # ---- Requests

    def _property(self, what, item, flags, data):
        request = dev.identifier(dev.PROPSETID_FEED_CONTROL, item, flags)
        return self._conn.automation(what, PROPERTY, self._filter, request, data).rest

    def _get_ulong(self, what, item):
        return struct.unpack_from("<I", self._property(what, item, dev.KSPROPERTY_TYPE_GET,
                                                       bytes(4)))[0]

    def _set_long(self, what, item, value):
        self._property(what, item, dev.KSPROPERTY_TYPE_SET, struct.pack("<i", value))

    def _claim(self, slot):
        if slot is None:
            slot = self._get_ulong("reading the free slot", dev.FEED_FREE_SLOT)
            if slot >= dev.SLOT_COUNT:
                # All claimed: reading the mask frees the slots whose heartbeats stopped.
                self._get_ulong("reading the active slots", dev.FEED_ACTIVE_SLOTS)
                slot = self._get_ulong("reading the free slot", dev.FEED_FREE_SLOT)
                if slot >= dev.SLOT_COUNT:
                    raise DeviceError("claiming a slot: all %d are taken" % dev.SLOT_COUNT,
                                      STATUS_NO_MORE_ENTRIES)
        self._set_long("claiming slot %d" % slot, dev.FEED_CLAIM_SLOT, slot)
        self._slot = slot

    def _set_name(self, name):
        # 64 bytes with a NUL: at most 63 bytes of UTF-8, never half a character.
        text = str(name).encode("utf-8")[:dev.FEED_NAME_SIZE - 1].decode("utf-8", "ignore")
        data = text.encode("utf-8").ljust(dev.FEED_NAME_SIZE, b"\0")
        self._property("naming the slot", dev.FEED_NAME, dev.KSPROPERTY_TYPE_SET, data)
        self._property("publishing the name", dev.FEED_PUBLISH_NAME, dev.KSPROPERTY_TYPE_SET,
                       b"\x01")
        return text

    def _beat(self):
        while not self._stop.wait(HEARTBEAT_PERIOD):
            try:
                self._set_long("heartbeat", dev.FEED_HEARTBEAT, self._slot)
            except VcamError as error:
                # The caller's next request meets the same fault and raises it.
                self._heartbeat_error = error
                return

    def _read_status(self):
        request = dev.identifier(dev.METHODSETID_FEED_FRAMES, dev.FEED_STATUS,
                                 dev.KSMETHOD_TYPE_SOURCE)
        rest = self._conn.automation("reading the status word", METHOD, self._filter, request,
                                     bytes(4)).rest
        return struct.unpack_from("<I", rest)[0]

    # ---- What the consumers want

    @property
    def watched(self):
        """A Watched tuple read from the device now: sizes, fps and quality wanted."""
        formats, rate, quality = dev.decode_status_word(self._read_status())
        return dev.Watched([dev.FORMAT_SIZES[n] for n in formats], rate, quality)

    @property
    def timeout(self):
        """Seconds the server has to answer a request (settable)."""
        return self._conn.timeout

    @timeout.setter
    def timeout(self, seconds):
        self._conn.timeout = seconds

    @property
    def slot(self):
        return self._slot

    @property
    def frames_sent(self):
        """Frames given to send."""
        return self._frames_sent

    @property
    def frames_pushed(self):
        """Frames the device took: sent while someone watched, at the rate asked."""
        return self._frames_pushed

    @property
    def current_fps(self):
        """The rate of send calls over the last second."""
        times = self._send_times
        if len(times) < 2 or times[-1] == times[0]:
            return 0.0
        return (len(times) - 1) / (times[-1] - times[0])

    # ---- Frames

    def _check_frame(self, frame):
        if not isinstance(frame, np.ndarray):
            raise TypeError("frame must be a numpy array, not %s" % type(frame).__name__)
        if frame.dtype != np.uint8:
            raise TypeError("frame dtype must be uint8, not %s" % frame.dtype)
        if frame.shape != (self.height, self.width, 3):
            raise ValueError("frame shape must be (%d, %d, 3) (height, width, %s), not %s"
                             % (self.height, self.width, self.fmt, frame.shape))

    def _buffer(self, index):
        entry = self._buffers.get(index)
        if entry is None:
            w, h = dev.FORMAT_SIZES[index]
            region = self._conn.map_region(dev.rgb24_image_size(w, h))
            # The pushed frame is bottom-up BGR: seen top-down (and RGB) through strides.
            view = np.frombuffer(region.memory, np.uint8).reshape(h, w, 3)[::-1]
            if self.fmt == "rgb":
                view = view[:, :, ::-1]
            fit = Fit(self.width, self.height, w, h, self.scale)
            entry = self._buffers[index] = (region, view, fit)
        return entry

    def send(self, frame):
        """Pushes Frame (height x width x 3, uint8, top-down) at every watched size. A frame of
        the wrong shape or type raises ValueError or TypeError before anything is sent."""
        self._check_frame(frame)
        if self._heartbeat_error is not None:
            raise self._heartbeat_error
        now = time.monotonic()
        self._frames_sent += 1
        self._send_times.append(now)
        while len(self._send_times) > 2 and now - self._send_times[0] > 1.0:
            self._send_times.popleft()
        formats, rate, _quality = dev.decode_status_word(self._read_status())
        if not formats or not self._due(now, rate):
            return
        for index in formats:
            region, view, fit = self._buffer(index)
            fit.write(frame, view)
            request = dev.identifier(dev.METHODSETID_FEED_FRAMES, dev.FEED_PUSH_FRAME + index,
                                     dev.KSMETHOD_TYPE_SOURCE)
            self._conn.automation("pushing a %dx%d frame" % dev.FORMAT_SIZES[index], METHOD,
                                  self._filter, request, region=region, size=region.size)
        self._frames_pushed += 1

    def _due(self, now, rate):
        """Whether a push is due at Now for consumers that want Rate frames a second; a frame
        early by less than half the camera's own interval counts as on time."""
        if rate <= 0 or rate >= self.fps:
            return True
        period = 1.0 / rate
        if self._next_push is None or now > self._next_push + period:
            self._next_push = now  # the first push, or one after a pause: start afresh
        if now + 0.5 / self.fps < self._next_push:
            return False
        self._next_push += period
        return True

    def sleep_until_next_frame(self):
        """Sleeps until the next frame is due at the camera's fps; a caller that fell more than
        a frame behind starts afresh instead of sending a burst."""
        period = 1.0 / self.fps
        now = time.monotonic()
        if self._next_frame is None or now > self._next_frame + period:
            self._next_frame = now
        self._next_frame += period
        delay = self._next_frame - time.monotonic()
        if delay > 0:
            time.sleep(delay)

    def show_idle(self):
        """Shows the device's idle picture at every size of the slot until the next push."""
        request = dev.identifier(dev.METHODSETID_FEED_FRAMES, dev.FEED_SHOW_IDLE,
                                 dev.KSMETHOD_TYPE_NONE)
        self._conn.automation("showing the idle picture", METHOD, self._filter, request)

    # ---- Closing

    def close(self):
        """Stops the heartbeat, shows the idle picture, gives the slot back and closes the
        connection. The device delivers a frame only for a new push or the idle picture, so the
        slot's consumers would otherwise wait on the last frame for good."""
        self._stop.set()
        if self._heartbeat is not None and self._heartbeat is not threading.current_thread():
            self._heartbeat.join()
        conn = self._conn
        try:
            if self._slot is not None:
                self.show_idle()
                self._set_long("releasing slot %d" % self._slot, dev.FEED_RELEASE_SLOT,
                               self._slot)
            if self._filter:
                conn.request("closing the filter", CLOSE, self._filter)
        except VcamError:
            pass  # a server that went away has closed everything already
        finally:
            self._slot = None
            self._filter = 0
            self._buffers.clear()  # the views go before their mappings
            conn.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        return "<vcam.Camera %dx%d@%g %r slot %s on %s>" % (
            self.width, self.height, self.fps, getattr(self, "name", ""), self._slot,
            self.device)
