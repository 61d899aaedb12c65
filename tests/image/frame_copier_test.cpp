// Tests of the frame copier: SSE2 detection, the path choice and exact copies at every length.
#include "image/frame_copier.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <vector>

#include "host/kernel/host_kernel.h"

namespace {

struct DetectionCase {
    const char* Name;
    bool Raises;
    ULONG HiddenEdxBits;  // leaf 1 EDX bits the processor does not report
    ULONG Sse2Available;
    ULONG CpuidAvailable;
};

TEST(FrameCopierTest, DetectsSse2FromLeaf1EdxBit26) {
    const DetectionCase cases[] = {
        {"this processor", false, 0, 1, 1},
        {"every feature but SSE2", false, 1u << 26, 0, 1},
        {"only SSE2", false, ~(1u << 26), 1, 1},
        {"CPUID raises", true, 0, 0, 0},
    };
    for (const DetectionCase& c : cases) {
        host::ClearCpuidControls();
        host::SetCpuidRaises(c.Raises);
        if (c.HiddenEdxBits != 0) {
            host::HideCpuidBits(1, 3, c.HiddenEdxBits);
        }
        FrameCopier copier;
        EXPECT_EQ(copier.Sse2Available, c.Sse2Available) << c.Name;
        EXPECT_EQ(FrameCopier::CpuidAvailable(), c.CpuidAvailable) << c.Name;
    }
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

TEST(FrameCopierTest, NonTemporalPathNeedsSse2BothPointersAlignedAnd230400Bytes) {
    const PathCase cases[] = {
        {true, 0x10000, 0x20000, 230400, true},      {true, 0x10000, 0x20000, 230399, false},
        {true, 0x10000, 0x20000, 0xFFFFFFFFu, true},  // an unsigned comparison
        {true, 0x10000, 0x20000, 0, false},          {false, 0x10000, 0x20000, 6220800, false},
        {true, 0x10000, 0x20001, 6220800, false},    {true, 0x10000, 0x2000F, 6220800, false},
        {true, 0x10008, 0x20000, 6220800, false},    {true, 0x1000F, 0x20000, 6220800, false},
        {true, 0x10010, 0x20010, 6220800, true},
    };
    FrameCopier withSse2;
    host::HideSse2();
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

    SCOPED_TRACE(::testing::Message()
                 << "length " << Length << " dst +" << DestinationOffset << " src +" << SourceOffset
                 << " SSE2 " << Copier.Sse2Available);
    EXPECT_EQ(memcmp(destination.Data(), expected.Data(), Length), 0);
    EXPECT_TRUE(destination.GuardsIntact());
    EXPECT_TRUE(source.GuardsIntact());
}

// clang-format off
// Every length class: empty, below one block, one block either side, below and at the
// threshold, the 400x300 frame (2812 blocks and a 64-byte tail) and the 720x540 frame.
constexpr ULONG kLengths[] = {0,      1,      15,     16,     127,    128,    129,
                              255,    256,    1000,   57600,  230399, 230400, 230401,
                              // clang-format on
                              230527, 360000, 1166400};

TEST(FrameCopierTest, AlignedCopiesAreExactAtEveryLength) {
    FrameCopier withSse2;
    host::HideSse2();
    FrameCopier withoutSse2;
    for (ULONG length : kLengths) {
        ExpectExactCopy(withSse2, length, 0, 0);
        ExpectExactCopy(withoutSse2, length, 0, 0);
    }
}

TEST(FrameCopierTest, CpuidRaisingLeavesEveryCopyOnMemcpyAndExact) {
    host::SetCpuidRaises(true);
    FrameCopier copier;
    ASSERT_EQ(copier.Sse2Available, 0u);
    for (ULONG length : {0u, 129u, 230400u, 360000u}) {
        ExpectExactCopy(copier, length, 0, 0);
    }
}

TEST(FrameCopierTest, UnalignedCopiesAreExact) {
    FrameCopier copier;
    for (size_t offset = 1; offset < 16; ++offset) {
        for (ULONG length : {129u, 230400u, 360000u}) {
            ExpectExactCopy(copier, length, offset, 0);
            ExpectExactCopy(copier, length, 0, offset);
        }
    }
    ExpectExactCopy(copier, 360000, 7, 9);
}

TEST(FrameCopierTest, NonTemporalBlockCopyMatchesTheScalarReference) {
    // Called directly, small lengths reach the block loop too; each tail goes through memcpy.
    // Lengths around one and two groups of four pages test the grouped walk and its rest.
    for (ULONG length : {0u, 1u, 64u, 127u, 128u, 129u, 200u, 256u, 1000u, 4096u, 16256u, 16384u,
                         16385u, 16512u, 32768u, 32900u, 230400u, 360000u}) {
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

TEST(FrameCopierTest, PrefetchPastTheSourceEndDoesNotFault) {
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
