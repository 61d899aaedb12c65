// The test support's leak check: a test that leaves a block behind fails, naming its tag.
#include <gtest/gtest.h>

#include "platform/pool.h"

namespace {

TEST(LeakCheckTest, LeakedBlockFailsTheTest) {
    EXPECT_NE(ExAllocatePoolWithTag(NonPagedPool, 24, PoolTag("Leak")), nullptr);
}

}  // namespace
