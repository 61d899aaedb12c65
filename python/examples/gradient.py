"""A moving colour gradient on the virtual camera, until Ctrl-C."""
import numpy as np

import vcam

with vcam.Camera(width=1280, height=720, fps=30, name="Gradient") as cam:
    print("feeding slot %d of %s (Ctrl-C ends)" % (cam.slot, cam.device))
    frame = np.zeros((cam.height, cam.width, 3), np.uint8)
    x = np.linspace(0, 255, cam.width, dtype=np.float32)
    while True:
        shift = cam.frames_sent % 256
        frame[:, :, 0] = (x + shift) % 256         # red sweeps across
        frame[:, :, 1] = 128                        # green constant
        frame[:, :, 2] = (255 - x + shift) % 256   # blue the other way
        cam.send(frame)
        cam.sleep_until_next_frame()
