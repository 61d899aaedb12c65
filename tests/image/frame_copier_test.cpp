// Tests of the frame copier: SSE2 detection, the path choice and exact copies at every length.
#include "image/frame_copier.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <vector>

#include "platform/processor.h"

namespace {

// The processor as a script: what CPUID answers, whether it raises, and the leaves asked.
struct CpuidScript {
    bool Leaf0Raises = false;
    bool Leaf1Raises = false;
    ULONG Leaf0Eax = 0x0D;
    ULONG Leaf1Edx = 1u << 26;
    std::vector<ULONG> Asked;
};

CpuidScript Script;

}  // namespace

BOOLEAN GuardedCpuid(ULONG Leaf, ULONG Registers[4]) {
    Script.Asked.push_back(Leaf);
    Registers[0] = Registers[1] = Registers[2] = Registers[3] = 0;
    if ((Leaf == 0 && Script.Leaf0Raises) || (Leaf == 1 && Script.Leaf1Raises)) {
        return FALSE;
    }
    if (Leaf == 0) {
        Registers[0] = Script.Leaf0Eax;
    } else if (Leaf == 1) {
        Registers[3] = Script.Leaf1Edx;
    }
    return TRUE;
}

namespace {

class FrameCopierTest : public ::testing::Test {
protected:
    void SetUp() override { Script = CpuidScript(); }
};

struct DetectionCase {
    const char* Name;
    bool Leaf0Raises;
    bool Leaf1Raises;
    ULONG Leaf0Eax;
    ULONG Leaf1Edx;
    ULONG Sse2Available;
    std::vector<ULONG> Asked;
};

TEST_F(FrameCopierTest, DetectsSse2FromLeaf1EdxBit26) {
    const DetectionCase cases[] = {
        {"SSE2", false, false, 0x0D, 1u << 26, 1, {0, 1}},
        {"every feature but SSE2", false, false, 0x0D, ~(1u << 26), 0, {0, 1}},
        {"CPUID raises", true, false, 0x0D, 1u << 26, 0, {0}},
        {"leaf 1 raises", false, true, 0x0D, 1u << 26, 0, {0, 1}},
        // The highest leaf that leaf 0 reports is not compared before leaf 1 is asked.
        {"highest leaf 0", false, false, 0, 1u << 26, 1, {0, 1}},
    };
    for (const DetectionCase& c : cases) {
        Script = CpuidScript();
        Script.Leaf0Raises = c.Leaf0Raises;
        Script.Leaf1Raises = c.Leaf1Raises;
        Script.Leaf0Eax = c.Leaf0Eax;
        Script.Leaf1Edx = c.Leaf1Edx;
        FrameCopier copier;
        EXPECT_EQ(copier.Sse2Available, c.Sse2Available) << c.Name;
        EXPECT_EQ(Script.Asked, c.Asked) << c.Name;
    }
}

TEST_F(FrameCopierTest, CpuidAvailableReportsWhetherLeaf0Raised) {
    EXPECT_EQ(FrameCopier::CpuidAvailable(), 1u);
    Script.Leaf0Raises = true;
    EXPECT_EQ(FrameCopier::CpuidAvailable(), 0u);
}

const void* Address(uintptr_t Value) {
    return reinterpret_cast<const void*>(Value);
}

struct PathCase {
    bool Sse2;
    uintptr_t Destination;
    uintptr_t Source;
    ULONG Length;
    bool NonTemporal;
};

TEST_F(FrameCopierTest, NonTemporalPathNeedsSse2BothPointersAlignedAnd230400Bytes) {
    const PathCase cases[] = {
        {true, 0x10000, 0x20000, 230400, true},
        {true, 0x10000, 0x20000, 230399, false},
        {true, 0x10000, 0x20000, 0xFFFFFFFFu, true},  // an unsigned comparison
        {true, 0x10000, 0x20000, 0, false},
        {false, 0x10000, 0x20000, 6220800, false},
        {true, 0x10000, 0x20001, 6220800, false},
        {true, 0x10000, 0x2000F, 6220800, false},
        {true, 0x10008, 0x20000, 6220800, false},
        {true, 0x1000F, 0x20000, 6220800, false},
        {true, 0x10010, 0x20010, 6220800, true},
    };
    FrameCopier withSse2;
    Script.Leaf1Edx = 0;
    FrameCopier withoutSse2;
    ASSERT_EQ(withSse2.Sse2Available, 1u);
    ASSERT_EQ(withoutSse2.Sse2Available, 0u);
    for (const PathCase& c : cases) {
        const FrameCopier& copier = c.Sse2 ? withSse2 : withoutSse2;
        const BOOLEAN path =
            copier.UsesNonTemporalPath(Address(c.Destination), Address(c.Source), c.Length);
        EXPECT_EQ(path != 0, c.NonTemporal)
            << std::hex << "dst " << c.Destination << " src " << c.Source << std::dec << " length "
            << c.Length << " SSE2 " << c.Sse2;
    }
}

constexpr size_t kGuard = 256;
constexpr UCHAR kGuardByte = 0xC3;

// A buffer whose usable part starts Offset bytes past a 16-byte boundary, with guard bytes on
// both sides.
class GuardedBuffer {
public:
    GuardedBuffer(size_t Length, size_t Offset) : storage_(Length + 2 * kGuard + 16, kGuardByte) {
        const uintptr_t base = reinterpret_cast<uintptr_t>(storage_.data()) + kGuard;
        data_ = reinterpret_cast<UCHAR*>(((base + 15) & ~uintptr_t(15)) + Offset);
        length_ = Length;
    }

    UCHAR* Data() { return data_; }

    void FillRandom(unsigned Seed) {
        std::mt19937 random(Seed);
        for (size_t i = 0; i < length_; ++i) {
            data_[i] = UCHAR(random());
        }
    }

    // True when every byte outside [Data, Data + Length) still holds the guard byte.
    bool GuardsIntact() const {
        const UCHAR* begin = storage_.data();
        for (const UCHAR* p = begin; p < begin + storage_.size(); ++p) {
            if ((p < data_ || p >= data_ + length_) && *p != kGuardByte) {
                return false;
            }
        }
        return true;
    }

private:
    std::vector<UCHAR> storage_;
    UCHAR* data_;
    size_t length_;
};

// Copies Length bytes between buffers at the given offsets from 16-byte alignment and checks
// the result against the scalar reference, guards included.
void ExpectExactCopy(const FrameCopier& Copier, ULONG Length, size_t DestinationOffset,
                     size_t SourceOffset) {
    GuardedBuffer source(Length, SourceOffset);
    source.FillRandom(Length);
    GuardedBuffer destination(Length, DestinationOffset);
    GuardedBuffer expected(Length, DestinationOffset);
    CopyNonTemporal_C(expected.Data(), source.Data(), Length);

    Copier.Copy(destination.Data(), source.Data(), Length);

    SCOPED_TRACE(::testing::Message() << "length " << Length << " dst +" << DestinationOffset
                                      << " src +" << SourceOffset << " SSE2 "
                                      << Copier.Sse2Available);
    EXPECT_EQ(memcmp(destination.Data(), expected.Data(), Length), 0);
    EXPECT_TRUE(destination.GuardsIntact());
    EXPECT_TRUE(source.GuardsIntact());
}

// Every length class: empty, below one block, one block either side, below and at the
// threshold, the 400x300 frame (2812 blocks and a 64-byte tail) and the 720x540 frame.
constexpr ULONG kLengths[] = {0,      1,      15,     16,     127,    128,    129,
                              255,    256,    1000,   57600,  230399, 230400, 230401,
                              230527, 360000, 1166400};

TEST_F(FrameCopierTest, AlignedCopiesAreExactAtEveryLength) {
    FrameCopier withSse2;
    Script.Leaf1Edx = 0;
    FrameCopier withoutSse2;
    for (ULONG length : kLengths) {
        ExpectExactCopy(withSse2, length, 0, 0);
        ExpectExactCopy(withoutSse2, length, 0, 0);
    }
}

TEST_F(FrameCopierTest, CpuidRaisingLeavesEveryCopyOnMemcpyAndExact) {
    Script.Leaf0Raises = true;
    FrameCopier copier;
    ASSERT_EQ(copier.Sse2Available, 0u);
    for (ULONG length : {0u, 129u, 230400u, 360000u}) {
        ExpectExactCopy(copier, length, 0, 0);
    }
}

TEST_F(FrameCopierTest, UnalignedCopiesAreExact) {
    FrameCopier copier;
    for (size_t offset = 1; offset < 16; ++offset) {
        for (ULONG length : {129u, 230400u, 360000u}) {
            ExpectExactCopy(copier, length, offset, 0);
            ExpectExactCopy(copier, length, 0, offset);
        }
    }
    ExpectExactCopy(copier, 360000, 7, 9);
}

TEST_F(FrameCopierTest, NonTemporalBlockCopyMatchesTheScalarReference) {
    // Called directly, small lengths reach the block loop too; each tail goes through memcpy.
    for (ULONG length : {0u, 1u, 64u, 127u, 128u, 129u, 200u, 256u, 1000u, 4096u, 230400u,
                         360000u}) {
        GuardedBuffer source(length, 0);
        source.FillRandom(length + 1);
        GuardedBuffer destination(length, 0);
        GuardedBuffer expected(length, 0);
        CopyNonTemporal_C(expected.Data(), source.Data(), length);
        FrameCopier::CopyNonTemporal(destination.Data(), source.Data(), length);
        EXPECT_EQ(memcmp(destination.Data(), expected.Data(), length), 0) << "length " << length;
        EXPECT_TRUE(destination.GuardsIntact()) << "length " << length;
    }
}

TEST_F(FrameCopierTest, PrefetchPastTheSourceEndDoesNotFault) {
    // The source ends at a page boundary followed by an inaccessible page: the last blocks'
    // prefetches name addresses in it.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const ULONG length = 230400;
    const size_t mapped = (length + page - 1) / page * page + page;
    void* map = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    UCHAR* end = static_cast<UCHAR*>(map) + mapped - page;
    ASSERT_EQ(mprotect(end, page, PROT_NONE), 0);
    UCHAR* source = end - length;
    ASSERT_EQ(reinterpret_cast<uintptr_t>(source) % 16, 0u);
    for (ULONG i = 0; i < length; ++i) {
        source[i] = UCHAR(i * 7);
    }
    GuardedBuffer destination(length, 0);
    FrameCopier copier;
    ASSERT_TRUE(copier.UsesNonTemporalPath(destination.Data(), source, length));
    copier.Copy(destination.Data(), source, length);
    EXPECT_EQ(memcmp(destination.Data(), source, length), 0);
    EXPECT_TRUE(destination.GuardsIntact());
    munmap(map, mapped);
}

}  // namespace
