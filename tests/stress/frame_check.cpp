// Frame checks: sampled spans of RGB24 frames and 2x2 colour blocks of I420 frames against the
// idle picture and the tagged pushes of a window.
#include "tests/stress/frame_check.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "image/rgb24_to_i420.h"
#include "tests/stress/tagged_frames.h"

namespace stress {
namespace {

// Decides whether a delivered buffer shows the idle picture, one pushed frame, a mix, or something
// no permitted source explains. CheckFrame rejects a wrong length before any byte is read, then
// passes RGB24 to CheckRgb24 and the rest to CheckI420. Both compare selected positions with
// expected bytes requested by tag or for the idle picture, so no pushed frame has to be stored.
// They try the idle picture first and then the pushes the windows allow. The positions depend only
// on the format and are built once, then shared by the calling threads.
constexpr size_t kWholeRgb24Limit = 128 * 1024;
// A 160x120 picture has 80 x 60 = 4,800 colour blocks and is checked whole; 176x144 has 88 x 72 =
// 6,336 and is sampled.
constexpr size_t kWholeI420Blocks = 5000;
constexpr size_t kSpanBytes = 4096;
constexpr size_t kStridedSpans = 128;
constexpr size_t kStridedSpanBytes = 256;
// The sampled rows are placed on the assumption that the idle picture is this many rows high and
// centred. A sampled frame must be at least this high, since the RGB24 row calculation is
// unsigned.
constexpr LONG kPictureHeight = 56;

// Indexed by I420Index. Both dimensions must be even because a colour block covers two pixels each
// way, and the number of entries must match the arrays in I420Blocks.
constexpr FeedFrameSize kI420Sizes[] = {{160, 120}, {176, 144}, {320, 240}, {352, 288}, {640, 480}};

struct Span {
    size_t Offset;
    size_t Length;
};

std::vector<Span> MakeRgb24Spans(ULONG Format) {
    const size_t length = FeedFrameBytes(Format);
    std::vector<Span> spans;
    if (length <= kWholeRgb24Limit) {
        // The last span takes what remains: 57,600 bytes give fourteen spans of 4,096 and one of
        // 256.
        for (size_t offset = 0; offset < length; offset += kSpanBytes) {
            spans.push_back({offset, std::min(kSpanBytes, length - offset)});
        }
        return spans;
    }
    const size_t stride = static_cast<size_t>(kFeedFrameSizes[Format].Width) * 3;
    const size_t height = static_cast<size_t>(kFeedFrameSizes[Format].Height);
    // The start of memory is the bottom picture row, which holds a pushed frame's tag pixels.
    spans.push_back({0, kSpanBytes});
    // Three whole rows through the idle picture, so a black frame never passes for it.
    const size_t pictureRow = (height - kPictureHeight) / 2;
    // At 240 rows the picture starts at row 92, so rows 97, 120 and 142 are compared in full.
    for (size_t row : {pictureRow + 5, pictureRow + 28, pictureRow + 50}) {
        spans.push_back({row * stride, stride});
    }
    for (size_t k = 0; k < kStridedSpans; ++k) {
        // Dividing by one less than the number of spans puts the first at offset 0 and the last
        // flush with the end of the frame. For 230,400 bytes the second starts at 230,144 / 127 =
        // 1,812. Multiplying before dividing keeps the rounding from adding up.
        spans.push_back(
            {k * (length - kStridedSpanBytes) / (kStridedSpans - 1), kStridedSpanBytes});
    }
    spans.push_back({length - kSpanBytes, kSpanBytes});
    return spans;
}

const std::vector<Span>& Rgb24Spans(ULONG Format) {
    // Initialisation of a local static runs once even when several consumer threads arrive
    // together; afterwards the lists are only read, so they need no lock.
    static const std::array<std::vector<Span>, kFeedFormatCount> spans = [] {
        std::array<std::vector<Span>, kFeedFormatCount> all;
        for (ULONG f = 0; f < kFeedFormatCount; ++f) all[f] = MakeRgb24Spans(f);
        return all;
    }();
    return spans[Format];
}

struct Block {
    LONG X;  // colour block column: pixels 2X, 2X + 1
    LONG Y;  // colour block row: picture rows 2Y, 2Y + 1 (top-down)
};

std::vector<Block> MakeI420Blocks(ULONG I420Index) {
    const LONG columns = kI420Sizes[I420Index].Width / 2;
    const LONG rows = kI420Sizes[I420Index].Height / 2;
    std::vector<Block> blocks;
    const auto wholeRow = [&](LONG y) {
        for (LONG x = 0; x < columns; ++x) blocks.push_back({x, y});
    };
    if (static_cast<size_t>(columns * rows) <= kWholeI420Blocks) {
        for (LONG y = 0; y < rows; ++y) wholeRow(y);
        return blocks;
    }
    // The last row holds the pushed frame's tag pixels; three rows cross the idle picture.
    wholeRow(rows - 1);
    // Divided by 2 to centre the picture and by 2 again to turn rows into block rows: at 240 rows
    // this is 184 / 4 = 46, and the rows checked are 48, 60 and 72.
    const LONG pictureRow = (kI420Sizes[I420Index].Height - kPictureHeight) / 4;
    for (LONG y : {pictureRow + 2, pictureRow + 14, pictureRow + 26}) wholeRow(y);
    const LONG rowStep = std::max<LONG>(1, rows / 24);
    // The lower bound matters for 176x144, where 88 / 96 is 0: a zero step would divide by zero in
    // the loop below.
    const LONG columnStep = std::max<LONG>(1, columns / 96);
    for (LONG y = 0; y < rows; y += rowStep) {
        // The starting column moves along from one sampled row to the next. At 640x480 the steps
        // are 10 rows and 3 columns, so rows 0, 10, 20 and 30 start at columns 0, 1, 2 and 0, and
        // no column is missed throughout.
        for (LONG x = (y / rowStep) % columnStep; x < columns; x += columnStep) {
            blocks.push_back({x, y});
        }
    }
    return blocks;
}

const std::vector<Block>& I420Blocks(ULONG I420Index) {
    static const std::array<std::vector<Block>, 5> blocks = [] {
        std::array<std::vector<Block>, 5> all;
        for (ULONG i = 0; i < 5; ++i) all[i] = MakeI420Blocks(i);
        return all;
    }();
    return blocks[I420Index];
}

std::string TagText(const FrameTag& Tag) {
    return "slot " + std::to_string(Tag.Slot) + " format " + std::to_string(Tag.Format) + " push " +
           std::to_string(Tag.Sequence);
}

std::string WindowsText(const std::vector<PushWindow>& Windows) {
    std::string text;
    for (const PushWindow& window : Windows) {
        if (!text.empty()) text += ", ";
        text += "slot " + std::to_string(window.Slot) + " pushes " + std::to_string(window.First) +
                ".." + std::to_string(window.Last);
    }
    return text.empty() ? "no channel" : text;
}

// Both ends of a window are included, and a tag of another format is refused even when its slot
// and sequence fit.
bool InWindows(const FrameTag& Tag, ULONG Format, const std::vector<PushWindow>& Windows) {
    if (Tag.Format != Format) return false;
    for (const PushWindow& window : Windows) {
        if (window.Slot == Tag.Slot && Tag.Sequence >= window.First &&
            Tag.Sequence <= window.Last) {
            return true;
        }
    }
    return false;
}

std::vector<FrameTag> WindowTags(ULONG Format, const std::vector<PushWindow>& Windows) {
    std::vector<FrameTag> tags;
    for (const PushWindow& window : Windows) {
        // A window from 7 to 9 gives the tags 7, 8 and 9; an empty window gives none.
        for (uint32_t s = window.First; !window.Empty() && s <= window.Last; ++s) {
            tags.push_back({window.Slot, Format, s});
        }
    }
    return tags;
}

// ---- RGB24 ----------------------------------------------------------------------------------

// A candidate picture: the idle one (no tag) or a push.
struct Candidate {
    std::optional<FrameTag> Tag;
};

void CandidateBytes(const Candidate& Source, ULONG Format, size_t Offset, size_t Length,
                    uint8_t* Out) {
    if (Source.Tag) {
        TaggedBytes(*Source.Tag, Offset, Length, Out);
    } else {
        IdleRgb24Bytes(Format, Offset, Length, Out);
    }
}

// Stops at the first span that differs. Scratch belongs to the caller so that its memory is reused
// between spans and calls.
bool SpansMatch(const Candidate& Source, ULONG Format, const uint8_t* Bytes,
                std::vector<uint8_t>& Scratch) {
    for (const Span& span : Rgb24Spans(Format)) {
        Scratch.resize(span.Length);
        CandidateBytes(Source, Format, span.Offset, span.Length, Scratch.data());
        if (std::memcmp(Scratch.data(), Bytes + span.Offset, span.Length) != 0) return false;
    }
    return true;
}

CheckResult CheckRgb24(ULONG Format, const std::vector<PushWindow>& Windows, const uint8_t* Bytes) {
    std::vector<uint8_t> scratch;
    const std::optional<FrameTag> tag = ReadTag(Bytes, FeedFrameBytes(Format));
    // Tested before any picture is compared, so a frame from another channel or from outside the
    // permitted pushes fails even if its bytes are intact.
    if (tag && !InWindows(*tag, Format, Windows)) {
        return {Verdict::Failed, "tag of " + TagText(*tag) + " outside " + WindowsText(Windows)};
    }
    if (SpansMatch(Candidate{}, Format, Bytes, scratch)) return {Verdict::Idle, {}};
    // Only the push named by the frame's own tag is tried here, which spares a search through the
    // window for an unmixed frame.
    if (tag && SpansMatch(Candidate{tag}, Format, Bytes, scratch)) return {Verdict::Pushed, {}};

    // A mix: each span whole from one candidate, or else each byte from some candidate.
    std::vector<Candidate> candidates{Candidate{}};
    for (const FrameTag& each : WindowTags(Format, Windows)) candidates.push_back({each});
    // Neighbouring spans usually share a source, so the candidate that matched last is tried
    // first. Index 0 is the idle picture.
    size_t lastMatch = 0;
    std::vector<std::vector<uint8_t>> expected(candidates.size());
    for (const Span& span : Rgb24Spans(Format)) {
        const uint8_t* actual = Bytes + span.Offset;
        const auto matches = [&](size_t c) {
            scratch.resize(span.Length);
            CandidateBytes(candidates[c], Format, span.Offset, span.Length, scratch.data());
            return std::memcmp(scratch.data(), actual, span.Length) == 0;
        };
        if (matches(lastMatch)) continue;
        bool whole = false;
        for (size_t c = 0; c < candidates.size() && !whole; ++c) {
            if (matches(c)) {
                lastMatch = c;
                whole = true;
            }
        }
        if (whole) continue;
        // No single candidate explains this span, as when a copy was under way: its first 100
        // bytes may come from push 7 and the rest from push 8. Each byte is then accepted if any
        // candidate has that value at that position.
        for (size_t c = 0; c < candidates.size(); ++c) {
            expected[c].resize(span.Length);
            CandidateBytes(candidates[c], Format, span.Offset, span.Length, expected[c].data());
        }
        for (size_t k = 0; k < span.Length; ++k) {
            bool found = false;
            for (size_t c = 0; c < candidates.size() && !found; ++c) {
                found = expected[c][k] == actual[k];
            }
            if (!found) {
                return {Verdict::Failed, "byte " + std::to_string(span.Offset + k) + " (" +
                                             std::to_string(actual[k]) +
                                             ") is neither idle nor from " + WindowsText(Windows)};
            }
        }
    }
    // With no windows the idle picture is the only candidate, so any difference has already failed
    // above and this line is not reached.
    return {Verdict::Mixed, {}};
}

// ---- I420 -----------------------------------------------------------------------------------

// The six bytes of a colour block: Y of its four pixels (upper pair, lower pair), U, V.
using BlockBytes = std::array<uint8_t, 6>;

// The Y plane is followed by U and V, each a quarter of its size. For block (1, 2) at 160x120 the
// upper pair starts at 2 x 2 x 160 + 2 = 642, U is at 19,200 + 161 = 19,361 and V at 19,200 +
// 4,800 + 161 = 24,161.
BlockBytes ActualBlock(ULONG I420Index, const Block& B, const uint8_t* Bytes) {
    const size_t width = static_cast<size_t>(kI420Sizes[I420Index].Width);
    const size_t luma = width * static_cast<size_t>(kI420Sizes[I420Index].Height);
    const size_t upper = 2 * static_cast<size_t>(B.Y) * width + 2 * static_cast<size_t>(B.X);
    const size_t chroma = static_cast<size_t>(B.Y) * (width / 2) + static_cast<size_t>(B.X);
    return {Bytes[upper],         Bytes[upper + 1],
            Bytes[upper + width], Bytes[upper + width + 1],
            Bytes[luma + chroma], Bytes[luma + luma / 4 + chroma]};
}

// The offsets must stay the same as in ActualBlock, because the two results are compared element
// by element.
BlockBytes IdleBlock(ULONG I420Index, const Block& B) {
    const size_t width = static_cast<size_t>(kI420Sizes[I420Index].Width);
    const size_t luma = width * static_cast<size_t>(kI420Sizes[I420Index].Height);
    const size_t upper = 2 * static_cast<size_t>(B.Y) * width + 2 * static_cast<size_t>(B.X);
    const size_t chroma = static_cast<size_t>(B.Y) * (width / 2) + static_cast<size_t>(B.X);
    return {
        IdleI420Byte(I420Index, upper),         IdleI420Byte(I420Index, upper + 1),
        IdleI420Byte(I420Index, upper + width), IdleI420Byte(I420Index, upper + width + 1),
        IdleI420Byte(I420Index, luma + chroma), IdleI420Byte(I420Index, luma + luma / 4 + chroma)};
}

// Expected values come from the project's own converter, run on one block, so they carry its exact
// rounding.
BlockBytes ConvertBlock(const uint8_t* Upper, const uint8_t* Lower) {
    BlockBytes out;
    Rgb24ToI420RowPair_C(Upper, Lower, &out[0], &out[2], &out[4], &out[5], 1);
    return out;
}

// The RGB24 bytes of a block's two pixel pairs: picture row 2Y is memory row Height - 1 - 2Y.
struct BlockSource {
    uint8_t Upper[6];
    uint8_t Lower[6];
};

// RGB24 rows lie bottom-up in memory and a block is two pixels, or six bytes, wide. At 160x120,
// picture row 0 and X 1 give 119 x 480 + 6 = 57,126.
size_t SourceOffset(ULONG Format, LONG PictureRow, LONG X) {
    const size_t stride = static_cast<size_t>(kFeedFrameSizes[Format].Width) * 3;
    const size_t memoryRow = static_cast<size_t>(kFeedFrameSizes[Format].Height - 1 - PictureRow);
    return memoryRow * stride + 6 * static_cast<size_t>(X);
}

BlockSource PushedSource(const FrameTag& Tag, const Block& B) {
    BlockSource source;
    TaggedBytes(Tag, SourceOffset(Tag.Format, 2 * B.Y, B.X), 6, source.Upper);
    TaggedBytes(Tag, SourceOffset(Tag.Format, 2 * B.Y + 1, B.X), 6, source.Lower);
    return source;
}

BlockSource IdleSource(ULONG Format, const Block& B) {
    BlockSource source;
    IdleRgb24Bytes(Format, SourceOffset(Format, 2 * B.Y, B.X), 6, source.Upper);
    IdleRgb24Bytes(Format, SourceOffset(Format, 2 * B.Y + 1, B.X), 6, source.Lower);
    return source;
}

// The six bytes of a row pair as an idle repaint during a copy may leave them: all from one
// source, or a prefix from one and the rest from the other.
std::vector<std::array<uint8_t, 6>> RowMixes(const uint8_t* A, const uint8_t* B) {
    std::vector<std::array<uint8_t, 6>> mixes;
    for (int split = 0; split <= 6; ++split) {
        std::array<uint8_t, 6> ab, ba;
        for (int k = 0; k < 6; ++k) {
            ab[k] = k < split ? A[k] : B[k];
            ba[k] = k < split ? B[k] : A[k];
        }
        mixes.push_back(ab);
        // Splits 0 and 6 already give each source whole through ab, so adding ba there would only
        // repeat them. The result is 7 + 5 = 12 distinct arrangements.
        if (split > 0 && split < 6) mixes.push_back(ba);
    }
    return mixes;
}

// The mixing has to be tried on the RGB24 bytes, before conversion, because a colour value is
// computed from several pixels and need not equal that of either picture. At worst this converts
// 12 x 12 = 144 combinations for one block.
bool MixedBlockMatches(const BlockSource& Idle, const BlockSource& Pushed,
                       const BlockBytes& Actual) {
    const auto uppers = RowMixes(Idle.Upper, Pushed.Upper);
    const auto lowers = RowMixes(Idle.Lower, Pushed.Lower);
    for (const auto& upper : uppers) {
        for (const auto& lower : lowers) {
            if (ConvertBlock(upper.data(), lower.data()) == Actual) return true;
        }
    }
    return false;
}

CheckResult CheckI420(const DeliveredFormat& Format, const std::vector<PushWindow>& Windows,
                      const uint8_t* Bytes) {
    const std::vector<Block>& blocks = I420Blocks(Format.I420Index);
    const bool idle = std::all_of(blocks.begin(), blocks.end(), [&](const Block& B) {
        return ActualBlock(Format.I420Index, B, Bytes) == IdleBlock(Format.I420Index, B);
    });
    if (idle) return {Verdict::Idle, {}};

    // A push that still explains every block seen so far. Pure stays true until a block needs idle
    // bytes to match, and is never set back.
    struct Survivor {
        FrameTag Tag;
        bool Pure;
    };
    std::vector<Survivor> survivors;
    // The tag is not read from converted pixels; instead every permitted push starts as a
    // candidate and the blocks eliminate the wrong ones.
    for (const FrameTag& tag : WindowTags(Format.Format, Windows)) survivors.push_back({tag, true});
    for (const Block& block : blocks) {
        const BlockBytes actual = ActualBlock(Format.I420Index, block, Bytes);
        std::optional<BlockSource> idleSource;
        // The index advances only when a candidate is kept, because erasing moves the next one
        // into the current place.
        for (size_t k = 0; k < survivors.size();) {
            Survivor& survivor = survivors[k];
            const BlockSource pushed = PushedSource(survivor.Tag, block);
            if (ConvertBlock(pushed.Upper, pushed.Lower) == actual) {
                ++k;
                continue;
            }
            // Built at most once per block, and only if a candidate fails the plain comparison,
            // since most blocks of an unmixed frame never need it.
            if (!idleSource) idleSource = IdleSource(Format.Format, block);
            if (MixedBlockMatches(*idleSource, pushed, actual)) {
                survivor.Pure = false;
                ++k;
                continue;
            }
            survivors.erase(survivors.begin() + static_cast<std::ptrdiff_t>(k));
        }
        // With no pushes permitted, a frame that is not idle fails at the first block of the list,
        // so the position reported need not be where it differs.
        if (survivors.empty()) {
            return {Verdict::Failed,
                    "colour block (" + std::to_string(block.X) + ", " + std::to_string(block.Y) +
                        ") is neither idle nor converted from one of " + WindowsText(Windows)};
        }
    }
    // One push that explains all blocks without idle bytes is enough, even if others survived as
    // mixes.
    const bool pure =
        std::any_of(survivors.begin(), survivors.end(), [](const Survivor& S) { return S.Pure; });
    return {pure ? Verdict::Pushed : Verdict::Mixed, {}};
}

}  // namespace

CheckResult CheckFrame(const DeliveredFormat& Format, const std::vector<PushWindow>& Windows,
                       const uint8_t* Bytes, size_t Length) {
    // I420 takes one and a half bytes per pixel: 160 x 120 x 3 / 2 = 28,800.
    const size_t expected =
        Format.IsRgb24 ? FeedFrameBytes(Format.Format)
                       : static_cast<size_t>(kI420Sizes[Format.I420Index].Width) *
                             static_cast<size_t>(kI420Sizes[Format.I420Index].Height) * 3 / 2;
    if (Length != expected) {
        return {Verdict::Failed,
                "length " + std::to_string(Length) + ", expected " + std::to_string(expected)};
    }
    return Format.IsRgb24 ? CheckRgb24(Format.Format, Windows, Bytes)
                          : CheckI420(Format, Windows, Bytes);
}

}  // namespace stress
