// Tests of the format table rows, the I420 links and the three size formulas.
#include "image/format_table.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <set>

namespace {

// Checks the format table against numbers written out by hand. The stride and image size formulas
// are tested on literal cases first, and the row tests then use them to check each stored
// ImageSize. kFormats is the shared expected copy, indexed by format like the table itself, and
// the link tests follow the indexes from formats to I420 rows and back. The tests only read the
// table, so their order does not matter.
TEST(FormatTableTest, ConstantsNameTheTableBounds) {
    EXPECT_EQ(kFormatCount, 20u);
    EXPECT_EQ(kI420FormatCount, 5u);
    EXPECT_EQ(kNoFormat, 255u);
    EXPECT_EQ(kUnmatchedFormat, 20u);
}

struct StrideCase {
    LONG Width;
    LONG Stride;
};

TEST(FormatTableTest, Rgb24StrideRoundsRowsUpToFourBytes) {
    // A row is 3 bytes per pixel rounded up to a multiple of 4: width 5 needs 15 bytes and takes
    // 16, while width 4 needs exactly 12.
    const StrideCase cases[] = {
        {1, 4}, {2, 8}, {3, 12}, {4, 12}, {5, 16}, {144, 432}, {160, 480}, {852, 2556},
    };
    for (const StrideCase& c : cases) {
        EXPECT_EQ(Rgb24Stride(c.Width), c.Stride) << "width " << c.Width;
    }
}

struct SizeCase {
    LONG Width;
    LONG Height;
    LONG Rgb24Size;
    LONG I420Size;
};

TEST(FormatTableTest, ImageSizeFormulas) {
    const SizeCase cases[] = {
        {852, 480, 1226880, 613440},
        {144, 56, 24192, 12096},
        {160, 120, 57600, 28800},
        // Both dimensions round up to 164 x 124 for I420; the product comes before the halving.
        {161, 121, Rgb24Stride(161) * 121, 30504},
        {1, 1, 4, 24},
        {1920, 1080, 6220800, 3110400},
    };
    for (const SizeCase& c : cases) {
        EXPECT_EQ(Rgb24ImageSize(c.Width, c.Height), c.Rgb24Size) << c.Width << "x" << c.Height;
        EXPECT_EQ(I420ImageSize(c.Width, c.Height), c.I420Size) << c.Width << "x" << c.Height;
    }
}

TEST(FormatTableTest, TableIsFortyContiguousRowsOfFourSignedValues) {
    // Reads the whole table as one flat run of LONGs, four to a row, size rows first. The link row
    // of format 3 is row 23 and starts at value 92. Comparing addresses also requires the
    // accessors to return references into the table, not copies.
    const LONG* values = reinterpret_cast<const LONG*>(&FormatTable);
    for (ULONG n = 0; n < kFormatCount; ++n) {
        EXPECT_EQ(values + 4 * n, &FormatSizeRow(n).Width);
        EXPECT_EQ(values + 4 * (20 + n), &FormatLink(n).FormatIndex);
        EXPECT_EQ(values[4 * (20 + n)], static_cast<LONG>(n));
    }
}

// The sizes, in format-index order, as the data ranges, registry names and push methods use them.
struct FormatCase {
    LONG Width;
    LONG Height;
    LONG DefaultEnable;
    LONG I420Index;  // -1: no I420 form
};

// The position is the format index. The I420Index column is not ascending because I420 rows are
// ordered by width: 176x144 is format 10 but I420 index 1.
constexpr FormatCase kFormats[] = {
    // clang-format off
    {160, 120, 1, 0},   {320, 240, 2, 2},   {384, 288, 0, -1},  {400, 300, 0, -1},
    {480, 360, 0, -1},  {640, 480, 1, 4},   {720, 540, 0, -1},  {1024, 768, 1, -1},
    {1280, 960, 0, -1}, {1392, 1040, 0, -1}, {176, 144, 1, 1},  {352, 288, 1, 3},
    {704, 576, 0, -1},  {360, 288, 0, -1},  {720, 576, 1, -1},  {1280, 1024, 1, -1},
    {640, 360, 0, -1},  {852, 480, 1, -1},  {1280, 720, 0, -1}, {1920, 1080, 0, -1},
    // clang-format on
};
// The loops below index kFormats up to kFormatCount, so a missing row must stop the build rather
// than be read past the end.
static_assert(sizeof(kFormats) / sizeof(kFormats[0]) == kFormatCount);

TEST(FormatTableTest, SizeRowsHoldTheFormats) {
    for (ULONG n = 0; n < kFormatCount; ++n) {
        const FrameSizeRow& row = FormatSizeRow(n);
        const FormatCase& expected = kFormats[n];
        EXPECT_EQ(row.Width, expected.Width) << "format " << n;
        EXPECT_EQ(row.Height, expected.Height) << "format " << n;
        EXPECT_EQ(row.DefaultEnable, expected.DefaultEnable) << "format " << n;
        // Widths are multiples of 4, so rows carry no fill bytes.
        EXPECT_EQ(row.ImageSize, Rgb24ImageSize(row.Width, row.Height)) << "format " << n;
        // Holds only while rows need no fill: a width of 161 would have 484-byte rows, not 483,
        // and fail here but not above.
        EXPECT_EQ(row.ImageSize, row.Width * row.Height * 3) << "format " << n;
    }
}

TEST(FormatTableTest, LinkRowsNameTheI420Forms) {
    for (ULONG n = 0; n < kFormatCount; ++n) {
        const FormatLinkRow& link = FormatLink(n);
        const FormatCase& expected = kFormats[n];
        EXPECT_EQ(link.HasI420, expected.I420Index >= 0 ? 1 : 0) << "format " << n;
        // A format without an I420 form still reads I420 index 0.
        EXPECT_EQ(link.I420Index, expected.I420Index >= 0 ? expected.I420Index : 0)
            << "format " << n;
        EXPECT_EQ(link.Reserved, 0);
    }
}

TEST(FormatTableTest, Format2HasNoI420FormThoughItsIndexReadsZeroLikeFormat0) {
    EXPECT_EQ(FormatLink(2).I420Index, FormatLink(0).I420Index);
    EXPECT_EQ(FormatLink(2).HasI420, 0);
    EXPECT_EQ(FormatLink(0).HasI420, 1);
}

TEST(FormatTableTest, EachI420SizeIsTheFormOfExactlyOneFormatOfTheSameSize) {
    // The inverse of the I420Index column in kFormats.
    const ULONG expectedSource[kI420FormatCount] = {0, 10, 1, 11, 5};
    for (ULONG i = 0; i < kI420FormatCount; ++i) {
        std::set<ULONG> sources;
        for (ULONG n = 0; n < kFormatCount; ++n) {
            // Without the HasI420 test, index 0 would also collect the 15 formats that have no
            // I420 form.
            if (FormatLink(n).HasI420 == 1 && FormatLink(n).I420Index == static_cast<LONG>(i)) {
                sources.insert(n);
            }
        }
        ASSERT_EQ(sources, std::set<ULONG>{expectedSource[i]}) << "I420 index " << i;
        const FrameSizeRow& i420 = I420SizeRow(i);
        EXPECT_EQ(i420.Width, FormatSizeRow(expectedSource[i]).Width);
        EXPECT_EQ(i420.Height, FormatSizeRow(expectedSource[i]).Height);
    }
}

TEST(FormatTableTest, I420RowsAreOrderedByWidthWithTheirSizes) {
    const LONG expectedSize[kI420FormatCount] = {28800, 38016, 115200, 152064, 460800};
    for (ULONG i = 0; i < kI420FormatCount; ++i) {
        const FrameSizeRow& row = I420SizeRow(i);
        EXPECT_EQ(row.ImageSize, expectedSize[i]) << "I420 index " << i;
        EXPECT_EQ(row.ImageSize, I420ImageSize(row.Width, row.Height)) << "I420 index " << i;
        EXPECT_EQ(row.DefaultEnable, 0);
        // Row 0 has no predecessor, and the unsigned i - 1 would wrap around.
        if (i > 0) {
            EXPECT_GT(row.Width, I420SizeRow(i - 1).Width);
        }
    }
}

}  // namespace
