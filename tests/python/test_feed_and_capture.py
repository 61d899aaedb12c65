"""The package against a real server: frames fed from Python arrive byte for byte in Python and
in `vcam capture`, as the device converts them for I420, with the device's stamps."""

import contextlib
import json
import threading
import time
import tracemalloc

import numpy as np
import pytest

import vcam

RNG = np.random.default_rng(20)


def random_picture(width, height):
    return RNG.integers(0, 256, (height, width, 3), dtype=np.uint8)


@contextlib.contextmanager
def feeding(cam, picture):
    """Sends Picture from a thread at the camera's rate while the block runs: the device gives
    each consumer one frame per push, so a consumer waits for the feeder's next one."""
    stop = threading.Event()
    errors = []

    def run():
        try:
            while not stop.is_set():
                cam.send(picture)
                cam.sleep_until_next_frame()
        except vcam.VcamError as error:
            errors.append(error)

    thread = threading.Thread(target=run)
    thread.start()
    try:
        yield
    finally:
        stop.set()
        thread.join()
    assert not errors


def first_frame_equal(cap, expected, limit=60):
    """Reads frames until one equals Expected (the first ones may be the idle picture, taken
    before the push landed); fails after Limit."""
    for _ in range(limit):
        frame = cap.read()
        if np.array_equal(np.asarray(frame), expected):
            return frame
    pytest.fail("no frame equal to the pushed picture among %d" % limit)


def reference_i420(rgb):
    """The device's conversion: BT.601 studio range in 8.8 fixed point, the sums shifted down
    (rounding toward minus infinity), chroma the rounded mean of a 2x2 block's four values."""
    r, g, b = (rgb[:, :, c].astype(np.int32) for c in range(3))
    y = ((66 * r + 129 * g + 25 * b) >> 8) + 16
    u = ((-38 * r - 74 * g + 112 * b) >> 8) + 128
    v = ((112 * r - 94 * g - 18 * b) >> 8) + 128

    def block_mean(plane):
        total = plane[0::2, 0::2] + plane[0::2, 1::2] + plane[1::2, 0::2] + plane[1::2, 1::2]
        return (total + 2) // 4

    return [np.clip(p, 0, 255).astype(np.uint8) for p in (y, block_mean(u), block_mean(v))]


def y4m_frames(data, width, height):
    """The planes of each frame of a YUV4MPEG2 stream."""
    header, _, rest = data.partition(b"\n")
    assert header.startswith(b"YUV4MPEG2 ") and b"W%d H%d" % (width, height) in header
    frames, size = [], width * height * 3 // 2
    while rest:
        marker, _, rest = rest.partition(b"\n")
        assert marker.startswith(b"FRAME")
        plane = np.frombuffer(rest[:size], np.uint8)
        rest = rest[size:]
        w2, h2 = width // 2, height // 2
        frames.append((plane[:width * height].reshape(height, width),
                       plane[width * height:width * height + w2 * h2].reshape(h2, w2),
                       plane[width * height + w2 * h2:].reshape(h2, w2)))
    return frames


@pytest.mark.parametrize("cam_fmt, cap_fmt", [("rgb", "rgb"), ("bgr", "bgr"), ("rgb", "bgr")])
def test_rgb24_frames_arrive_exactly_in_python_and_in_vcam_capture(server, cam_fmt, cap_fmt):
    picture = random_picture(320, 240)
    with vcam.Capture("rgb24", (320, 240), 30, fmt=cap_fmt, socket=server.socket) as cap, \
            vcam.Camera(320, 240, 30, fmt=cam_fmt, socket=server.socket) as cam:
        with feeding(cam, picture):
            expected = picture if cam_fmt == cap_fmt else picture[:, :, ::-1]
            frame = first_frame_equal(cap, expected)
            assert isinstance(frame, vcam.Frame) and frame.flags.c_contiguous
            # Another consumer in its own process: raw RGB24 as delivered, rows bottom-up, BGR.
            raw = server.run("capture", "rgb24:320x240@30=-", "--frames", "3", "--quiet").stdout
        bgr = picture if cam_fmt == "bgr" else picture[:, :, ::-1]
        assert raw == bgr[::-1].tobytes() * 3
        assert cam.frames_sent == cam.frames_pushed  # every send was due, and pushed


def test_i420_frames_are_the_devices_conversion_in_python_and_in_vcam_capture(server):
    picture = random_picture(320, 240)
    expected = reference_i420(picture)
    with vcam.Capture("i420", (320, 240), 30, socket=server.socket) as cap, \
            vcam.Camera(320, 240, 30, socket=server.socket) as cam:
        assert cam.watched.sizes == [(320, 240)]  # I420 is converted from the RGB24 push
        with feeding(cam, picture):
            for _ in range(60):
                frame = cap.read()
                if np.array_equal(frame.y, expected[0]):
                    break
            y, u, v = frame
            assert [p.shape for p in (y, u, v)] == [(240, 320), (120, 160), (120, 160)]
            for got, want in zip((y, u, v), expected):
                np.testing.assert_array_equal(got, want)
            y4m = server.run("capture", "i420:320x240@30=-", "--frames", "2", "--quiet").stdout
        for planes in y4m_frames(y4m, 320, 240):
            for got, want in zip(planes, expected):
                np.testing.assert_array_equal(got, want)


def blocks(width, height, factor):
    """A picture of Factor x Factor blocks, each its own colour: nearest-pixel scaling by Factor
    takes exactly one colour per block, whatever rounding it uses inside the block."""
    cells = random_picture(width // factor, height // factor)
    return cells.repeat(factor, axis=0).repeat(factor, axis=1), cells


def test_every_watched_size_gets_the_picture_letterboxed(server):
    # 640x360 (16:9) into 4:3 frames: the whole picture, its shape kept, black bars above and
    # below. 640x480 holds it unscaled between 60-row bars; 320x240 halves it between 30-row
    # bars; 160x120 quarters it between 15-row bars.
    picture, cells = blocks(640, 360, 4)
    halves = cells.repeat(2, axis=0).repeat(2, axis=1)
    cases = [((640, 480), 60, picture), ((320, 240), 30, halves), ((160, 120), 15, cells)]
    caps = [vcam.Capture("rgb24", size, 30, socket=server.socket) for size, _, _ in cases]
    try:
        with vcam.Camera(640, 360, 30, socket=server.socket) as cam:
            assert sorted(cam.watched.sizes) == sorted(size for size, _, _ in cases)
            with feeding(cam, picture):
                for cap, ((w, h), bar, inner) in zip(caps, cases):
                    expected = np.zeros((h, w, 3), np.uint8)
                    expected[bar:h - bar] = inner
                    first_frame_equal(cap, expected)
    finally:
        for cap in caps:
            cap.close()


@pytest.mark.parametrize("scale", ["letterbox", "stretch", "crop"])
def test_scale_modes_agree_when_the_shape_matches(server, scale):
    # 320x240 into 160x120 keeps its shape: every mode halves it, with no bars.
    picture, cells = blocks(320, 240, 2)
    with vcam.Capture("rgb24", (160, 120), 30, socket=server.socket) as cap, \
            vcam.Camera(320, 240, 30, scale=scale, socket=server.socket) as cam:
        with feeding(cam, picture):
            first_frame_equal(cap, cells)


@pytest.mark.parametrize("scale, columns", [
    # An 8:3 picture (320x120, 4x4 blocks, 80x30 cells) into 160x120 (4:3).
    ("stretch", slice(None)),  # all of it, squeezed to half its width
    ("crop", slice(20, 60)),   # its middle 160 columns (cells 20..59), unscaled
])
def test_stretch_and_crop_fill_the_frame(server, scale, columns):
    picture, cells = blocks(320, 120, 4)
    with vcam.Capture("rgb24", (160, 120), 30, socket=server.socket) as cap, \
            vcam.Camera(320, 120, 30, scale=scale, socket=server.socket) as cam:
        shown = cells[:, columns]
        # Nearest pixel in each direction: each frame row and column shows one cell.
        ys = (2 * np.arange(120) + 1) * shown.shape[0] // 240
        xs = (2 * np.arange(160) + 1) * shown.shape[1] // 320
        with feeding(cam, picture):
            first_frame_equal(cap, shown[ys[:, None], xs[None, :]])


def test_stamps_picture_numbers_and_drops_are_the_devices(server):
    with vcam.Capture("rgb24", (160, 120), 30, quality=10000, socket=server.socket) as cap, \
            vcam.Camera(160, 120, 30, socket=server.socket) as cam:
        assert cam.watched == vcam.Watched([(160, 120)], 30, 3)
        # Idle pictures first (nothing pushed yet: one each tick), then pushed frames (one per
        # push, a tick without a new push counted as dropped).
        frames = [cap.read() for _ in range(4)]
        with feeding(cam, random_picture(160, 120)):
            frames += [cap.read() for _ in range(8)]
        assert cap.interval == 333333
        for before, after in zip(frames, frames[1:]):
            asked = after.picture_number - before.picture_number
            assert asked >= 1
            # Every frame the clock asked for is delivered or counted as dropped.
            assert after.drop_count - before.drop_count == asked - 1
            assert after.pts - before.pts == asked * cap.interval
            assert after.duration == cap.interval
        assert cap.picture_count >= frames[-1].picture_number
        assert cap.dropped >= frames[-1].drop_count


def test_slots_and_channels(server):
    first, second = random_picture(160, 120), random_picture(160, 120)
    with vcam.Camera(160, 120, 30, name="First", socket=server.socket) as one, \
            vcam.Camera(160, 120, 30, name="Second", slot=2, socket=server.socket) as two, \
            vcam.Capture("rgb24", (160, 120), 30, channel=0, socket=server.socket) as cap0, \
            vcam.Capture("rgb24", (160, 120), 30, channel=2, socket=server.socket) as cap2:
        assert (one.slot, two.slot) == (0, 2)
        with feeding(one, first), feeding(two, second):
            first_frame_equal(cap0, first)
            first_frame_equal(cap2, second)
        status = vcam.list(server.socket)
        assert [(s["slot"], s["name"], s["pushes"]) for s in status["slots"] if s["claimed"]] \
            == [(0, "First", one.frames_pushed), (2, "Second", two.frames_pushed)]
        assert sorted(c["channel"] for c in status["consumers"]) == [0, 2]
        # vcam.list answers what `vcam list --json` prints, apart from each slot's heartbeat
        # age, which moves between the two reads.
        printed = json.loads(server.run("list", "--json").stdout)

        def steady(slots):
            return [{k: v for k, v in s.items() if k != "heartbeat_age"} for s in slots]

        assert steady(printed["slots"]) == steady(status["slots"])
        assert printed.keys() == status.keys()
    assert not any(s["claimed"] for s in vcam.list(server.socket)["slots"])


def test_nobody_watching_pushes_nothing(server):
    with vcam.Camera(160, 120, 30, socket=server.socket) as cam:
        assert cam.watched == vcam.Watched([], 0, 0)
        cam.send(random_picture(160, 120))
        assert (cam.frames_sent, cam.frames_pushed) == (1, 0)


def test_rate_asked_paces_the_pushes(server):
    # The consumer wants 5 frames a second; a camera sending 30 pushes one in six.
    with vcam.Capture("rgb24", (160, 120), 5, socket=server.socket), \
            vcam.Camera(160, 120, 30, socket=server.socket) as cam:
        picture = random_picture(160, 120)
        start = time.monotonic()
        for _ in range(60):
            cam.send(picture)
            cam.sleep_until_next_frame()
        elapsed = time.monotonic() - start
        assert cam.frames_sent == 60
        # Generous bounds: a loaded machine stretches the run, and the pushes with it.
        assert abs(cam.frames_pushed - 5 * elapsed) <= 3
        assert 0.5 * 60 / elapsed <= cam.current_fps <= 2 * 60 / elapsed


@pytest.mark.parametrize("fmt", ["rgb", "bgr"])
def test_a_send_at_a_watched_size_copies_the_frame_once_into_shared_memory(server, fmt):
    # numpy reports its buffers to tracemalloc: a copy of the frame anywhere but the shared
    # buffer (which is mapped, not allocated) would show as a peak of a frame's size (900 KiB).
    picture = random_picture(640, 480)
    with vcam.Capture("rgb24", (640, 480), 30, socket=server.socket), \
            vcam.Camera(640, 480, 30, fmt=fmt, socket=server.socket) as cam:
        cam.send(picture)  # the first send maps the push buffer
        tracemalloc.start()
        try:
            for _ in range(3):
                cam.send(picture)
            _, peak = tracemalloc.get_traced_memory()
        finally:
            tracemalloc.stop()
        assert cam.frames_pushed == 4
        assert peak < picture.nbytes // 100


def test_the_heartbeat_keeps_an_idle_slot_past_its_expiry(server):
    # The device frees a slot whose heartbeats are 5 s overdue; reading the status expires it.
    with vcam.Camera(160, 120, 30, name="Idle", socket=server.socket) as cam:
        time.sleep(6)
        slot = vcam.list(server.socket)["slots"][cam.slot]
        assert (slot["claimed"], slot["name"]) == (True, "Idle")


def test_a_closed_camera_leaves_its_consumers_the_idle_picture(server):
    # The device delivers a frame only for a new push or the idle picture: a camera that went
    # without showing the idle picture would leave its consumers waiting on its last frame.
    picture = random_picture(160, 120)
    with vcam.Capture("rgb24", (160, 120), 30, socket=server.socket) as cap:
        with vcam.Camera(160, 120, 30, socket=server.socket) as cam, feeding(cam, picture):
            first_frame_equal(cap, picture)
        for _ in range(30):
            if not np.array_equal(np.asarray(cap.read(timeout=5)), picture):
                break
        else:
            pytest.fail("the camera's last picture still shown after 30 frames")
