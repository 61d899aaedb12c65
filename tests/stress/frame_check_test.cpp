// The stress run's frame check: it must accept what the device may deliver and refuse the rest,
// or a clean run would prove nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "exchange/exchange_tables.h"
#include "exchange/idle_pictures.h"
#include "image/format_table.h"
#include "image/idle_picture.h"
#include "image/rgb24_to_i420.h"
#include "tests/stress/frame_check.h"
#include "tests/stress/tagged_frames.h"

namespace stress {
namespace {

using Bytes = std::vector<uint8_t>;

// I420 index -> the format index of the same size.
constexpr ULONG kI420Linked[] = {0, 10, 1, 11, 5};

// A tagged frame of Format's length; TagFormat (when given) names another format in its tag.
Bytes Tagged(ULONG Slot, ULONG Format, uint32_t Sequence, ULONG TagFormat = kFormatCount) {
    Bytes frame(FeedFrameBytes(Format));
    FillTaggedFrame({Slot, TagFormat < kFormatCount ? TagFormat : Format, Sequence}, frame.data(),
                    frame.size());
    return frame;
}

Bytes IdleRgb24(ULONG Format) {
    Bytes frame(FeedFrameBytes(Format));
    IdleRgb24Bytes(Format, 0, frame.size(), frame.data());
    return frame;
}

// The first Split bytes of First, the rest of Second: what a copy or a repaint met midway leaves.
Bytes Mix(const Bytes& First, const Bytes& Second, size_t Split) {
    Bytes mixed = Second;
    std::memcpy(mixed.data(), First.data(), Split);
    return mixed;
}

Bytes ToI420(const Bytes& Rgb24, ULONG I420Index) {
    const FrameSizeRow& row = I420SizeRow(I420Index);
    Bytes frame(static_cast<size_t>(row.ImageSize));
    ConvertRgb24ToI420_C(Rgb24.data(), frame.data(), row.Width, row.Height);
    return frame;
}

Verdict Check(ULONG Format, bool IsRgb24, ULONG I420Index, const std::vector<PushWindow>& Windows,
              const Bytes& Frame) {
    return CheckFrame({Format, IsRgb24, I420Index}, Windows, Frame.data(), Frame.size()).Kind;
}

// The oracle computes the idle pictures on its own; the driver's painting must give the same
// bytes in every store size, or every idle frame of the run would be miscounted.
TEST(StressFrameCheckTest, IdlePicturesAreTheDevicesPainting) {
    PrepareBuiltInPicture();
    for (ULONG f = 0; f < kFormatCount; ++f) {
        SCOPED_TRACE(f);
        Bytes painted(FeedFrameBytes(f), 0xA5);
        KIRQL oldIrql = AcquireExchangeLock();
        PaintIdlePicture(painted.data(), FormatSizeRow(f), 1);
        ReleaseExchangeLock(oldIrql);
        EXPECT_EQ(painted, IdleRgb24(f));
        EXPECT_EQ(Check(f, true, 0, {}, painted), Verdict::Idle);
    }
    for (ULONG i = 0; i < kI420FormatCount; ++i) {
        SCOPED_TRACE(i);
        Bytes painted(static_cast<size_t>(I420SizeRow(i).ImageSize), 0xA5);
        KIRQL oldIrql = AcquireExchangeLock();
        PaintIdlePicture(painted.data(), I420SizeRow(i), 0);
        ReleaseExchangeLock(oldIrql);
        for (size_t k = 0; k < painted.size(); ++k) {
            ASSERT_EQ(painted[k], IdleI420Byte(i, k)) << "byte " << k;
        }
        EXPECT_EQ(Check(kI420Linked[i], false, i, {}, painted), Verdict::Idle);
    }
}

// RGB24, whole (160x120) and sampled (1920x1080): a push in the window or a byte-wise mix with
// the idle picture passes; a push outside the window, of another slot, or a changed byte fails.
TEST(StressFrameCheckTest, Rgb24FramesArePushesOrMixesFromTheWindow) {
    for (ULONG format : {0u, 19u}) {
        SCOPED_TRACE(format);
        const size_t length = FeedFrameBytes(format);
        const std::vector<PushWindow> slot1 = {{1, 4, 6}};
        const Bytes push5 = Tagged(1, format, 5);
        Bytes changed = push5;
        changed[length - 100] ^= 0x10;
        const struct {
            const char* What;
            Bytes Frame;
            std::vector<PushWindow> Windows;
            Verdict Expected;
        } cases[] = {
            {"push in the window", push5, slot1, Verdict::Pushed},
            {"push after the window", Tagged(1, format, 7), slot1, Verdict::Failed},
            {"push of another slot", Tagged(2, format, 5), slot1, Verdict::Failed},
            {"push of another size", Tagged(1, format, 5, format == 0 ? 10 : 18), slot1,
             Verdict::Failed},
            {"either of two channels", push5, {{0, 1, 9}, {1, 5, 5}}, Verdict::Pushed},
            {"idle then a push", Mix(IdleRgb24(format), push5, length / 3 + 1), slot1,
             Verdict::Mixed},
            {"a push then the next", Mix(Tagged(1, format, 6), push5, length / 2 + 3), slot1,
             Verdict::Mixed},
            {"a mix with a push outside", Mix(Tagged(1, format, 3), push5, length / 2 + 3), slot1,
             Verdict::Failed},
            {"one byte changed", changed, slot1, Verdict::Failed},
            {"all black", Bytes(length, 0), slot1, Verdict::Failed},
            {"one byte short", Bytes(push5.begin(), push5.end() - 1), slot1, Verdict::Failed},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(Check(format, true, 0, c.Windows, c.Frame), c.Expected) << c.What;
        }
    }
}

// I420 is written only under the exchange lock: the conversion of one push, or of that push mixed
// with the idle picture by a repaint during its copy. Anything else fails.
TEST(StressFrameCheckTest, I420FramesAreOneConversion) {
    for (ULONG i : {0u, 4u}) {
        SCOPED_TRACE(i);
        const ULONG format = kI420Linked[i];
        const size_t length = FeedFrameBytes(format);
        const std::vector<PushWindow> slot3 = {{3, 2, 4}};
        const Bytes push3 = Tagged(3, format, 3);
        const Bytes converted = ToI420(push3, i);
        Bytes idleAbove = ToI420(push3, i);
        for (size_t k = 0; k < idleAbove.size() / 2; ++k) idleAbove[k] = IdleI420Byte(i, k);
        const struct {
            const char* What;
            Bytes Frame;
            Verdict Expected;
        } cases[] = {
            {"a push", converted, Verdict::Pushed},
            {"a push mixed with idle", ToI420(Mix(IdleRgb24(format), push3, length / 2 + 7), i),
             Verdict::Mixed},
            {"a push of another slot", ToI420(Tagged(2, format, 3), i), Verdict::Failed},
            {"a push outside the window", ToI420(Tagged(3, format, 5), i), Verdict::Failed},
            {"two pushes mixed", ToI420(Mix(Tagged(3, format, 4), push3, length / 2 + 7), i),
             Verdict::Failed},
            {"half the idle picture", idleAbove, Verdict::Failed},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(Check(format, false, i, slot3, c.Frame), c.Expected) << c.What;
        }
    }
}

}  // namespace
}  // namespace stress
