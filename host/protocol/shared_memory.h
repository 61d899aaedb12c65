// Shared memory of the device service: sealed memfds mapped by both sides, one owner each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace host::wire {

// A file descriptor closed with its owner.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int Fd) : Fd_(Fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd&& Other) noexcept : Fd_(Other.Release()) {}
    UniqueFd& operator=(UniqueFd&& Other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return Fd_; }
    bool Valid() const { return Fd_ >= 0; }
    int Release();
    void Reset(int Fd = -1);

private:
    int Fd_ = -1;
};

// A memfd mapped read-write and shared; unmapped and closed with its owner.
class MappedMemory {
public:
    MappedMemory() = default;
    ~MappedMemory();
    MappedMemory(MappedMemory&& Other) noexcept;
    MappedMemory& operator=(MappedMemory&& Other) noexcept;
    MappedMemory(const MappedMemory&) = delete;
    MappedMemory& operator=(const MappedMemory&) = delete;

    uint8_t* Data() const { return Data_; }
    size_t Size() const { return Size_; }
    int Fd() const { return Fd_.Get(); }  // -1 for adopted memory

    // A new memfd of Size bytes (Size > 0), sealed so that it can neither shrink nor grow, mapped.
    // Empty on failure, with the reason in *Why.
    static MappedMemory Create(size_t Size, std::string* Why);
    // Maps Size bytes of a descriptor a peer sent, taking it over, after checking that it is a
    // memfd sealed against shrinking (so that the peer cannot pull the pages away under a reader)
    // and at least Size bytes long; the descriptor is closed once mapped. Empty on failure, with
    // the reason in *Why.
    static MappedMemory Adopt(UniqueFd Fd, size_t Size, std::string* Why);

private:
    void Unmap();
    UniqueFd Fd_;
    uint8_t* Data_ = nullptr;
    size_t Size_ = 0;
};

}  // namespace host::wire
