// The standard video-capture properties: dropped frames, compression information and quality.
#pragma once

#include "platform/ks.h"

// Each handler finds its filter with KsGetFilterFromIrp; without one it answers
// STATUS_INVALID_PARAMETER and writes nothing. The class driver has checked the sizes of the
// request and the data against the property item. A get returns its whole structure: the
// handler sets IoStatus.Information to the structure's size. PASSIVE_LEVEL.

// Get of KSPROPERTY_DROPPEDFRAMES_CURRENT: writes the whole KSPROPERTY_DROPPEDFRAMES_CURRENT_S.
NTSTATUS NTAPI DroppedFramesGet(PIRP Irp, PKSIDENTIFIER Request, PVOID Data);
// Get of KSPROPERTY_VIDEOCOMPRESSION_GETINFO: default quality 10000, four quality settings,
// quality capability only.
NTSTATUS NTAPI CompressionInfoGet(PIRP Irp, PKSIDENTIFIER Request, PVOID Data);
// Get and set of KSPROPERTY_VIDEOCOMPRESSION_QUALITY: the value 0..10000 maps to and from the
// filter's QualityLevel 0..3.
NTSTATUS NTAPI CompressionQualityHandler(PIRP Irp, PKSIDENTIFIER Request, PVOID Data);

// The quality mapping, both ways. Any value outside 0..10000 selects level 1.
LONG QualityLevelFromValue(LONG Value);
LONG QualityValueFromLevel(LONG QualityLevel);
