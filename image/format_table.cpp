// The RGB24 format table and the I420 format table, constant driver data.
#include "image/format_table.h"

// The order is the format index; it must stay in step with the data ranges, the registry value
// names and the push methods' minimum data sizes, which list the sizes in the same order.
constexpr FormatTableRows FormatTable = {
    {
        // Width, Height, RGB24 image size, default enable.
        {160, 120, 57600, 1},      // 0
        {320, 240, 230400, 2},     // 1
        {384, 288, 331776, 0},     // 2
        {400, 300, 360000, 0},     // 3
        {480, 360, 518400, 0},     // 4
        {640, 480, 921600, 1},     // 5
        {720, 540, 1166400, 0},    // 6
        {1024, 768, 2359296, 1},   // 7
        {1280, 960, 3686400, 0},   // 8
        {1392, 1040, 4343040, 0},  // 9
        {176, 144, 76032, 1},      // 10
        {352, 288, 304128, 1},     // 11
        {704, 576, 1216512, 0},    // 12
        {360, 288, 311040, 0},     // 13
        {720, 576, 1244160, 1},    // 14
        {1280, 1024, 3932160, 1},  // 15
        {640, 360, 691200, 0},     // 16
        {852, 480, 1226880, 1},    // 17
        {1280, 720, 2764800, 0},   // 18
        {1920, 1080, 6220800, 0},  // 19
    },
    {
        // Format index, I420 index, has-I420 flag, 0.
        {0, 0, 1, 0},  {1, 2, 1, 0},  {2, 0, 0, 0},  {3, 0, 0, 0},  {4, 0, 0, 0},
        {5, 4, 1, 0},  {6, 0, 0, 0},  {7, 0, 0, 0},  {8, 0, 0, 0},  {9, 0, 0, 0},
        {10, 1, 1, 0}, {11, 3, 1, 0}, {12, 0, 0, 0}, {13, 0, 0, 0}, {14, 0, 0, 0},
        {15, 0, 0, 0}, {16, 0, 0, 0}, {17, 0, 0, 0}, {18, 0, 0, 0}, {19, 0, 0, 0},
    },
};

// Ordered by width: 160x120, 176x144, 320x240, 352x288, 640x480.
constexpr FrameSizeRow I420FormatTable[kI420FormatCount] = {
    {160, 120, 28800, 0},  {176, 144, 38016, 0},  {320, 240, 115200, 0},
    {352, 288, 152064, 0}, {640, 480, 460800, 0},
};

namespace {

// What the rest of the driver relies on, checked where the data is written.
constexpr bool TablesAreConsistent() {
    int linksTo[kI420FormatCount] = {};
    for (ULONG n = 0; n < kFormatCount; ++n) {
        const FrameSizeRow& size = FormatTable.SizeRows[n];
        const FormatLinkRow& link = FormatTable.LinkRows[n];
        // A width that is a multiple of 4 gives RGB24 rows without fill bytes.
        if (size.Width % 4 != 0 || size.ImageSize != Rgb24ImageSize(size.Width, size.Height) ||
            size.ImageSize != size.Width * size.Height * 3) {
            return false;
        }
        if (link.FormatIndex != static_cast<LONG>(n) || link.Reserved != 0 ||
            (link.HasI420 != 0 && link.HasI420 != 1) || link.I420Index < 0 ||
            link.I420Index >= static_cast<LONG>(kI420FormatCount)) {
            return false;
        }
        if (link.HasI420 == 1) {
            const FrameSizeRow& i420 = I420FormatTable[link.I420Index];
            if (i420.Width != size.Width || i420.Height != size.Height) {
                return false;
            }
            ++linksTo[link.I420Index];
        } else if (link.I420Index != 0) {
            return false;
        }
    }
    for (ULONG i = 0; i < kI420FormatCount; ++i) {
        const FrameSizeRow& row = I420FormatTable[i];
        if (linksTo[i] != 1 || row.ImageSize != I420ImageSize(row.Width, row.Height) ||
            row.DefaultEnable != 0 || (i > 0 && row.Width <= I420FormatTable[i - 1].Width)) {
            return false;
        }
    }
    return true;
}

static_assert(TablesAreConsistent(), "format table rows, sizes or I420 links out of step");

}  // namespace
