"""Faults the package must report clearly: bad frames before anything is sent, refusals with
the device's status name, no server, and a server that goes away mid-stream."""

import signal
import threading

import numpy as np
import pytest

import vcam
from conftest import Server


@pytest.mark.parametrize("frame, error", [
    (np.zeros((240, 320, 3), np.float32), TypeError),  # dtype
    (np.zeros((240, 320, 3), np.uint16), TypeError),
    (np.zeros((240, 320), np.uint8), ValueError),      # grey, no channels
    (np.zeros((240, 320, 4), np.uint8), ValueError),   # RGBA
    (np.zeros((320, 240, 3), np.uint8), ValueError),   # width and height swapped
    ([[[0, 0, 0]] * 320] * 240, TypeError),            # not an array
])
def test_wrong_frames_raise_before_anything_is_sent(server, frame, error):
    with vcam.Capture("rgb24", (320, 240), 30, socket=server.socket), \
            vcam.Camera(320, 240, 30, socket=server.socket) as cam:
        with pytest.raises(error, match="frame"):
            cam.send(frame)
        assert cam.frames_sent == 0
        slot = vcam.list(server.socket)["slots"][cam.slot]
        assert slot["pushes"] == 0 and slot["status_word"] is None  # not even the word read


@pytest.mark.parametrize("args, status", [
    (("rgb24", (333, 222), 30), "STATUS_NOT_FOUND"),   # a size the device does not offer
    (("i420", (1920, 1080), 30), "STATUS_NOT_FOUND"),  # offered only as RGB24
])
def test_refusals_carry_the_devices_status_name(server, args, status):
    with pytest.raises(vcam.DeviceError) as raised:
        vcam.Capture(*args, socket=server.socket)
    assert raised.value.status_name == status and status in str(raised.value)
    assert vcam.list(server.socket)["consumers"] == []  # nothing left open


def test_a_fifth_feeder_finds_no_slot(server):
    cams = [vcam.Camera(160, 120, 30, socket=server.socket) for _ in range(4)]
    try:
        assert [cam.slot for cam in cams] == [0, 1, 2, 3]
        with pytest.raises(vcam.DeviceError) as raised:
            vcam.Camera(160, 120, 30, socket=server.socket)
        assert raised.value.status_name == "STATUS_NO_MORE_ENTRIES"
    finally:
        for cam in cams:
            cam.close()
    # Closed cameras give their slots back at once.
    with vcam.Camera(160, 120, 30, socket=server.socket) as cam:
        assert cam.slot == 0


@pytest.mark.parametrize("make, what", [
    (lambda s: vcam.Capture("rgb24", (320, 240), 31, socket=s), "fps"),  # offered: 1 to 30
    (lambda s: vcam.Capture("rgb24", (320, 240), 2.5, socket=s), "fps"),
    (lambda s: vcam.Capture("rgb24", (0, 240), 30, socket=s), "size"),
    (lambda s: vcam.Capture("rgb24", (320, 240), 30, channel=4, socket=s), "channel"),
    (lambda s: vcam.Capture("yuy2", (320, 240), 30, socket=s), "kind"),
    (lambda s: vcam.Camera(320, 240, 0, socket=s), "fps"),
    (lambda s: vcam.Camera(320, 240, 30, slot=4, socket=s), "slot"),
    (lambda s: vcam.Camera(320, 240, 30, fmt="yuv", socket=s), "fmt"),
    (lambda s: vcam.Camera(320, 240, 30, scale="zoom", socket=s), "scale"),
])
def test_bad_arguments_are_refused_and_leave_nothing_open(server, make, what):
    with pytest.raises(ValueError, match=what):
        make(server.socket)
    status = vcam.list(server.socket)
    assert status["consumers"] == [] and not any(s["claimed"] for s in status["slots"])


def test_no_server_says_so(tmp_path):
    for attempt in (lambda s: vcam.Camera(160, 120, 30, socket=s),
                    lambda s: vcam.Capture("rgb24", (160, 120), 30, socket=s),
                    lambda s: vcam.list(s)):
        with pytest.raises(vcam.ServiceUnavailable, match="vcam serve"):
            attempt(str(tmp_path / "nothing"))


@pytest.mark.parametrize("how, error", [
    (signal.SIGKILL, vcam.ServiceGone),     # killed: the socket hangs up
    (signal.SIGINT, vcam.ServiceGone),      # stopped as Ctrl-C stops it: the driver unloads
    (signal.SIGSTOP, vcam.ServiceTimeout),  # stalled: the socket stays open, nothing answers
])
def test_a_server_that_goes_away_mid_stream_raises(tmp_path, how, error):
    server = Server(tmp_path / "device")
    try:
        cap = vcam.Capture("rgb24", (160, 120), 30, socket=server.socket, timeout=30)
        cam = vcam.Camera(160, 120, 30, socket=server.socket, timeout=30)
        picture = np.zeros((120, 160, 3), np.uint8)
        cam.send(picture)
        cap.read()
        # A hang-up must end the waits at once: were it missed, they would end in
        # ServiceTimeout after 30 s. Only the stalled server is left to a (short) timeout.
        if how == signal.SIGSTOP:
            cap.timeout = cam.timeout = 1
        server.process.send_signal(how)
        if how != signal.SIGSTOP:
            server.process.wait(timeout=20)
        with pytest.raises(error):
            for _ in range(1000):
                cap.read()
        with pytest.raises(error):
            for _ in range(1000):
                cam.send(picture)
                cam.sleep_until_next_frame()
        cam.close()
        cap.close()
    finally:
        server.process.send_signal(signal.SIGCONT)
        server.stop()


def test_a_paused_feeder_pauses_the_frames_without_an_error(server):
    # The device gives one frame per push: while the feeder pauses for three of the capture's
    # timeouts, the capture keeps waiting (the server still answers) and gets the next push.
    with vcam.Capture("rgb24", (160, 120), 30, socket=server.socket) as cap, \
            vcam.Camera(160, 120, 30, socket=server.socket) as cam:
        first, second = np.zeros((120, 160, 3), np.uint8), np.full((120, 160, 3), 7, np.uint8)
        cam.send(first)
        while not np.array_equal(cap.read(), first):
            pass
        cap.timeout = 0.5
        later = threading.Timer(1.5, cam.send, [second])
        later.start()
        try:
            assert np.array_equal(cap.read(), second)
        finally:
            later.join()
        with pytest.raises(vcam.ServiceTimeout, match="no frame within"):
            cap.read(timeout=0.3)
