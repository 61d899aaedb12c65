// The bounded text copy with the kernel's safe-string semantics.
#include <gtest/gtest.h>

#include <string>

#include "exchange/bounded_text.h"

namespace {

// Capacity includes the terminating NUL. A refused capacity writes nothing, so its Written is
// empty.
struct BoundedTextCase {
    const char* Name;
    std::string Source;
    SIZE_T Capacity;
    NTSTATUS Status;
    std::string Written;  // the bytes written, NUL included; the rest stays untouched
};

class BoundedTextTest : public ::testing::TestWithParam<BoundedTextCase> {};

TEST_P(BoundedTextTest, CopiesUpToTheCapacityAndAlwaysEndsWithNul) {
    const BoundedTextCase& c = GetParam();
    // Larger than the longest source with its NUL, 71 bytes, so a copy that ignored the capacity
    // would still land inside the buffer and be caught by the comparison.
    constexpr size_t kBuffer = 80;
    // No source contains this byte, so each position that was written can be told from an
    // untouched one.
    std::string destination(kBuffer, '\x7F');
    std::string source = c.Source;  // its terminating NUL comes from std::string

    EXPECT_EQ(CopyBoundedText(destination.data(), c.Capacity, source.c_str()), c.Status);

    EXPECT_EQ(destination.substr(0, c.Written.size()), c.Written);
    EXPECT_EQ(destination.substr(c.Written.size()),
              std::string(kBuffer - c.Written.size(), '\x7F'));
}

// The lengths sit around capacity 64: 63 characters plus NUL fit exactly, while 64 and 70 are both
// cut to 63.
const std::string k63(63, 'a');
const std::string k64(64, 'b');
const std::string k70(70, 'c');

// The last argument turns Name into the test's suffix, so names must be unique and alphanumeric.
// The NUL is appended as a character because a plain literal would lose it on conversion to
// std::string.
INSTANTIATE_TEST_SUITE_P(
    Cases, BoundedTextTest,
    ::testing::Values(
        BoundedTextCase{"Short", "feeder", 64, STATUS_SUCCESS, std::string("feeder") + '\0'},
        BoundedTextCase{"Empty", "", 64, STATUS_SUCCESS, std::string(1, '\0')},
        BoundedTextCase{"FillsCapacity", k63, 64, STATUS_SUCCESS, k63 + '\0'},
        BoundedTextCase{"OneTooLong", k64, 64, STATUS_BUFFER_OVERFLOW, k64.substr(0, 63) + '\0'},
        BoundedTextCase{"Seventy", k70, 64, STATUS_BUFFER_OVERFLOW, k70.substr(0, 63) + '\0'},
        BoundedTextCase{"CapacityOneEmpty", "", 1, STATUS_SUCCESS, std::string(1, '\0')},
        BoundedTextCase{"CapacityOne", "x", 1, STATUS_BUFFER_OVERFLOW, std::string(1, '\0')},
        BoundedTextCase{"CapacityZero", "x", 0, STATUS_INVALID_PARAMETER, ""},
        BoundedTextCase{"CapacityAboveLimit", "x", SIZE_T{2147483648u}, STATUS_INVALID_PARAMETER,
                        ""}),
    [](const ::testing::TestParamInfo<BoundedTextCase>& info) { return info.param.Name; });

// The largest capacity accepted: the copy stops at the source's NUL.
TEST(BoundedTextLimitTest, LargestCapacityIsAccepted) {
    // Far smaller than the capacity claimed below, so this relies on the copy writing just three
    // bytes and not padding the rest.
    char destination[8] = {};
    EXPECT_EQ(CopyBoundedText(destination, SIZE_T{2147483647u}, "ok"), STATUS_SUCCESS);
    EXPECT_STREQ(destination, "ok");
}

}  // namespace
