// main() of every test program: routes verifier findings to gtest and checks for leaks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/kernel/host_kernel.h"
#include "tests/support/verifier_expect.h"

namespace {

// Appended after the result printer: listeners see OnTestEnd in reverse order, so a failure
// added here is part of the result the printer reports.
class HostListener : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override { host::ResetHost(); }

    void OnTestEnd(const ::testing::TestInfo&) override {
        // Stop the real clock's threads first, so nothing is freed while the check looks.
        host::UseVirtualClock();
        const std::string pool = host::DescribeOutstandingPool();
        if (!pool.empty())
            ADD_FAILURE() << "pool blocks outstanding at the end of the test: " << pool;
        for (const std::string& handle : host::DescribeOpenHandles()) {
            ADD_FAILURE() << "handle still open at the end of the test: " << handle;
        }
        host::ResetHost();
    }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
    host::SetVerifierHandler(&test_support::RouteFinding);
    ::testing::UnitTest::GetInstance()->listeners().Append(new HostListener);
    const int result = RUN_ALL_TESTS();
    host::ResetHost();
    return result;
}
