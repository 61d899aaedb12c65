// The pictures of the stress run: tagged frames the feeders push, and the idle pictures, byte by
// byte, so that any sampled part of a delivered frame can be told apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/nt_types.h"

namespace stress {

// Which push made a frame: the slot it went to, its format index and its number among the pushes
// of that format to that slot (1, 2, ...).
struct FrameTag {
    ULONG Slot = 0;
    ULONG Format = 0;
    uint32_t Sequence = 0;

    bool operator==(const FrameTag&) const = default;
};

// The tag sits in the first bytes of a tagged frame, with a check that a torn or foreign frame
// fails; every other byte is a pseudo-random function of the tag and the byte's offset.
constexpr size_t kTagBytes = 16;

// Writes the tagged frame of Tag: Length bytes (the format's image size).
void FillTaggedFrame(const FrameTag& Tag, uint8_t* Frame, size_t Length);
// Bytes [Offset, Offset + Length) of the tagged frame of Tag.
void TaggedBytes(const FrameTag& Tag, size_t Offset, size_t Length, uint8_t* Out);
// The tag in the first kTagBytes of Frame, when they hold a whole, intact one.
std::optional<FrameTag> ReadTag(const uint8_t* Frame, size_t Length);

// The device's built-in idle picture centred on black in a store of format index Format (RGB24,
// bottom-up) or of I420 index I420Index, computed here from the picture's RGB24 form and the
// scalar reference conversion, independently of the driver's painting.
void IdleRgb24Bytes(ULONG Format, size_t Offset, size_t Length, uint8_t* Out);
uint8_t IdleI420Byte(ULONG I420Index, size_t Offset);

}  // namespace stress
