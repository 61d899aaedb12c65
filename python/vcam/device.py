"""What the device understands: its frame sizes, the identifiers of its property and method sets,
the layouts of the requests and formats that cross the wire, and the status word."""

import collections
import struct
import uuid

# The device's frame sizes; the position is the format index, which names the push method, the
# status word's bit and the offered RGB24 range. Every width is a multiple of 4, so RGB24 rows
# carry no fill bytes.
FORMAT_SIZES = (
    (160, 120), (320, 240), (384, 288), (400, 300), (480, 360), (640, 480), (720, 540),
    (1024, 768), (1280, 960), (1392, 1040), (176, 144), (352, 288), (704, 576), (360, 288),
    (720, 576), (1280, 1024), (640, 360), (852, 480), (1280, 720), (1920, 1080),
)
# The sizes the device also offers as I420, which it converts from the pushed RGB24 frame.
I420_SIZES = ((160, 120), (176, 144), (320, 240), (352, 288), (640, 480))
SLOT_COUNT = 4


def rgb24_image_size(width, height):
    return ((width * 24 + 31) // 32) * 4 * height


def i420_image_size(width, height):
    return ((width + 3) & ~3) * ((height + 3) & ~3) * 3 // 2


def _guid(text):
    return uuid.UUID(text).bytes_le


KSDATAFORMAT_TYPE_VIDEO = _guid("73646976-0000-0010-8000-00aa00389b71")
KSDATAFORMAT_SUBTYPE_RGB24 = _guid("e436eb7d-524f-11ce-9f53-0020af0ba770")
KSDATAFORMAT_SUBTYPE_I420 = _guid("30323449-0000-0010-8000-00aa00389b71")
PROPSETID_VIDCAP_VIDEOCOMPRESSION = _guid("c6e13343-30ac-11d0-a18c-00a0c9118956")
PROPSETID_VIDCAP_DROPPEDFRAMES = _guid("c6e13344-30ac-11d0-a18c-00a0c9118956")
PROPSETID_FEED_CONTROL = _guid("31b653d9-1a2f-4dea-bdda-4690051df96f")
METHODSETID_FEED_FRAMES = _guid("db2c95d2-83fb-48d3-bc70-afdd004b3108")

KSPROPERTY_TYPE_GET = 1
KSPROPERTY_TYPE_SET = 2
KSMETHOD_TYPE_NONE = 0
KSMETHOD_TYPE_SOURCE = 4  # the method works on the caller's buffer in place

# The feed control properties and feed methods.
FEED_CHANNEL, FEED_FREE_SLOT, FEED_ACTIVE_SLOTS, FEED_CLAIM_SLOT, FEED_HEARTBEAT = range(5)
FEED_RELEASE_SLOT, FEED_NAME, FEED_NAME_SELECT, FEED_PUBLISH_NAME = range(5, 9)
FEED_NAME_SIZE = 64
FEED_PUSH_FRAME = 0  # + the format index
FEED_STATUS = 20
FEED_SHOW_IDLE = 21
VIDEOCOMPRESSION_QUALITY = 3
DROPPEDFRAMES_CURRENT = 0

KSSTATE_STOP, KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN = 0, 1, 2, 3

# KS_DATARANGE_VIDEO (296 bytes): the 64-byte KSDATARANGE (SubFormat at 32), four 32-bit flags,
# the 128-byte KS_VIDEO_STREAM_CONFIG_CAPS at 80, then KS_VIDEOINFOHEADER at 208: two RECTs and
# two DWORDs (48 bytes) put AvgTimePerFrame at 248 and the bitmap header at 256.
RANGE_SIZE = 296
RANGE_SUBFORMAT = 32
RANGE_MIN_MAX_FRAME_INTERVAL = 184  # ConfigCaps.MinFrameInterval, then MaxFrameInterval
RANGE_AVG_TIME_PER_FRAME = 248
RANGE_BITMAP = 256
# KS_DATAFORMAT_VIDEOINFOHEADER (152 bytes): KSDATAFORMAT, then KS_VIDEOINFOHEADER at 64.
FORMAT_AVG_TIME_PER_FRAME = 104
FORMAT_BITMAP = 112
# In KS_BITMAPINFOHEADER: biWidth at 4, biHeight at 8, biSizeImage at 20.
BITMAP_WIDTH_HEIGHT = struct.Struct("<ii")
BITMAP_SIZE_IMAGE = 20

STATUS_BUFFER_OVERFLOW = 0x80000005


def identifier(set_guid, item, flags):
    """A KSPROPERTY or KSMETHOD: the set, the id and the flags (24 bytes)."""
    return set_guid + struct.pack("<II", item, flags)


def interval_of_rate(fps):
    """The frame interval of a rate, in 100-ns units, rounded down: 30 -> 333333."""
    return 10000000 // fps


def rate_of_interval(interval):
    """The whole frames per second of an interval, rounded down: 333333 -> 30."""
    return 10000000 // interval if interval > 0 else 0


Watched = collections.namedtuple("Watched", "sizes fps quality")
Watched.__doc__ = """What the consumers of a slot want right now: the frame sizes they watch
((width, height) pairs, in format order), their highest frame rate (0 when nobody watches) and
their highest quality level (0..3)."""


def decode_status_word(word):
    """The status word: bit n for format index n watched, the rate in bits 24..28, the quality
    in bits 29..30, the attention flag in bit 31."""
    formats = [n for n in range(len(FORMAT_SIZES)) if word & (1 << n)]
    return formats, (word >> 24) & 0x1F, (word >> 29) & 0x3
