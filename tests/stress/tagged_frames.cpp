// Tagged frames from one shared noise buffer, and the idle pictures computed byte by byte.
#include "tests/stress/tagged_frames.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "control/feed_interface.h"
#include "image/idle_picture.h"
#include "image/rgb24_to_i420.h"

namespace stress {
namespace {

// A frame's bytes are Noise[offset + Shift] ^ Key: shifts below this prime keep frames of
// different tags unrelated at every offset, and the noise covers the largest frame at any shift.
constexpr size_t kShiftRange = 65521;
// Sizes the noise buffer, 6220800 bytes here. A larger format needs this raised first, because
// NoiseBytes reads without checking bounds.
constexpr size_t kLargestFrame = 1920 * 1080 * 3;

uint64_t Mix(uint64_t Value) {
    // splitmix64's finaliser.
    Value += 0x9E3779B97F4A7C15ull;
    Value = (Value ^ (Value >> 30)) * 0xBF58476D1CE4E5B9ull;
    Value = (Value ^ (Value >> 27)) * 0x94D049BB133111EBull;
    return Value ^ (Value >> 31);
}

// Distinct tags give distinct hashes while Slot and Format stay below 256: the three fields then
// occupy separate bits, and Mix is a one-to-one mapping. TagArea stores Slot and Format in one
// byte each, so it relies on the same range.
uint64_t TagHash(const FrameTag& Tag) {
    return Mix((static_cast<uint64_t>(Tag.Slot) << 56) ^ (static_cast<uint64_t>(Tag.Format) << 48) ^
               Tag.Sequence);
}

const std::vector<uint8_t>& Noise() {
    static const std::vector<uint8_t> noise = [] {
        // Reads within the largest frame end before 6220800 + 65520 = 6286320. The loop fills
        // 6286328 of these 6286329 bytes, so the unfilled last byte is out of their reach.
        std::vector<uint8_t> bytes(kLargestFrame + kShiftRange + 8);
        uint64_t state = 0x5EED;
        for (size_t k = 0; k + 8 <= bytes.size(); k += 8) {
            state = Mix(state);
            std::memcpy(bytes.data() + k, &state, 8);
        }
        return bytes;
    }();
    return noise;
}

struct TagKey {
    size_t Shift;
    uint8_t Key;
};

TagKey KeyOf(const FrameTag& Tag) {
    const uint64_t hash = TagHash(Tag);
    // The shift is the whole hash modulo 65521, so at most 65520; the key is bits 40 to 47.
    return {static_cast<size_t>(hash % kShiftRange), static_cast<uint8_t>(hash >> 40)};
}

void TagArea(const FrameTag& Tag, uint8_t* Out) {
    // Bits 7 to 38 of the hash. ReadTag recomputes them from the fields it has read, so a slot,
    // format or sequence mixed in from another frame almost surely fails.
    const uint32_t check = static_cast<uint32_t>(TagHash(Tag) >> 7);
    const uint32_t notCheck = ~check;
    Out[0] = 'V';
    Out[1] = 'S';
    Out[2] = static_cast<uint8_t>(Tag.Slot);
    Out[3] = static_cast<uint8_t>(Tag.Format);
    std::memcpy(Out + 4, &Tag.Sequence, 4);
    std::memcpy(Out + 8, &check, 4);
    std::memcpy(Out + 12, &notCheck, 4);
}

// Noise from Offset on, XOR Key, in words.
void NoiseBytes(const TagKey& Key, size_t Offset, size_t Length, uint8_t* Out) {
    const uint8_t* source = Noise().data() + Offset + Key.Shift;
    // Copies the key into all eight bytes, e.g. 0x5A becomes 0x5A5A5A5A5A5A5A5A, so the word loop
    // and the byte loop give the same result on any byte order.
    const uint64_t key64 = 0x0101010101010101ull * Key.Key;
    size_t k = 0;
    for (; k + 8 <= Length; k += 8) {
        uint64_t word;
        std::memcpy(&word, source + k, 8);
        word ^= key64;
        std::memcpy(Out + k, &word, 8);
    }
    // At most 7 bytes are left: Length 20 takes two words, then bytes 16 to 19.
    for (; k < Length; ++k) {
        Out[k] = static_cast<uint8_t>(source[k] ^ Key.Key);
    }
}

// The built-in picture: 144 x 56, RGB24 rows of 432 bytes; its I420 form by the reference.
constexpr LONG kPictureWidth = 144;
constexpr LONG kPictureHeight = 56;

const std::vector<uint8_t>& PictureI420() {
    static const std::vector<uint8_t> form = [] {
        std::vector<uint8_t> bytes(I420ImageSize(kPictureWidth, kPictureHeight));
        ConvertRgb24ToI420_C(BuiltInPictureRgb24, bytes.data(), kPictureWidth, kPictureHeight);
        return bytes;
    }();
    return form;
}

// Indexed by the I420Index of IdleI420Byte. Each size leaves even margins around the 144x56
// picture, which the halving for chroma relies on: 160x120 has top 32 and left 8, so 16 and 4 in a
// chroma plane.
constexpr FeedFrameSize kI420Sizes[] = {{160, 120}, {176, 144}, {320, 240}, {352, 288}, {640, 480}};

}  // namespace

void FillTaggedFrame(const FrameTag& Tag, uint8_t* Frame, size_t Length) {
    TaggedBytes(Tag, 0, Length, Frame);
}

void TaggedBytes(const FrameTag& Tag, size_t Offset, size_t Length, uint8_t* Out) {
    size_t done = 0;
    // A range may straddle the tag: Offset 10 with Length 20 takes tag bytes 10 to 15 here and
    // noise for 16 to 29 below.
    if (Offset < kTagBytes) {
        uint8_t tag[kTagBytes];
        TagArea(Tag, tag);
        done = std::min(Length, kTagBytes - Offset);
        std::memcpy(Out, tag + Offset, done);
    }
    if (done < Length) {
        NoiseBytes(KeyOf(Tag), Offset + done, Length - done, Out + done);
    }
}

std::optional<FrameTag> ReadTag(const uint8_t* Frame, size_t Length) {
    // The length test comes first, so a short buffer is not read at all.
    if (Length < kTagBytes || Frame[0] != 'V' || Frame[1] != 'S') return std::nullopt;
    FrameTag tag;
    tag.Slot = Frame[2];
    tag.Format = Frame[3];
    std::memcpy(&tag.Sequence, Frame + 4, 4);
    uint8_t expected[kTagBytes];
    TagArea(tag, expected);
    if (std::memcmp(expected, Frame, kTagBytes) != 0) return std::nullopt;
    return tag;
}

void IdleRgb24Bytes(ULONG Format, size_t Offset, size_t Length, uint8_t* Out) {
    const size_t width = static_cast<size_t>(kFeedFrameSizes[Format].Width);
    const size_t height = static_cast<size_t>(kFeedFrameSizes[Format].Height);
    const size_t stride = width * 3;
    const size_t pictureStride = kPictureWidth * 3;
    // Both bottom-up: the background rows below the picture come first in memory.
    const size_t firstRow = (height - kPictureHeight) / 2;
    // In bytes, as column is: for 320x240, firstRow is 92 and firstColumn is 88 * 3 = 264. The
    // unsigned subtractions need a format at least as large as the picture.
    const size_t firstColumn = (width - kPictureWidth) / 2 * 3;
    for (size_t k = 0; k < Length; ++k) {
        const size_t row = (Offset + k) / stride;
        const size_t column = (Offset + k) % stride;
        const bool inside = row >= firstRow && row < firstRow + kPictureHeight &&
                            column >= firstColumn && column < firstColumn + pictureStride;
        Out[k] = inside
                     ? BuiltInPictureRgb24[(row - firstRow) * pictureStride + column - firstColumn]
                     : 0;
    }
}

uint8_t IdleI420Byte(ULONG I420Index, size_t Offset) {
    const size_t width = static_cast<size_t>(kI420Sizes[I420Index].Width);
    const size_t height = static_cast<size_t>(kI420Sizes[I420Index].Height);
    const size_t luma = width * height;
    const size_t top = (height - kPictureHeight) / 2;
    const size_t left = (width - kPictureWidth) / 2;
    const uint8_t* picture = PictureI420().data();
    if (Offset < luma) {
        const size_t y = Offset / width;
        const size_t x = Offset % width;
        const bool inside =
            y >= top && y < top + kPictureHeight && x >= left && x < left + kPictureWidth;
        return inside ? picture[(y - top) * kPictureWidth + x - left] : 0;
    }
    // U plane, then V plane, each a quarter of the luma; background 128.
    const size_t plane = (Offset - luma) / (luma / 4);
    const size_t within = (Offset - luma) % (luma / 4);
    const size_t y = within / (width / 2);
    const size_t x = within % (width / 2);
    const bool inside = y >= top / 2 && y < top / 2 + kPictureHeight / 2 && x >= left / 2 &&
                        x < left / 2 + kPictureWidth / 2;
    // 8064 bytes of luma, followed by 2016 of U and 2016 of V.
    const size_t pictureLuma = kPictureWidth * kPictureHeight;
    const size_t pictureChroma = pictureLuma / 4;
    return inside ? picture[pictureLuma + plane * pictureChroma +
                            (y - top / 2) * (kPictureWidth / 2) + x - left / 2]
                  : 128;
}

}  // namespace stress
