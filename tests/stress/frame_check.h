// The check of one delivered frame: the idle picture, a push of the consumer's size and channel,
// or a mix of the two that a push copying outside the exchange lock may leave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/stress/push_log.h"

namespace stress {

// What a consumer receives: the format index of its size, and for I420 its I420 index.
struct DeliveredFormat {
    ULONG Format = 0;
    bool IsRgb24 = true;
    ULONG I420Index = 0;
};

enum class Verdict {
    Idle,    // the idle picture
    Pushed,  // exactly one push (for I420: its conversion)
    Mixed,   // every byte from the idle picture or a push in the window, not all from one
    Failed,
};

struct CheckResult {
    Verdict Kind = Verdict::Failed;
    std::string Failure;  // what did not fit, when Failed
};

// Checks a delivered frame of Format against the idle picture and the pushes in Windows (the
// consumer's size on each channel it may have drawn from). Frames up to 128 KiB (RGB24) or
// 5000 colour blocks (I420) are checked whole; larger ones on a strided sample that always
// includes the tag area and rows through the idle picture.
//
// A delivery that overlaps a push's copy takes a mix of the store's old and new bytes, and an
// idle repaint during a copy leaves a mix in the store; so an RGB24 frame may mix, byte by byte,
// the idle picture and the pushes of the window. The I420 store is written only under the
// exchange lock, so an I420 frame is the idle picture whole, or the conversion of one push
// (of a mix of that push and the idle picture, when a repaint met its copy).
CheckResult CheckFrame(const DeliveredFormat& Format, const std::vector<PushWindow>& Windows,
                       const uint8_t* Bytes, size_t Length);

}  // namespace stress
