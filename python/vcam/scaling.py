"""Fitting a picture to a frame size: where it lands and which source pixel each frame pixel
takes (nearest pixel, so that a picture of the frame's own size arrives exactly)."""

import numpy as np

MODES = ("letterbox", "stretch", "crop")


def placement(src_w, src_h, dst_w, dst_h, mode):
    """The rectangle (x, y, w, h) of the frame the picture covers, and the part of the picture
    (sx, sy, sw, sh) shown there.

    letterbox: the whole picture, its shape kept, centred between black bars;
    stretch: the whole picture over the whole frame;
    crop: the whole frame covered, the picture's shape kept, its middle shown."""
    if mode == "stretch" or src_w * dst_h == src_h * dst_w:
        return (0, 0, dst_w, dst_h), (0, 0, src_w, src_h)
    if mode == "letterbox":
        if src_w * dst_h > src_h * dst_w:  # wider than the frame: bars above and below
            h = max(1, (src_h * dst_w + src_w // 2) // src_w)
            return (0, (dst_h - h) // 2, dst_w, h), (0, 0, src_w, src_h)
        w = max(1, (src_w * dst_h + src_h // 2) // src_h)
        return ((dst_w - w) // 2, 0, w, dst_h), (0, 0, src_w, src_h)
    if mode == "crop":
        if src_w * dst_h > src_h * dst_w:  # wider: the sides are cut
            sw = max(1, (dst_w * src_h + dst_h // 2) // dst_h)
            return (0, 0, dst_w, dst_h), ((src_w - sw) // 2, 0, sw, src_h)
        sh = max(1, (dst_h * src_w + dst_w // 2) // dst_w)
        return (0, 0, dst_w, dst_h), (0, (src_h - sh) // 2, src_w, sh)
    raise ValueError("scale must be one of %s, not %r" % (", ".join(MODES), mode))


def nearest(count_out, start, count_in):
    """Source positions for Count_out pixels over Count_in pixels from Start: the pixel whose
    centre is nearest each destination pixel's centre, (2i + 1) x in / (2 x out) rounded down."""
    i = np.arange(count_out, dtype=np.intp)
    return start + (2 * i + 1) * count_in // (2 * count_out)


class Fit:
    """One source shape fitted to one frame size: Write puts a picture into a top-down view of
    the frame, touching only the covered rectangle (the bars are written black once)."""

    def __init__(self, src_w, src_h, dst_w, dst_h, mode):
        (x, y, w, h), (sx, sy, sw, sh) = placement(src_w, src_h, dst_w, dst_h, mode)
        self.area = (slice(y, y + h), slice(x, x + w))
        self.bars = (w, h) != (dst_w, dst_h)
        self.same = (sx, sy, sw, sh, w, h) == (0, 0, src_w, src_h, src_w, src_h)
        self.rows = nearest(h, sy, sh)[:, None]
        self.columns = nearest(w, sx, sw)[None, :]

    def write(self, picture, frame):
        """Picture: HxWx3 top-down; Frame: a top-down view of the frame (any strides)."""
        target = frame[self.area]
        if target.strides[2] < 0:
            # Channels turned round: numpy copies a whole channel at a time ten times faster
            # than pixels of three bytes each walked backwards.
            for c in range(3):
                target[:, :, c] = picture[:, :, c] if self.same else \
                    picture[:, :, c][self.rows, self.columns]
        elif self.same:
            target[...] = picture  # the one copy, straight into the frame
        else:
            target[...] = picture[self.rows, self.columns]
