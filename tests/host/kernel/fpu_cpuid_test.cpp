// Floating-point state save/restore and GuardedCpuid, with their test controls.
#include <gtest/gtest.h>

#include "host/kernel/host_kernel.h"
#include "tests/support/verifier_expect.h"

using test_support::ExpectVerifierFailure;

namespace {

// Two saves are nested and given back innermost first. The plain and the extended calls feed
// separate counters, so the three successful saves show up as 2 and 1. The exact totals also need
// the counters to be zero when the test starts.
TEST(FloatingPointTest, SaveAndRestoreAreCountedAndBalanced) {
    KFLOATING_SAVE outer;
    KFLOATING_SAVE inner;
    ASSERT_EQ(KeSaveFloatingPointState(&outer), STATUS_SUCCESS);
    ASSERT_EQ(KeSaveFloatingPointState(&inner), STATUS_SUCCESS);
    EXPECT_EQ(KeRestoreFloatingPointState(&inner), STATUS_SUCCESS);
    EXPECT_EQ(KeRestoreFloatingPointState(&outer), STATUS_SUCCESS);
    XSTATE_SAVE extended;
    ASSERT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_LEGACY_SSE, &extended), STATUS_SUCCESS);
    KeRestoreExtendedProcessorState(&extended);
    const host::FloatingPointCounts counts = host::FloatingPointCounters();
    EXPECT_EQ(counts.Saves, 2u);
    EXPECT_EQ(counts.Restores, 2u);
    EXPECT_EQ(counts.ExtendedSaves, 1u);
    EXPECT_EQ(counts.ExtendedRestores, 1u);
    EXPECT_EQ(counts.FailedSaves, 0u);
}

// The rounding mode is changed behind the host's back, with SSE instructions on MXCSR, so the old
// value can come back only if the restore really reloads the register.
TEST(FloatingPointTest, RestoreGivesBackTheSavedRoundingMode) {
    KFLOATING_SAVE save;
    ASSERT_EQ(KeSaveFloatingPointState(&save), STATUS_SUCCESS);
    unsigned int mxcsr;
    __asm__ volatile("stmxcsr %0" : "=m"(mxcsr));
    // 0x6000 covers both rounding-control bits, 13 and 14, so the OR selects this mode whatever
    // mode was set before.
    const unsigned int truncating = mxcsr | 0x6000;  // round toward zero
    __asm__ volatile("ldmxcsr %0" : : "m"(truncating));
    KeRestoreFloatingPointState(&save);
    unsigned int after;
    __asm__ volatile("stmxcsr %0" : "=m"(after));
    // The whole register is compared, so exception masks and flags must come back along with the
    // rounding bits.
    EXPECT_EQ(after, mxcsr);
}

TEST(FloatingPointTest, FailureControlMakesSavesFailWithNothingSaved) {
    host::SetFloatingPointSaveFailure(true);
    // Zeroed, because the failed save leaves it without a saved state and the restore below still
    // looks at it.
    KFLOATING_SAVE save{};
    const NTSTATUS status = KeSaveFloatingPointState(&save);
    EXPECT_FALSE(NT_SUCCESS(status));
    XSTATE_SAVE extended;
    EXPECT_FALSE(NT_SUCCESS(KeSaveExtendedProcessorState(XSTATE_MASK_LEGACY, &extended)));
    // The plain and the extended save share this one failure counter, and neither adds to Saves.
    EXPECT_EQ(host::FloatingPointCounters().FailedSaves, 2u);
    EXPECT_EQ(host::FloatingPointCounters().Saves, 0u);
    {
        // A caller that restores after a failed save is caught.
        ExpectVerifierFailure expect("FPU_RESTORE_WITHOUT_SAVE");
        KeRestoreFloatingPointState(&save);
    }
    // The control stays on until it is switched off here. The same structure then takes a good
    // save, so the earlier failure leaves no mark on it.
    host::SetFloatingPointSaveFailure(false);
    EXPECT_EQ(KeSaveFloatingPointState(&save), STATUS_SUCCESS);
    KeRestoreFloatingPointState(&save);
}

TEST(FloatingPointTest, RestoreWithoutSaveOrTwiceIsReported) {
    KFLOATING_SAVE never{};
    {
        ExpectVerifierFailure expect(
            "FPU_RESTORE_WITHOUT_SAVE: KeRestoreFloatingPointState of a state that was never "
            "saved");
        KeRestoreFloatingPointState(&never);
    }
    // A restore uses up its save: the first one below is valid, the second on the same structure
    // is reported.
    KFLOATING_SAVE save;
    KeSaveFloatingPointState(&save);
    KeRestoreFloatingPointState(&save);
    {
        ExpectVerifierFailure expect("FPU_RESTORE_WITHOUT_SAVE");
        KeRestoreFloatingPointState(&save);
    }
    XSTATE_SAVE extended{};
    {
        ExpectVerifierFailure expect("FPU_RESTORE_WITHOUT_SAVE: KeRestoreExtendedProcessorState");
        KeRestoreExtendedProcessorState(&extended);
    }
    // Of the three plain restores made here, the two reported ones are not counted.
    EXPECT_EQ(host::FloatingPointCounters().Restores, 1u);
}

TEST(CpuidTest, ReportsTheRealProcessor) {
    ULONG registers[4];
    ASSERT_TRUE(GuardedCpuid(0, registers));
    EXPECT_GE(registers[0], 1u) << "highest basic leaf";
    // ORing the three registers fails only when all of them are zero, so no particular vendor is
    // required.
    EXPECT_NE(registers[1] | registers[2] | registers[3], 0u) << "vendor text";
    ASSERT_TRUE(GuardedCpuid(1, registers));
    EXPECT_NE(registers[3] & (1u << 26), 0u) << "every processor this runs on has SSE2";
}

TEST(CpuidTest, ControlsHideBitsOrMakeItRaise) {
    // The baseline is read before any control is set, so the later checks compare with this
    // processor and not with fixed values.
    ULONG before[4];
    ASSERT_TRUE(GuardedCpuid(1, before));
    host::HideSse2();
    ULONG registers[4];
    ASSERT_TRUE(GuardedCpuid(1, registers));
    // Index 3 is EDX, and its bit 26 is the SSE2 flag. Just that bit may differ from the baseline.
    EXPECT_EQ(registers[3], before[3] & ~(1u << 26));
    EXPECT_EQ(registers[2], before[2]) << "other registers untouched";
    ASSERT_TRUE(GuardedCpuid(0, registers));

    host::SetCpuidRaises(true);
    EXPECT_FALSE(GuardedCpuid(0, registers));
    // The call above filled these registers with leaf 0, so zeros here mean that the failing call
    // cleared them itself.
    EXPECT_EQ(registers[0] | registers[1] | registers[2] | registers[3], 0u);
    // One call lifts both controls: the query succeeds again and the SSE2 bit is back.
    host::ClearCpuidControls();
    ASSERT_TRUE(GuardedCpuid(1, registers));
    EXPECT_EQ(registers[3], before[3]);
}

}  // namespace
