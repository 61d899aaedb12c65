// Opening inputs with their kind checked, and reads that tell an error from the end.
#include "tools/vcam/input_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/vcam/stop_signals.h"
#include "tools/vcam/text_parsing.h"
#include "tools/vcam/tool_errors.h"

namespace vcam {
namespace {

// Opens inputs, reads them while telling errors, ends and stop requests apart, and feeds them to
// std::istream. Open checks the kind of file by name and again on the descriptor, and the
// resulting InputFile closes what it owns. Read loops until the request is filled, which ReadUpTo
// and ReadRest rely on to see the end of the input, while ReadSome returns what one read gives, as
// InputStreamBuffer needs. A stop request cuts short only reads of inputs that are not regular
// files.
const char* KindOf(mode_t Mode) {
    if (S_ISDIR(Mode)) return "a folder";
    if (S_ISCHR(Mode)) return "a character device";
    if (S_ISBLK(Mode)) return "a block device";
    if (S_ISFIFO(Mode)) return "a pipe";
    if (S_ISSOCK(Mode)) return "a socket";
    return "a special file";
}

void CheckKind(mode_t Mode, InputUse Use, const std::string& Name) {
    if (S_ISREG(Mode)) return;
    if (Use == InputUse::Stream && (S_ISFIFO(Mode) || S_ISSOCK(Mode))) return;
    throw InputError(
        Name + ": is " + KindOf(Mode) +
        (Use == InputUse::Whole ? ", not a regular file" : ", not a regular file or a pipe"));
}

std::string Reason(int Error) {
    return std::string(" (") + std::strerror(Error) + ")";
}

}  // namespace

InputFile InputFile::Open(const std::string& Path, InputUse Use) {
    const std::string Name = Quote(Path);
    if (Path.find('\0') != std::string::npos)
        throw InputError(Name + ": a file name cannot hold a NUL byte");
    // The kind is checked before opening, because opening a device can itself have effects.
    struct stat Info;
    if (::stat(Path.c_str(), &Info) != 0)
        throw InputError(Name + ": cannot be read" + Reason(errno));
    CheckKind(Info.st_mode, Use, Name);
    // A whole file is opened without waiting: a name that has become a FIFO since the check
    // opens at once, and the check below refuses it. A stream's FIFO waits for its writer.
    const int Flags = O_RDONLY | O_CLOEXEC | (Use == InputUse::Whole ? O_NONBLOCK : 0);
    int Fd;
    while ((Fd = ::open(Path.c_str(), Flags)) < 0) {
        if (errno != EINTR) throw InputError(Name + ": cannot be read" + Reason(errno));
        if (StopRequested()) throw Interrupted(StopSignal(), "interrupted while opening " + Name);
    }
    // File takes the descriptor before the checks below, so a throw from them closes it through
    // the destructor.
    InputFile File;
    File.fd_ = Fd;
    File.owned_ = true;
    File.name_ = Name;
    // The name may lead to another file by now, so kind, size and identity are taken from the
    // descriptor, the file that will really be read.
    if (::fstat(Fd, &Info) != 0) throw InputError(Name + ": cannot be read" + Reason(errno));
    CheckKind(Info.st_mode, Use, Name);
    File.regular_ = S_ISREG(Info.st_mode);
    File.size_ = File.regular_ ? static_cast<uint64_t>(Info.st_size) : 0;
    File.identity_ = IdentityOfDescriptor(Fd);
    return File;
}

InputFile InputFile::StandardInput() {
    InputFile File;
    File.fd_ = STDIN_FILENO;
    File.name_ = "standard input";
    struct stat Info;
    if (::fstat(STDIN_FILENO, &Info) == 0) {
        File.regular_ = S_ISREG(Info.st_mode);
        File.size_ = File.regular_ ? static_cast<uint64_t>(Info.st_size) : 0;
    }
    File.identity_ = IdentityOfDescriptor(STDIN_FILENO);
    return File;
}

// The member defaults (no descriptor, not owned) are in place before this body runs, so the
// assignment finds nothing to close.
InputFile::InputFile(InputFile&& Other) noexcept {
    *this = std::move(Other);
}

InputFile& InputFile::operator=(InputFile&& Other) noexcept {
    if (this != &Other) {
        if (owned_) ::close(fd_);
        fd_ = Other.fd_;
        owned_ = Other.owned_;
        regular_ = Other.regular_;
        size_ = Other.size_;
        name_ = std::move(Other.name_);
        identity_ = std::move(Other.identity_);
        // The source gives up ownership, or both destructors would close the same descriptor
        // number.
        Other.fd_ = -1;
        Other.owned_ = false;
    }
    return *this;
}

InputFile::~InputFile() {
    if (owned_) ::close(fd_);
}

size_t InputFile::ReadSome(void* Data, size_t Size) {
    for (;;) {
        const ssize_t Got = ::read(fd_, Data, Size);
        if (Got >= 0) return static_cast<size_t>(Got);
        if (errno != EINTR) throw InputError(name_ + ": read failed" + Reason(errno));
        // A stop gives 0, which the caller cannot tell from the end of the input; for a regular
        // file the read is simply tried again.
        if (StopRequested() && !regular_) return 0;
    }
}

size_t InputFile::Read(void* Data, size_t Size) {
    auto* At = static_cast<uint8_t*>(Data);
    size_t Done = 0;
    while (Done < Size) {
        const ssize_t Got = ::read(fd_, At + Done, Size - Done);
        if (Got > 0) {
            Done += static_cast<size_t>(Got);
            continue;
        }
        if (Got == 0) break;
        if (errno == EINTR) {
            // A stop ends a wait for more of a pipe; what was read is kept.
            if (StopRequested() && !regular_) break;
            continue;
        }
        throw InputError(name_ + ": read failed" + Reason(errno));
    }
    return Done;
}

void ReadUpTo(InputFile& Input, std::vector<uint8_t>& Bytes, size_t Total) {
    if (Bytes.size() >= Total) return;
    const size_t Held = Bytes.size();
    // With 8 bytes held and a Total of 54, 46 are asked for; if only 10 arrive, the second resize
    // leaves 18.
    Bytes.resize(Total);
    Bytes.resize(Held + Input.Read(Bytes.data() + Held, Total - Held));
}

void ReadRest(InputFile& Input, std::vector<uint8_t>& Bytes, uint64_t Limit) {
    auto TooLarge = [&] {
        return InputError(Input.Name() + ": is larger than " + std::to_string(Limit) +
                          " bytes, the most this input may hold");
    };
    if (Input.IsRegular()) {
        // Size dates from the opening, so this is just an early refusal; the loop below still
        // catches a file that has grown.
        if (Input.Size() > Limit) throw TooLarge();
        Bytes.reserve(static_cast<size_t>(Input.Size()));
    }
    constexpr size_t kChunk = 1 << 20;
    for (;;) {
        const size_t Held = Bytes.size();
        // One byte past the limit tells a file of exactly Limit bytes from a longer one.
        const size_t Want = static_cast<size_t>(std::min<uint64_t>(kChunk, Limit + 1 - Held));
        Bytes.resize(Held + Want);
        const size_t Got = Input.Read(Bytes.data() + Held, Want);
        Bytes.resize(Held + Got);
        if (Bytes.size() > Limit) throw TooLarge();
        if (Got < Want) return;
    }
}

std::streambuf::int_type InputStreamBuffer::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (!failure_.empty()) return traits_type::eof();
    size_t Got = 0;
    try {
        // One read at a time: a script from a pipe runs each line as it comes.
        Got = input_.ReadSome(buffer_, sizeof(buffer_));
    } catch (const InputError& Error) {
        // An exception leaving here would be caught by std::istream and its text lost. Keeping the
        // text also makes later calls return eof without reading again.
        failure_ = Error.what();
        return traits_type::eof();
    }
    if (Got == 0) return traits_type::eof();
    setg(buffer_, buffer_, buffer_ + Got);
    // to_int_type goes through unsigned char, so a 0xFF byte is not mistaken for eof.
    return traits_type::to_int_type(*gptr());
}

}  // namespace vcam
