"""Captures frames of the virtual camera into PNG files, with numpy and the standard library.

    python3 capture_png.py --size 640x480 --frames 10 --out frame-%04d.png
"""
import argparse
import pathlib
import struct
import sys
import zlib

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # python/
import vcam  # noqa: E402


def write_png(path, rgb):
    """An 8-bit RGB PNG: the signature, IHDR, one IDAT of filter-0 rows, IEND."""
    height, width, _ = rgb.shape

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    rows = b"".join(b"\0" + rgb[y].tobytes() for y in range(height))
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        out.write(chunk(b"IDAT", zlib.compress(rows, 6)))
        out.write(chunk(b"IEND", b""))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", default="640x480", help="an RGB24 size the device offers")
    parser.add_argument("--fps", type=int, default=30)
    parser.add_argument("--channel", type=int, default=0, help="the slot to watch, 0..3")
    parser.add_argument("--frames", type=int, default=10)
    parser.add_argument("--out", default="frame-%04d.png", help="names with a %%d for the number")
    args = parser.parse_args()
    width, height = (int(n) for n in args.size.split("x"))

    with vcam.Capture("rgb24", (width, height), args.fps, channel=args.channel) as cap:
        for n, frame in zip(range(args.frames), cap):
            write_png(args.out % n, frame)
            print("%s  picture %d  pts %.3f s  dropped %d"
                  % (args.out % n, frame.picture_number, frame.pts / 1e7, frame.drop_count))


if __name__ == "__main__":
    main()
