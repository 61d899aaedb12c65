"""Frames per second a Python feeder sustains, against a real `vcam serve`.

For each size, one consumer process watches that size (RGB24 at the size's fastest rate, reading
every frame), and the feeder sends as fast as it can: each send reads the status word and
pushes the frame, so the figure is the package's whole cost per frame. Beside it, the cost of
the one copy the package makes (the picture into the shared push buffer, turned to the device's
bottom-up BGR rows) and of a plain numpy copy of the same bytes.

    /usr/bin/python3 python/bench/feeder_bench.py [--seconds 3] [--binary PATH-TO-VCAM]
"""
import argparse
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python"))
import vcam  # noqa: E402
from vcam.scaling import Fit  # noqa: E402

CONSUMER = """
import sys
sys.path.insert(0, sys.argv[1])
import vcam
with vcam.Capture("rgb24", (int(sys.argv[3]), int(sys.argv[4])), int(sys.argv[5]), copy=False,
                  socket=sys.argv[2]) as cap:
    print("ready", flush=True)
    for frame in cap:
        pass
"""


def median_time(action, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        action()
        times.append(time.perf_counter() - start)
    return sorted(times)[len(times) // 2]


def bench_size(socket, width, height, rate, fmt, seconds):
    consumer = subprocess.Popen([sys.executable, "-c", CONSUMER, str(ROOT / "python"), socket,
                                 str(width), str(height), str(rate)], stdout=subprocess.PIPE)
    try:
        if consumer.stdout.readline().strip() != b"ready":
            raise RuntimeError("the consumer of %dx%d did not start" % (width, height))
        picture = np.random.default_rng(1).integers(0, 256, (height, width, 3), np.uint8)
        # At the consumer's rate every send is due: none is held back to pace the pushes.
        with vcam.Camera(width, height, rate, fmt=fmt, socket=socket) as cam:
            cam.send(picture)  # maps the push buffer once
            sent = 0
            start = time.perf_counter()
            while time.perf_counter() - start < seconds:
                cam.send(picture)
                sent += 1
            elapsed = time.perf_counter() - start
            pushed = cam.frames_pushed - 1
        # The package's one copy, alone, and a plain copy of as many bytes.
        frame = np.zeros((height, width, 3), np.uint8)
        view = frame[::-1] if fmt == "bgr" else frame[::-1, :, ::-1]
        fit = Fit(width, height, width, height, "letterbox")
        copy_into_frame = median_time(lambda: fit.write(picture, view), 30)
        plain_copy = median_time(lambda: np.copyto(frame, picture), 30)
        return sent / elapsed, pushed == sent, copy_into_frame, plain_copy
    finally:
        consumer.send_signal(signal.SIGTERM)
        consumer.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--binary", default=os.environ.get(
        "VCAM_BINARY", str(ROOT / "build/release/tools/vcam/vcam")))
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        socket = folder + "/device"
        # 1920x1080 is off by default: the registry turns it on.
        registry = folder + "/hd.reg"
        with open(registry, "w") as out:
            out.write("Windows Registry Editor Version 5.00\r\n\r\n"
                      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvalen\\Tavirel]\r\n"
                      "\"1920x1080\"=dword:00000001\r\n")
        server = subprocess.Popen([args.binary, "serve", "--socket", socket, "--quiet",
                                   "--registry", registry])
        try:
            for _ in range(200):
                try:
                    vcam.list(socket)
                    break
                except vcam.ServiceUnavailable:
                    time.sleep(0.05)
            print("load average before: %.1f %.1f %.1f" % os.getloadavg())
            print("| size | fmt | sends per second | every send pushed | the one copy | "
                  "numpy copy of the same bytes |")
            print("|---|---|---|---|---|---|")
            # Each size's fastest offered rate.
            for width, height, rate in ((640, 480, 30), (1920, 1080, 10)):
                for fmt in ("bgr", "rgb"):
                    fps, all_pushed, copy_ms, plain_ms = bench_size(socket, width, height, rate,
                                                                    fmt, args.seconds)
                    print("| %dx%d | %s | %.0f | %s | %.2f ms | %.2f ms |"
                          % (width, height, fmt, fps, "yes" if all_pushed else "no",
                             copy_ms * 1e3, plain_ms * 1e3))
            print("load average after: %.1f %.1f %.1f" % os.getloadavg())
        finally:
            server.send_signal(signal.SIGINT)
            server.wait()


if __name__ == "__main__":
    main()
