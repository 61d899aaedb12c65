// Pools: alignment, fill, guard bytes, misuse checks, the outstanding report and fault injection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "host/kernel/host_kernel.h"
#include "tests/support/verifier_expect.h"

#if defined(__SANITIZE_ADDRESS__)
// Tells the tests below whether AddressSanitizer is on. GCC announces it with a macro and Clang
// through __has_feature, hence two branches that define the same name.
#define POOL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test sits in an #if of its own because a compiler without __has_feature could not
// parse it on the line that checks whether it exists.
#define POOL_TEST_ASAN 1
#endif
#endif
#if defined(POOL_TEST_ASAN)
#include <sanitizer/asan_interface.h>
#endif

using test_support::ExpectVerifierFailure;

namespace {

// PoolTag packs four characters into the ULONG that the pool calls take. Two different tags let
// the tests tell per-tag results apart.
constexpr ULONG kBgra = PoolTag("BGRA");
constexpr ULONG kVuyi = PoolTag("VUYI");

uintptr_t AddressOf(const void* p) {
    return reinterpret_cast<uintptr_t>(p);
}

TEST(PoolTest, BlocksAreAlignedAsTheTargetsPoolAlignsThem) {
    // 4095, 4096 and 4097 straddle the page size, where the alignment rule changes from the small
    // one to a whole page.
    const SIZE_T sizes[] = {1, 8, 24, 100, 4095, 4096, 4097, 8192, 57600};
    for (SIZE_T size : sizes) {
        void* p = ExAllocatePoolWithTag(NonPagedPool, size, kBgra);
        ASSERT_NE(p, nullptr) << size;
        if (size >= 4096) {
            EXPECT_EQ(AddressOf(p) % 4096, 0u)
                << "blocks of a page or more start on a page: " << size;
        } else {
#if defined(__x86_64__)
            EXPECT_EQ(AddressOf(p) % 16, 0u) << size;
#else
            // The 32-bit pool promises 8 and no more; blocks sit at 8 mod 16 so that code
            // relying on 16 fails here first.
            EXPECT_EQ(AddressOf(p) % 16, 8u) << size;
#endif
        }
        // Each block is freed before the next size, so a failed check leaves nothing behind for
        // the later rounds.
        ExFreePool(p);
    }
}

TEST(PoolTest, NewBlocksAreFilledWithANonZeroPattern) {
    auto* p = static_cast<unsigned char*>(ExAllocatePoolWithTag(PagedPool, 64, kBgra));
    ASSERT_NE(p, nullptr);
    // Every byte is checked, as a single zero could hide a driver that forgets to initialise one
    // field.
    for (int i = 0; i < 64; ++i) ASSERT_NE(p[i], 0) << i;
    ExFreePoolWithTag(p, kBgra);
}

TEST(PoolTest, GuardBytesCatchOverrunAndUnderrunNamingTheTag) {
    struct Case {
        SIZE_T Size;
        // Counted in bytes. An offset equal to Size is the first byte past the end, guard byte 0,
        // while -1 is the nearest byte in front, which the message calls byte 1.
        ptrdiff_t Offset;  // of the stray write, from the block's start
        const char* Expected;
    };
    // Sizes of 100 and 57600 bytes cover both a small block and one that starts on a page, each
    // damaged on either side. Offset 103 shows that the guard reaches beyond its first byte.
    const Case cases[] = {
        {100, 100, "POOL_OVERRUN: tag=BGRA, 100-byte non-paged block: guard byte 0 past the end"},
        {100, 103, "POOL_OVERRUN: tag=BGRA"},
        {100, -1,
         "POOL_UNDERRUN: tag=BGRA, 100-byte non-paged block: guard byte 1 before the start"},
        {57600, 57600, "POOL_OVERRUN: tag=BGRA, 57600-byte"},
        {57600, -8, "POOL_UNDERRUN: tag=BGRA"},
    };
    for (const Case& c : cases) {
        auto* p = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, c.Size, kBgra));
        ASSERT_NE(p, nullptr);
        std::memset(p, 0, c.Size);  // the whole block itself is fair game
        // Nothing is reported at the write itself. The damage is found when the block is freed, so
        // the expectation can be set up after this line.
        p[c.Offset] = 0x42;
        ExpectVerifierFailure expect(c.Expected);
        ExFreePool(p);
    }
}

TEST(PoolTest, GuardCheckOfLiveBlocksFindsAnOverrunBeforeTheFree) {
    auto* p = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, 10, kVuyi));
    ASSERT_NE(p, nullptr);
    // With the block still intact this must stay silent, which proves that the finding below comes
    // from the write.
    host::CheckPoolGuards();
    // Index 10 is the first byte after a 10-byte block. Zero is written on purpose, since a stray
    // string terminator is a common overrun.
    p[10] = 0;
    {
        ExpectVerifierFailure expect("POOL_OVERRUN: tag=VUYI");
        host::CheckPoolGuards();
    }
    // Checking does not repair the guard, so the free finds the same damage and needs an
    // expectation of its own.
    ExpectVerifierFailure expect("POOL_OVERRUN: tag=VUYI");
    ExFreePool(p);
}

// A freed block is not handed out again at once, and holds poison while it waits: a use after
// free reads 0xDD (or trips AddressSanitizer), and a write after free is reported.
TEST(PoolTest, FreedBlocksAreQuarantinedAndPoisoned) {
    auto* first = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 4096, kBgra));
    ASSERT_NE(first, nullptr);
    ExFreePool(first);
    std::vector<void*> later;
    // The 64 blocks have the size of the freed one and stay allocated until the loop is over, so
    // an allocator that reused the freed block would have many chances to show it.
    for (int k = 0; k < 64; ++k) {
        later.push_back(ExAllocatePoolWithTag(NonPagedPool, 4096, kBgra));
        EXPECT_NE(later.back(), static_cast<void*>(first)) << "handed out again while quarantined";
    }
    for (void* p : later) ExFreePool(p);
#if defined(POOL_TEST_ASAN)
    // Reading the freed block would end the run under AddressSanitizer, so its shadow state is
    // queried instead, at the first and the last byte.
    EXPECT_TRUE(__asan_address_is_poisoned(first));
    EXPECT_TRUE(__asan_address_is_poisoned(first + 4095));
#else
    EXPECT_EQ(first[0], 0xDD);
    EXPECT_EQ(first[4095], 0xDD);
    host::CheckPoolGuards();  // intact poison: no finding
    first[100] = 0;           // the driver fault the quarantine is there to find
    {
        ExpectVerifierFailure expect("POOL_WRITE_AFTER_FREE: tag=BGRA, 4096-byte non-paged block");
        host::CheckPoolGuards();
    }
    first[100] = 0xDD;  // so the block leaves the quarantine at the reset without a finding
#endif
}

// The cases build on each other and their order matters: the block must still be live for the
// first two and already freed for the third.
TEST(PoolTest, FreeOfAnUnknownBlockTwiceOrWithAnotherTagIsReported) {
    void* p = ExAllocatePoolWithTag(NonPagedPool, 32, kBgra);
    ASSERT_NE(p, nullptr);
    {
        ExpectVerifierFailure expect(
            "BAD_POOL_CALLER: ExFreePool: free of an address inside a block (tag=BGRA");
        // Reported without freeing anything, so p is still a live block for the next case.
        ExFreePool(static_cast<char*>(p) + 4);
    }
    {
        ExpectVerifierFailure expect(
            "BAD_POOL_CALLER: ExFreePoolWithTag with tag VUYI of a block tagged BGRA");
        // Reported, yet the block is freed all the same: the next free of p counts as a double
        // free.
        ExFreePoolWithTag(p, kVuyi);
    }
    {
        ExpectVerifierFailure expect(
            "BAD_POOL_CALLER: ExFreePool: double free of a block tagged BGRA");
        ExFreePool(p);
    }
    // A stack variable gives an address that surely never came from the pool.
    int local = 0;
    {
        ExpectVerifierFailure expect("BAD_POOL_CALLER: ExFreePool: free of an unknown block");
        ExFreePool(&local);
    }
    {
        ExpectVerifierFailure expect("BAD_POOL_CALLER: ExFreePool of a null pointer");
        ExFreePool(nullptr);
    }
}

TEST(PoolTest, PagedPoolAtDispatchLevelIsReported) {
    void* paged = ExAllocatePoolWithTag(PagedPool, 16, PoolTag("Qger"));
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // The level rule concerns paged memory, so this allocation raises no finding, nor does its
    // free at the same level further down.
    void* nonPaged = ExAllocatePoolWithTag(NonPagedPool, 16, kBgra);  // allowed
    {
        ExpectVerifierFailure expect(
            "IRQL_NOT_LESS_OR_EQUAL: PagedPool allocation at DISPATCH_LEVEL (tag=Qger)");
        void* more = ExAllocatePoolWithTag(PagedPool, 16, PoolTag("Qger"));
        // Lowered for the free alone. Freeing a paged block at DISPATCH_LEVEL would add a second
        // kind of finding to this case. The level is raised again for the next one.
        KeLowerIrql(old);
        ExFreePool(more);
        KeRaiseIrql(DISPATCH_LEVEL, &old);
    }
    {
        ExpectVerifierFailure expect(
            "IRQL_NOT_LESS_OR_EQUAL: ExFreePool of a paged block at DISPATCH_LEVEL");
        // This free is reported, and no other free of the block follows.
        ExFreePool(paged);
    }
    ExFreePool(nonPaged);
    KeLowerIrql(old);
}

TEST(PoolTest, OutstandingBlocksAreReportedPerTagAndAtUnload) {
    void* a = ExAllocatePoolWithTag(NonPagedPool, 100, kBgra);
    void* b = ExAllocatePoolWithTag(NonPagedPool, 200, kBgra);
    void* c = ExAllocatePoolWithTag(NonPagedPool, 50, kVuyi);
    // One row per tag and not per block: 100 + 200 bytes make the 300 of the first row, and the
    // single 50-byte block makes the second.
    const auto rows = host::OutstandingPool();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].Tag, kBgra);
    EXPECT_EQ(rows[0].Blocks, 2u);
    EXPECT_EQ(rows[0].Bytes, 300u);
    EXPECT_EQ(rows[1].Tag, kVuyi);
    EXPECT_EQ(host::DescribeOutstandingPool(), "BGRA x2 (300 bytes), VUYI x1 (50 bytes)");
    {
        // The prefix is common to both leak findings, so one expectation takes them both and the
        // details are checked through Messages().
        ExpectVerifierFailure expect("POOL_LEAK");
        // The unload check runs while the three blocks are still allocated. It reports them but
        // does not free them, so the frees below remain valid.
        const host::UnloadReport report = host::HostCheckUnload();
        EXPECT_FALSE(report.Clean());
        const auto messages = expect.Messages();
        ASSERT_EQ(messages.size(), 2u) << "one finding per tag";
        EXPECT_NE(messages[0].find("tag=BGRA: 2 block(s), 300 bytes"), std::string::npos);
        EXPECT_NE(messages[1].find("tag=VUYI: 1 block(s), 50 bytes"), std::string::npos);
    }
    ExFreePool(a);
    ExFreePool(b);
    ExFreePool(c);
    EXPECT_EQ(host::OutstandingPoolBlocks(), 0u);
    EXPECT_EQ(host::DescribeOutstandingPool(), "");
    // The text starts at the lowest byte: 0x46 is F, 0x78 is x, 0x63 is c, and the unprintable
    // 0x01 is written as an escape.
    EXPECT_EQ(host::PoolTagText(0x01637846), "Fxc\\x01");
}

TEST(PoolFaultTest, FailsTheNthAllocationFromNowOnce) {
    // Counting starts at this call and includes every tag, so the VUYI allocation is number two
    // and the next BGRA one is number three.
    host::FailNthAllocation(3);
    void* first = ExAllocatePoolWithTag(NonPagedPool, 8, kBgra);
    void* second = ExAllocatePoolWithTag(NonPagedPool, 8, kVuyi);
    void* third = ExAllocatePoolWithTag(NonPagedPool, 8, kBgra);
    void* fourth = ExAllocatePoolWithTag(NonPagedPool, 8, kBgra);
    EXPECT_NE(first, nullptr);
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(third, nullptr);
    // The fault is used up by the third call, so the fourth succeeds without any clearing.
    EXPECT_NE(fourth, nullptr);
    EXPECT_EQ(host::InjectedPoolFailures(), 1u);
    ExFreePool(first);
    ExFreePool(second);
    ExFreePool(fourth);
}

TEST(PoolFaultTest, FailsEveryAllocationWithATagUntilCleared) {
    host::FailAllocationsWithTag(kVuyi);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, kVuyi), nullptr);
    // The tag alone decides, so the paged pool is refused too.
    EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, 8, kVuyi), nullptr);
    void* other = ExAllocatePoolWithTag(NonPagedPool, 8, kBgra);
    EXPECT_NE(other, nullptr);
    host::ClearPoolFaults();
    void* again = ExAllocatePoolWithTag(NonPagedPool, 8, kVuyi);
    EXPECT_NE(again, nullptr);
    // Two refusals, one from each pool. Clearing the faults stops new ones but keeps the count.
    EXPECT_EQ(host::InjectedPoolFailures(), 2u);
    ExFreePool(other);
    ExFreePool(again);
}

// Three allocations at three call sites, with the cleanup a driver owes on each failure.
NTSTATUS BuildThree(void* Blocks[3]) {
    // Each allocation has a tag of its own, so a call site in the host's list can be matched to
    // its line here.
    Blocks[0] = ExAllocatePoolWithTag(NonPagedPool, 16, PoolTag("Aaaa"));
    if (!Blocks[0]) return STATUS_INSUFFICIENT_RESOURCES;
    Blocks[1] = ExAllocatePoolWithTag(PagedPool, 32, PoolTag("Bbbb"));
    // On failure the earlier blocks are freed but their pointers stay in the array. A caller may
    // therefore free the array only after STATUS_SUCCESS.
    if (!Blocks[1]) {
        ExFreePool(Blocks[0]);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Blocks[2] = ExAllocatePoolWithTag(NonPagedPool, 5000, PoolTag("Cccc"));
    if (!Blocks[2]) {
        ExFreePool(Blocks[1]);
        ExFreePool(Blocks[0]);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

// Needs three live blocks: freeing a null pointer is itself reported.
void FreeThree(void* Blocks[3]) {
    for (int i = 0; i < 3; ++i) ExFreePool(Blocks[i]);
}

TEST(PoolFaultTest, CallSiteSweepFailsEachSiteOnce) {
    void* blocks[3];
    // A good run comes first, because a call site becomes known only once it has allocated.
    ASSERT_EQ(BuildThree(blocks), STATUS_SUCCESS);
    FreeThree(blocks);
    // Kept as a copy in order of first use. The sweep goes through it while the host's own list
    // goes on counting calls.
    const auto sites = host::PoolCallSites();
    ASSERT_EQ(sites.size(), 3u);
    EXPECT_EQ(sites[0].Tag, PoolTag("Aaaa"));
    EXPECT_EQ(sites[1].Tag, PoolTag("Bbbb"));
    EXPECT_EQ(sites[2].Tag, PoolTag("Cccc"));

    for (const host::PoolCallSite& site : sites) {
        // Arms a single failure at this site, so the first run below is refused there and the
        // second runs through.
        host::FailAllocationAtCallSite(site.Address);
        EXPECT_EQ(BuildThree(blocks), STATUS_INSUFFICIENT_RESOURCES) << host::PoolTagText(site.Tag);
        EXPECT_EQ(host::OutstandingPoolBlocks(), 0u) << "the failure path freed everything";
        ASSERT_EQ(BuildThree(blocks), STATUS_SUCCESS) << "a site fails once unless asked otherwise";
        FreeThree(blocks);
    }
    EXPECT_EQ(host::InjectedPoolFailures(), 3u);
    // Calls per site: a failing run stops at its site, a good run reaches all three.
    const auto counted = host::PoolCallSites();
    // Four good runs reach every site: the first one and one per round of the sweep. The failing
    // runs stop at site 0, 1 and 2 in turn, and the refused call counts too, which gives 4+3, 4+2
    // and 4+1.
    EXPECT_EQ(counted[0].Calls, 7u);
    EXPECT_EQ(counted[1].Calls, 6u);
    EXPECT_EQ(counted[2].Calls, 5u);
}

TEST(PoolFaultTest, CallSiteMayFailEveryTime) {
    void* blocks[3];
    ASSERT_EQ(BuildThree(blocks), STATUS_SUCCESS);
    FreeThree(blocks);
    // The second argument keeps the fault armed, so two runs in a row fail at the third site, and
    // both must free the first two blocks.
    host::FailAllocationAtCallSite(host::PoolCallSites()[2].Address, true);
    EXPECT_EQ(BuildThree(blocks), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(BuildThree(blocks), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(host::OutstandingPoolBlocks(), 0u);
}

}  // namespace

namespace {

// Not inlined, so that every call allocates from the same call site.
[[gnu::noinline]] std::vector<bool> RandomFailurePattern(uint64_t Seed) {
    // Setting the seed again restarts the sequence, so a pattern depends on the seed and not on
    // the calls made before. The 3 asks for about one failure in three.
    host::FailAllocationsAtRandom(Seed, 3);
    std::vector<bool> failed;
    for (int i = 0; i < 64; ++i) {
        void* block = ExAllocatePoolWithTag(NonPagedPool, 8, kBgra);
        failed.push_back(block == nullptr);
        // Freed at once, so no block outlives its round and only the pass or fail result is kept.
        if (block) ExFreePool(block);
    }
    host::ClearPoolFaults();
    return failed;
}

}  // namespace

// The pattern of random failures is fixed by the seed, so a failing seed replays; the log names
// each failure's site, tag and size.
TEST(PoolFaultTest, RandomFailuresReplayFromTheirSeed) {
    const auto pattern = RandomFailurePattern;
    const std::vector<bool> first = pattern(7);
    EXPECT_EQ(pattern(7), first);
    EXPECT_NE(pattern(8), first);
    const size_t failures = static_cast<size_t>(std::count(first.begin(), first.end(), true));
    // A third of 64 is about 21. The wide limits still catch a generator that hardly ever fails or
    // nearly always does.
    EXPECT_GT(failures, 8u);  // about one in three of 64
    EXPECT_LT(failures, 40u);

    const std::vector<host::InjectedPoolFailure> log = host::InjectedPoolFailureLog();
    // Both cover all three runs above: clearing the faults at the end of a run empties neither the
    // log nor the count.
    ASSERT_EQ(log.size(), host::InjectedPoolFailures());
    for (const host::InjectedPoolFailure& entry : log) {
        EXPECT_EQ(entry.Tag, kBgra);
        EXPECT_EQ(entry.Size, 8u);
        // One site for all entries, which holds because the helper has a single allocation line
        // and is never inlined into its callers.
        EXPECT_EQ(entry.Site, log.front().Site);
    }
    void* afterClear = ExAllocatePoolWithTag(NonPagedPool, 8, kBgra);
    EXPECT_NE(afterClear, nullptr);
    ExFreePool(afterClear);
    // Unlike clearing the faults, a full reset drops the log as well. The last block is freed
    // before it.
    host::ResetHost();
    EXPECT_TRUE(host::InjectedPoolFailureLog().empty());
}
