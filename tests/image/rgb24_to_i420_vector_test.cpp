// Tests of the vector conversion paths: zero difference from the scalar reference, the choice
// from CPUID and the save bracket with its scalar fallback.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host/kernel/host_kernel.h"
#include "image/format_table.h"
#include "image/rgb24_to_i420.h"

namespace {

// The vector paths this processor runs (as CPUID reports it now).
std::vector<Rgb24ToI420Path> VectorPaths() {
    std::vector<Rgb24ToI420Path> paths;
    const Rgb24ToI420Path best = Rgb24ToI420PathFromCpuid();
    if (best >= Rgb24ToI420PathSsse3) paths.push_back(Rgb24ToI420PathSsse3);
    if (best >= Rgb24ToI420PathAvx2) paths.push_back(Rgb24ToI420PathAvx2);
    if (best >= Rgb24ToI420PathAvx512) paths.push_back(Rgb24ToI420PathAvx512);
    return paths;
}

const char* PathName(Rgb24ToI420Path Path) {
    switch (Path) {
        case Rgb24ToI420PathScalar: return "scalar";
        case Rgb24ToI420PathSsse3: return "SSSE3";
        case Rgb24ToI420PathAvx2: return "AVX2";
        case Rgb24ToI420PathAvx512: return "AVX-512";
    }
    return "?";
}

Rgb24ToI420RowPairFunction RowPairOf(Rgb24ToI420Path Path) {
    switch (Path) {
        case Rgb24ToI420PathAvx512: return Rgb24ToI420RowPair_Avx512;
        case Rgb24ToI420PathAvx2: return Rgb24ToI420RowPair_Avx2;
        default: return Rgb24ToI420RowPair_Ssse3;
    }
}

// Bytes that end exactly at a page boundary, with an inaccessible page after them: a read or
// write one byte past the end faults.
class PageEndBuffer {
public:
    explicit PageEndBuffer(size_t Size) {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        mapped_ = (Size + page - 1) / page * page + page;
        base_ = static_cast<UCHAR*>(
            mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        EXPECT_NE(base_, MAP_FAILED);
        EXPECT_EQ(mprotect(base_ + mapped_ - page, page, PROT_NONE), 0);
        data_ = base_ + mapped_ - page - Size;
    }
    ~PageEndBuffer() { munmap(base_, mapped_); }
    PageEndBuffer(const PageEndBuffer&) = delete;
    PageEndBuffer& operator=(const PageEndBuffer&) = delete;

    UCHAR* Data() { return data_; }

private:
    size_t mapped_;
    UCHAR* base_;
    UCHAR* data_;
};

enum class Fill { Random, Black, White, RandomExtremes, SaturatingStripes };

// Fills an RGB24 picture. RandomExtremes picks each byte from {0, 255}; SaturatingStripes
// cycles pure blue, pure red, white and green-only pixels, the corners of every weighted sum.
void FillPicture(UCHAR* Bytes, size_t Size, Fill Kind, uint32_t Seed) {
    std::mt19937 random(Seed);
    static const UCHAR kStripes[] = {255, 0, 0, 0, 0, 255, 255, 255, 255, 0, 255, 0};
    uint32_t bits = 0;
    for (size_t i = 0; i < Size; ++i) {
        if (i % 4 == 0) bits = uint32_t(random());
        switch (Kind) {
            case Fill::Random: Bytes[i] = UCHAR(bits >> (8 * (i % 4))); break;
            case Fill::Black: Bytes[i] = 0; break;
            case Fill::White: Bytes[i] = 255; break;
            case Fill::RandomExtremes: Bytes[i] = ((bits >> (i % 4)) & 1) ? 255 : 0; break;
            case Fill::SaturatingStripes: Bytes[i] = kStripes[i % sizeof(kStripes)]; break;
        }
    }
}

// Converts a picture held at a page end into destinations held at a page end, with the
// reference and on every vector path, and requires the same bytes (unwritten ones included).
void ExpectSameAsReference(LONG Width, LONG Height, Fill Kind, uint32_t Seed) {
    const size_t sourceSize = size_t(Rgb24ImageSize(Width, Height));
    const size_t destinationSize = size_t(I420ImageSize(Width, Height));
    PageEndBuffer source(sourceSize);
    FillPicture(source.Data(), sourceSize, Kind, Seed);
    PageEndBuffer reference(destinationSize);
    memset(reference.Data(), 0x5A, destinationSize);
    ConvertRgb24ToI420_C(source.Data(), reference.Data(), Width, Height);
    for (Rgb24ToI420Path path : VectorPaths()) {
        PageEndBuffer vector(destinationSize);
        memset(vector.Data(), 0x5A, destinationSize);
        ConvertRgb24ToI420OnPath(path, source.Data(), vector.Data(), Width, Height);
        if (memcmp(vector.Data(), reference.Data(), destinationSize) != 0) {
            ADD_FAILURE() << PathName(path) << " " << Width << "x" << Height << " fill "
                          << int(Kind) << " differs from the reference";
        }
    }
}

// Sanitizer builds run the colour sweep many times slower, and the 32-bit build runs under an
// emulator here: there one run of 4096 colours in eight is compared, 2^21 colours per path with
// every blue value, every red value and every high green nibble (run r holds red r >> 4 and the
// green nibble r & 15; it is taken when r & 7 equals red & 7). The other builds compare all 2^24.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(__i386__)
constexpr bool kSampledColours = true;
#else
constexpr bool kSampledColours = false;
#endif

// Every colour as a whole 2x2 block, 4096 colours to a row pair: each block's chroma is then
// its colour's per-pixel U and V, so the per-pixel sums and shifts are compared directly, not
// only through a mean. 2^24 colours take well under a second per path in an optimised build.
TEST(Rgb24ToI420VectorTest, EveryColourMatchesTheReference) {
    constexpr LONG kColoursPerRow = 4096;
    std::vector<UCHAR> row(6 * kColoursPerRow);
    std::vector<UCHAR> expected(6 * kColoursPerRow);
    std::vector<UCHAR> actual(6 * kColoursPerRow);
    for (Rgb24ToI420Path path : VectorPaths()) {
        const Rgb24ToI420RowPairFunction rowPair = RowPairOf(path);
        for (uint32_t first = 0; first < (1u << 24); first += kColoursPerRow) {
            const uint32_t run = first / kColoursPerRow;
            if (kSampledColours && (run & 7) != ((run >> 4) & 7)) continue;
            for (LONG i = 0; i < kColoursPerRow; ++i) {
                const uint32_t colour = first + uint32_t(i);
                for (int half = 0; half < 2; ++half) {
                    UCHAR* pixel = row.data() + 6 * i + 3 * half;
                    pixel[0] = UCHAR(colour);        // blue
                    pixel[1] = UCHAR(colour >> 8);   // green
                    pixel[2] = UCHAR(colour >> 16);  // red
                }
            }
            // Outputs: Y upper, Y lower (2 x 4096 each), U, V (4096 each).
            UCHAR* e = expected.data();
            UCHAR* a = actual.data();
            const LONG n = kColoursPerRow;
            Rgb24ToI420RowPair_C(row.data(), row.data(), e, e + 2 * n, e + 4 * n, e + 5 * n, n);
            rowPair(row.data(), row.data(), a, a + 2 * n, a + 4 * n, a + 5 * n, n);
            ASSERT_EQ(actual, expected) << PathName(path) << ", colours from " << first;
        }
    }
}

// Every size the driver offers with random content; the sizes it converts (the idle picture's
// and the five with an I420 form) and the largest also with extreme content.
TEST(Rgb24ToI420VectorTest, EveryTableSizeMatchesTheReference) {
    uint32_t seed = 1;
    for (ULONG f = 0; f < kFormatCount; ++f) {
        ExpectSameAsReference(FormatSizeRow(f).Width, FormatSizeRow(f).Height, Fill::Random,
                              seed++);
    }
    std::vector<std::pair<LONG, LONG>> converted = {{144, 56}, {1920, 1080}};
    for (ULONG i = 0; i < kI420FormatCount; ++i) {
        converted.push_back({I420SizeRow(i).Width, I420SizeRow(i).Height});
    }
    for (const auto& [w, h] : converted) {
        for (Fill fill :
             {Fill::Black, Fill::White, Fill::RandomExtremes, Fill::SaturatingStripes}) {
            ExpectSameAsReference(w, h, fill, seed++);
        }
    }
}

// Widths around each step (8, 16 and 32 blocks) and its tail, odd widths and heights, and sizes
// too small for any vector step; every buffer ends at a page boundary.
TEST(Rgb24ToI420VectorTest, OddAndSmallSizesMatchTheReference) {
    // clang-format off
    const LONG widths[] = {1,  2,  3,  4,  6,  7,  14,  15,  16,  17,  18,  30,  31,  32, 33,
                           34, 46, 48, 50, 62, 63, 64,  65,  66,  94,  96,  98,  126, 127, 128,
                           // clang-format on
                           129, 130, 161, 190, 194, 254, 256, 258, 322};
    const LONG heights[] = {1, 2, 3, 4, 5, 7};
    uint32_t seed = 100;
    for (LONG w : widths) {
        for (LONG h : heights) {
            ExpectSameAsReference(w, h, Fill::Random, seed++);
            ExpectSameAsReference(w, h, Fill::RandomExtremes, seed++);
        }
    }
}

// ---- Choice from CPUID ----------------------------------------------------------------------

struct ChoiceCase {
    const char* Name;
    ULONG Leaf;
    unsigned Register;  // 1 EBX, 2 ECX
    ULONG HiddenBits;
    Rgb24ToI420Path Highest;  // the path chosen at most
};

TEST(Rgb24ToI420VectorTest, PathFollowsCpuidFeatureBits) {
    const Rgb24ToI420Path native = Rgb24ToI420PathFromCpuid();
    const ChoiceCase cases[] = {
        {"nothing hidden", 0, 0, 0, Rgb24ToI420PathAvx512},
        {"no AVX-512 VBMI (leaf 7 ECX bit 1)", 7, 2, 1u << 1, Rgb24ToI420PathAvx2},
        {"no AVX-512BW (leaf 7 EBX bit 30)", 7, 1, 1u << 30, Rgb24ToI420PathAvx2},
        {"no AVX-512F (leaf 7 EBX bit 16)", 7, 1, 1u << 16, Rgb24ToI420PathAvx2},
        {"no AVX2 (leaf 7 EBX bit 5)", 7, 1, 1u << 5, Rgb24ToI420PathSsse3},
        {"no OSXSAVE (leaf 1 ECX bit 27)", 1, 2, 1u << 27, Rgb24ToI420PathSsse3},
        {"no AVX (leaf 1 ECX bit 28)", 1, 2, 1u << 28, Rgb24ToI420PathSsse3},
        {"no SSSE3 (leaf 1 ECX bit 9)", 1, 2, 1u << 9, Rgb24ToI420PathScalar},
    };
    for (const ChoiceCase& c : cases) {
        host::ClearCpuidControls();
        if (c.HiddenBits != 0) host::HideCpuidBits(c.Leaf, c.Register, c.HiddenBits);
        EXPECT_EQ(Rgb24ToI420PathFromCpuid(), std::min(native, c.Highest)) << c.Name;
    }
    host::ClearCpuidControls();
    host::SetCpuidRaises(true);
    EXPECT_EQ(Rgb24ToI420PathFromCpuid(), Rgb24ToI420PathScalar) << "CPUID raises";
}

TEST(Rgb24ToI420VectorTest, ForceScalarEnvironmentVariableHidesTheVectorPaths) {
    const Rgb24ToI420Path native = Rgb24ToI420PathFromCpuid();
    const char* saved = getenv("VCAM_FORCE_SCALAR");
    const std::string previous = saved != nullptr ? saved : "";
    setenv("VCAM_FORCE_SCALAR", "1", 1);
    EXPECT_EQ(Rgb24ToI420PathFromCpuid(), Rgb24ToI420PathScalar);
    setenv("VCAM_FORCE_SCALAR", "0", 1);
    EXPECT_EQ(Rgb24ToI420PathFromCpuid(), native);
    if (saved != nullptr) {
        setenv("VCAM_FORCE_SCALAR", previous.c_str(), 1);
    } else {
        unsetenv("VCAM_FORCE_SCALAR");
    }
}

// ---- Save bracket -----------------------------------------------------------------------------

struct BracketCase {
    Rgb24ToI420Path Path;
    bool SaveFails;
    host::FloatingPointCounts Counts;  // saves, restores, extended saves and restores, failed
};

TEST(Rgb24ToI420VectorTest, VectorPathsRunInsideTheirSaveAndFallBackWhenItFails) {
    const Rgb24ToI420Path native = Rgb24ToI420PathFromCpuid();
    const BracketCase cases[] = {
        {Rgb24ToI420PathScalar, false, {0, 0, 0, 0, 0}},
        {Rgb24ToI420PathSsse3, false, {1, 1, 0, 0, 0}},
        {Rgb24ToI420PathSsse3, true, {0, 0, 0, 0, 1}},
        {Rgb24ToI420PathAvx2, false, {0, 0, 1, 1, 0}},
        {Rgb24ToI420PathAvx2, true, {0, 0, 0, 0, 1}},
        {Rgb24ToI420PathAvx512, false, {0, 0, 1, 1, 0}},
        {Rgb24ToI420PathAvx512, true, {0, 0, 0, 0, 1}},
    };
    const LONG w = 176;
    const LONG h = 144;
    std::vector<UCHAR> source(Rgb24ImageSize(w, h));
    FillPicture(source.data(), source.size(), Fill::Random, 9);
    std::vector<UCHAR> expected(I420ImageSize(w, h));
    ConvertRgb24ToI420_C(source.data(), expected.data(), w, h);
    for (const BracketCase& c : cases) {
        if (c.Path > native) continue;
        host::ResetHost();
        host::SetFloatingPointSaveFailure(c.SaveFails);
        std::vector<UCHAR> out(expected.size(), 0x5A);
        ConvertRgb24ToI420OnPath(c.Path, source.data(), out.data(), w, h);
        const host::FloatingPointCounts counts = host::FloatingPointCounters();
        const std::string name =
            std::string(PathName(c.Path)) + (c.SaveFails ? ", save fails" : "");
        EXPECT_EQ(out, expected) << name;
        EXPECT_EQ(counts.Saves, c.Counts.Saves) << name;
        EXPECT_EQ(counts.Restores, c.Counts.Restores) << name;
        EXPECT_EQ(counts.ExtendedSaves, c.Counts.ExtendedSaves) << name;
        EXPECT_EQ(counts.ExtendedRestores, c.Counts.ExtendedRestores) << name;
        EXPECT_EQ(counts.FailedSaves, c.Counts.FailedSaves) << name;
    }
}

TEST(Rgb24ToI420VectorTest, PublicEntryBracketsTheChosenPath) {
    const Rgb24ToI420Path native = Rgb24ToI420PathFromCpuid();
    std::vector<UCHAR> source(Rgb24ImageSize(640, 480), 77);
    std::vector<UCHAR> expected(I420ImageSize(640, 480));
    std::vector<UCHAR> out(expected.size());
    ConvertRgb24ToI420_C(source.data(), expected.data(), 640, 480);
    ConvertRgb24ToI420(source.data(), out.data(), 640, 480);
    EXPECT_EQ(out, expected);
    const host::FloatingPointCounts counts = host::FloatingPointCounters();
    EXPECT_EQ(counts.Saves + counts.ExtendedSaves, native == Rgb24ToI420PathScalar ? 0u : 1u);
    EXPECT_EQ(counts.Restores + counts.ExtendedRestores, counts.Saves + counts.ExtendedSaves);
}

}  // namespace
