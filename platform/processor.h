// Processor identification.
#pragma once

#include "platform/nt_types.h"

// Executes CPUID for Leaf inside an exception guard whose filter accepts every exception,
// as kernel code would with structured exception handling, and stores EAX, EBX, ECX, EDX in
// Registers. Returns FALSE when the instruction raised; Registers are then all zero.
BOOLEAN GuardedCpuid(ULONG Leaf, ULONG Registers[4]);
