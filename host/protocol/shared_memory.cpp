// Sealed memfds: creation on the client's side, checks and mapping on the server's.
#include "host/protocol/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace host::wire {

UniqueFd::~UniqueFd() {
    Reset();
}

// Release empties Other first and Reset then closes the old descriptor, so one owner holds the
// number at the end. The self check leaves a self-assignment untouched.
UniqueFd& UniqueFd::operator=(UniqueFd&& Other) noexcept {
    if (this != &Other) Reset(Other.Release());
    return *this;
}

// Gives the number up without closing it; the caller must close it from here on.
int UniqueFd::Release() {
    return std::exchange(Fd_, -1);
}

// Passing the number already held would close it and then keep it, so callers must pass a
// different one or -1.
void UniqueFd::Reset(int Fd) {
    if (Fd_ >= 0) ::close(Fd_);
    Fd_ = Fd;
}

MappedMemory::~MappedMemory() {
    Unmap();
}

MappedMemory::MappedMemory(MappedMemory&& Other) noexcept
    : Fd_(std::move(Other.Fd_)),
      Data_(std::exchange(Other.Data_, nullptr)),
      Size_(std::exchange(Other.Size_, 0)) {}

// The old mapping goes first, and Other is left as a default object whose destructor has nothing
// to unmap or close.
MappedMemory& MappedMemory::operator=(MappedMemory&& Other) noexcept {
    if (this != &Other) {
        Unmap();
        Fd_ = std::move(Other.Fd_);
        Data_ = std::exchange(Other.Data_, nullptr);
        Size_ = std::exchange(Other.Size_, 0);
    }
    return *this;
}

// Returns the object to its default state, so a second call does nothing. munmap needs the mapped
// size, hence Size_ is cleared after it.
void MappedMemory::Unmap() {
    if (Data_) ::munmap(Data_, Size_);
    Data_ = nullptr;
    Size_ = 0;
    Fd_.Reset();
}

namespace {

// Reads errno, so it must run straight after the failing call, before anything can overwrite it.
std::string Errno(const char* What) {
    return std::string(What) + ": " + std::strerror(errno);
}

bool MapShared(UniqueFd& Fd, size_t Size, uint8_t** Data, std::string* Why) {
    void* At = ::mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_SHARED, Fd.Get(), 0);
    if (At == MAP_FAILED) {
        *Why = Errno("mmap");
        return false;
    }
    *Data = static_cast<uint8_t*>(At);
    return true;
}

}  // namespace

MappedMemory MappedMemory::Create(size_t Size, std::string* Why) {
    MappedMemory Memory;
    if (Size == 0) {
        *Why = "an empty region";
        return Memory;
    }
    // MFD_ALLOW_SEALING is required: without it the kernel refuses the F_ADD_SEALS call below.
    UniqueFd Fd(::memfd_create("vcam-buffers", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!Fd.Valid()) {
        *Why = Errno("memfd_create");
        return Memory;
    }
    // The size has to be set before sealing, since F_SEAL_GROW would make this ftruncate fail.
    if (::ftruncate(Fd.Get(), static_cast<off_t>(Size)) != 0) {
        *Why = Errno("ftruncate");
        return Memory;
    }
    // F_SEAL_SEAL fixes the set of seals, so no holder of the descriptor can add more, such as a
    // write seal.
    if (::fcntl(Fd.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        *Why = Errno("sealing the memfd");
        return Memory;
    }
    uint8_t* Data = nullptr;
    if (!MapShared(Fd, Size, &Data, Why)) return Memory;
    // Memory is filled in only once every step has worked; on the earlier returns it is still
    // empty and Fd closes the memfd.
    Memory.Fd_ = std::move(Fd);
    Memory.Data_ = Data;
    Memory.Size_ = Size;
    return Memory;
}

MappedMemory MappedMemory::Adopt(UniqueFd Fd, size_t Size, std::string* Why) {
    MappedMemory Memory;
    if (Size == 0) {
        *Why = "an empty region";
        return Memory;
    }
    struct stat Info {};
    if (::fstat(Fd.Get(), &Info) != 0 || !S_ISREG(Info.st_mode)) {
        *Why = "not a memory file";
        return Memory;
    }
    // Only memfds (and shmem files) answer the seals query; a shrink seal keeps every mapped
    // page there for as long as the mapping lives.
    const int Seals = ::fcntl(Fd.Get(), F_GET_SEALS);
    if (Seals < 0 || !(Seals & F_SEAL_SHRINK)) {
        *Why = "not a memfd sealed against shrinking";
        return Memory;
    }
    if (static_cast<uint64_t>(Info.st_size) < Size) {
        *Why = "shorter than the size given";
        return Memory;
    }
    uint8_t* Data = nullptr;
    // Fd is a by-value parameter, so the peer's descriptor is closed on this failure as on every
    // other return.
    if (!MapShared(Fd, Size, &Data, Why)) return Memory;
    // The mapping keeps the pages; the descriptor itself is closed now, sparing the reader's.
    Memory.Data_ = Data;
    Memory.Size_ = Size;
    return Memory;
}

}  // namespace host::wire
