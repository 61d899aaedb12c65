// Counted strings: initialisation, appends that fit exactly or not at all, and RtlCompareMemory.
#include <gtest/gtest.h>

#include <cstring>

#include "host/kernel/host_kernel.h"

namespace {

// Checks that counted strings measure in bytes, that an append either fits whole or leaves the
// target alone, and that RtlCompareMemory returns the length of the equal prefix. The append test
// runs both append routines over the same table of buffer sizes.
TEST(UnicodeStringTest, InitCountsBytesWithoutTheTerminator) {
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, u"PATH");
    EXPECT_EQ(text.Length, 8);
    EXPECT_EQ(text.MaximumLength, 10);
    RtlInitUnicodeString(&text, nullptr);
    EXPECT_EQ(text.Length, 0);
    EXPECT_EQ(text.MaximumLength, 0);
    EXPECT_EQ(text.Buffer, nullptr);
}

// Appending "\RazAzi" (7 units, 14 bytes) to "D:" (4 bytes) in buffers one unit short, exactly
// fitting, and with room for a terminator.
TEST(UnicodeStringTest, AppendFitsExactlyOrChangesNothing) {
    struct Case {
        USHORT MaximumLength;
        NTSTATUS Status;
        bool Terminated;
    };
    const Case cases[] = {
        {16, STATUS_BUFFER_TOO_SMALL, false},
        {18, STATUS_SUCCESS, false},
        {20, STATUS_SUCCESS, true},
    };
    for (const Case& c : cases) {
        for (bool counted : {false, true}) {
            WCHAR buffer[16];
            // The real buffer is 32 bytes, more than any MaximumLength used, so the fill reveals
            // writes beyond the stated size.
            std::fill(std::begin(buffer), std::end(buffer), u'#');
            UNICODE_STRING text{4, c.MaximumLength, buffer};
            buffer[0] = u'D';
            buffer[1] = u':';
            NTSTATUS status;
            if (counted) {
                UNICODE_STRING tail = RTL_CONSTANT_STRING(u"\\RazAzi");
                status = RtlAppendUnicodeStringToString(&text, &tail);
            } else {
                status = RtlAppendUnicodeToString(&text, u"\\RazAzi");
            }
            EXPECT_EQ(status, c.Status) << c.MaximumLength;
            if (!NT_SUCCESS(status)) {
                EXPECT_EQ(text.Length, 4) << "unchanged";
                EXPECT_EQ(buffer[2], u'#') << "nothing written";
                continue;
            }
            EXPECT_EQ(text.Length, 18);
            EXPECT_EQ(std::memcmp(buffer, u"D:\\RazAzi", 18), 0);
            // Unit 9 follows the 18 bytes of text. A maximum of 18 has no room for a terminator,
            // so '#' survives; with 20 a zero is written.
            EXPECT_EQ(buffer[9], c.Terminated ? u'\0' : u'#') << c.MaximumLength;
        }
    }
}

TEST(RtlCompareMemoryTest, CountsTheLeadingEqualBytes) {
    const char a[] = "abcdef";
    const char b[] = "abcxef";
    // The strings first differ at index 3, and the equal bytes after it do not count.
    EXPECT_EQ(RtlCompareMemory(a, b, 6), 3u);
    EXPECT_EQ(RtlCompareMemory(a, a, 6), 6u);
    // The count is capped by the length given, even though a third byte would match.
    EXPECT_EQ(RtlCompareMemory(a, b, 2), 2u);
    EXPECT_EQ(RtlCompareMemory(a, b, 0), 0u);
}

}  // namespace
