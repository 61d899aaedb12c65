// Where vcam opens the files it reads: a name that holds no NUL, a kind of file that suits the
// use (a picture only from a regular file, a stream also from a pipe), and reads that report
// their errors instead of ending quietly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <streambuf>
#include <string>
#include <vector>

#include "tools/vcam/file_ledger.h"

namespace vcam {

enum class InputUse {
    Whole,   // read whole (a picture): a regular file only
    Stream,  // read as it comes (raw frames, a script): a regular file, a pipe or a socket
};

// One open input, owning its descriptor (but standard input's).
class InputFile {
public:
    // Opens Path for Use. Throws InputError "'PATH': why" for a NUL in the name, a file that
    // cannot be opened, a folder, a device, or a pipe where a file is needed. Opening a pipe
    // that nobody writes waits for a writer; a stop signal ends the wait with Interrupted.
    static InputFile Open(const std::string& Path, InputUse Use);
    // Standard input as it is: a terminal or /dev/null are the user's choice.
    static InputFile StandardInput();

    InputFile(InputFile&& Other) noexcept;
    InputFile& operator=(InputFile&& Other) noexcept;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    int Fd() const { return fd_; }
    // "'photo.png'" or "standard input", for messages.
    const std::string& Name() const { return name_; }
    // Regular files and pipes have one that matters; devices and terminals do not.
    const std::optional<FileIdentity>& Identity() const { return identity_; }
    bool IsRegular() const { return regular_; }
    uint64_t Size() const { return size_; }  // of a regular file when opened

    // Reads up to Size bytes (fewer only at the end, or from a pipe once a stop signal came); 0
    // at the end. Throws InputError "NAME: read failed (why)" on an error.
    size_t Read(void* Data, size_t Size);
    // One read: what is there now, at most Size bytes; 0 at the end.
    size_t ReadSome(void* Data, size_t Size);

private:
    InputFile() = default;

    int fd_ = -1;
    bool owned_ = false;
    bool regular_ = false;
    uint64_t size_ = 0;
    std::string name_;
    std::optional<FileIdentity> identity_;
};

// Reads from Input until Bytes holds Total bytes or the input ends (what Bytes holds already
// counts). Throws InputError as Read does.
void ReadUpTo(InputFile& Input, std::vector<uint8_t>& Bytes, size_t Total);

// Reads the rest of Input into Bytes, refusing an input that would make Bytes longer than Limit
// (InputError "NAME: is larger than ...", before reading when the size is known).
void ReadRest(InputFile& Input, std::vector<uint8_t>& Bytes, uint64_t Limit);

// A stream buffer over an InputFile for std::istream. A read error ends the stream as the end
// of the input does, and Failure() then says why.
class InputStreamBuffer : public std::streambuf {
public:
    explicit InputStreamBuffer(InputFile& Input) : input_(Input) {}
    // Why reading stopped early, or empty.
    const std::string& Failure() const { return failure_; }

protected:
    int_type underflow() override;

private:
    InputFile& input_;
    char buffer_[64 * 1024];
    std::string failure_;
};

}  // namespace vcam
