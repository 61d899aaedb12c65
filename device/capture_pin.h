// The capture pin's dispatch: creation, format negotiation, state steps and close, side by side.
#pragma once

#include "platform/ks.h"

struct CaptureFilter;

// The pin dispatch's Create: sets the stream header size (a KS_FRAME_INFO follows every header),
// adopts the connection format into the filter record, gives the pin its own descriptor and
// framing with one image per frame, and loads the custom idle picture.
//   STATUS_INVALID_PARAMETER: a connection format shorter than KS_DATAFORMAT_VIDEOINFOHEADER, or a
//     frame interval of zero or below (nothing adopted);
//   the status of a failing KsEdit (the format stays adopted, the picture is loaded).
// PASSIVE_LEVEL.
NTSTATUS NTAPI PinCreate(PKSPIN Pin, PIRP Irp);

// The pin's IntersectHandler: turns the caller's video range and one of the pin's own ranges
// (already matched by major format, subformat and specifier) into a KS_DATAFORMAT_VIDEOINFOHEADER
// of 112 + biSize bytes: the pin range's header with the caller's video info header, the image
// size recomputed from the caller's bitmap header.
//   STATUS_NO_MATCH: another specifier, a range without its video part, other sample flags, or
//     config caps that differ from the pin range's in any byte;
//   STATUS_INVALID_PARAMETER: a bitmap header size below 40 or one the caller's range cannot hold;
//   STATUS_BUFFER_OVERFLOW with *DataSize: a size query (DataBufferSize 0);
//   STATUS_BUFFER_TOO_SMALL: a buffer below the result size (*DataSize untouched).
// PASSIVE_LEVEL; reads only its arguments and the constant ranges.
NTSTATUS NTAPI PinIntersect(PVOID Context, PIRP Irp, PKSP_PIN Pin, PKSDATARANGE DataRange,
                            PKSDATARANGE MatchingDataRange, ULONG DataBufferSize, PVOID Data,
                            PULONG DataSize);

// The pin's SetDeviceState: STOP->ACQUIRE registers the consumer and zeroes the counts,
// ACQUIRE->PAUSE starts the clock, PAUSE->ACQUIRE stops it, ->STOP releases the registration.
// PASSIVE_LEVEL.
NTSTATUS NTAPI PinSetDeviceState(PKSPIN Pin, KSSTATE ToState, KSSTATE FromState);

// The pin dispatch's Close: frees the custom picture's two forms when no consumer is left on
// any format and channel (ReleaseUnusedCustomPicture). STATUS_INVALID_PARAMETER when the
// request's filter cannot be found. PASSIVE_LEVEL.
NTSTATUS NTAPI PinClose(PKSPIN Pin, PIRP Irp);

// Copies the connection's video info header (at most 88 bytes, at most Available) into the
// record and derives the member's format key: FormatIndex (the size row of biWidth x biHeight,
// or kUnmatchedFormat), IsRgb24 (from biCompression alone), for I420 the I420Index, and the
// FrameInterval. Cannot fail.
void AdoptConnectionFormat(CaptureFilter* Filter, const KS_VIDEOINFOHEADER* Header,
                           ULONG Available);
