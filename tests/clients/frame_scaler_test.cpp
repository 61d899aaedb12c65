// The feeder's scaler: orientation of both source layouts, the nearest-pixel reference's exact
// choice of pixels, and libyuv (where built) against it on content both must keep.
#include "clients/feeder/frame_scaler.h"

#include <gtest/gtest.h>

#include <array>
#include <utility>
#include <vector>

namespace clients {
namespace {

using Colour = std::array<uint8_t, 3>;  // blue, green, red
constexpr Colour kTopLeft{0, 0, 255};
constexpr Colour kTopRight{0, 255, 0};
constexpr Colour kBottomLeft{255, 0, 0};
constexpr Colour kBottomRight{255, 255, 255};

// A Width x Height picture of four solid quadrants, stored top-down or bottom-up.
std::vector<uint8_t> Quadrants(int Width, int Height, bool BottomUp) {
    std::vector<uint8_t> pixels(static_cast<size_t>(Width) * Height * 3);
    for (int row = 0; row < Height; ++row) {
        const int pictureRow = BottomUp ? Height - 1 - row : row;  // 0 is the top
        for (int x = 0; x < Width; ++x) {
            const bool top = pictureRow < Height / 2;
            const bool left = x < Width / 2;
            const Colour& c =
                top ? (left ? kTopLeft : kTopRight) : (left ? kBottomLeft : kBottomRight);
            std::copy(c.begin(), c.end(),
                      pixels.begin() + (static_cast<size_t>(row) * Width + x) * 3);
        }
    }
    return pixels;
}

// The pixel at (x, y) of a bottom-up destination, y counted from the top of the picture.
Colour At(const std::vector<uint8_t>& Frame, int Width, int Height, int X, int Y) {
    const size_t offset = (static_cast<size_t>(Height - 1 - Y) * Width + X) * 3;
    return {Frame[offset], Frame[offset + 1], Frame[offset + 2]};
}

using Scaler = bool (*)(const Rgb24View&, int, int, uint8_t*);

struct ScalerCase {
    const char* Name;
    Scaler Scale;
};

class ScalerOrientationTest : public ::testing::TestWithParam<ScalerCase> {};

// Either layout comes out bottom-up with the picture's top at the top; quadrant centres keep
// their colours exactly, up and down in size.
TEST_P(ScalerOrientationTest, QuadrantsStayInTheirCorners) {
    for (bool bottomUp : {false, true}) {
        for (auto [w, h] : {std::pair{64, 48}, std::pair{1920, 1080}}) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) +
                         (bottomUp ? " bottom-up" : " top-down"));
            const std::vector<uint8_t> source = Quadrants(w, h, bottomUp);
            const Rgb24View view{source.data(), w, h, static_cast<size_t>(w) * 3, bottomUp};
            constexpr int kW = 176, kH = 144;
            std::vector<uint8_t> frame(kW * kH * 3, 0x5A);
            ASSERT_TRUE(GetParam().Scale(view, kW, kH, frame.data()));
            EXPECT_EQ(At(frame, kW, kH, kW / 4, kH / 4), kTopLeft);
            EXPECT_EQ(At(frame, kW, kH, 3 * kW / 4, kH / 4), kTopRight);
            EXPECT_EQ(At(frame, kW, kH, kW / 4, 3 * kH / 4), kBottomLeft);
            EXPECT_EQ(At(frame, kW, kH, 3 * kW / 4, 3 * kH / 4), kBottomRight);
            EXPECT_EQ(At(frame, kW, kH, 0, 0), kTopLeft);
            EXPECT_EQ(At(frame, kW, kH, kW - 1, kH - 1), kBottomRight);
        }
    }
}

// A solid picture stays exactly that colour at every size.
TEST_P(ScalerOrientationTest, SolidStaysSolid) {
    std::vector<uint8_t> source(100 * 75 * 3);
    for (size_t i = 0; i < source.size(); i += 3) {
        source[i] = 12;
        source[i + 1] = 34;
        source[i + 2] = 56;
    }
    const Rgb24View view{source.data(), 100, 75, 300, true};
    for (auto [w, h] : {std::pair{160, 120}, std::pair{852, 480}, std::pair{40, 30}}) {
        std::vector<uint8_t> frame(static_cast<size_t>(w) * h * 3, 0);
        ASSERT_TRUE(GetParam().Scale(view, w, h, frame.data()));
        for (size_t i = 0; i < frame.size(); i += 3) {
            ASSERT_EQ(frame[i], 12) << i;
            ASSERT_EQ(frame[i + 1], 34) << i;
            ASSERT_EQ(frame[i + 2], 56) << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Scalers, ScalerOrientationTest,
                         ::testing::Values(ScalerCase{"Nearest", ScaleRgb24Nearest},
                                           ScalerCase{"Build", ScaleRgb24}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// The reference takes the source pixel under each destination pixel's centre: halving a row of
// 0, 1, 2, 3 keeps 1 and 3; doubling repeats each pixel. A source with a padded stride reads
// only its pixels.
TEST(ScaleRgb24NearestTest, PicksThePixelUnderEachCentre) {
    // Two rows of four pixels, stride 16 (4 fill bytes), bottom-up; pixel value = 10 * row + x.
    std::vector<uint8_t> source(32, 0xFF);
    for (int row = 0; row < 2; ++row) {
        for (int x = 0; x < 4; ++x) {
            for (int k = 0; k < 3; ++k)
                source[row * 16 + x * 3 + k] = static_cast<uint8_t>(10 * row + x);
        }
    }
    const Rgb24View view{source.data(), 4, 2, 16, true};
    std::vector<uint8_t> half(2 * 1 * 3);
    ASSERT_TRUE(ScaleRgb24Nearest(view, 2, 1, half.data()));
    EXPECT_EQ(half, (std::vector<uint8_t>{11, 11, 11, 13, 13, 13}));

    std::vector<uint8_t> twice(8 * 4 * 3);
    ASSERT_TRUE(ScaleRgb24Nearest(view, 8, 4, twice.data()));
    const uint8_t expectedRow0[] = {0, 0, 1, 1, 2, 2, 3, 3};
    for (int row = 0; row < 4; ++row) {
        for (int x = 0; x < 8; ++x) {
            EXPECT_EQ(twice[(row * 8 + x) * 3], expectedRow0[x] + (row < 2 ? 0 : 10))
                << row << "," << x;
        }
    }
    // Top-down: the first row in memory is the picture's top, so it lands last.
    const Rgb24View topDown{source.data(), 4, 2, 16, false};
    std::vector<uint8_t> flipped(2 * 2 * 3);
    ASSERT_TRUE(ScaleRgb24Nearest(topDown, 2, 2, flipped.data()));
    EXPECT_EQ(flipped, (std::vector<uint8_t>{11, 11, 11, 13, 13, 13, 1, 1, 1, 3, 3, 3}));
}

TEST(ScaleRgb24NearestTest, RefusesEmptyPictures) {
    std::vector<uint8_t> pixels(12, 0);
    std::vector<uint8_t> out(12, 0x5A);
    EXPECT_FALSE(ScaleRgb24(Rgb24View{nullptr, 2, 2, 6, true}, 2, 2, out.data()));
    EXPECT_FALSE(ScaleRgb24(Rgb24View{pixels.data(), 0, 2, 6, true}, 2, 2, out.data()));
    EXPECT_FALSE(ScaleRgb24(Rgb24View{pixels.data(), 2, 2, 5, true}, 2, 2, out.data()));
    EXPECT_FALSE(ScaleRgb24(Rgb24View{pixels.data(), 2, 2, 6, true}, 0, 2, out.data()));
    EXPECT_FALSE(ScaleRgb24Nearest(Rgb24View{pixels.data(), 2, 2, 6, true}, 2, 2, nullptr));
    EXPECT_EQ(out, std::vector<uint8_t>(12, 0x5A));
}

}  // namespace
}  // namespace clients

namespace clients {
namespace {

// A picture with no two pixels alike, so that a pixel taken from the wrong place shows.
std::vector<uint8_t> Gradient(int Width, int Height) {
    std::vector<uint8_t> pixels(static_cast<size_t>(Width) * Height * 3);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return pixels;
}

// At the source's own size both scalers copy the rows (turning a top-down source over), and the
// reused scaler gives the one-shot scaler's bytes across sizes and pictures at one address.
TEST(FrameScalerTest, PassesEqualSizesThroughAndMatchesTheOneShotScaler) {
    std::vector<uint8_t> pixels = Gradient(64, 48);
    FrameScaler scaler;
    for (bool bottomUp : {true, false}) {
        const Rgb24View view{pixels.data(), 64, 48, 64 * 3, bottomUp};
        std::vector<uint8_t> reference(64 * 48 * 3), copied(64 * 48 * 3);
        ASSERT_TRUE(ScaleRgb24Nearest(view, 64, 48, reference.data()));
        ASSERT_TRUE(scaler.Scale(view, 64, 48, copied.data()));
        EXPECT_EQ(copied, reference) << "bottom-up " << bottomUp;
    }
    for (int picture = 0; picture < 2; ++picture) {
        scaler.NewPicture();
        for (auto [w, h] : {std::pair{160, 120}, std::pair{40, 30}, std::pair{352, 288}}) {
            const Rgb24View view{pixels.data(), 64, 48, 64 * 3, false};
            std::vector<uint8_t> once(static_cast<size_t>(w) * h * 3), reused(once.size());
            ASSERT_TRUE(ScaleRgb24(view, w, h, once.data()));
            ASSERT_TRUE(scaler.Scale(view, w, h, reused.data()));
            EXPECT_EQ(reused, once) << "picture " << picture << " at " << w << "x" << h;
        }
        // The next picture lies at the same address.
        for (uint8_t& byte : pixels) byte = static_cast<uint8_t>(byte ^ 0x5C);
    }
}

}  // namespace
}  // namespace clients
