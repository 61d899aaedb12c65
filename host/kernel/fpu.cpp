// Floating-point and extended-state save/restore, with a failure control and counters.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "host/kernel/host_kernel.h"
#include "host/kernel/reset.h"
#include "host/kernel/thread_state.h"

using host::ReportVerifierFailure;
using host::impl::CurrentThread;

namespace {

// Marks a save area the host filled, so that a restore of one never saved is recognised.
constexpr ULONG kSavedMark = 0x76537046;  // "FpSv"

// While true, both save routines refuse before they write to the caller's area.
std::atomic<bool> g_failSaves{false};
std::atomic<size_t> g_saves{0};
std::atomic<size_t> g_restores{0};
std::atomic<size_t> g_extendedSaves{0};
std::atomic<size_t> g_extendedRestores{0};
std::atomic<size_t> g_failedSaves{0};

std::mutex g_preemptionLock;                 // guards g_preemptionStep
std::function<void()> g_preemptionStep;      // run once at the next preemption point
std::atomic<bool> g_preemptionArmed{false};  // a step is waiting: the restore's fast check

// Runs the armed step when the calling thread may be preempted: below DISPATCH_LEVEL, no spin
// lock held.
void ReachPreemptionPoint() {
    // Unlocked check, so a restore with nothing armed never takes the mutex. A thread that passes
    // it but loses the race for the step finds an empty function below and runs nothing.
    if (!g_preemptionArmed.load()) return;
    const auto& thread = CurrentThread();
    // At raised IRQL or under a spin lock the step stays armed and waits for a later restore.
    if (thread.Irql != PASSIVE_LEVEL || thread.SpinLocksHeld != 0) return;
    std::function<void()> step;
    {
        std::lock_guard<std::mutex> hold(g_preemptionLock);
        // Taken out under the lock but run after its release, so the step may itself arm another
        // one: std::mutex is not recursive. Disarming first also keeps a legacy restore inside the
        // step from running it again.
        step = std::move(g_preemptionStep);
        // A moved-from std::function has an unspecified value, so it is emptied explicitly.
        g_preemptionStep = nullptr;
        g_preemptionArmed.store(false);
    }
    if (step) step();
}

// DISPATCH_LEVEL itself passes. Above it the finding is raised and, if the handler returns, the
// false result makes the save fail without touching its area.
bool AtMostDispatch(const char* Operation) {
    const KIRQL irql = CurrentThread().Irql;
    if (irql <= DISPATCH_LEVEL) return true;
    ReportVerifierFailure("IRQL_NOT_LESS_OR_EQUAL",
                          std::string(Operation) + " at " + host::impl::IrqlName(irql));
    return false;
}

// The control registers the driver's SSE2 code could change: the x87 control word and MXCSR.
void ReadControls(uint16_t& X87Control, uint32_t& Mxcsr) {
    __asm__ volatile("fnstcw %0" : "=m"(X87Control));
    __asm__ volatile("stmxcsr %0" : "=m"(Mxcsr));
}

// The values must come from ReadControls: ldmxcsr faults when a reserved bit is set.
void WriteControls(uint16_t X87Control, uint32_t Mxcsr) {
    __asm__ volatile("fldcw %0" : : "m"(X87Control));
    __asm__ volatile("ldmxcsr %0" : : "m"(Mxcsr));
}

// Counts the refusal as well as testing for it, so it is called once per save attempt.
bool SaveRefused() {
    if (!g_failSaves.load()) return false;
    ++g_failedSaves;
    return true;
}

// Balances the thread's count of saved states; false (and reported) when nothing was saved.
bool TakeSave(const char* Operation) {
    // Legacy and extended saves share this count, so it balances numbers, not particular areas;
    // the mark in each area covers that. Two saves bring it to 2, two restores back to 0, and a
    // third is reported.
    auto& thread = CurrentThread();
    if (thread.FloatingPointSaves > 0) {
        --thread.FloatingPointSaves;
        return true;
    }
    ReportVerifierFailure("FPU_RESTORE_WITHOUT_SAVE",
                          std::string(Operation) + " without a matching save on this thread");
    return false;
}

}  // namespace

NTSTATUS KeSaveFloatingPointState(PKFLOATING_SAVE FloatSave) {
    if (!AtMostDispatch("KeSaveFloatingPointState")) return STATUS_INVALID_DEVICE_STATE;
    // Tested after the IRQL, so a call at a bad IRQL is not counted as a refused save.
    if (SaveRefused()) return STATUS_INSUFFICIENT_RESOURCES;
    uint16_t control;
    uint32_t mxcsr;
    ReadControls(control, mxcsr);
    *FloatSave = KFLOATING_SAVE{};
    FloatSave->ControlWord = control;
    FloatSave->Spare1 = mxcsr;
    // Restore accepts the area only with this mark, which is written only on the successful path.
    FloatSave->Cr0NpxState = kSavedMark;
    ++CurrentThread().FloatingPointSaves;
    ++g_saves;
    return STATUS_SUCCESS;
}

NTSTATUS KeRestoreFloatingPointState(PKFLOATING_SAVE FloatSave) {
    // Checked before TakeSave, so an unsaved area does not use up the count of a genuine save.
    if (FloatSave->Cr0NpxState != kSavedMark) {
        ReportVerifierFailure("FPU_RESTORE_WITHOUT_SAVE",
                              "KeRestoreFloatingPointState of a state that was never saved");
        return STATUS_INVALID_PARAMETER;
    }
    if (!TakeSave("KeRestoreFloatingPointState")) return STATUS_INVALID_PARAMETER;
    WriteControls(static_cast<uint16_t>(FloatSave->ControlWord), FloatSave->Spare1);
    // Clearing the mark makes a second restore of the same area fail the check above.
    FloatSave->Cr0NpxState = 0;
    ++g_restores;
    // Comes last, so the step sees the controls, the mark and the counters as the finished restore
    // left them.
    ReachPreemptionPoint();
    return STATUS_SUCCESS;
}

// Follows the legacy save, with the same per-thread count. Mask is recorded in the area but does
// not change what is saved.
NTSTATUS KeSaveExtendedProcessorState(ULONGLONG Mask, PXSTATE_SAVE XStateSave) {
    if (!AtMostDispatch("KeSaveExtendedProcessorState")) return STATUS_INVALID_DEVICE_STATE;
    if (SaveRefused()) return STATUS_INSUFFICIENT_RESOURCES;
    uint16_t control;
    uint32_t mxcsr;
    ReadControls(control, mxcsr);
    *XStateSave = XSTATE_SAVE{};
    XStateSave->Mask = Mask;
    XStateSave->Reserved[0] = reinterpret_cast<PVOID>(static_cast<uintptr_t>(kSavedMark));
    // The values travel as integers inside pointer-sized fields and are never dereferenced: an
    // MXCSR of 0x1F80 is stored as the pointer value 0x1F80 and narrowed back on restore.
    XStateSave->Reserved[1] = reinterpret_cast<PVOID>(static_cast<uintptr_t>(control));
    XStateSave->Reserved[2] = reinterpret_cast<PVOID>(static_cast<uintptr_t>(mxcsr));
    ++CurrentThread().FloatingPointSaves;
    ++g_extendedSaves;
    return STATUS_SUCCESS;
}

// Has no status to return, so a rejected restore shows only through the verifier report. It does
// not run an armed preemption step.
void KeRestoreExtendedProcessorState(PXSTATE_SAVE XStateSave) {
    if (XStateSave->Reserved[0] != reinterpret_cast<PVOID>(static_cast<uintptr_t>(kSavedMark))) {
        ReportVerifierFailure("FPU_RESTORE_WITHOUT_SAVE",
                              "KeRestoreExtendedProcessorState of a state that was never saved");
        return;
    }
    if (!TakeSave("KeRestoreExtendedProcessorState")) return;
    WriteControls(static_cast<uint16_t>(reinterpret_cast<uintptr_t>(XStateSave->Reserved[1])),
                  static_cast<uint32_t>(reinterpret_cast<uintptr_t>(XStateSave->Reserved[2])));
    XStateSave->Reserved[0] = nullptr;
    ++g_extendedRestores;
}

namespace host {

void SetFloatingPointSaveFailure(bool Fail) {
    g_failSaves.store(Fail);
}

void RunAtNextPreemptionPoint(std::function<void()> Step) {
    std::lock_guard<std::mutex> hold(g_preemptionLock);
    // Must precede the move, which may leave Step empty. A new step replaces one still waiting.
    g_preemptionArmed.store(static_cast<bool>(Step));
    g_preemptionStep = std::move(Step);
}

// Each counter is loaded separately, so the five may not belong to one instant while other threads
// save or restore.
FloatingPointCounts FloatingPointCounters() {
    return {g_saves.load(), g_restores.load(), g_extendedSaves.load(), g_extendedRestores.load(),
            g_failedSaves.load()};
}

namespace impl {

void ResetFloatingPoint() {
    g_failSaves.store(false);
    g_saves.store(0);
    g_restores.store(0);
    g_extendedSaves.store(0);
    g_extendedRestores.store(0);
    g_failedSaves.store(0);
    // An empty step disarms whatever a previous test left waiting.
    host::RunAtNextPreemptionPoint(nullptr);
}

}  // namespace impl
}  // namespace host
