// Tests of the idle picture: the built-in picture, the centred pastes and the painting's choice.
#include "exchange/idle_pictures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include "image/format_table.h"
#include "image/idle_picture.h"
#include "image/rgb24_to_i420.h"

namespace {

// Paints idle pictures into guarded stores and compares each store byte for byte with a slow
// pixel-by-pixel model built here. NewStore supplies a pre-filled store, ExpectedRgb24 and
// ExpectedI420 compute what it should hold, and SameBytes reports the first difference. The tests
// reach the code in two ways: directly through the two centred pastes with random pictures, and
// through PaintIdlePicture, which also picks between the custom and the built-in picture. The
// custom references are driver-wide state, so the fixture clears them around each test, and the
// built-in picture is prepared before the suite's first test.
constexpr size_t kGuard = 64;
// Differs from both background values, 0 and 128, so a background byte that was never painted
// cannot pass as painted.
constexpr UCHAR kUntouched = 0xA5;

// The fixed seed makes a failure repeatable. Random content also exposes a paste that is off by a
// row or a pixel, which a uniform picture would hide.
std::vector<UCHAR> RandomBytes(LONG Size, unsigned Seed) {
    std::mt19937 random(Seed);
    std::vector<UCHAR> bytes(Size);
    for (UCHAR& b : bytes) {
        b = UCHAR(random());
    }
    return bytes;
}

// A store of ImageSize bytes followed by guard bytes, all pre-filled so unwritten bytes show.
std::vector<UCHAR> NewStore(const FrameSizeRow& Description) {
    return std::vector<UCHAR>(Description.ImageSize + kGuard, kUntouched);
}

// What a centred paste leaves, pixel by pixel: picture position = store position minus the
// offset (W - w) / 2, (H - h) / 2, truncated toward zero, which crops a larger picture to its
// middle. Guard bytes stay untouched.
std::vector<UCHAR> ExpectedRgb24(const std::vector<UCHAR>& Picture, const FrameSizeRow& P,
                                 const FrameSizeRow& S) {
    std::vector<UCHAR> out(S.ImageSize + kGuard, kUntouched);
    // Clears ImageSize bytes, not just the visible pixels, so any padding at the end of a row is
    // expected to be 0 too. The guard after them keeps kUntouched.
    std::fill_n(out.begin(), S.ImageSize, 0);
    // Worked example: 144 x 56 into 160 x 120 gives dx 8 and dy 32. Into 100 x 40 it gives -22 and
    // -8, so store column 0 shows picture column 22.
    const LONG dx = (S.Width - P.Width) / 2;
    const LONG dy = (S.Height - P.Height) / 2;
    for (LONG row = 0; row < S.Height; ++row) {
        for (LONG x = 0; x < S.Width; ++x) {
            const LONG px = x - dx;
            const LONG prow = row - dy;
            // Store pixels outside the picture keep the background. With a larger picture this
            // test never fires, and the negative offsets alone do the cropping.
            if (px < 0 || px >= P.Width || prow < 0 || prow >= P.Height) {
                continue;
            }
            for (int c = 0; c < 3; ++c) {
                out[row * Rgb24Stride(S.Width) + 3 * x + c] =
                    Picture[prow * Rgb24Stride(P.Width) + 3 * px + c];
            }
        }
    }
    return out;
}

// The I420 counterpart of ExpectedRgb24: a luma plane of W * H bytes, then the U and V planes of a
// quarter of that each, with no row padding. Luma and chroma are placed in separate passes because
// chroma has half the resolution and its own offset.
std::vector<UCHAR> ExpectedI420(const std::vector<UCHAR>& Picture, const FrameSizeRow& P,
                                const FrameSizeRow& S) {
    std::vector<UCHAR> out(S.ImageSize + kGuard, kUntouched);
    const LONG pl = P.Width * P.Height;
    const LONG sl = S.Width * S.Height;
    std::fill_n(out.begin(), sl, 0);
    // 128 is neutral chroma, so together with luma 0 the background is black. Both planes are
    // filled in one go: for 160 x 120 that is 2 * 4800 bytes from 19200 on.
    std::fill_n(out.begin() + sl, 2 * (sl / 4), 128);
    const LONG dx = (S.Width - P.Width) / 2;
    const LONG dy = (S.Height - P.Height) / 2;
    for (LONG row = 0; row < S.Height; ++row) {
        for (LONG x = 0; x < S.Width; ++x) {
            if (x - dx >= 0 && x - dx < P.Width && row - dy >= 0 && row - dy < P.Height) {
                out[row * S.Width + x] = Picture[(row - dy) * P.Width + (x - dx)];
            }
        }
    }
    for (LONG row = 0; row < S.Height / 2; ++row) {
        for (LONG x = 0; x < S.Width / 2; ++x) {
            // The chroma offset is half of the already truncated luma offset. A 147 wide store
            // around a 144 wide picture has dx 1 and so a chroma offset of 0: luma moves one
            // column while chroma stays at the left edge.
            const LONG px = x - dx / 2;
            const LONG prow = row - dy / 2;
            if (px < 0 || px >= P.Width / 2 || prow < 0 || prow >= P.Height / 2) {
                continue;
            }
            const LONG from = prow * (P.Width / 2) + px;
            const LONG to = row * (S.Width / 2) + x;
            out[sl + to] = Picture[pl + from];
            // The V plane starts a quarter of the luma size after U, counted separately for store
            // and picture because the two sizes differ.
            out[sl + sl / 4 + to] = Picture[pl + pl / 4 + from];
        }
    }
    return out;
}

// The first index at which two buffers differ, for readable failures.
::testing::AssertionResult SameBytes(const std::vector<UCHAR>& Actual,
                                     const std::vector<UCHAR>& Expected) {
    // Compared first, since the loop below indexes Expected by the length of Actual.
    if (Actual.size() != Expected.size()) {
        return ::testing::AssertionFailure()
               << "sizes " << Actual.size() << " and " << Expected.size();
    }
    for (size_t i = 0; i < Actual.size(); ++i) {
        if (Actual[i] != Expected[i]) {
            return ::testing::AssertionFailure()
                   << "byte " << i << " is " << int(Actual[i]) << ", expected " << int(Expected[i]);
        }
    }
    return ::testing::AssertionSuccess();
}

// Builds a row for a size that need not be in the format table. The image size comes from the same
// helper the format code offers, so the description can hold its frame.
FrameSizeRow Rgb24Row(LONG W, LONG H) {
    return {W, H, Rgb24ImageSize(W, H), 0};
}

FrameSizeRow I420Row(LONG W, LONG H) {
    return {W, H, I420ImageSize(W, H), 0};
}

// Resets the driver-wide custom picture references around every test.
class IdlePictureTest : public ::testing::Test {
protected:
    // Runs once before the first test, because the tests read the built-in picture's bytes as
    // their reference.
    static void SetUpTestSuite() { PrepareBuiltInPicture(); }
    void SetUp() override { Clear(); }
    void TearDown() override { Clear(); }
    // The setters keep the caller's pointer, and the tests pass buffers of local vectors. Without
    // the clearing in TearDown a reference would outlive its vector and the next painting could
    // read freed memory.
    static void Clear() {
        SetCustomPictureRgb24(nullptr);
        SetCustomPictureI420(nullptr);
    }

    std::vector<UCHAR> BuiltInRgb24() const {
        return {BuiltInPictureRgb24, BuiltInPictureRgb24 + kBuiltInRgb24Description.ImageSize};
    }
    std::vector<UCHAR> BuiltInI420() const {
        return {BuiltInPictureI420(), BuiltInPictureI420() + kBuiltInI420Description.ImageSize};
    }
};

TEST_F(IdlePictureTest, DescriptionsMatchTheFormatTable) {
    // 144 pixels take 432 bytes per row, and 56 rows make 24192. The I420 form needs 8064 luma
    // bytes plus two planes of 2016, which is 12096.
    EXPECT_EQ(kBuiltInRgb24Description.ImageSize, 24192);
    EXPECT_EQ(kBuiltInI420Description.ImageSize, 12096);
    EXPECT_EQ(sizeof(BuiltInPictureRgb24), 24192u);
    EXPECT_EQ(kCustomRgb24Description.Width, FormatSizeRow(0).Width);
    EXPECT_EQ(kCustomRgb24Description.Height, FormatSizeRow(0).Height);
    EXPECT_EQ(kCustomRgb24Description.ImageSize, FormatSizeRow(0).ImageSize);
    EXPECT_EQ(kCustomI420Description.ImageSize, I420SizeRow(0).ImageSize);
}

TEST_F(IdlePictureTest, BuiltInI420FormIsTheConversionOfTheRgb24Form) {
    std::vector<UCHAR> expected(kBuiltInI420Description.ImageSize);
    ConvertRgb24ToI420(BuiltInPictureRgb24, expected.data(), 144, 56);
    EXPECT_TRUE(SameBytes(BuiltInI420(), expected));
    // A picture, not a blank: dark background and bright lettering both appear.
    UCHAR darkest = 255;
    UCHAR brightest = 0;
    // Only the 8064 luma bytes are scanned. The chroma planes behind them say nothing about
    // brightness.
    for (LONG i = 0; i < 144 * 56; ++i) {
        darkest = std::min(darkest, BuiltInPictureI420()[i]);
        brightest = std::max(brightest, BuiltInPictureI420()[i]);
    }
    EXPECT_LT(darkest, 64);
    EXPECT_GT(brightest, 200);
}

struct OffsetCase {
    LONG StoreWidth;
    LONG StoreHeight;
    LONG FirstByte;  // where the picture's first byte lands
};

TEST_F(IdlePictureTest, BuiltInRgb24PictureLandsCentredOnZero) {
    // The first byte is dy * stride + 3 * dx. For 160 x 120 that is 32 * 480 + 24 = 15384; for 640
    // x 480 it is 212 * 1920 + 744 = 407784.
    const OffsetCase cases[] = {{160, 120, 15384}, {640, 480, 407784}};
    for (const OffsetCase& c : cases) {
        const FrameSizeRow store = Rgb24Row(c.StoreWidth, c.StoreHeight);
        std::vector<UCHAR> bytes = NewStore(store);
        PaintIdlePicture(bytes.data(), store, 1);
        const auto expected = ExpectedRgb24(BuiltInRgb24(), kBuiltInRgb24Description, store);
        EXPECT_TRUE(SameBytes(bytes, expected)) << c.StoreWidth << "x" << c.StoreHeight;
        EXPECT_EQ(bytes[c.FirstByte], BuiltInPictureRgb24[0]);
        // Byte 431 is the last of the picture's first row of 432 bytes, so this and the check
        // above pin both ends of that row.
        EXPECT_EQ(bytes[c.FirstByte + 431], BuiltInPictureRgb24[431]);
        EXPECT_EQ(bytes[c.FirstByte - 1], 0);
    }
}

TEST_F(IdlePictureTest, PastesPlaceRandomPicturesAtTheCentre) {
    struct Case {
        FrameSizeRow Picture;
        FrameSizeRow Store;
    };
    // Every format as a store for both pictures, plus odd leftovers and stores smaller than the
    // picture, which crop it to its middle.
    std::vector<Case> rgb;
    std::vector<Case> yuv;
    for (ULONG n = 0; n < kFormatCount; ++n) {
        rgb.push_back({kBuiltInRgb24Description, FormatSizeRow(n)});
        rgb.push_back({kCustomRgb24Description, FormatSizeRow(n)});
    }
    for (ULONG i = 0; i < kI420FormatCount; ++i) {
        yuv.push_back({kBuiltInI420Description, I420SizeRow(i)});
        yuv.push_back({kCustomI420Description, I420SizeRow(i)});
    }
    // The sizes cover leftovers of 3 and of 4 by 2, cropping in both directions, in height only
    // and in width only. 143 x 55 is one short each way: -1 / 2 truncates to 0, so the last column
    // and row are lost. 1 x 1 leaves I420 with no chroma samples at all.
    for (const auto& [w, h] : {std::pair{147, 59},
                               {148, 58},
                               {100, 40},
                               {144, 30},
                               {60, 56},
                               {143, 55},
                               {2, 2},
                               {1, 1}}) {
        rgb.push_back({kBuiltInRgb24Description, Rgb24Row(w, h)});
        yuv.push_back({kBuiltInI420Description, I420Row(w, h)});
    }
    for (const Case& c : rgb) {
        const std::vector<UCHAR> picture = RandomBytes(c.Picture.ImageSize, 1);
        std::vector<UCHAR> store = NewStore(c.Store);
        // Calls the paste itself, not PaintIdlePicture, so that any picture can be combined with
        // any store.
        PasteRgb24Centred(picture.data(), c.Picture, store.data(), c.Store);
        EXPECT_TRUE(SameBytes(store, ExpectedRgb24(picture, c.Picture, c.Store)))
            << "RGB24 " << c.Picture.Width << "x" << c.Picture.Height << " into " << c.Store.Width
            << "x" << c.Store.Height;
    }
    for (const Case& c : yuv) {
        const std::vector<UCHAR> picture = RandomBytes(c.Picture.ImageSize, 2);
        std::vector<UCHAR> store = NewStore(c.Store);
        PasteI420Centred(picture.data(), c.Picture, store.data(), c.Store);
        EXPECT_TRUE(SameBytes(store, ExpectedI420(picture, c.Picture, c.Store)))
            << "I420 " << c.Picture.Width << "x" << c.Picture.Height << " into " << c.Store.Width
            << "x" << c.Store.Height;
    }
}

TEST_F(IdlePictureTest, OddLeftoverGoesToTheTopOfRgb24AndTheBottomOfI420) {
    // 144 x 56 into 144 x 59: one background row below the picture, two above in RGB24
    // (bottom-up); one above and two below in I420 (top-down).
    const std::vector<UCHAR> rgbPicture(kBuiltInRgb24Description.ImageSize, 200);
    const FrameSizeRow rgbStore = Rgb24Row(144, 59);
    std::vector<UCHAR> rgb = NewStore(rgbStore);
    PasteRgb24Centred(rgbPicture.data(), kBuiltInRgb24Description, rgb.data(), rgbStore);
    EXPECT_EQ(rgb[432 * 1 - 1], 0);
    EXPECT_EQ(rgb[432 * 1], 200);
    EXPECT_EQ(rgb[432 * 57 - 1], 200);
    EXPECT_EQ(rgb[432 * 57], 0);

    const std::vector<UCHAR> yuvPicture(kBuiltInI420Description.ImageSize, 200);
    const FrameSizeRow yuvStore = I420Row(144, 59);
    std::vector<UCHAR> yuv = NewStore(yuvStore);
    PasteI420Centred(yuvPicture.data(), kBuiltInI420Description, yuv.data(), yuvStore);
    EXPECT_EQ(yuv[144 * 1 - 1], 0);
    EXPECT_EQ(yuv[144 * 1], 200);
    EXPECT_EQ(yuv[144 * 57 - 1], 200);
    EXPECT_EQ(yuv[144 * 57], 0);
}

TEST_F(IdlePictureTest, BuiltInI420PictureLandsCentredOnBlackLumaAndGreyChroma) {
    const FrameSizeRow store = I420SizeRow(0);
    std::vector<UCHAR> bytes = NewStore(store);
    PaintIdlePicture(bytes.data(), store, 0);
    EXPECT_TRUE(SameBytes(bytes, ExpectedI420(BuiltInI420(), kBuiltInI420Description, store)));
    // Luma at row 32, column 8; chroma at row 16, column 4 of each plane.
    EXPECT_EQ(bytes[5128], BuiltInPictureI420()[0]);
    EXPECT_EQ(bytes[5127], 0);
    EXPECT_EQ(bytes[19200 + 1284], BuiltInPictureI420()[8064]);
    EXPECT_EQ(bytes[24000 + 1284], BuiltInPictureI420()[10080]);
    EXPECT_EQ(bytes[19200 + 1283], 128);
}

// Picture and store have the same size, so both offsets are 0 and no background is left. The store
// must equal the picture itself, which is checked without the model.
TEST_F(IdlePictureTest, CustomPictureFillsA160x120StoreByteForByte) {
    std::vector<UCHAR> rgb = RandomBytes(kCustomRgb24Description.ImageSize, 3);
    std::vector<UCHAR> yuv = RandomBytes(kCustomI420Description.ImageSize, 4);
    SetCustomPictureRgb24(rgb.data());
    SetCustomPictureI420(yuv.data());

    std::vector<UCHAR> rgbStore = NewStore(FormatSizeRow(0));
    PaintIdlePicture(rgbStore.data(), FormatSizeRow(0), 1);
    // Drops the guard bytes, because SameBytes also compares sizes.
    rgbStore.resize(FormatSizeRow(0).ImageSize);
    EXPECT_TRUE(SameBytes(rgbStore, rgb));

    std::vector<UCHAR> yuvStore = NewStore(I420SizeRow(0));
    PaintIdlePicture(yuvStore.data(), I420SizeRow(0), 0);
    yuvStore.resize(I420SizeRow(0).ImageSize);
    EXPECT_TRUE(SameBytes(yuvStore, yuv));
}

TEST_F(IdlePictureTest, CustomI420PictureInA176x144Store) {
    std::vector<UCHAR> yuv = RandomBytes(kCustomI420Description.ImageSize, 5);
    std::vector<UCHAR> rgb = RandomBytes(kCustomRgb24Description.ImageSize, 6);
    // The RGB24 form is set as well, with other random bytes, so taking the wrong form for an I420
    // store would show.
    SetCustomPictureRgb24(rgb.data());
    SetCustomPictureI420(yuv.data());
    const FrameSizeRow store = I420SizeRow(1);
    std::vector<UCHAR> bytes = NewStore(store);
    PaintIdlePicture(bytes.data(), store, 0);
    EXPECT_TRUE(SameBytes(bytes, ExpectedI420(yuv, kCustomI420Description, store)));
    // U plane at 25344, V plane at 31680; luma at 2120, chroma at 532 within each plane.
    EXPECT_EQ(bytes[2120], yuv[0]);
    EXPECT_EQ(bytes[25344 + 532], yuv[19200]);
    EXPECT_EQ(bytes[31680 + 532], yuv[24000]);
    EXPECT_EQ(bytes[25344 + 531], 128);
    EXPECT_EQ(bytes[31680 + 531], 128);
}

// The two custom forms are chosen independently: with only the RGB24 form set, an I420 store still
// gets the built-in picture and not a conversion of the custom one.
TEST_F(IdlePictureTest, EachStoreKindTakesItsOwnCustomFormOrTheBuiltIn) {
    std::vector<UCHAR> rgb = RandomBytes(kCustomRgb24Description.ImageSize, 7);
    std::vector<UCHAR> yuv = RandomBytes(kCustomI420Description.ImageSize, 8);
    const FrameSizeRow rgbRow = FormatSizeRow(10);
    const FrameSizeRow yuvRow = I420SizeRow(1);
    const auto builtInRgb = ExpectedRgb24(BuiltInRgb24(), kBuiltInRgb24Description, rgbRow);
    const auto builtInYuv = ExpectedI420(BuiltInI420(), kBuiltInI420Description, yuvRow);
    const auto customRgb = ExpectedRgb24(rgb, kCustomRgb24Description, rgbRow);
    const auto customYuv = ExpectedI420(yuv, kCustomI420Description, yuvRow);

    struct Case {
        const char* Name;
        UCHAR* Rgb24Form;
        UCHAR* I420Form;
        const std::vector<UCHAR>& ExpectedRgb;
        const std::vector<UCHAR>& ExpectedYuv;
    };
    // The choice is made at every painting: the last case shows a freed picture is forgotten.
    const Case cases[] = {
        {"none", nullptr, nullptr, builtInRgb, builtInYuv},
        {"RGB24 form only", rgb.data(), nullptr, customRgb, builtInYuv},
        {"both forms", rgb.data(), yuv.data(), customRgb, customYuv},
        {"freed again", nullptr, nullptr, builtInRgb, builtInYuv},
    };
    // Both stores are reused by all cases without being refilled. Each painting must therefore
    // overwrite everything the previous one left, background included.
    std::vector<UCHAR> rgbStore = NewStore(rgbRow);
    std::vector<UCHAR> yuvStore = NewStore(yuvRow);
    for (const Case& c : cases) {
        SetCustomPictureRgb24(c.Rgb24Form);
        SetCustomPictureI420(c.I420Form);
        EXPECT_EQ(CustomPictureRgb24(), c.Rgb24Form);
        EXPECT_EQ(CustomPictureI420(), c.I420Form);
        PaintIdlePicture(rgbStore.data(), rgbRow, 1);
        PaintIdlePicture(yuvStore.data(), yuvRow, 0);
        EXPECT_TRUE(SameBytes(rgbStore, c.ExpectedRgb)) << c.Name;
        EXPECT_TRUE(SameBytes(yuvStore, c.ExpectedYuv)) << c.Name;
    }
}

// Each call has one unusable argument and must return before writing. All of them share one store,
// compared once at the end, so a stray write by any call fails the test.
TEST_F(IdlePictureTest, AbsentStoreOrPictureOrUnusableDescriptionWritesNothing) {
    PaintIdlePicture(nullptr, FormatSizeRow(0), 1);
    PaintIdlePicture(nullptr, I420SizeRow(0), 0);

    const FrameSizeRow rgbRow = FormatSizeRow(0);
    const FrameSizeRow yuvRow = I420SizeRow(0);
    const std::vector<UCHAR> picture(kCustomRgb24Description.ImageSize, 9);
    // Sized for RGB24, 57600 bytes, which also covers the 28800 bytes of the I420 calls.
    std::vector<UCHAR> store = NewStore(rgbRow);
    const std::vector<UCHAR> untouched = store;

    PasteRgb24Centred(nullptr, kBuiltInRgb24Description, store.data(), rgbRow);
    PasteRgb24Centred(picture.data(), kBuiltInRgb24Description, nullptr, rgbRow);
    PasteI420Centred(nullptr, kBuiltInI420Description, store.data(), yuvRow);
    PasteI420Centred(picture.data(), kBuiltInI420Description, nullptr, yuvRow);
    // Descriptions whose image size cannot hold their frame, or with no pixels at all.
    const FrameSizeRow unusable[] = {
        {0, 120, 0, 0},
        {160, -2, 57600, 0},
        {-160, 120, 57600, 0},
        {100000, 100000, 57600, 0},
    };
    // Each bad description is used once as the store and once as the picture, since either side
    // could lead the paste outside its buffer. The 100000 x 100000 row needs 30000000000 bytes in
    // RGB24, which wraps to a negative number in 32 bits and would then seem to fit into 57600.
    for (const FrameSizeRow& bad : unusable) {
        PasteRgb24Centred(picture.data(), kBuiltInRgb24Description, store.data(), bad);
        PasteRgb24Centred(picture.data(), bad, store.data(), rgbRow);
        PasteI420Centred(picture.data(), kBuiltInI420Description, store.data(), bad);
        PasteI420Centred(picture.data(), bad, store.data(), yuvRow);
    }
    // One byte less than 160 x 120 needs, 57600 in RGB24 and 28800 in I420, to pin the exact limit
    // of the size check.
    const FrameSizeRow shortRgb = {160, 120, 57599, 0};
    const FrameSizeRow shortI420 = {160, 120, 28799, 0};
    PasteRgb24Centred(picture.data(), kBuiltInRgb24Description, store.data(), shortRgb);
    PasteRgb24Centred(picture.data(), shortRgb, store.data(), rgbRow);
    PasteI420Centred(picture.data(), kBuiltInI420Description, store.data(), shortI420);
    PasteI420Centred(picture.data(), shortI420, store.data(), yuvRow);
    EXPECT_TRUE(SameBytes(store, untouched));
}

}  // namespace
