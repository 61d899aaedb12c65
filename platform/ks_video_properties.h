// The standard video-capture properties: compression and dropped frames, ids and structures.
#pragma once

#include "platform/ks_types.h"

// Property ids of PROPSETID_VIDCAP_VIDEOCOMPRESSION.
typedef enum _KSPROPERTY_VIDCAP_VIDEOCOMPRESSION {
    KSPROPERTY_VIDEOCOMPRESSION_GETINFO = 0,
    KSPROPERTY_VIDEOCOMPRESSION_KEYFRAME_RATE = 1,
    KSPROPERTY_VIDEOCOMPRESSION_PFRAMES_PER_KEYFRAME = 2,
    KSPROPERTY_VIDEOCOMPRESSION_QUALITY = 3,
    KSPROPERTY_VIDEOCOMPRESSION_OVERRIDE_KEYFRAME = 4,
    KSPROPERTY_VIDEOCOMPRESSION_OVERRIDE_FRAME_SIZE = 5,
    KSPROPERTY_VIDEOCOMPRESSION_WINDOWSIZE = 6,
} KSPROPERTY_VIDCAP_VIDEOCOMPRESSION;

// Property ids of PROPSETID_VIDCAP_DROPPEDFRAMES.
typedef enum _KSPROPERTY_VIDCAP_DROPPEDFRAMES {
    KSPROPERTY_DROPPEDFRAMES_CURRENT = 0,
} KSPROPERTY_VIDCAP_DROPPEDFRAMES;

// Capabilities reported by KSPROPERTY_VIDEOCOMPRESSION_GETINFO.
typedef enum _KS_CompressionCaps {
    KS_CompressionCaps_CanQuality = 0x01,
    KS_CompressionCaps_CanCrunch = 0x02,
    KS_CompressionCaps_CanKeyFrame = 0x04,
    KS_CompressionCaps_CanBFrame = 0x08,
    KS_CompressionCaps_CanWindow = 0x10,
} KS_CompressionCaps;

typedef struct _KSPROPERTY_VIDEOCOMPRESSION_GETINFO_S {
    KSPROPERTY Property;
    LONG StreamIndex;
    LONG DefaultKeyFrameRate;
    LONG DefaultPFrameRate;
    LONG DefaultQuality;
    LONG NumberOfQualitySettings;
    LONG Capabilities;  // KS_CompressionCaps_*
} KSPROPERTY_VIDEOCOMPRESSION_GETINFO_S, *PKSPROPERTY_VIDEOCOMPRESSION_GETINFO_S;

// Request and value of the single-value compression properties (quality, key frame rate ...).
typedef struct _KSPROPERTY_VIDEOCOMPRESSION_S {
    KSPROPERTY Property;
    ULONG StreamIndex;
    LONG Value;
} KSPROPERTY_VIDEOCOMPRESSION_S, *PKSPROPERTY_VIDEOCOMPRESSION_S;

// PictureNumber counts captured plus dropped frames; the structure ends in 4 bytes of padding.
typedef struct _KSPROPERTY_DROPPEDFRAMES_CURRENT_S {
    KSPROPERTY Property;
    LONGLONG PictureNumber;
    LONGLONG DropCount;
    ULONG AverageFrameSize;
} KSPROPERTY_DROPPEDFRAMES_CURRENT_S, *PKSPROPERTY_DROPPEDFRAMES_CURRENT_S;

// No pointers inside: the same sizes in both widths.
static_assert(sizeof(KSPROPERTY_VIDEOCOMPRESSION_GETINFO_S) == 48, "GETINFO_S is 48 bytes");
static_assert(sizeof(KSPROPERTY_VIDEOCOMPRESSION_S) == 32, "VIDEOCOMPRESSION_S is 32 bytes");
static_assert(sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S) == 48,
              "DROPPEDFRAMES_CURRENT_S is 48 bytes");
