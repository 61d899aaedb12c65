// GuardedCpuid: the processor's real CPUID answer, with controls to make it raise or hide bits.
#include <cpuid.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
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

// VCAM_FORCE_SCALAR set to anything but "" or "0" hides the vector features above SSE2, so
// that every path chosen from CPUID (the RGB24 to I420 conversion's) is the scalar one. SSE2,
// the frame copier's, stays; HideSse2 removes it.
bool ScalarForced() {
    const char* value = std::getenv("VCAM_FORCE_SCALAR");
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

// Leaf 1 ECX: SSSE3, SSE4.1, SSE4.2, AVX. Leaf 7 EBX: AVX2, AVX-512F, AVX-512BW; ECX:
// AVX-512 VBMI.
constexpr ULONG kLeaf1EcxVector = (1u << 9) | (1u << 19) | (1u << 20) | (1u << 28);
constexpr ULONG kLeaf7EbxVector = (1u << 5) | (1u << 16) | (1u << 30);
constexpr ULONG kLeaf7EcxVector = 1u << 1;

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
    if (ScalarForced()) {
        if (Leaf == 1) Registers[2] &= ~kLeaf1EcxVector;
        if (Leaf == 7) {
            Registers[1] &= ~kLeaf7EbxVector;
            Registers[2] &= ~kLeaf7EcxVector;
        }
    }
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
