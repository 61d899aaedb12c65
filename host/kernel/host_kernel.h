// Control surface of the user-mode kernel for tests, tools and the class-driver host.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel.h"

namespace host {

// ---- Verifier ---------------------------------------------------------------------------------

// One finding of a verifier check: the check's name ("POOL_OVERRUN") and what it saw.
struct VerifierFinding {
    std::string Check;
    std::string Detail;
    // "CHECK: detail", the form every report uses.
    std::string Message() const;
};

// Receives every finding, on whatever thread made it (DPC threads included). The default
// handler prints the finding and aborts, as the platform's verifier stops the machine.
using VerifierHandler = std::function<void(const VerifierFinding&)>;
// Installs Handler; an empty handler restores the default.
void SetVerifierHandler(VerifierHandler Handler);
// Raises a finding through the installed handler. Returns when the handler returns.
void ReportVerifierFailure(std::string Check, std::string Detail);

// ---- Clocks, timers and DPCs -------------------------------------------------------------------

// The virtual clock starts at these times after every reset: system time 2024-01-01 00:00 UTC
// (100-ns units since 1601), interrupt time 100 s after boot.
constexpr LONGLONG kVirtualSystemTimeStart = 133485408000000000LL;
constexpr ULONGLONG kVirtualInterruptTimeStart = 1000000000ULL;

enum class ClockKind { Virtual, Real };

// Selects the virtual clock (the default), at its start times, with no timer set.
void UseVirtualClock();
// Selects the real clock: a timer thread and Processors DPC threads (at least 1).
void UseRealClock(unsigned Processors = 2);
// The same with the timer and DPC threads raised to real-time scheduling (SCHED_FIFO, low
// priorities) where the system allows it, else to a lower nice value, else left as they are,
// so that ticks come on time on a loaded machine. RealClockPriority says what the timer thread
// took: "fifo", "nice" or "normal" (known once it has started).
void UseRealClockRaised(unsigned Processors = 2);
const char* RealClockPriority();
ClockKind CurrentClockKind();

// Virtual clock only. Moves time forward by Duration (100-ns units), firing every timer that
// falls due on the way, in due-time order and then in the order they were set; DPCs run on
// the calling thread at DISPATCH_LEVEL. Timers set by those DPCs fire too when they fall due
// within the interval. A duration of 0 fires timers that are already due.
void AdvanceTime(LONGLONG Duration);
void AdvanceTime(std::chrono::nanoseconds Duration);
// Virtual clock only. Sets the system time Delta (100-ns units, either way) from where it is, as
// a user or a time service setting the clock does; the interrupt time does not move. A timer
// set as an interval keeps its place on the interrupt time; one set at an absolute time fires
// when the system time reaches it (at once, when the jump passed it).
void JumpSystemTime(LONGLONG Delta);
// Virtual clock only. Both times move on by Duration with no timer firing, as across a sleep of
// the machine or a processor held at high IRQL; then every timer due fires, in order.
void StallClock(LONGLONG Duration);
// Moves time forward to SystemTime (never back) in the same way.
void AdvanceTo(LONGLONG SystemTime);
// Moves time to the earliest set timer (if it lies ahead) and fires it with its DPC.
// Returns false when no timer is set.
bool FireNextTimer();
// Fires timers until none is set, or MaxTimers have fired. Returns the number fired.
size_t RunUntilIdle(size_t MaxTimers = 100000);
// Number of set timers, and the earliest due time among them (either clock).
size_t PendingTimerCount();
std::optional<int64_t> NextTimerDue();

// ---- Pools -------------------------------------------------------------------------------------

// A tag as its four characters in memory order ("BGRA"); other bytes as \xNN.
std::string PoolTagText(ULONG Tag);

struct PoolTagUsage {
    ULONG Tag;
    size_t Blocks;
    size_t Bytes;
};
// Blocks not yet freed, one row per tag, in tag order.
std::vector<PoolTagUsage> OutstandingPool();
size_t OutstandingPoolBlocks();
// "BGRA x2 (115200 bytes), VUYI x1 (57600 bytes)", or "" when nothing is outstanding.
std::string DescribeOutstandingPool();
// Checks the guard bytes of every live block now (a free checks its own block), and that every
// quarantined block still holds its poison. A freed block is filled with 0xDD and held back
// (poisoned for AddressSanitizer where built with it) until 256 blocks or 64 MiB are held, so a
// read after the free finds poison rather than a block handed out again; a write after the free
// is reported as POOL_WRITE_AFTER_FREE here, when the block leaves the quarantine, or at reset.
void CheckPoolGuards();

// An allocation site: the return address of the ExAllocatePoolWithTag call, and a tag it
// allocated with. A site that allocates with several tags (a helper shared by kinds of block,
// when not inlined) has one entry per tag.
struct PoolCallSite {
    const void* Address;
    ULONG Tag;
    size_t Calls;  // allocations made there with Tag since the last reset
};
// Every call site and tag seen since the last reset, in the order first seen.
std::vector<PoolCallSite> PoolCallSites();

// Fault injection. Failed allocations return nullptr and are counted; nothing is random.
// Fails the Nth allocation from now (1: the next one), once.
void FailNthAllocation(unsigned N);
// Fails every allocation with Tag until cleared.
void FailAllocationsWithTag(ULONG Tag);
// Fails the next allocation made at Site (or every one, with EveryTime).
void FailAllocationAtCallSite(const void* Site, bool EveryTime = false);
// Fails each allocation with probability 1/OneIn (OneIn 0: off), drawn from a sequence fixed by
// Seed: the same allocations in the same order fail again for the same seed.
void FailAllocationsAtRandom(uint64_t Seed, unsigned OneIn);
// Clears every plan above; the counts and the log stay until the next reset.
void ClearPoolFaults();
size_t InjectedPoolFailures();
// The injected failures since the last reset, oldest first (the first 4096).
struct InjectedPoolFailure {
    const void* Site;
    ULONG Tag;
    size_t Size;
};
std::vector<InjectedPoolFailure> InjectedPoolFailureLog();

// ---- Floating point and processor --------------------------------------------------------------

// While set, KeSaveFloatingPointState and KeSaveExtendedProcessorState fail with
// STATUS_INSUFFICIENT_RESOURCES and save nothing.
void SetFloatingPointSaveFailure(bool Fail);
struct FloatingPointCounts {
    size_t Saves;             // successful legacy saves
    size_t Restores;          // legacy restores
    size_t ExtendedSaves;     // successful extended saves
    size_t ExtendedRestores;  // extended restores
    size_t FailedSaves;       // saves refused by SetFloatingPointSaveFailure
};
FloatingPointCounts FloatingPointCounters();

// A deterministic preemption point: Step runs once, on the thread that next restores a legacy
// floating-point state at PASSIVE_LEVEL holding no spin lock, after the restore, as if that
// thread were preempted there and another thread ran Step. Only a thread below DISPATCH_LEVEL
// can be preempted, so DPCs and code under a spin lock never reach it. A push's copy is made in
// two bracketed parts, so the point falls between them. An empty Step disarms it.
void RunAtNextPreemptionPoint(std::function<void()> Step);

// While set, GuardedCpuid reports that CPUID raised (returns FALSE, registers zero).
void SetCpuidRaises(bool Raises);
// Clears Bits in register Register (0 EAX, 1 EBX, 2 ECX, 3 EDX) of leaf Leaf's answer.
void HideCpuidBits(ULONG Leaf, unsigned Register, ULONG Bits);
// Leaf 1, EDX bit 26.
void HideSse2();
// The environment variable VCAM_FORCE_SCALAR=1 hides SSSE3, SSE4, AVX, AVX2 and AVX-512 from
// every GuardedCpuid answer (read at each call), so the conversion chooses its scalar path.
void ClearCpuidControls();

// ---- Registry ----------------------------------------------------------------------------------

// The outcome of loading .reg text: Ok, or the line (1-based; 0 for the text as a whole) and the
// reason it was refused. A refused text changes nothing in the hive.
struct RegLoadResult {
    bool Ok = true;
    int Line = 0;
    std::string Reason;
    std::string Message() const;  // "line 7: bad dword value"
};
// Applies text in the form "Windows Registry Editor Version 5.00" (UTF-8, or UTF-16LE with
// its byte-order mark). HKEY_LOCAL_MACHINE keys become "\Registry\Machine\...". Time and
// memory are linear in the text, which may be up to 16 MiB; a key lies at most 512 names deep
// and a key name has at most 255 characters, as in the platform's registry.
RegLoadResult LoadRegistryText(std::string_view Text);
RegLoadResult LoadRegistryFile(const std::filesystem::path& File);

// Key paths are full names ("\Registry\Machine\SOFTWARE\..."); keys and value names are
// matched without regard to ASCII case. Setting a value creates its key and the key's parents.
void CreateRegistryKey(std::string_view KeyPath);
void SetRegistryValue(std::string_view KeyPath, std::string_view Name, ULONG Type,
                      std::vector<uint8_t> Data);
void SetRegistryDword(std::string_view KeyPath, std::string_view Name, ULONG Value);
// Stores Text as UTF-16 with its terminating zero, as REG_SZ or REG_EXPAND_SZ.
void SetRegistryString(std::string_view KeyPath, std::string_view Name, std::string_view Text,
                       ULONG Type = REG_SZ);
bool DeleteRegistryValue(std::string_view KeyPath, std::string_view Name);
// Deletes the key and every key under it.
bool DeleteRegistryKey(std::string_view KeyPath);
void ClearRegistry();

struct RegistryValue {
    ULONG Type;
    std::vector<uint8_t> Data;
};
std::optional<RegistryValue> GetRegistryValue(std::string_view KeyPath, std::string_view Name);
bool RegistryKeyExists(std::string_view KeyPath);

// ---- Files -------------------------------------------------------------------------------------

// "\DosDevices\X:\..." then names a file under Folder. Letters are case-insensitive.
void MapDrive(char Letter, const std::filesystem::path& Folder);
void UnmapDrive(char Letter);
void ClearDrives();
// A file is opened only if it lies beneath its drive's folder (whatever links inside point at)
// and is a regular file or a folder; the open never blocks. Where the kernel has no openat2, the
// path of what was opened is checked instead; tests force that way with this switch.
void ForceDriveOpenFallback(bool Force);

// ---- Handles and unload ------------------------------------------------------------------------

size_t OpenHandleCount();
// One line per open handle: "key \Registry\Machine\..." or "file \DosDevices\D:\...".
std::vector<std::string> DescribeOpenHandles();

struct UnloadReport {
    std::vector<PoolTagUsage> Pool;
    std::vector<std::string> Handles;
    size_t PendingTimers = 0;
    bool Clean() const { return Pool.empty() && Handles.empty() && PendingTimers == 0; }
};
// What a driver unload must leave behind: nothing. Each leak (per pool tag, per handle, set
// timers) is also raised as a verifier finding.
UnloadReport HostCheckUnload();

// Restores every default between tests: the virtual clock at its start times with no timer
// or DPC, no pool fault injection and no call sites, every live pool block released and every
// handle closed without a report, an empty registry, no drives, floating-point and CPUID
// controls off, and the calling thread at PASSIVE_LEVEL. The verifier handler is kept.
void ResetHost();

}  // namespace host
