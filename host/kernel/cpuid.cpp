// GuardedCpuid: the processor's real CPUID answer, with controls to make it raise or hide bits.
#include <cpuid.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "host/kernel/host_kernel.h"

namespace {

struct HiddenBits {
    ULONG Leaf;
    unsigned Register;
    ULONG Bits;
};

std::atomic<bool> g_raises{false};
std::mutex g_hiddenLock;  // guards g_hidden
std::vector<HiddenBits> g_hidden;

}  // namespace

BOOLEAN GuardedCpuid(ULONG Leaf, ULONG Registers[4]) {
    if (g_raises.load()) {
        Registers[0] = Registers[1] = Registers[2] = Registers[3] = 0;
        return FALSE;
    }
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    __cpuid_count(Leaf, 0, eax, ebx, ecx, edx);
    Registers[0] = eax;
    Registers[1] = ebx;
    Registers[2] = ecx;
    Registers[3] = edx;
    std::lock_guard<std::mutex> hold(g_hiddenLock);
    for (const HiddenBits& hidden : g_hidden) {
        if (hidden.Leaf == Leaf && hidden.Register < 4) Registers[hidden.Register] &= ~hidden.Bits;
    }
    return TRUE;
}

namespace host {

void SetCpuidRaises(bool Raises) {
    g_raises.store(Raises);
}

void HideCpuidBits(ULONG Leaf, unsigned Register, ULONG Bits) {
    std::lock_guard<std::mutex> hold(g_hiddenLock);
    g_hidden.push_back({Leaf, Register, Bits});
}

void HideSse2() {
    HideCpuidBits(1, 3, 1u << 26);
}

void ClearCpuidControls() {
    g_raises.store(false);
    std::lock_guard<std::mutex> hold(g_hiddenLock);
    g_hidden.clear();
}

}  // namespace host
