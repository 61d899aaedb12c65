// What the fuzz targets share: reading an input, the driver loaded for one input, consumer pins,
// a scratch folder, and the failure that ends a run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "host/ks/ks_host.h"
#include "platform/ks.h"

namespace fuzz {

// Prints What and aborts, so that the fuzzer keeps the input as a crash and a replay fails.
[[noreturn]] void Fail(const std::string& What);

// Fails with the message unless Condition holds.
inline void Require(bool Condition, const char* What) {
    if (!Condition) Fail(What);
}

// Reads an input from the front. Past the end every read yields zeros, so any input decodes.
class InputReader {
public:
    InputReader(const uint8_t* Data, size_t Size) : data_(Data), size_(Size) {}

    bool Empty() const { return offset_ >= size_; }
    size_t Remaining() const { return size_ - offset_; }

    uint8_t Byte();
    uint16_t U16();
    uint32_t U32();
    uint64_t U64();
    // Up to Count bytes, fewer when the input ends first.
    std::vector<uint8_t> Bytes(size_t Count);
    std::vector<uint8_t> Rest();

    // One entry of a table, chosen by the next byte.
    template <typename T, size_t N>
    const T& Pick(const T (&Table)[N]) {
        return Table[Byte() % N];
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t offset_ = 0;
};

// The driver loaded into a fresh host on the virtual clock, with a verifier handler that fails
// the run. Unload() (also run by the destructor) requires nothing to be left behind.
class LoadedDriver {
public:
    LoadedDriver();
    ~LoadedDriver();
    LoadedDriver(const LoadedDriver&) = delete;
    LoadedDriver& operator=(const LoadedDriver&) = delete;

    void Unload();

private:
    bool loaded_ = false;
};

// The entry of a target that works the loaded driver: loads it into a fresh host, lets Body read
// the input, then unloads it, failing the run when anything is left behind. Returns 0, the
// value LLVMFuzzerTestOneInput returns.
int RunWithLoadedDriver(const uint8_t* Data, size_t Size, void (*Body)(InputReader& Input));

// Opens a filter of the device; fails the run when it cannot.
host::ks::Handle OpenFilter();

// A consumer's connection: subtype, frame size and frame interval.
struct ConsumerFormat {
    bool IsRgb24;
    LONG Width;
    LONG Height;
};

// KS_DATAFORMAT_VIDEOINFOHEADER as a capture program builds it, with a 40-byte bitmap header.
std::vector<uint8_t> MakeFormat(const ConsumerFormat& Format, LONGLONG Interval);
// The bytes of one frame of Format (RGB24 rows padded to 32 bits, I420 12 bits a pixel).
ULONG ImageSize(const ConsumerFormat& Format);
// The image size the device delivers for Format: its table size, or 0 when it has none.
ULONG DeliveredSize(const ConsumerFormat& Format);

// Completed frames of a pin, checked against what the device promises for every frame: a
// delivered frame is exactly one image (or empty, for a buffer of another size), stamped with
// presentation time = picture number x interval and the interval as its duration.
void CheckCompletedFrames(host::ks::Handle Pin, ULONG ImageBytes, LONGLONG Interval);

// A folder of this process under the system's temporary folder, made on first use and removed
// at exit.
const std::filesystem::path& ScratchFolder();
void WriteFile(const std::filesystem::path& File, const std::vector<uint8_t>& Bytes);

}  // namespace fuzz
