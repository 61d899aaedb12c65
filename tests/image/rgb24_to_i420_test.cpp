// Tests of the RGB24 to I420 conversion: exact values, row order, byte order and plane layout.
#include "image/rgb24_to_i420.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <vector>

#include "image/format_table.h"

namespace {

struct Bgr {
    UCHAR Blue, Green, Red;
};

// An RGB24 picture, bottom-up, addressed by picture coordinates (row 0 at the top).
class Rgb24Picture {
public:
    Rgb24Picture(LONG Width, LONG Height)
        : width_(Width), height_(Height), bytes_(Rgb24ImageSize(Width, Height), 0) {}

    void Set(LONG X, LONG Y, Bgr Pixel) {
        UCHAR* p = bytes_.data() + (height_ - 1 - Y) * Rgb24Stride(width_) + 3 * X;
        p[0] = Pixel.Blue;
        p[1] = Pixel.Green;
        p[2] = Pixel.Red;
    }

    void Fill(Bgr Pixel) {
        for (LONG y = 0; y < height_; ++y) {
            for (LONG x = 0; x < width_; ++x) {
                Set(x, y, Pixel);
            }
        }
    }

    const UCHAR* Data() const { return bytes_.data(); }
    std::vector<UCHAR>& Bytes() { return bytes_; }

private:
    LONG width_;
    LONG height_;
    std::vector<UCHAR> bytes_;
};

// Converts into a buffer with 64 guard bytes after I420ImageSize, pre-filled with Fill.
std::vector<UCHAR> Convert(const Rgb24Picture& Picture, LONG Width, LONG Height,
                           UCHAR Fill = 0xA5) {
    std::vector<UCHAR> out(I420ImageSize(Width, Height) + 64, Fill);
    ConvertRgb24ToI420(Picture.Data(), out.data(), Width, Height);
    return out;
}

struct ColourCase {
    const char* Name;
    Bgr Pixel;
    UCHAR Y, U, V;
};

TEST(Rgb24ToI420Test, SolidColoursGiveExactStudioRangeValues) {
    const ColourCase cases[] = {
        {"black", {0, 0, 0}, 16, 128, 128},
        {"white", {255, 255, 255}, 235, 128, 128},
        {"mid grey", {128, 128, 128}, 126, 128, 128},
        // -9690 >> 8 is -38 (toward minus infinity): U 90, not 91.
        {"red", {0, 0, 255}, 81, 90, 239},
        {"green", {0, 255, 0}, 144, 54, 34},
        {"blue", {255, 0, 0}, 40, 239, 110},
    };
    for (const ColourCase& c : cases) {
        Rgb24Picture picture(8, 4);
        picture.Fill(c.Pixel);
        const std::vector<UCHAR> out = Convert(picture, 8, 4);
        for (int i = 0; i < 32; ++i) {
            ASSERT_EQ(out[i], c.Y) << c.Name << " Y at " << i;
        }
        for (int i = 32; i < 40; ++i) {
            ASSERT_EQ(out[i], c.U) << c.Name << " U at " << i;
        }
        for (int i = 40; i < 48; ++i) {
            ASSERT_EQ(out[i], c.V) << c.Name << " V at " << i;
        }
    }
}

TEST(Rgb24ToI420Test, BlockChromaIsTheRoundedMeanOfItsFourPixels) {
    // Red over blue: the mean of the per-pixel chroma, not the chroma of the mean colour.
    Rgb24Picture picture(4, 4);
    picture.Fill({0, 0, 0});
    picture.Set(0, 0, {0, 0, 255});
    picture.Set(1, 0, {0, 0, 255});
    picture.Set(0, 1, {255, 0, 0});
    picture.Set(1, 1, {255, 0, 0});
    const std::vector<UCHAR> out = Convert(picture, 4, 4);
    EXPECT_EQ(out[0], 81);
    EXPECT_EQ(out[1], 81);
    EXPECT_EQ(out[4], 40);
    EXPECT_EQ(out[5], 40);
    EXPECT_EQ(out[16], 165);  // (90 + 90 + 239 + 239 + 2) / 4
    EXPECT_EQ(out[20], 175);  // (239 + 239 + 110 + 110 + 2) / 4
    EXPECT_EQ(out[17], 128);  // the black block beside it
}

TEST(Rgb24ToI420Test, ReadsBlueGreenRedByteOrder) {
    Rgb24Picture picture(4, 2);
    std::vector<UCHAR>& bytes = picture.Bytes();
    // Memory row 0 is the bottom picture row, Y row 1.
    const UCHAR pixels[] = {0, 0, 255, 255, 0, 0};
    std::copy(std::begin(pixels), std::end(pixels), bytes.begin());
    const std::vector<UCHAR> out = Convert(picture, 4, 2);
    EXPECT_EQ(out[4], 81);  // bytes 0, 0, 255: red
    EXPECT_EQ(out[5], 40);  // bytes 255, 0, 0: blue
}

TEST(Rgb24ToI420Test, BottomUpRowsBecomeTopDown) {
    const LONG width = 8;
    const LONG height = 8;
    Rgb24Picture picture(width, height);
    std::vector<UCHAR>& bytes = picture.Bytes();
    // Memory row m is grey 16 * m + 8: every row has its own luma.
    for (LONG m = 0; m < height; ++m) {
        std::fill_n(bytes.begin() + m * Rgb24Stride(width), 3 * width, UCHAR(16 * m + 8));
    }
    const std::vector<UCHAR> out = Convert(picture, width, height);
    for (LONG row = 0; row < height; ++row) {
        const LONG grey = 16 * (height - 1 - row) + 8;
        const UCHAR y = UCHAR(((66 * grey + 129 * grey + 25 * grey) >> 8) + 16);
        for (LONG x = 0; x < width; ++x) {
            ASSERT_EQ(out[row * width + x], y) << "Y row " << row;
        }
    }
}

// The formulas written out per pixel, to compare whole pictures with.
void ReferenceConvert(const Rgb24Picture& Picture, LONG W, LONG H, std::vector<UCHAR>& Out) {
    auto pixel = [&](LONG x, LONG y) {
        return Picture.Data() + (H - 1 - y) * Rgb24Stride(W) + 3 * x;
    };
    auto y = [](const UCHAR* p) { return ((66 * p[2] + 129 * p[1] + 25 * p[0]) >> 8) + 16; };
    auto u = [](const UCHAR* p) { return ((-38 * p[2] - 74 * p[1] + 112 * p[0]) >> 8) + 128; };
    auto v = [](const UCHAR* p) { return ((112 * p[2] - 94 * p[1] - 18 * p[0]) >> 8) + 128; };
    for (LONG row = 0; row < H; ++row) {
        for (LONG x = 0; x < W; ++x) {
            Out[row * W + x] = UCHAR(y(pixel(x, row)));
        }
    }
    for (LONG j = 0; j < H / 2; ++j) {
        for (LONG k = 0; k < W / 2; ++k) {
            const UCHAR* p[4] = {pixel(2 * k, 2 * j), pixel(2 * k + 1, 2 * j),
                                 pixel(2 * k, 2 * j + 1), pixel(2 * k + 1, 2 * j + 1)};
            Out[W * H + j * (W / 2) + k] = UCHAR((u(p[0]) + u(p[1]) + u(p[2]) + u(p[3]) + 2) / 4);
            Out[W * H * 5 / 4 + j * (W / 2) + k] =
                UCHAR((v(p[0]) + v(p[1]) + v(p[2]) + v(p[3]) + 2) / 4);
        }
    }
}

TEST(Rgb24ToI420Test, RandomPicturesMatchThePerPixelFormulas) {
    std::mt19937 random(7);
    const LONG sizes[][2] = {{4, 4}, {16, 8}, {144, 56}, {176, 144}};
    for (const auto& size : sizes) {
        const LONG w = size[0];
        const LONG h = size[1];
        Rgb24Picture picture(w, h);
        for (UCHAR& b : picture.Bytes()) {
            b = UCHAR(random());
        }
        std::vector<UCHAR> expected(I420ImageSize(w, h) + 64, 0xA5);
        ReferenceConvert(picture, w, h, expected);
        EXPECT_EQ(Convert(picture, w, h), expected) << w << "x" << h;
        // The public entry and the scalar reference give the same bytes.
        std::vector<UCHAR> scalar(I420ImageSize(w, h) + 64, 0xA5);
        ConvertRgb24ToI420_C(picture.Data(), scalar.data(), w, h);
        EXPECT_EQ(scalar, expected) << w << "x" << h;
    }
}

// Converting twice over different fills shows which bytes the conversion writes.
std::vector<bool> WrittenBytes(LONG W, LONG H) {
    Rgb24Picture picture(W, H);
    picture.Fill({10, 20, 30});
    const std::vector<UCHAR> a = Convert(picture, W, H, 0x00);
    const std::vector<UCHAR> b = Convert(picture, W, H, 0xFF);
    std::vector<bool> written(a.size());
    for (size_t i = 0; i < a.size(); ++i) {
        written[i] = a[i] == b[i];
    }
    return written;
}

struct LayoutCase {
    LONG Width;
    LONG Height;
    LONG UOffset;
    LONG VOffset;
    LONG Total;
};

TEST(Rgb24ToI420Test, MultipleOfFourSizesFillExactlyTheImageSize) {
    const LayoutCase cases[] = {
        {144, 56, 8064, 10080, 12096},
        {160, 120, 19200, 24000, 28800},
        {176, 144, 25344, 31680, 38016},
        {640, 480, 307200, 384000, 460800},
    };
    for (const LayoutCase& c : cases) {
        ASSERT_EQ(I420ImageSize(c.Width, c.Height), c.Total);
        const std::vector<bool> written = WrittenBytes(c.Width, c.Height);
        for (size_t i = 0; i < written.size(); ++i) {
            ASSERT_EQ(written[i], i < size_t(c.Total)) << c.Width << "x" << c.Height << " at " << i;
        }
        // A red picture: each plane starts and ends where the layout says.
        Rgb24Picture picture(c.Width, c.Height);
        picture.Fill({0, 0, 255});
        const std::vector<UCHAR> out = Convert(picture, c.Width, c.Height);
        EXPECT_EQ(out[c.UOffset - 1], 81);
        EXPECT_EQ(out[c.UOffset], 90);
        EXPECT_EQ(out[c.VOffset - 1], 90);
        EXPECT_EQ(out[c.VOffset], 239);
        EXPECT_EQ(out[c.Total - 1], 239);
    }
}

// Odd sizes never reach the driver's conversion; they still stay inside I420ImageSize, with
// Y rows at the rounded-up stride and packed chroma rows of Width / 2.
TEST(Rgb24ToI420Test, OtherSizesStayInsideTheImageSize) {
    const LONG sizes[][2] = {{161, 121}, {6, 6}, {3, 3}, {2, 2}, {1, 1}, {1, 7}, {7, 1}};
    for (const auto& size : sizes) {
        const LONG w = size[0];
        const LONG h = size[1];
        const LONG W = (w + 3) & ~3;
        const LONG H = (h + 3) & ~3;
        const std::vector<bool> written = WrittenBytes(w, h);
        for (size_t i = 0; i < written.size(); ++i) {
            const LONG at = LONG(i);
            bool expected = false;
            if (at < W * H) {
                expected = at / W < 2 * (h / 2) && at % W < 2 * (w / 2);
            } else if (at < W * H * 3 / 2) {
                const LONG inPlane = (at - W * H) % (W * H / 4);
                expected = inPlane < (w / 2) * (h / 2);
            }
            ASSERT_EQ(written[i], expected) << w << "x" << h << " at " << i;
        }
    }
}

TEST(Rgb24ToI420Test, OddHeightDropsTheBottomPictureRow) {
    // 4 x 3: the one row pair is picture rows 0 and 1; memory row 0 (the bottom) is left out.
    Rgb24Picture picture(4, 3);
    picture.Fill({255, 255, 255});
    picture.Set(0, 2, {0, 0, 0});
    const std::vector<UCHAR> out = Convert(picture, 4, 3);
    EXPECT_EQ(out[0], 235);
    EXPECT_EQ(out[4], 235);
    EXPECT_EQ(out[16], 128);
}

}  // namespace
