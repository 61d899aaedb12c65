"""Feeds a video file to the virtual camera through the ffmpeg command line.

    python3 video_file.py movie.mp4 --size 1280x720 --fps 30 --loop
"""
import argparse
import pathlib
import subprocess
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # python/
import vcam  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file", help="any file ffmpeg reads")
    parser.add_argument("--size", default="1280x720", help="WxH the video is scaled to")
    parser.add_argument("--fps", type=int, default=30)
    parser.add_argument("--name", default=None, help="the slot's name (default: the file's)")
    parser.add_argument("--loop", action="store_true", help="start again at the end")
    args = parser.parse_args()
    width, height = (int(n) for n in args.size.split("x"))

    # The file name goes to ffmpeg as one argument, never through a shell; "-i" keeps a name
    # that starts with "-" from reading as an option.
    command = ["ffmpeg", "-v", "error", "-nostdin"] + (["-stream_loop", "-1"] if args.loop else [])
    command += ["-i", args.file, "-vf", "scale=%d:%d" % (width, height), "-r", str(args.fps),
                "-f", "rawvideo", "-pix_fmt", "rgb24", "-"]
    frame = np.empty((height, width, 3), np.uint8)
    with subprocess.Popen(command, stdout=subprocess.PIPE) as ffmpeg, \
            vcam.Camera(width, height, args.fps, name=args.name or args.file) as cam:
        print("feeding slot %d (Ctrl-C ends)" % cam.slot, file=sys.stderr)
        try:
            # Each frame is read straight into the array that is sent.
            while ffmpeg.stdout.readinto(memoryview(frame).cast("B")) == frame.nbytes:
                cam.send(frame)
                cam.sleep_until_next_frame()
        except KeyboardInterrupt:
            pass
        finally:
            ffmpeg.kill()
        print("%d frames sent, %d pushed" % (cam.frames_sent, cam.frames_pushed),
              file=sys.stderr)


if __name__ == "__main__":
    main()
