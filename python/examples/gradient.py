"""A moving colour gradient on the virtual camera, until Ctrl-C."""
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # python/
import vcam  # noqa: E402

with vcam.Camera(width=1280, height=720, fps=30, name="Gradient") as cam:
    print("feeding slot %d of %s (Ctrl-C ends)" % (cam.slot, cam.device))
    frame = np.zeros((cam.height, cam.width, 3), np.uint8)
    x = np.arange(cam.width)
    frame[:, :, 1] = np.linspace(0, 255, cam.height)[:, None]  # green grows downwards
    while True:
        wave = np.abs((x + 8 * cam.frames_sent) % 512 - 256).clip(0, 255)
        frame[:, :, 0] = wave        # red bands sweep to the left
        frame[:, :, 2] = 255 - wave  # blue between them
        cam.send(frame)
        cam.sleep_until_next_frame()
