// What the rest of the driver relies on in the format tables, checked at compile time.
#include "image/format_table.h"

namespace {

// Checks the format tables against each other and against the size formulas while compiling, so
// that a wrong row stops the build. The first loop checks each size row with its link and counts
// the links into every I420 row; the second uses those counts to require exactly one link per I420
// row.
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
        // The index range is tested here because I420Index is used as a subscript just below.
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
        // For 640x480 the formula gives 640 * 480 * 3 / 2 = 460800. Widths must rise strictly,
        // which also rules out duplicates.
        if (linksTo[i] != 1 || row.ImageSize != I420ImageSize(row.Width, row.Height) ||
            row.DefaultEnable != 0 || (i > 0 && row.Width <= I420FormatTable[i - 1].Width)) {
            return false;
        }
    }
    return true;
}

static_assert(TablesAreConsistent(), "format table rows, sizes or I420 links out of step");

}  // namespace
