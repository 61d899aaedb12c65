// Kernel pools: tracked blocks with guard bytes, leak reports and fault injection.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/kernel/clock.h"
#include "host/kernel/host_kernel.h"
#include "host/kernel/reset.h"
#include "host/kernel/thread_state.h"

#if defined(__SANITIZE_ADDRESS__)
#define VCAM_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VCAM_POOL_ASAN 1
#endif
#endif
#if defined(VCAM_POOL_ASAN)
#include <sanitizer/asan_interface.h>
#endif

using host::ReportVerifierFailure;

namespace {

constexpr unsigned char kFillByte =
    0xA5;  // new contents: never zero, so reliance on zeroed memory shows
constexpr unsigned char kGuardByte = 0xFD;  // before and after every block
constexpr unsigned char kFreedByte = 0xDD;  // written over a block as it is freed
constexpr size_t kPageSize = 4096;
// Blocks of a page or more start on a page, as the target's pool gives them.
constexpr size_t kLargeBlock = kPageSize;
#if defined(__x86_64__)
// The 64-bit pool gives 16-byte alignment.
constexpr size_t kSmallFront = 32;
#else
// The 32-bit target's pool gives small blocks 8-byte alignment and no more. Blocks here start at
// 8 mod 16 (base 16-aligned + 24), so code that relies on 16 is caught in the 32-bit build.
constexpr size_t kSmallFront = 24;
#endif
constexpr size_t kSmallAlign = 16;
constexpr size_t kBackGuard = 32;
// Larger requests fail as the pool would, rather than exhaust the host.
constexpr size_t kLargestRequest = size_t{1} << 30;
// Remembered freed addresses, so that a second free is named as one.
constexpr size_t kFreedHistory = 4096;
// Freed blocks are held back, poisoned, until this many blocks or bytes are quarantined, so
// that a use after free touches poison rather than a block handed out again.
constexpr size_t kQuarantineBlocks = 256;
constexpr size_t kQuarantineBytes = size_t{64} << 20;

struct Block {
    ULONG Tag;
    SIZE_T Size;
    POOL_TYPE Type;
    unsigned char* Base;  // what aligned_alloc returned
    size_t Front;         // guard bytes before the block
    size_t Total;         // bytes from Base
};

struct FaultPlan {
    unsigned NthCountdown = 0;          // 0: off; else fails when it reaches 0
    std::set<ULONG> Tags;               // fail every allocation with these tags
    std::map<const void*, bool> Sites;  // site -> fail every time (else once)
    unsigned RandomOneIn = 0;           // 0: off; else fails one allocation in this many
    uint64_t RandomState = 0;           // splitmix64 state, advanced once per allocation
};

// One step of splitmix64: a fixed sequence per seed, so a failing seed replays exactly.
uint64_t NextRandom(uint64_t& State) {
    uint64_t z = (State += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

struct PoolState {
    std::mutex Lock;  // guards every member
    std::map<uintptr_t, Block> Live;
    std::deque<std::pair<uintptr_t, ULONG>> Freed;
    // Freed blocks not yet given back to the host, oldest first, and their bytes.
    std::deque<Block> Quarantine;
    size_t QuarantineBytes = 0;
    std::vector<host::PoolCallSite> Sites;
    std::map<std::pair<const void*, ULONG>, size_t> SiteIndex;  // (site, tag) -> entry of Sites
    FaultPlan Faults;
    size_t Injected = 0;
    std::vector<host::InjectedPoolFailure> InjectedLog;  // the first kInjectedLogLimit failures

    ~PoolState();
};

constexpr size_t kInjectedLogLimit = 4096;

PoolState& Pool() {
    static PoolState state;
    return state;
}

std::string TagText(ULONG Tag) {
    return host::PoolTagText(Tag);
}

std::string Describe(const Block& block) {
    return "tag=" + TagText(block.Tag) + ", " + std::to_string(block.Size) + "-byte " +
           (block.Type == PagedPool ? "paged" : "non-paged") + " block";
}

// Returns "" when the guards are intact, else the finding's check and detail.
std::pair<std::string, std::string> CheckGuards(const Block& block) {
    const unsigned char* user = block.Base + block.Front;
    for (size_t i = block.Front; i-- > 0;) {
        if (block.Base[i] != kGuardByte) {
            return {"POOL_UNDERRUN", Describe(block) + ": guard byte " +
                                         std::to_string(block.Front - i) +
                                         " before the start was overwritten"};
        }
    }
    const size_t back = block.Total - block.Front - block.Size;
    for (size_t i = 0; i < back; ++i) {
        if (user[block.Size + i] != kGuardByte) {
            return {"POOL_OVERRUN", Describe(block) + ": guard byte " + std::to_string(i) +
                                        " past the end was overwritten"};
        }
    }
    return {};
}

bool ShouldFail(PoolState& pool, ULONG Tag, const void* Site) {
    FaultPlan& plan = pool.Faults;
    bool fail = false;
    if (plan.NthCountdown != 0 && --plan.NthCountdown == 0) fail = true;
    if (plan.Tags.count(Tag)) fail = true;
    auto site = plan.Sites.find(Site);
    if (site != plan.Sites.end()) {
        fail = true;
        if (!site->second) plan.Sites.erase(site);
    }
    if (plan.RandomOneIn != 0 && NextRandom(plan.RandomState) % plan.RandomOneIn == 0) fail = true;
    return fail;
}

PVOID Allocate(POOL_TYPE Type, SIZE_T Size, ULONG Tag, const void* Site) {
    const KIRQL irql = host::impl::CurrentThread().Irql;
    if (irql > DISPATCH_LEVEL || (Type == PagedPool && irql >= DISPATCH_LEVEL)) {
        ReportVerifierFailure("IRQL_NOT_LESS_OR_EQUAL",
                              std::string(Type == PagedPool ? "PagedPool" : "NonPagedPool") +
                                  " allocation at " + host::impl::IrqlName(irql) +
                                  " (tag=" + TagText(Tag) + ")");
    }
    if (Type != NonPagedPool && Type != PagedPool) {
        ReportVerifierFailure("BAD_POOL_CALLER", "unknown pool type " +
                                                     std::to_string(static_cast<int>(Type)) +
                                                     " (tag=" + TagText(Tag) + ")");
        return nullptr;
    }
    PoolState& pool = Pool();
    {
        std::lock_guard<std::mutex> hold(pool.Lock);
        auto [index, added] = pool.SiteIndex.emplace(std::make_pair(Site, Tag), pool.Sites.size());
        if (added) pool.Sites.push_back({Site, Tag, 0});
        ++pool.Sites[index->second].Calls;
        if (ShouldFail(pool, Tag, Site)) {
            ++pool.Injected;
            if (pool.InjectedLog.size() < kInjectedLogLimit)
                pool.InjectedLog.push_back({Site, Tag, Size});
            return nullptr;
        }
    }
    if (Size > kLargestRequest) return nullptr;

    const bool large = Size >= kLargeBlock;
    const size_t align = large ? kPageSize : kSmallAlign;
    const size_t front = large ? kPageSize : kSmallFront;
    const size_t total = (front + Size + kBackGuard + align - 1) / align * align;
    auto* base = static_cast<unsigned char*>(std::aligned_alloc(align, total));
    if (!base) return nullptr;
    unsigned char* user = base + front;
    std::memset(base, kGuardByte, front);
    std::memset(user, kFillByte, Size);
    std::memset(user + Size, kGuardByte, total - front - Size);

    std::lock_guard<std::mutex> hold(pool.Lock);
    pool.Live.emplace(reinterpret_cast<uintptr_t>(user),
                      Block{Tag, Size, Type, base, front, total});
    return user;
}

void Release(const Block& block) {
    std::memset(block.Base + block.Front, kFreedByte, block.Size);
    std::free(block.Base);
}

void Poison(const Block& block) {
#if defined(VCAM_POOL_ASAN)
    ASAN_POISON_MEMORY_REGION(block.Base + block.Front, block.Size);
#else
    (void)block;
#endif
}

void Unpoison(const Block& block) {
#if defined(VCAM_POOL_ASAN)
    ASAN_UNPOISON_MEMORY_REGION(block.Base + block.Front, block.Size);
#else
    (void)block;
#endif
}

// Returns "" when the quarantined block still holds its poison and guards, else the detail.
std::string CheckQuarantined(const Block& block) {
    Unpoison(block);
    const unsigned char* user = block.Base + block.Front;
    std::string detail;
    for (size_t i = 0; i < block.Size; ++i) {
        if (user[i] != kFreedByte) {
            detail = Describe(block) + ": byte " + std::to_string(i) + " written after the free";
            break;
        }
    }
    Poison(block);
    if (detail.empty()) detail = CheckGuards(block).second;
    return detail;
}

// Takes quarantined blocks out, oldest first, until the quarantine is within its limits (all of
// them with Everything). Caller holds the pool lock; the blocks are checked and released by the
// caller after dropping it.
std::vector<Block> TakeFromQuarantine(PoolState& pool, bool Everything) {
    std::vector<Block> out;
    while (!pool.Quarantine.empty() && (Everything || pool.Quarantine.size() > kQuarantineBlocks ||
                                        pool.QuarantineBytes > kQuarantineBytes)) {
        out.push_back(pool.Quarantine.front());
        pool.QuarantineBytes -= pool.Quarantine.front().Size;
        pool.Quarantine.pop_front();
    }
    return out;
}

void ReleaseQuarantined(const std::vector<Block>& blocks) {
    for (const Block& block : blocks) {
        const std::string detail = CheckQuarantined(block);
        Unpoison(block);
        if (!detail.empty()) ReportVerifierFailure("POOL_WRITE_AFTER_FREE", detail);
        std::free(block.Base);
    }
}

// Blocks still held back when the process ends go back to the host, so that a leak check at
// exit (LeakSanitizer's) sees only blocks the driver never freed.
PoolState::~PoolState() {
    for (const Block& block : Quarantine) {
        Unpoison(block);
        std::free(block.Base);
    }
}

void Free(PVOID P, const ULONG* ExpectedTag, const char* Operation) {
    const KIRQL irql = host::impl::CurrentThread().Irql;
    if (irql > DISPATCH_LEVEL) {
        ReportVerifierFailure("IRQL_NOT_LESS_OR_EQUAL",
                              std::string(Operation) + " at " + host::impl::IrqlName(irql));
    }
    if (!P) {
        ReportVerifierFailure("BAD_POOL_CALLER", std::string(Operation) + " of a null pointer");
        return;
    }
    const auto address = reinterpret_cast<uintptr_t>(P);
    PoolState& pool = Pool();
    Block block;
    std::string unknown;
    {
        std::lock_guard<std::mutex> hold(pool.Lock);
        auto found = pool.Live.find(address);
        if (found != pool.Live.end()) {
            block = found->second;
            pool.Live.erase(found);
            pool.Freed.emplace_back(address, block.Tag);
            if (pool.Freed.size() > kFreedHistory) pool.Freed.pop_front();
        } else {
            auto freed = std::find_if(pool.Freed.rbegin(), pool.Freed.rend(),
                                      [&](const auto& entry) { return entry.first == address; });
            auto inside = pool.Live.upper_bound(address);
            if (freed != pool.Freed.rend()) {
                unknown = "double free of a block tagged " + TagText(freed->second);
            } else if (inside != pool.Live.begin() &&
                       address < std::prev(inside)->first + std::prev(inside)->second.Size) {
                unknown = "free of an address inside a block (" +
                          Describe(std::prev(inside)->second) + ", offset " +
                          std::to_string(address - std::prev(inside)->first) + ")";
            } else {
                unknown = "free of an unknown block";
            }
        }
    }
    if (!unknown.empty()) {
        ReportVerifierFailure("BAD_POOL_CALLER", std::string(Operation) + ": " + unknown);
        return;
    }
    if (ExpectedTag && *ExpectedTag != block.Tag) {
        ReportVerifierFailure("BAD_POOL_CALLER", std::string(Operation) + " with tag " +
                                                     TagText(*ExpectedTag) + " of a block tagged " +
                                                     TagText(block.Tag));
    }
    if (block.Type == PagedPool && irql >= DISPATCH_LEVEL) {
        ReportVerifierFailure("IRQL_NOT_LESS_OR_EQUAL",
                              std::string(Operation) + " of a paged block at " +
                                  host::impl::IrqlName(irql) + " (tag=" + TagText(block.Tag) + ")");
    }
    const auto [check, detail] = CheckGuards(block);
    if (!check.empty()) ReportVerifierFailure(check, detail);

    size_t timers = 0;
    size_t dpcs = 0;
    host::impl::CurrentClock().ForgetObjectsIn(P, block.Size, timers, dpcs);
    if (timers != 0) {
        ReportVerifierFailure("POOL_FREE_WITH_ACTIVE_TIMER",
                              "tag=" + TagText(block.Tag) + ": freeing a block with " +
                                  std::to_string(timers) + " timer(s) still set");
    }
    if (dpcs != 0) {
        ReportVerifierFailure("POOL_FREE_WITH_QUEUED_DPC",
                              "tag=" + TagText(block.Tag) + ": freeing a block with " +
                                  std::to_string(dpcs) + " DPC(s) still queued");
    }
    // Poisoned and held back rather than given back, so that a later use finds poison. Guards
    // already reported above are made whole, so the quarantine reports only later writes.
    std::memset(block.Base, kGuardByte, block.Front);
    std::memset(block.Base + block.Front, kFreedByte, block.Size);
    std::memset(block.Base + block.Front + block.Size, kGuardByte,
                block.Total - block.Front - block.Size);
    Poison(block);
    std::vector<Block> evicted;
    {
        std::lock_guard<std::mutex> hold(pool.Lock);
        pool.Quarantine.push_back(block);
        pool.QuarantineBytes += block.Size;
        evicted = TakeFromQuarantine(pool, false);
    }
    ReleaseQuarantined(evicted);
}

}  // namespace

__attribute__((noinline)) PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes,
                                                      ULONG Tag) {
    return Allocate(PoolType, NumberOfBytes, Tag, __builtin_return_address(0));
}

void ExFreePool(PVOID P) {
    Free(P, nullptr, "ExFreePool");
}

void ExFreePoolWithTag(PVOID P, ULONG Tag) {
    Free(P, &Tag, "ExFreePoolWithTag");
}

namespace host {

std::string PoolTagText(ULONG Tag) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        const auto c = static_cast<unsigned char>(Tag >> (8 * i));
        if (c >= 0x20 && c < 0x7F) {
            text += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            text += escaped;
        }
    }
    return text;
}

std::vector<PoolTagUsage> OutstandingPool() {
    PoolState& pool = Pool();
    std::map<ULONG, PoolTagUsage> byTag;
    std::lock_guard<std::mutex> hold(pool.Lock);
    for (const auto& [address, block] : pool.Live) {
        PoolTagUsage& usage =
            byTag.try_emplace(block.Tag, PoolTagUsage{block.Tag, 0, 0}).first->second;
        ++usage.Blocks;
        usage.Bytes += block.Size;
    }
    std::vector<PoolTagUsage> rows;
    for (const auto& [tag, usage] : byTag) rows.push_back(usage);
    return rows;
}

size_t OutstandingPoolBlocks() {
    PoolState& pool = Pool();
    std::lock_guard<std::mutex> hold(pool.Lock);
    return pool.Live.size();
}

std::string DescribeOutstandingPool() {
    std::string text;
    for (const PoolTagUsage& usage : OutstandingPool()) {
        if (!text.empty()) text += ", ";
        text += PoolTagText(usage.Tag) + " x" + std::to_string(usage.Blocks) + " (" +
                std::to_string(usage.Bytes) + " bytes)";
    }
    return text;
}

void CheckPoolGuards() {
    PoolState& pool = Pool();
    std::vector<std::pair<std::string, std::string>> findings;
    {
        std::lock_guard<std::mutex> hold(pool.Lock);
        for (const auto& [address, block] : pool.Live) {
            auto finding = CheckGuards(block);
            if (!finding.first.empty()) findings.push_back(std::move(finding));
        }
        for (const Block& block : pool.Quarantine) {
            std::string detail = CheckQuarantined(block);
            if (!detail.empty()) findings.emplace_back("POOL_WRITE_AFTER_FREE", std::move(detail));
        }
    }
    for (auto& [check, detail] : findings) ReportVerifierFailure(check, detail);
}

std::vector<PoolCallSite> PoolCallSites() {
    PoolState& pool = Pool();
    std::lock_guard<std::mutex> hold(pool.Lock);
    return pool.Sites;
}

void FailNthAllocation(unsigned N) {
    PoolState& pool = Pool();
    std::lock_guard<std::mutex> hold(pool.Lock);
    pool.Faults.NthCountdown = N;
}

void FailAllocationsWithTag(ULONG Tag) {
    PoolState& pool = Pool();
    std::lock_guard<std::mutex> hold(pool.Lock);
    pool.Faults.Tags.insert(Tag);
}

void FailAllocationAtCallSite(const void* Site, bool EveryTime) {
    PoolState& pool = Pool();
    std::lock_guard<std::mutex> hold(pool.Lock);
    pool.Faults.Sites[Site] = EveryTime;
}

void FailAllocationsAtRandom(uint64_t Seed, unsigned OneIn) {
    PoolState& pool = Pool();
    std::lock_guard<std::mutex> hold(pool.Lock);
    pool.Faults.RandomOneIn = OneIn;
    pool.Faults.RandomState = Seed;
}

std::vector<InjectedPoolFailure> InjectedPoolFailureLog() {
    PoolState& pool = Pool();
    std::lock_guard<std::mutex> hold(pool.Lock);
    return pool.InjectedLog;
}

void ClearPoolFaults() {
    PoolState& pool = Pool();
    std::lock_guard<std::mutex> hold(pool.Lock);
    pool.Faults = FaultPlan{};
}

size_t InjectedPoolFailures() {
    PoolState& pool = Pool();
    std::lock_guard<std::mutex> hold(pool.Lock);
    return pool.Injected;
}

}  // namespace host

namespace host::impl {

void ResetPool() {
    PoolState& pool = Pool();
    std::map<uintptr_t, Block> live;
    std::vector<Block> quarantined;
    {
        std::lock_guard<std::mutex> hold(pool.Lock);
        live.swap(pool.Live);
        quarantined = TakeFromQuarantine(pool, true);
        pool.Freed.clear();
        pool.Sites.clear();
        pool.SiteIndex.clear();
        pool.Faults = FaultPlan{};
        pool.Injected = 0;
        pool.InjectedLog.clear();
    }
    for (const auto& [address, block] : live) Release(block);
    ReleaseQuarantined(quarantined);
}

}  // namespace host::impl
