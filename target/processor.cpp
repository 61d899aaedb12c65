// Processor identification on the real processor.
#include "platform/processor.h"

// The processor has CPUID when the ID flag (EFLAGS bit 21) can be changed; without it the
// instruction would raise, so its absence is told without running it.
BOOLEAN GuardedCpuid(ULONG Leaf, ULONG Registers[4]) {
    ULONG before = 0;
    ULONG after = 0;
    __asm__ volatile(
        "pushfl\n\t"
        "popl %0\n\t"
        "movl %0, %1\n\t"
        "xorl $0x200000, %1\n\t"
        "pushl %1\n\t"
        "popfl\n\t"
        "pushfl\n\t"
        "popl %1\n\t"
        "pushl %0\n\t"
        "popfl"
        : "=&r"(before), "=&r"(after)
        :
        : "cc");
    if (((before ^ after) & 0x200000) == 0) {
        Registers[0] = Registers[1] = Registers[2] = Registers[3] = 0;
        return FALSE;
    }
    __asm__ volatile("cpuid"
                     : "=a"(Registers[0]), "=b"(Registers[1]), "=c"(Registers[2]),
                       "=d"(Registers[3])
                     : "a"(Leaf), "c"(0));
    return TRUE;
}
