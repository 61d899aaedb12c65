// Verifier reporting: the default handler stops the program, and the test handler's scopes.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "host/kernel/host_kernel.h"
#include "tests/support/verifier_expect.h"

using test_support::ExpectVerifierFailure;

namespace {

// EXPECT_DEATH runs the block in a child process, so the null handler set there does not carry
// over to later tests. The lock is zero, meaning free, and is released without having been
// acquired.
TEST(VerifierDeathTest, DefaultHandlerPrintsAndAborts) {
    // The default "fast" style forks without exec, which also works under qemu-i386.
    EXPECT_DEATH(
        {
            host::SetVerifierHandler(nullptr);
            KSPIN_LOCK lock = 0;
            KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
        },
        "VERIFIER FAILURE SPIN_LOCK_NOT_OWNED: KeReleaseSpinLock of a spin lock that is free");
}

TEST(VerifierTest, UnexpectedFindingFailsTheTest) {
    // The macro catches the failure it expects, so this test passes when the handler reports
    // exactly one nonfatal failure containing the text.
    EXPECT_NONFATAL_FAILURE(host::ReportVerifierFailure("POOL_OVERRUN", "tag=BGRA"),
                            "verifier failure: POOL_OVERRUN: tag=BGRA");
}

TEST(VerifierTest, ExpectationThatIsNotMetFailsTheTest) {
    // The inner braces end the scope inside the macro's statement. Without them the object would
    // outlive the check and its failure would not be caught.
    EXPECT_NONFATAL_FAILURE({ ExpectVerifierFailure expect("POOL_OVERRUN"); },
                            "expected verifier failure \"POOL_OVERRUN\" was not raised");
}

TEST(VerifierTest, InnermostMatchingScopeTakesAFinding) {
    // The text "POOL_" matches both findings below, while the inner scope's text matches just the
    // overrun. The underrun therefore passes the inner scope by and lands here.
    ExpectVerifierFailure outer("POOL_");
    {
        ExpectVerifierFailure inner("POOL_OVERRUN");
        host::ReportVerifierFailure("POOL_OVERRUN", "tag=BGRA");
        host::ReportVerifierFailure("POOL_UNDERRUN", "tag=BGRA");
        EXPECT_EQ(inner.Count(), 1u);
    }
    EXPECT_EQ(outer.Count(), 1u);
    EXPECT_EQ(outer.Messages()[0], "POOL_UNDERRUN: tag=BGRA");
}

TEST(VerifierTest, ResetHostRestoresDefaults) {
    // The calls up to ResetHost each leave some host state changed, including a raised IRQL and a
    // pool block that is not freed.
    host::SetRegistryDword("\\Registry\\Machine\\SOFTWARE\\X", "v", 1);
    host::MapDrive('Z', "/");
    host::FailAllocationsWithTag(PoolTag("Xxxx"));
    host::SetCpuidRaises(true);
    host::SetFloatingPointSaveFailure(true);
    host::AdvanceTime(1000);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    ExAllocatePoolWithTag(NonPagedPool, 10, PoolTag("Rset"));

    host::ResetHost();
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_FALSE(host::RegistryKeyExists("\\Registry"));
    EXPECT_EQ(host::OutstandingPoolBlocks(), 0u);
    // This uses the tag that was set to fail above, so a non-null result shows that the failure
    // rule is gone.
    void* p = ExAllocatePoolWithTag(NonPagedPool, 10, PoolTag("Xxxx"));
    EXPECT_NE(p, nullptr);
    ExFreePool(p);
    ULONG registers[4];
    EXPECT_TRUE(GuardedCpuid(0, registers));
    KFLOATING_SAVE save;
    EXPECT_EQ(KeSaveFloatingPointState(&save), STATUS_SUCCESS);
    KeRestoreFloatingPointState(&save);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    EXPECT_EQ(now.QuadPart, host::kVirtualSystemTimeStart);
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\DosDevices\\Z:\\");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, 0, nullptr, nullptr);
    IO_STATUS_BLOCK status;
    HANDLE file;
    EXPECT_EQ(ZwCreateFile(&file, GENERIC_READ, &attributes, &status, nullptr, 0, 0, FILE_OPEN, 0,
                           nullptr, 0),
              STATUS_OBJECT_PATH_NOT_FOUND);
}

}  // namespace
